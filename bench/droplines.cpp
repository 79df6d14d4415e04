/*
 * Adds up the numbers that end a log's DROPPED lines, trimming each line first because the pattern
 * is anchored at the end; other lines add nothing.
 */
#include "droplines.h"

#include <QFile>
#include <QRegularExpression>

qint64 dropLineSum(const QString &logFile)
{
    static const QRegularExpression dropLine(QStringLiteral("DROPPED[A-Z ,]*: +(\\d+)$"));
    qint64 nSum = 0;
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    while (!file.atEnd()) {
        const QRegularExpressionMatch match = dropLine.match(QString::fromUtf8(file.readLine()).trimmed());
        nSum += match.hasMatch() ? match.captured(1).toLongLong() : 0;
    }
    return nSum;
}
