// The machine's floor for the notification road: the writes every event pays for at least, timed here.
//
//   io_floor [--events N] [--dir FOLDER]
//
// N (default 200000) line-sized write(2) calls to a file kept open in FOLDER (default /tmp), the same lines
// batched to a pipe, and frames batched to a Unix socket; then their sum per event and the rate it allows.
#include "iofloor.h"

#include <QDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    int nEvents = 200000;
    QString folder = QDir::tempPath();
    for (int i = 1; i < argc; ++i) {
        const bool bHasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--events") && bHasValue) {
            nEvents = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--dir") && bHasValue) {
            folder = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--events N] [--dir FOLDER]\n", argv[0]);
            return 2;
        }
    }
    const IoFloor floor = measureIoFloor(folder, nEvents);
    if (!floor.isValid()) {
        std::fprintf(stderr, "a write failed\n");
        return 1;
    }
    std::printf("file line: %.3f us a %d-byte line with one write(2) to a file kept open in %s\n",
                floor.fileLineUs, int(floorLogLine().size()), qPrintable(folder));
    std::printf("pipe lines: %.3f us a line, batched by 64 KiB\n", floor.pipeLineUs);
    std::printf("socket frames: %.3f us a %d-byte frame, batched by 64 KiB\n", floor.socketFrameUs,
                int(floorFrame().size()));
    std::printf("floor: %.3f us an event = %.0f events/s\n", floor.eventUs(), floor.eventsPerSecond());
    return 0;
}
