#include "specialpaths.h"

#include <QDir>

SpecialPathPlacer::~SpecialPathPlacer() = default;

QString SpecialPathPlacer::place(SpecialPath kind, const QString &path, const QString &target)
{
    Q_UNUSED(target);
    if (kind == SpecialPath::Directory) {
        return QDir().mkdir(path) ? QString() : QStringLiteral("cannot make the folder");
    }
    // Wine makes no reparse points of its own, and a Unix link or FIFO under its drive is followed or opened
    // by Wine itself, beneath the calls of the program.
    return QStringLiteral("links, FIFOs and devices at a path are not made under Windows here");
}

QByteArray SpecialPathPlacer::received()
{
    return QByteArray();
}
