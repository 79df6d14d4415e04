#include "threadcpu.h"

#include <QDir>
#include <QFile>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QMap<qint64, ThreadCpu> liveThreadCpu()
{
    QMap<qint64, ThreadCpu> threads;
    const QString base = QStringLiteral("/proc/self/task");
    for (const QString &entry : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool bNumber = false;
        const qint64 tid = entry.toLongLong(&bNumber);
        if (!bNumber) {
            continue;
        }
        const QByteArray schedstat =
            readSmallFile(base + QLatin1Char('/') + entry + QStringLiteral("/schedstat"));
        if (schedstat.isEmpty()) {
            continue;
        }
        ThreadCpu cpu;
        cpu.nNs = schedstat.split(' ').value(0).toLongLong();
        cpu.name = readSmallFile(base + QLatin1Char('/') + entry + QStringLiteral("/comm")).trimmed();
        threads.insert(tid, cpu);
    }
    return threads;
}

qint64 processCpuNs()
{
    timespec now{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) {
        return -1;
    }
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

qint64 currentThreadId()
{
    return qint64(::syscall(SYS_gettid));
}
