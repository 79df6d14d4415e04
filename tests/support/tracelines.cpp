/*
 * Turns log text back into records that a test can filter, count and compare. Captured messages go
 * to parseTrace with the level Qt gave them, while text lines first lose their level word in
 * parseLogLine and then take the same path. Text that does not parse is kept with an empty
 * location when it was captured, but skipped when it comes from a list of log lines.
 */
#include "tracelines.h"

#include <QDebug>
#include <QRegularExpression>
#include <QTextCodec>

namespace {

const QRegularExpression &traceHead()
{
    // The lazy group stops at the first line number followed by "**", so a body that repeats that
    // pattern stays whole.
    static const QRegularExpression head(
        QStringLiteral("^\\[  \"\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d\"  \\]  (.*?)  \\( \\d+ \\)   \\*\\*  "));
    return head;
}

} // namespace

bool parseTrace(QtMsgType type, const QString &text, TraceLine &line)
{
    const QRegularExpressionMatch match = traceHead().match(text);
    if (!match.hasMatch()) {
        return false;
    }
    line = TraceLine{type, match.captured(1), text.mid(match.capturedEnd(0))};
    return true;
}

bool parseLogLine(const QString &text, TraceLine &line)
{
    static const struct
    {
        const char *prefix;
        QtMsgType type;
    } levels[] = {{"Debug: ", QtDebugMsg},
                  {"Warning: ", QtWarningMsg},
                  {"Critical: ", QtCriticalMsg},
                  {"Fatal: ", QtFatalMsg},
                  {"Info: ", QtInfoMsg}};
    for (const auto &level : levels) {
        const QLatin1String prefix(level.prefix);
        if (text.startsWith(prefix)) {
            // The level word decides alone: if the rest is no trace line, the result is false and
            // no other level is tried.
            return parseTrace(level.type, text.mid(prefix.size()), line);
        }
    }
    return false;
}

QList<TraceLine> traceLines(const LogCapture &log)
{
    QList<TraceLine> result;
    for (const auto &entry : log.entries()) {
        TraceLine line;
        if (!parseTrace(entry.first, entry.second, line)) {
            line = TraceLine{entry.first, QString(), entry.second};
        }
        result.append(line);
    }
    return result;
}

QStringList traceBodies(const LogCapture &log, const QString &location, QtMsgType type)
{
    QStringList result;
    for (const TraceLine &line : traceLines(log)) {
        if (line.location == location && line.type == type) {
            result << line.body;
        }
    }
    return result;
}

QStringList traceBodies(const QStringList &logLines, const QString &location, QtMsgType type)
{
    QStringList result;
    TraceLine line;
    for (const QString &text : logLines) {
        // line is reused between rounds, so the parse result has to be tested before its fields.
        if (parseLogLine(text, line) && line.location == location && line.type == type) {
            result << line.body;
        }
    }
    return result;
}

QStringList foreignLines(const LogCapture &log)
{
    QStringList result;
    for (const TraceLine &line : traceLines(log)) {
        if (line.location.isEmpty()) {
            result << line.body;
        }
    }
    return result;
}

QString quoted(const QString &text)
{
    QString result;
    // Without nospace() QDebug would add a space after the closing quote, and the result would not
    // match the logged part.
    QDebug(&result).nospace() << text;
    return result;
}

QString asLogged(const QString &text)
{
    const QTextCodec *codec = QTextCodec::codecForLocale();
    return codec->toUnicode(codec->fromUnicode(text));
}

QString decodeLog(const QByteArray &bytes)
{
    return QTextCodec::codecForLocale()->toUnicode(bytes);
}

quint64 dropLineSum(const QStringList &bodies)
{
    // Between the word and the colon only capitals, spaces and commas may stand, and the number
    // must end the body. "DROPPED: 3" and "DROPPED, QUEUE FULL: 12" add up to 15; a body with text
    // after the number adds nothing.
    static const QRegularExpression dropLine(QStringLiteral("DROPPED[A-Z ,]*: +(\\d+)$"));
    quint64 nSum = 0;
    for (const QString &body : bodies) {
        const QRegularExpressionMatch match = dropLine.match(body);
        if (match.hasMatch()) {
            nSum += match.captured(1).toULongLong();
        }
    }
    return nSum;
}

quint64 dropLineSum(const LogCapture &log)
{
    QStringList bodies;
    for (const TraceLine &line : traceLines(log)) {
        bodies << line.body;
    }
    return dropLineSum(bodies);
}

int indexOfTrace(const QStringList &lines, const QString &location, const QString &message)
{
    TraceLine trace;
    for (int i = 0; i < lines.size(); ++i) {
        // The message must equal the whole body, and the index counts all lines, including those
        // that do not parse.
        if (parseLogLine(lines.at(i), trace) && trace.location == location && trace.body == message) {
            return i;
        }
    }
    return -1;
}
