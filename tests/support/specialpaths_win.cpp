#include "specialpaths.h"

#include <QDir>

#include <windows.h>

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
        return QStringLiteral("no junction yet");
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
    (void)path;
    return QStringLiteral("not yet");
}

QByteArray SpecialPathPlacer::received()
{
    return QByteArray();
}
