#pragma once

#include <QString>
#include <QThread>

// Reads standard input line by line on a thread of its own (a blocking read works the same for a
// terminal, a pipe and a file, on every platform) and hands each line to the main thread.
class StdinReader : public QThread
{
    Q_OBJECT

public:
    using QThread::QThread;

signals:
    void sigLine(const QString &line);
    void sigEndOfInput();

protected:
    void run() override;
};
