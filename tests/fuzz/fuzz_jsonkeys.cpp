// Any bytes as a JSON text, the check for repeated keys held against Qt's own parser, each object the
// check closed parsed by Qt on its own: Qt keeps as many members as the check says and leaks exactly where
// the check says it drops a value that holds memory. A text the check calls not JSON is one Qt refuses and
// one it leaks nothing of. Qt's allocations are counted by the sanitizer's hooks, so that its leak is
// measured exactly. An object that the check says leaks is parsed in a child process that ends without
// LeakSanitizer's report, so that Qt's leak neither piles up nor is reported; everywhere else
// LeakSanitizer stays on, for the check and for a leak of Qt that the check missed.
#include "jsonkeys.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <sanitizer/allocator_interface.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

namespace {

bool bCounting = false;
long nLiveAllocations = 0;

void onMalloc(const volatile void *, size_t)
{
    nLiveAllocations += bCounting;
}

void onFree(const volatile void *)
{
    nLiveAllocations -= bCounting;
}

struct QtParse
{
    bool bParsed;
    int nMembers;
    long nLeaked;
};

QtParse parseWithQt(const QByteArray &text)
{
    nLiveAllocations = 0;
    bCounting = true;
    QtParse parse{};
    {
        const QJsonDocument document = QJsonDocument::fromJson(text);
        parse.bParsed = !document.isNull();
        parse.nMembers = document.object().size();
    }
    bCounting = false;
    parse.nLeaked = nLiveAllocations;
    return parse;
}

void check(bool bHolds)
{
    if (!bHolds) {
        std::abort();
    }
}

// Qt completes the object, keeps nKept members of it and leaks; or it refuses the object and leaks nothing.
bool qtLeaksAsFound(const QByteArray &object, int nKept)
{
    const pid_t child = fork();
    if (child == 0) {
        const QtParse parse = parseWithQt(object);
        _exit(parse.bParsed ? !(parse.nMembers == nKept && parse.nLeaked > 0) : parse.nLeaked != 0);
    }
    int status = 0;
    // libFuzzer's timer for slow inputs interrupts the wait.
    pid_t waited = -1;
    do {
        waited = waitpid(child, &status, 0);
    } while (child > 0 && waited < 0 && errno == EINTR);
    return child > 0 && waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// A small quarantine of freed memory keeps the fuzzing process small, and with it every fork's copy of
// its page tables: a third of the time per input.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=8:thread_local_quarantine_size_kb=64";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const JsonKeys::Inspection inspection = JsonKeys::inspect(text);
    for (const JsonKeys::ObjectFinding &object : inspection.objects) {
        // Qt's sort would read outside the object: not something to run.
        if (object.bSortOverrun) {
            check(inspection.verdict == JsonKeys::Verdict::Leaks);
            return 0;
        }
        check(object.bDropsContainer ==
              (inspection.verdict == JsonKeys::Verdict::Leaks && &object == &inspection.objects.back()));
        const QByteArray objectText = text.mid(object.nBegin, object.nEnd - object.nBegin);
        if (object.bDropsContainer) {
            check(qtLeaksAsFound(objectText, object.nKept));
            return 0;
        }
        const QtParse parse = parseWithQt(objectText);
        check(parse.nLeaked == 0);
        check(!parse.bParsed || parse.nMembers == object.nKept);
    }
    if (inspection.verdict != JsonKeys::Verdict::Leaks) {
        const QtParse parse = parseWithQt(text);
        check(parse.nLeaked == 0);
        check(inspection.verdict != JsonKeys::Verdict::NotJson || !parse.bParsed);
    }
    return 0;
}
