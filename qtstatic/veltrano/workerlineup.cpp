#include "workerlineup.h"

#include <QCoreApplication>

void bringUpWorkers(QCoreApplication *application) { (void)application; }

void shutDownWorkers(VeltranoWorkerManager *manager) { delete manager; }
