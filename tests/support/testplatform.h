#pragma once

// What the tests' support does differently per platform, one source file each.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

// The name a test's server listens under so that a bridge whose temporary folder is tempDir finds it. On
// Unix the socket lies in that folder (a null tempDir: this process's own); on Windows the pipe name is
// the plain service name, whatever the folder.
QString serviceAddress(const QString &tempDir = QString());

// The full name a server listening at serviceAddress(tempDir) reports, as QLocalServer::fullServerName().
QString serviceFullName(const QString &tempDir);

// Makes folder this process's temporary folder (QDir::tempPath()); false if it did not take.
bool setTempFolder(const QString &folder);

// Gives a bridge started with environment dataFolder as its machine-wide application data folder, the
// base of its log folder, and returns the base the bridge will take: on Unix dataFolder itself, through
// XDG_DATA_DIRS; on Windows no variable moves it, so it is the system's (C:/ProgramData), which the test's
// own Wine prefix keeps apart from every other test's.
QString setMachineDataFolder(QProcessEnvironment &environment, const QString &dataFolder);

// How the IPC worker names a server run by this process's own user: "uid <n>" on Unix, the user's SID on
// Windows.
QString ownAccount();
// Whether this process runs with the rights to start another under a different user.
bool isSuperUser();

// How a write that the peer cuts short by going away ends for the writer. On Unix the write fails, so the
// IPC worker logs its send error. Qt's Windows pipe writer counts the bytes as gone and only warns, with
// messages that start with the text returned here (empty on Unix): "QWindowsPipeWriter::write failed." or
// "QWindowsPipeWriter: asynchronous write failed.".
QString cutWriteWarning();

// A QTemporaryDir template for a test's own folder, directly in the temporary folder the process started
// with. On Unix that is /tmp when the folder is long, so that a socket path inside stays within the 108
// bytes a Unix socket address holds.
QString folderTemplate(const QString &prefix);

// Whether the library at path is mapped into this process, without loading it.
bool isModuleLoaded(const QString &path);

// Asks the bridge in process to end as the system would: SIGTERM on Unix, WM_QUIT to its main thread on
// Windows. False if the request could not be delivered.
bool askToQuit(QProcess &process);
// The same for this process, from its main thread, once the quit signals are installed: SIGTERM raised
// (its handler has run when this returns) on Unix, WM_QUIT posted to this thread on Windows.
bool askThisProcessToQuit();

// A text of nUnits copies of fill (at most 2^31 - 1) that costs address space, not memory: the same pages
// mapped again and again, kept for as long as the process runs. Null where the platform offers no such
// mapping (Windows).
QString mappedText(qint64 nUnits, QChar fill);
