// Qt 5.15's JSON parser loses the value it replaces when an object repeats a key whose value is an object
// or an array: about 110 bytes for {"a":{"b":1},"a":{"b":2}} (regressions/*/qjson-repeated-key-object).
// Qt is built without frame pointers, so the fast unwinder never reaches that Qt frame and a suppression
// naming it cannot match; the slow unwinder costs the inbound target most of its speed. Instead the parse
// runs with leak detection off: the bridge's calls bind to this definition, which calls Qt's. Allocations
// of ours outside it are still checked. VELTRANO_FUZZ_SHOW_QT_LEAK=1 leaves detection on.
#include <QJsonDocument>
#include <QtGlobal>

#include <dlfcn.h>
#include <sanitizer/lsan_interface.h>

#include <cstdlib>

QJsonDocument QJsonDocument::fromJson(const QByteArray &json, QJsonParseError *error)
{
    using FromJson = QJsonDocument (*)(const QByteArray &, QJsonParseError *);
    static const auto qtFromJson = reinterpret_cast<FromJson>(
        dlvsym(RTLD_NEXT, "_ZN13QJsonDocument8fromJsonERK10QByteArrayP15QJsonParseError", "Qt_5"));
    static const bool bShowLeak = qEnvironmentVariableIsSet("VELTRANO_FUZZ_SHOW_QT_LEAK");
    if (!qtFromJson) {
        std::abort();
    }
    if (bShowLeak) {
        return qtFromJson(json, error);
    }
    __lsan_disable();
    QJsonDocument document = qtFromJson(json, error);
    __lsan_enable();
    return document;
}
