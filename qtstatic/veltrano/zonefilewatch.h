#pragma once

#include <QByteArray>

// Tells, for the cost of one system call, whether the file a path names may have changed: its content or
// times, the symbolic links on the way to it, or any folder on the way (created, removed or renamed
// entries). Built on inotify (Linux). Changes the kernel reports no event for (a file system mounted over
// the path while the watch runs) are not seen. A watch that cannot be set up reports a change every time.
class ZoneFileWatch
{
public:
    explicit ZoneFileWatch(const QByteArray &path);
    ~ZoneFileWatch();
    ZoneFileWatch(const ZoneFileWatch &) = delete;
    ZoneFileWatch &operator=(const ZoneFileWatch &) = delete;

    // True on the first call and whenever something on the way to the file may have changed since the
    // previous call. Before it returns true it watches the way anew, so a change that happens after it
    // returns is reported by a later call.
    bool changed();

private:
    bool arm();
    void close();

    QByteArray qbaPath;
    int nFd = -1;
    bool bUnavailable = false; // inotify cannot be used here: every call reports a change
};
