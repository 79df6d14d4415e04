#pragma once

#include <QString>

// One QString written as a quoted trace part twice: by Qt's debug stream and by TraceText. Any sequence of
// UTF-16 code units is a valid input, so a fuzz target can hand its bytes straight to it.
struct QuotingComparison
{
    QString qsDebugStream;
    QString qsTraceText;

    bool same() const { return qsDebugStream == qsTraceText; }
    // The first position at which the two differ, with a few units around it in hexadecimal.
    QString difference() const;
};

QuotingComparison compareQuoting(const QString &part);
