/*
 * Compares each reading with the one before; a value that keeps changing is polled forever.
 */
#include "quietwait.h"

#include <QTest>

qint64 waitUntilQuiet(const std::function<qint64()> &measure, int nQuietMs)
{
    qint64 nBefore = measure();
    for (;;) {
        QTest::qWait(nQuietMs);
        const qint64 nNow = measure();
        if (nNow == nBefore) {
            return nNow;
        }
        nBefore = nNow;
    }
}
