#include "logpathchain.h"

LogPathChain::LogPathChain(const QString &dataFolder, const QString &path) : qsPath(path)
{
    names << (dataFolder.isEmpty() ? QStringLiteral("/") : dataFolder);
    ends << dataFolder.size();
    int nStart = dataFolder.size();
    for (int i = nStart; i <= path.size(); ++i) {
        if (i < path.size() && path.at(i) != QLatin1Char('/') && path.at(i) != QLatin1Char('\\')) {
            continue;
        }
        if (i > nStart) {
            names << path.mid(nStart, i - nStart);
            ends << i;
        }
        nStart = i + 1;
    }
}

int LogPathChain::partCount() const
{
    return names.size();
}

QString LogPathChain::name(int nPart) const
{
    return names.value(nPart);
}

QString LogPathChain::pathTo(int nPart) const
{
    return qsPath.left(ends.value(nPart, qsPath.size()));
}

QString LogPathChain::path() const
{
    return qsPath;
}
