#pragma once

#include <QObject>

class ShutdownWatchdog;

// The application: brings up the core application, the translator and the workers, and runs the event loop.
class Veltrano : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The whole life of the application; returns 1 once the event loop has ended. The quit requests go to
    // watchdog, which bounds the start-up and the stop from the first of them on.
    int run(ShutdownWatchdog &watchdog);
};
