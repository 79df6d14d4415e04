#include "workerlineup.h"

#include <QCoreApplication>

void bringUpWorkers(QCoreApplication *application) { (void)application; }
