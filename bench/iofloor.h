#pragma once

#include <QByteArray>
#include <QString>

// The writes every event pays for at least, timed on the machine the benchmark runs on: its log line
// written with one write(2) to a file kept open, as the log handler writes it; the same lines batched to a
// pipe, as the standard output writer passes them on; and its frame batched to a Unix socket, as the IPC
// worker writes a burst. Each is timed until the last byte has been read on the other side (the file: until
// the last write has returned).
struct IoFloor
{
    double fileLineUs = -1;
    double pipeLineUs = -1;
    double socketFrameUs = -1;

    bool isValid() const { return fileLineUs >= 0 && pipeLineUs >= 0 && socketFrameUs >= 0; }
    double eventUs() const { return fileLineUs + pipeLineUs + socketFrameUs; }
    double eventsPerSecond() const { return 1e6 / eventUs(); }
};

// The log line and the frame of a typical product event, as the bridge writes them.
QByteArray floorLogLine();
QByteArray floorFrame();

// nEvents of each write; the file goes into folder and is removed afterwards.
IoFloor measureIoFloor(const QString &folder, int nEvents);
