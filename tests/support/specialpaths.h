#pragma once

#include <QByteArray>
#include <QString>

// What a test puts at a path in place of a regular file, to see what the log makes of it. One source file per
// platform; what a platform cannot make is refused with the reason, for QSKIP.
enum class SpecialPath {
    LinkToFile,     // a symbolic link to a file elsewhere
    LinkToDevNull,  // a symbolic link to /dev/null
    DanglingLink,   // a symbolic link to a file that does not exist yet
    FifoNoReader,   // a FIFO nobody reads
    FifoWithReader, // a FIFO that the placer reads, without blocking
    Device,         // a character device node like /dev/null's (needs root)
    HardLinkToFile, // a second name for a file elsewhere
    Directory,      // a folder
    FolderLink,     // a link to a folder elsewhere: a symbolic link on Unix, a junction on Windows
};

// Makes path belong to an account other than this process's user, the system and the administrators
// (Unix: uid and gid 4242, which needs root). An empty text on success, else why it cannot be done here.
QString giveToAnotherUser(const QString &path);

// Why a file deleted while this process holds it open cannot be told from one that is still there; empty
// where it can.
QString whyDeletionWhileOpenIsUnseen();

class SpecialPathPlacer
{
public:
    SpecialPathPlacer() = default;
    ~SpecialPathPlacer();
    SpecialPathPlacer(const SpecialPathPlacer &) = delete;
    SpecialPathPlacer &operator=(const SpecialPathPlacer &) = delete;

    // Puts kind at path; target is the file elsewhere that links lead to. An empty text on success, else why
    // it could not be made here.
    QString place(SpecialPath kind, const QString &path, const QString &target);
    // What the FIFO's reader has received so far.
    QByteArray received();

private:
    int nReader = -1;
};
