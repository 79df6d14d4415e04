#include "logfile.h"

#include <QDir>

#include <windows.h>

#include "windowsaccount.h"

#include <aclapi.h>

#include <vector>

namespace {

const wchar_t *wide(const QByteArray &nativePath)
{
    return reinterpret_cast<const wchar_t *>(nativePath.constData());
}

// Closes a handle at the end of its scope.
class OwnedHandle
{
public:
    explicit OwnedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : hHandle(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle &&other) noexcept : hHandle(other.release()) {}
    OwnedHandle(const OwnedHandle &) = delete;
    OwnedHandle &operator=(const OwnedHandle &) = delete;

    HANDLE get() const { return hHandle; }
    bool isValid() const { return hHandle != INVALID_HANDLE_VALUE; }
    HANDLE release()
    {
        const HANDLE handle = hHandle;
        hHandle = INVALID_HANDLE_VALUE;
        return handle;
    }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE)
    {
        if (hHandle != INVALID_HANDLE_VALUE) {
            CloseHandle(hHandle);
        }
        hHandle = handle;
    }

private:
    HANDLE hHandle;
};

// Whether the object's owner is one that the service link trusts too: the system, the administrators or
// this process's user. Anyone else could have put it there to have the log land where they choose, or to
// read it. False too if the owner cannot be read.
bool ownedByTrustedAccount(HANDLE handle)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    ServerLink::ServerIdentity identity;
    const bool bTrusted = owner && IsValidSid(owner) && WindowsAccount::identify(owner, identity) == 0 &&
                          ServerLink::defaultTrustRule(identity);
    LocalFree(descriptor);
    return bTrusted;
}

// Opens each folder from the data folder down, never following a reparse point (a junction, a symbolic
// link), and checks what was opened. The handles are held, without sharing deletion, until the file is
// open: a folder that passed cannot be renamed or replaced behind the walk.
LogFile::Opening openFolders(const QList<QByteArray> &parts, const LogPathChain &chain,
                             std::vector<OwnedHandle> *pFolders, LogFile::Refusal &refusal)
{
    for (int i = 0; i + 1 < parts.size(); ++i) {
        OwnedHandle folder(CreateFileW(wide(parts.at(i)), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!folder.isValid()) {
            return LogFile::Opening::Retry;
        }
        BY_HANDLE_FILE_INFORMATION information = {};
        if (!GetFileInformationByHandle(folder.get(), &information)) {
            return LogFile::Opening::Retry;
        }
        const char *pRefusal = nullptr;
        if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            pRefusal = "a reparse point";
        } else if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // A file where a folder belongs is waited out, as a missing folder is.
            return LogFile::Opening::Retry;
        } else if (!ownedByTrustedAccount(folder.get())) {
            pRefusal = "a folder of another user";
        }
        if (pRefusal) {
            refusal.pReason = pRefusal;
            refusal.qsPart = chain.pathTo(i);
            return LogFile::Opening::Refused;
        }
        pFolders->push_back(std::move(folder));
    }
    return LogFile::Opening::Opened;
}

// Opens the file for appending: made new if it is not there, else what is there. Append access only, so
// every write lands at the file's end. Others may read, write, rename and delete it as before, when it
// was opened for each line. A reparse point at the path is opened itself, not followed, and refused on
// what was opened.
HANDLE openFile(const QByteArray &path)
{
    const DWORD nAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL;
    const DWORD nShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    for (int nTry = 0; nTry < 3; ++nTry) {
        HANDLE hFile = CreateFileW(wide(path), nAccess, nShare, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (hFile != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return hFile;
        }
        hFile = CreateFileW(wide(path), nAccess, nShare, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (hFile != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) {
            return hFile;
        }
        // Gone between the two: try to make it again.
    }
    return INVALID_HANDLE_VALUE;
}

// Why a file that was opened is not taken; nullptr for a regular disk file with one name of a trusted
// owner. Retry is set when it could not be told.
const char *fileRefusal(HANDLE hFile, bool *pRetry)
{
    BY_HANDLE_FILE_INFORMATION information = {};
    if (GetFileType(hFile) != FILE_TYPE_DISK) {
        return "not a disk file";
    }
    if (!GetFileInformationByHandle(hFile, &information)) {
        *pRetry = true;
        return nullptr;
    }
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return "a reparse point";
    }
    if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        return "not a regular file";
    }
    // A second name for a file elsewhere would make the log's lines land there.
    if (information.nNumberOfLinks > 1) {
        return "a hard link";
    }
    if (!ownedByTrustedAccount(hFile)) {
        return "a file of another user";
    }
    return nullptr;
}

bool sameFile(HANDLE hOne, HANDLE hOther)
{
    BY_HANDLE_FILE_INFORMATION one = {};
    BY_HANDLE_FILE_INFORMATION other = {};
    return GetFileInformationByHandle(hOne, &one) && GetFileInformationByHandle(hOther, &other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

} // namespace

LogFile::LogFile(const QString &dataFolder, const QString &path) : chain(dataFolder, path)
{
    for (int i = 0; i < chain.partCount(); ++i) {
        const QString native = QDir::toNativeSeparators(chain.pathTo(i));
        nativeParts << QByteArray(reinterpret_cast<const char *>(native.utf16()),
                                  int((native.size() + 1) * 2));
    }
}

LogFile::~LogFile()
{
    close();
}

LogFile::Opening LogFile::open(Refusal &refusal)
{
    if (nativeParts.size() < 2) {
        return Opening::Retry;
    }
    std::vector<OwnedHandle> folders;
    const Opening walked = openFolders(nativeParts, chain, &folders, refusal);
    if (walked != Opening::Opened) {
        return walked;
    }
    const int nFile = chain.partCount() - 1;
    OwnedHandle file(openFile(nativeParts.last()));
    if (!file.isValid()) {
        // A folder at the path fails the open as a locked file would; it is refused, not tried again.
        const DWORD nAttributes = GetFileAttributesW(wide(nativeParts.last()));
        if (nAttributes != INVALID_FILE_ATTRIBUTES && (nAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            refusal.pReason = "not a regular file";
            refusal.qsPart = chain.pathTo(nFile);
            return Opening::Refused;
        }
        return Opening::Retry;
    }
    bool bRetry = false;
    if (const char *pRefusal = fileRefusal(file.get(), &bRetry)) {
        refusal.pReason = pRefusal;
        refusal.qsPart = chain.pathTo(nFile);
        return Opening::Refused;
    }
    if (bRetry) {
        return Opening::Retry;
    }
    nHandle = qintptr(file.release());
    return Opening::Opened;
}

bool LogFile::isOpen() const
{
    return nHandle != -1;
}

void LogFile::close()
{
    if (nHandle != -1) {
        CloseHandle(HANDLE(nHandle));
        nHandle = -1;
    }
}

bool LogFile::isStillAtPath() const
{
    if (nHandle == -1 || nativeParts.size() < 2) {
        return false;
    }
    // A file deleted while others hold it open keeps its name until the last handle closes.
    FILE_STANDARD_INFO standard = {};
    if (!GetFileInformationByHandleEx(HANDLE(nHandle), FileStandardInfo, &standard, sizeof standard) ||
        standard.DeletePending) {
        return false;
    }
    std::vector<OwnedHandle> folders;
    Refusal ignored;
    if (openFolders(nativeParts, chain, &folders, ignored) != Opening::Opened) {
        return false;
    }
    const OwnedHandle named(CreateFileW(wide(nativeParts.last()), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return named.isValid() && sameFile(named.get(), HANDLE(nHandle));
}

qint64 LogFile::append(const char *pData, qint64 nSize)
{
    qint64 nDone = 0;
    while (nHandle != -1 && nDone < nSize) {
        const DWORD nChunk = nSize - nDone > 0x40000000 ? 0x40000000u : DWORD(nSize - nDone);
        DWORD nWritten = 0;
        if (!WriteFile(HANDLE(nHandle), pData + nDone, nChunk, &nWritten, nullptr) || nWritten == 0) {
            break;
        }
        nDone += nWritten;
    }
    return nDone;
}
