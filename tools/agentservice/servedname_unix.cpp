#include "servedname.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool isNameServed(const QString &qsName)
{
    // QLocalServer's path for the name.
    const QString qsPath =
        qsName.startsWith(QLatin1Char('/')) ? qsName : QDir::tempPath() + QLatin1Char('/') + qsName;
    const QByteArray path = QFile::encodeName(qsPath);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    // A listener takes the connection (the serving process sees a client come and go) or, with its backlog
    // full, answers EAGAIN; a socket file left behind by an ended run refuses it.
    const bool bServed = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
                         errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return bServed;
}
