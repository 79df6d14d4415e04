/*
 * Scans a process's status text line by line for the field name plus its colon and converts the
 * first word after it, so the unit is dropped.
 */
#include "procstatus.h"

#include <QByteArray>
#include <QFile>

qint64 procStatusKiB(const QString &process, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}
