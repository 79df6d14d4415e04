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
            if constexpr (std::is_signed_v<Part>) {
                addNumber(qint64(part) < 0, qint64(part) < 0 ? 0 - quint64(qint64(part)) : quint64(part));
            } else {
                addNumber(false, quint64(part));
            }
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

    // The size of a line or of a part of it, in UTF-16 units and in UTF-8 bytes.
    struct Size
    {
        qint64 nUnits = 0;
        qint64 nBytes = 0;
        Size operator+(const Size &other) const { return {nUnits + other.nUnits, nBytes + other.nBytes}; }
    };

    // The most a QString can hold (Qt's allocation limit), and the most a line may take, with room to spare
    // for the stretches appendQuoted works in and the level's prefix.
    static constexpr qint64 kMaxStringUnits = 1073741810;
    static constexpr qint64 kMaxLineUnits = kMaxStringUnits - 4096;

    // What appendQuoted writes for the text, exactly.
    static Size quotedSize(const QChar *pBegin, qint64 nLength);

    // The head, and the most a part adds to a line: the largest from its size alone, or its exact size
    // (a QString is scanned). A part the debug stream writes counts as small.
    static Size headSize(const char *location)
    {
        return {textSizeHint(location) + 64, textSizeHint(location) + 64};
    }
    template <typename Part> static Size largestSize(const Part &part)
    {
        if constexpr (std::is_same_v<Part, QString>) {
            // Six units at most for each (a pair writes ten for its two), all of them ASCII; a printable unit
            // takes at most three bytes.
            const qint64 n = 6 * qint64(part.size()) + 3;
            return {n, n};
        } else {
            const qint64 n = sizeHint(part);
            return {n, 3 * n};
        }
    }
    template <typename Part> static Size exactSize(const Part &part)
    {
        if constexpr (std::is_same_v<Part, QString>) {
            return quotedSize(part.constData(), part.size()) + Size{1, 1};
        } else {
            return largestSize(part);
        }
    }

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
    // An integer in decimal, as QString::number writes it, from its sign and magnitude.
    void addNumber(bool bNegative, quint64 nMagnitude);
    static qint64 textSizeHint(const char *text);

    QString qsText;
};
