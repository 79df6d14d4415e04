#pragma once

#include <QDebug>
#include <QString>
#include <QtGlobal>

#include <type_traits>

// The text of one trace line, built as Qt's debug stream with its default settings builds it: every item
// followed by one blank (the last one removed by take()), text literals as they are, QString items in
// double quotes with QDebug's escapes, integers in decimal. Other types go through QDebug itself.
// Written directly because QDebug handles a QString one character at a time, which for a line that
// carries a whole 16 MiB reply costs more than everything else the reply goes through.
class TraceText
{
public:
    // Starts with the head: time stamp, location and line number.
    TraceText(const char *location, int nLine, qint64 nPartsSizeHint = 0);

    template <typename Part> void add(const Part &part)
    {
        if constexpr (std::is_same_v<Part, QString>) {
            appendQuoted(qsText, part.constData(), part.size());
            qsText += QLatin1Char(' ');
        } else if constexpr (isText<Part>()) {
            addText(part);
        } else if constexpr (isNumber<Part>()) {
            qsText += QString::number(part);
            qsText += QLatin1Char(' ');
        } else {
            QDebug(&qsText) << part;
        }
    }

    // The finished text, without the last item's blank.
    QString take();

    // A guess of the characters a part adds, so that a long line is allocated once.
    template <typename Part> static qint64 sizeHint(const Part &part)
    {
        if constexpr (std::is_same_v<Part, QString>) {
            return part.size() + part.size() / 16 + kQuotingRoom;
        } else if constexpr (isText<Part>()) {
            return textSizeHint(part);
        } else {
            return 24;
        }
    }

    // Appends the text in double quotes, escaped as QDebug writes a QString.
    static void appendQuoted(QString &out, const QChar *pBegin, qint64 nLength);

    // The room appendQuoted wants beyond the text and a sixteenth of it for escapes: the quotes, and the
    // escapes of one stretch of units at their longest.
    static constexpr qint64 kQuotingRoom = 64;

private:
    template <typename Part> static constexpr bool isText()
    {
        using Decayed = std::decay_t<Part>;
        return std::is_same_v<Decayed, const char *> || std::is_same_v<Decayed, char *>;
    }
    // The integer types QDebug writes as numbers (char types and bool have their own forms).
    template <typename Part> static constexpr bool isNumber()
    {
        return std::is_integral_v<Part> && !std::is_same_v<Part, bool> && !std::is_same_v<Part, char> &&
               !std::is_same_v<Part, signed char> && !std::is_same_v<Part, unsigned char> &&
               !std::is_same_v<Part, char16_t> && !std::is_same_v<Part, char32_t> &&
               !std::is_same_v<Part, wchar_t>;
    }

    void addText(const char *text);
    static qint64 textSizeHint(const char *text);

    QString qsText;
};
