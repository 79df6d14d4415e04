#include "specialpaths.h"

#include <QDir>

#include <windows.h>

#include <aclapi.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

QString failed(const char *what)
{
    return QStringLiteral("%1 failed here, error %2").arg(QLatin1String(what)).arg(GetLastError());
}

bool underWine()
{
    const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    return hNtdll && GetProcAddress(hNtdll, "wine_get_version");
}

// A junction (a mount point reparse point) at the new folder path, to the folder target.
QString makeJunction(const QString &path, const QString &target)
{
    if (!CreateDirectoryW(wide(path), nullptr)) {
        return failed("CreateDirectoryW");
    }
    const HANDLE hFolder = CreateFileW(wide(path), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hFolder == INVALID_HANDLE_VALUE) {
        return failed("CreateFileW");
    }
    // The mount point layout of REPARSE_DATA_BUFFER: the NT path to substitute, then the one to print,
    // each with its terminator.
    const QString substitute = QStringLiteral("\\??\\") + target;
    const QString print = target;
    const int nSubstitute = substitute.size() * 2;
    const int nPrint = print.size() * 2;
    const int nPathBytes = nSubstitute + 2 + nPrint + 2;
    std::vector<BYTE> buffer(size_t(8 + 8 + nPathBytes), 0);
    const auto putWord = [&](int nOffset, int nValue) {
        const WORD word = WORD(nValue);
        std::memcpy(buffer.data() + nOffset, &word, sizeof word);
    };
    const DWORD nTag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &nTag, sizeof nTag);
    putWord(4, 8 + nPathBytes); // ReparseDataLength
    putWord(8, 0);              // SubstituteNameOffset
    putWord(10, nSubstitute);   // SubstituteNameLength
    putWord(12, nSubstitute + 2);
    putWord(14, nPrint);
    std::memcpy(buffer.data() + 16, substitute.utf16(), size_t(nSubstitute));
    std::memcpy(buffer.data() + 16 + nSubstitute + 2, print.utf16(), size_t(nPrint));
    DWORD nReturned = 0;
    const BOOL bSet = DeviceIoControl(hFolder, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()),
                                      nullptr, 0, &nReturned, nullptr);
    const QString result = bSet ? QString() : failed("FSCTL_SET_REPARSE_POINT");
    CloseHandle(hFolder);
    if (!bSet) {
        RemoveDirectoryW(wide(path));
    }
    return result;
}

} // namespace

SpecialPathPlacer::~SpecialPathPlacer() = default;

QString SpecialPathPlacer::place(SpecialPath kind, const QString &path, const QString &target)
{
    const QString nativePath = QDir::toNativeSeparators(path);
    const QString nativeTarget = QDir::toNativeSeparators(target);
    switch (kind) {
    case SpecialPath::Directory:
        return QDir().mkdir(path) ? QString() : QStringLiteral("cannot make the folder");
    case SpecialPath::HardLinkToFile:
        return CreateHardLinkW(wide(nativePath), wide(nativeTarget), nullptr) ? QString()
                                                                              : failed("CreateHardLinkW");
    case SpecialPath::LinkToFile:
    case SpecialPath::DanglingLink:
        // Wine 8's CreateSymbolicLinkW makes a link that its own calls then follow as an ordinary file, even
        // when opened with FILE_FLAG_OPEN_REPARSE_POINT, and that reports no reparse point attribute.
        if (underWine()) {
            return QStringLiteral("Wine's symbolic links are not reparse points to the program's calls; "
                                  "the refusal of a reparse point is shown on Windows only");
        }
        return CreateSymbolicLinkW(wide(nativePath), wide(nativeTarget), 0) ? QString()
                                                                            : failed("CreateSymbolicLinkW");
    case SpecialPath::FolderLink:
        if (underWine()) {
            // Wine 8 makes no junction (FSCTL_SET_REPARSE_POINT fails with error 50), and a folder's
            // symbolic link that it makes cannot be opened at all with FILE_FLAG_OPEN_REPARSE_POINT.
            return QStringLiteral("Wine makes no junctions; the refusal of a reparse point at a folder is "
                                  "shown on Windows only");
        }
        return makeJunction(nativePath, nativeTarget);
    case SpecialPath::LinkToDevNull:
    case SpecialPath::FifoNoReader:
    case SpecialPath::FifoWithReader:
    case SpecialPath::Device:
        break;
    }
    // A Unix link, FIFO or device under Wine's drive is followed or opened by Wine itself, beneath the
    // program's calls; Windows has no such things at a file's path.
    return QStringLiteral("no link to a device, FIFO or device node at a file's path on Windows");
}

QString giveToAnotherUser(const QString &path)
{
    // The Users group: neither the system, nor the administrators, nor this process's user. Windows lets
    // only a holder of the restore privilege give an object away; Wine lets anyone.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD nSize = sizeof sid;
    if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, sid, &nSize)) {
        return failed("CreateWellKnownSid");
    }
    std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    const DWORD nError = SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid,
                                               nullptr, nullptr, nullptr);
    if (nError != ERROR_SUCCESS) {
        return QStringLiteral("cannot give it to another account here, error %1").arg(nError);
    }
    // Wine 8 accepts the new owner and forgets it: every file there is its one user's.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return failed("GetNamedSecurityInfoW");
    }
    const bool bTaken = owner && EqualSid(owner, sid);
    LocalFree(descriptor);
    return bTaken ? QString()
                  : QStringLiteral("the system keeps no other owner for a file here (Wine: every file is its "
                                   "one user's)");
}

QString whyDeletionWhileOpenIsUnseen()
{
    // Wine 8 keeps a file deleted while open under its name until the last handle closes, and reports no
    // delete pending for it, so nothing tells the holder it is gone.
    return underWine() ? QStringLiteral("Wine keeps a file deleted while open at its name and reports no "
                                        "delete pending; the log sees it only on Windows")
                       : QString();
}

QByteArray SpecialPathPlacer::received()
{
    return QByteArray();
}
