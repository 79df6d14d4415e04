#pragma once

#include <QDataStream>
#include <QLocalSocket>
#include <QMetaObject>
#include <QPointer>
#include <QString>

// The inbound road from the service's socket: takes the frames the service sends one at a time from the
// socket's buffer. A frame is one QString in QDataStream version Qt_5_0, its byte count in four bytes, then
// the text.
//
// A frame is taken only once its bytes have all come: the count says so up front, so a large frame is not
// copied and rolled back on every try. A frame of more text than the cap is skipped as its bytes arrive,
// never held. The socket buffers at most the cap plus ReadBufferSlackBytes, which holds the largest frame
// whole with its count: a service that sends faster than frames are taken is slowed by the socket, and a
// frame that a full buffer holds only in part, behind others, is completed once they are taken.
//
// It writes no log line: each read says what it found, with the figures the owner's lines need.
class InboundFrames
{
public:
    // Text bytes of the largest frame that is taken; a larger one is skipped.
    static constexpr quint32 DefaultMaxFrameBytes = 64 * 1024 * 1024;
    // What the read buffer holds beyond the largest frame's text.
    static constexpr qint64 ReadBufferSlackBytes = 1024 * 1024;

    enum class Outcome {
        // A whole frame was taken: its text, null for the null mark.
        FrameTaken,
        // The frame at the front has not all come; nothing was taken.
        FrameIncomplete,
        // The frame at the front declares more than the cap: its count was taken and its skip has begun.
        FrameTooLarge,
        // The frame at the front declares an odd byte count, which no text has: its four bytes were taken.
        OddByteCount,
        // Nothing is read: no link is attached, or the rest of a skipped frame is still to come.
        NothingRead,
    };
    struct Read
    {
        Outcome outcome = Outcome::NothingRead;
        QString qsText;
        // The byte count the frame declares (FrameTooLarge: the bytes skipped).
        quint32 nByteCount = 0;
    };

    // What a link held that will never be read: whole frames that would be commands (neither empty, nor
    // invalid, nor too large), and whether a frame had only partly come.
    struct HeldFrames
    {
        quint64 nCommands = 0;
        bool bPartial = false;
    };

    explicit InboundFrames(quint32 nMaxFrameBytes = DefaultMaxFrameBytes);
    ~InboundFrames();
    InboundFrames(const InboundFrames &) = delete;
    InboundFrames &operator=(const InboundFrames &) = delete;

    // The bound on what the socket buffers: the largest frame with its count, and more.
    qint64 readBufferBytes() const { return nReadBufferBytes; }

    // Reads frames from the socket of an open link, whose read buffer it bounds.
    void attach(QLocalSocket *pSocket);
    // Nothing is read afterwards; a skip under way ends.
    void detach();
    bool isAttached() const { return pSocket && inStream.device(); }

    // Takes the frame at the front, if it has come whole; one call per tick.
    Read readFrame();
    // Skips what has come of an oversized frame; called again as its bytes arrive and on every tick.
    void skipArrived();
    // Text bytes of the frame being skipped that have not come yet.
    quint64 bytesLeftToSkip() const { return nSkipBytes; }

    // Fetches what the system has delivered (as far as the read buffer holds) unless the socket is inside a
    // failure of its own, then reads everything out and walks its frame heads as the reading would: frames
    // that are empty, invalid or too large, and the rest of one being skipped, are no commands. A skip under
    // way ends. The link's end may show up inside the fetch; it is then counted by whoever handles it, and
    // this call counts nothing.
    HeldFrames discardHeld(bool bFetchDelivered);

    // Whether an error the socket reports is the time-out of this reader's own look for delivered bytes,
    // not an error of the link.
    bool isOwnError(QLocalSocket::LocalSocketError error) const
    {
        return bQuietReadWait && error == QLocalSocket::SocketTimeoutError;
    }

private:
    bool frameIncomplete() const;
    // Has the socket fetch more from the link while its buffer has room.
    void resumeReading();
    bool startSkipIfOversized(quint32 &nCount);
    void endSkip();
    void discardBytes(qint64 nBytes);

    const quint32 nMaxFrameBytes;
    const qint64 nReadBufferBytes;
    QPointer<QLocalSocket> pSocket;
    QDataStream inStream;
    // Text bytes of an oversized frame still to be skipped, and its skip as the bytes arrive.
    quint64 nSkipBytes = 0;
    QMetaObject::Connection skipOnArrival;
    // While the socket is asked for what the system holds: its time-out is not an error of the link.
    bool bQuietReadWait = false;
};
