#include "specialpaths.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

SpecialPathPlacer::~SpecialPathPlacer()
{
    if (nReader >= 0) {
        ::close(nReader);
    }
}

QString SpecialPathPlacer::place(SpecialPath kind, const QString &path, const QString &target)
{
    const QByteArray name = QFile::encodeName(path);
    const QByteArray targetName = QFile::encodeName(target);
    int nResult = 0;
    switch (kind) {
    case SpecialPath::LinkToFile:
    case SpecialPath::DanglingLink:
    case SpecialPath::FolderLink:
        nResult = ::symlink(targetName.constData(), name.constData());
        break;
    case SpecialPath::LinkToDevNull:
        nResult = ::symlink("/dev/null", name.constData());
        break;
    case SpecialPath::FifoNoReader:
        nResult = ::mkfifo(name.constData(), 0644);
        break;
    case SpecialPath::FifoWithReader:
        nResult = ::mkfifo(name.constData(), 0644);
        if (nResult == 0) {
            nReader = ::open(name.constData(), O_RDONLY | O_NONBLOCK);
            nResult = nReader >= 0 ? 0 : -1;
        }
        break;
    case SpecialPath::Device:
        if (::geteuid() != 0) {
            return QStringLiteral("making a device node needs root");
        }
        nResult = ::mknod(name.constData(), S_IFCHR | 0666, makedev(1, 3));
        break;
    case SpecialPath::HardLinkToFile:
        nResult = ::link(targetName.constData(), name.constData());
        break;
    case SpecialPath::Directory:
        nResult = QDir().mkdir(path) ? 0 : -1;
        break;
    }
    return nResult == 0 ? QString()
                        : QStringLiteral("cannot make it: %1").arg(QString::fromLocal8Bit(strerror(errno)));
}

QString giveToAnotherUser(const QString &path)
{
    if (::geteuid() != 0) {
        return QStringLiteral("giving a file to another user needs root (CI runs as root)");
    }
    if (::lchown(QFile::encodeName(path).constData(), 4242, 4242) != 0) {
        return QStringLiteral("cannot give it away: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    }
    return QString();
}

QString whyDeletionWhileOpenIsUnseen()
{
    return QString();
}

QByteArray SpecialPathPlacer::received()
{
    QByteArray bytes;
    char buffer[4096];
    ssize_t nRead = 0;
    // Ends at 0, when no writer has the FIFO open, or at -1, when a writer has it open but it is
    // empty.
    while (nReader >= 0 && (nRead = ::read(nReader, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, int(nRead));
    }
    return bytes;
}
