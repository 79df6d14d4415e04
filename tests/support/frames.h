#pragma once

#include <QByteArray>
#include <QString>

// A frame as the service writes it, built by hand rather than with QDataStream so that tests check the
// program's format against an independent encoding: the byte count, then UTF-16 code units, both
// big-endian.
QByteArray frameOf(const QString &text);
