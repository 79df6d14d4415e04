#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The log file's path cut into the parts that opening it walks through: the data folder, taken as it is,
// then each folder below it, then the file: index 0 is the data folder, the last index the file.
class LogPathChain
{
public:
    // path lies under dataFolder; the parts below it are split at "/" and "\", empty ones skipped (the
    // doubled separator before the file's name). An empty dataFolder stands for the root of the path.
    LogPathChain(const QString &dataFolder, const QString &path);

    int partCount() const;
    // The data folder at index 0, else the name of the folder or file.
    QString name(int nPart) const;
    // The path up to and including the part, as the whole path writes it: what a refusal names.
    QString pathTo(int nPart) const;
    QString path() const;

private:
    QString qsPath;
    QStringList names;
    QVector<int> ends; // where each part ends in qsPath
};
