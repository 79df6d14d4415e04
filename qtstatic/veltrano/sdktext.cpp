#include "sdktext.h"

#include <cstring>

bool SdkText::take(const char *p, qint64 nMaxBytes, QString &qsText)
{
    if (p == nullptr) {
        qsText = QString();
        return true;
    }
    // strnlen reads at most nMaxBytes + 1 bytes: a text without its end in them is not looked at further.
    const std::size_t nLength = strnlen(p, std::size_t(nMaxBytes) + 1);
    if (qint64(nLength) > nMaxBytes) {
        return false;
    }
    qsText = QString::fromUtf8(p, int(nLength));
    return true;
}
