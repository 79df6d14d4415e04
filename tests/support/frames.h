#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <initializer_list>

// A frame as the service writes it, built by hand rather than with QDataStream so that tests check the
// program's format against an independent encoding: the byte count, then UTF-16 code units, both
// big-endian.
QByteArray frameOf(const QString &text);

// Decodes the frames of a byte stream that arrives in pieces, by the same hand-made rules: a byte count of
// 0xFFFFFFFF is a null text; an odd one is malformed, and nothing after it is read.
class FrameReader
{
public:
    // Takes the next bytes and returns the texts of the frames they complete.
    QStringList feed(const QByteArray &bytes);
    bool isValid() const { return bValid; }
    // Bytes of a frame not yet complete.
    int pendingSize() const { return pending.size(); }

private:
    QByteArray pending;
    bool bValid = true;
};

// A text made of exactly these UTF-16 units, lone surrogates included.
QString units(std::initializer_list<ushort> list);
