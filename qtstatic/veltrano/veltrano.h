#pragma once

#include <QObject>

// The application: brings up the core application, the translator and the workers, and runs the event loop.
// It needs the process's watchdog in ProcessContext.
class Veltrano : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The whole life of the application; returns 1 once the event loop has ended.
    int run();
};
