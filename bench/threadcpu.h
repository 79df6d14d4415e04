#pragma once

#include <QByteArray>
#include <QMap>

// CPU time of this process's threads from the kernel's own accounting: nanoseconds on a CPU of each live
// thread (/proc/self/task/<tid>/schedstat) and its name (comm), and of the whole process, the threads
// that have ended included (CLOCK_PROCESS_CPUTIME_ID).
struct ThreadCpu
{
    QByteArray name;
    qint64 nNs = 0;
};

QMap<qint64, ThreadCpu> liveThreadCpu();
qint64 processCpuNs();
// The calling thread's id, as /proc/self/task names it.
qint64 currentThreadId();
