#include "logfile.h"

#include <QDir>

#include <windows.h>

LogFile::LogFile(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    nativePath = QByteArray(reinterpret_cast<const char *>(native.utf16()), int((native.size() + 1) * 2));
}

LogFile::~LogFile()
{
    if (nHandle != -1) {
        CloseHandle(HANDLE(nHandle));
    }
}

LogFile::Opening LogFile::open(const char **pReason)
{
    // Append access only, so every write lands at the file's end. Others may read, write, rename and
    // delete it as before, when it was opened for each line. A reparse point at the path (a symbolic link,
    // a junction) is opened itself, not followed, and refused below.
    const HANDLE hFile =
        CreateFileW(reinterpret_cast<const wchar_t *>(nativePath.constData()), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        // A folder at the path fails the open as a locked file would; it is refused, not tried again.
        const DWORD nAttributes = GetFileAttributesW(reinterpret_cast<const wchar_t *>(nativePath.constData()));
        if (nAttributes != INVALID_FILE_ATTRIBUTES && (nAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            *pReason = "not a regular file";
            return Opening::Refused;
        }
        return Opening::Retry;
    }
    const char *pRefusal = nullptr;
    BY_HANDLE_FILE_INFORMATION information = {};
    if (GetFileType(hFile) != FILE_TYPE_DISK) {
        pRefusal = "not a disk file";
    } else if (!GetFileInformationByHandle(hFile, &information)) {
        CloseHandle(hFile);
        return Opening::Retry;
    } else if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        pRefusal = "a reparse point";
    } else if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        pRefusal = "not a regular file";
    } else if (information.nNumberOfLinks > 1) {
        // A second name for a file elsewhere would make the log's lines land there.
        pRefusal = "a hard link";
    }
    if (pRefusal) {
        CloseHandle(hFile);
        *pReason = pRefusal;
        return Opening::Refused;
    }
    nHandle = qintptr(hFile);
    return Opening::Opened;
}

bool LogFile::isOpen() const
{
    return nHandle != -1;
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
