#pragma once

#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every message handed to Qt's message handler while it exists (the text without the level
// prefix), from any thread. Only one capture may be active at a time.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    QList<QPair<QtMsgType, QString>> entries() const;
    bool contains(const QString &part) const;
    int count(const QString &part) const;
    void clear();

    // Also echo captured messages to stderr (useful while debugging a test).
    void setEcho(bool echo);

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    mutable QMutex mutex;
    QList<QPair<QtMsgType, QString>> captured;
    bool echo = false;
    QtMessageHandler previous = nullptr;
};
