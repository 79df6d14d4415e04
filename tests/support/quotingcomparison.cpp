/*
 * Writes one text through Qt's debug stream and through TraceText and keeps both results, so that
 * a test can compare them and report where they part.
 */
#include "quotingcomparison.h"

#include "tracetext.h"

#include <QDebug>
#include <QStringList>

namespace {

QString unitsAround(const QString &text, int nAt)
{
    QStringList units;
    // Up to four units before nAt and eight from it on, clipped to the text: nAt 2 in 20 units
    // shows units 0 to 9.
    for (int i = qMax(0, nAt - 4); i < qMin(text.size(), nAt + 8); ++i) {
        units << QString::number(text.at(i).unicode(), 16);
    }
    return units.join(QLatin1Char(' '));
}

} // namespace

QString QuotingComparison::difference() const
{
    int nAt = 0;
    // If one text is the start of the other, this stops at the shorter one's length.
    while (nAt < qsDebugStream.size() && nAt < qsTraceText.size() && qsDebugStream[nAt] == qsTraceText[nAt]) {
        ++nAt;
    }
    return QStringLiteral("at %1 of %2/%3: debug stream [%4], trace text [%5]")
        .arg(nAt)
        .arg(qsDebugStream.size())
        .arg(qsTraceText.size())
        .arg(unitsAround(qsDebugStream, nAt), unitsAround(qsTraceText, nAt));
}

QuotingComparison compareQuoting(const QString &part)
{
    QuotingComparison comparison;
    QDebug(&comparison.qsDebugStream) << part;
    // The stream appends its blank after the item.
    comparison.qsDebugStream.chop(1);
    TraceText::appendQuoted(comparison.qsTraceText, part.constData(), part.size());
    return comparison;
}
