#include "windowsaccount.h"

#include <sddl.h>

#include <memory>

namespace WindowsAccount {

namespace {

struct HandleCloser
{
    void operator()(void *handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

} // namespace

SidBytes copyOf(PSID sid)
{
    const BYTE *bytes = static_cast<const BYTE *>(sid);
    return SidBytes(bytes, bytes + GetLengthSid(sid));
}

DWORD processUser(HANDLE process, SidBytes &sid)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return GetLastError();
    }
    const OwnedHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return GetLastError();
    }
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        return GetLastError();
    }
    sid = copyOf(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid);
    return ERROR_SUCCESS;
}

int identify(PSID sid, ServerLink::ServerIdentity &identity)
{
    SidBytes ownUser;
    const DWORD nError = processUser(GetCurrentProcess(), ownUser);
    if (nError != ERROR_SUCCESS) {
        return int(nError);
    }
    identity.bSystem = IsWellKnownSid(sid, WinLocalSystemSid) != FALSE;
    identity.bAdministrators = IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != FALSE;
    identity.bOwnUser = EqualSid(sid, ownUser.data()) != FALSE;
    identity.account.clear();
    LPSTR text = nullptr;
    if (ConvertSidToStringSidA(sid, &text)) {
        identity.account = text;
        LocalFree(text);
    }
    return 0;
}

} // namespace WindowsAccount
