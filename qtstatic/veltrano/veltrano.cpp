#include "veltrano.h"

#include "quitsignals.h"
#include "workerlineup.h"

#include <QCoreApplication>
#include <QLocale>
#include <QStringList>
#include <QTranslator>

#include <memory>

int Veltrano::run(ShutdownWatchdog &watchdog)
{
    // The real command line is never passed on.
    int argumentCount = 0;
    auto application = std::make_unique<QCoreApplication>(argumentCount, nullptr);

    const QString language = QLocale().name().split(QStringLiteral("_")).first();
    auto translator = std::make_unique<QTranslator>();
    // No catalogue is built in, so nothing is found; the result is deliberately ignored.
    (void)translator->load(QStringLiteral(":/translations/agent_") + language);
    application->installTranslator(translator.get());

    // Before the quit can be asked for.
    installQuitOnSignals(application.get(), &watchdog);
    bringUpWorkers(application.get(), watchdog);

    QCoreApplication::exec();

    translator.reset();
    application.reset();
    return 1;
}
