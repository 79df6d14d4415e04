#pragma once

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <map>
#include <memory>

class QDataStream;
class QLocalSocket;

// A local server that stands in for the agent service: prints every text it receives, one per line, on
// standard output, and sends the frames it is given to every connected client. Frames given while no client
// is connected wait for the first one. Events go to standard error ("LISTENING <path>", "CLIENT CONNECTED",
// "CLIENT DISCONNECTED", "BAD FRAME", "BAD INPUT LINE").
class AgentService : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString qsName;
        bool bStay = false;   // keep serving after the end of input
        int nExpect = 0;      // at the end of input, wait until this many texts have been received
        int nReadAtMost = -1; // stop reading once this many texts have been received (-1: never)
    };

    explicit AgentService(const Options &options, QObject *parent = nullptr);
    ~AgentService() override;

    bool listen(QString &qsError);

public slots:
    void slot_InputLine(const QString &qsLine);
    void slot_EndOfInput();
    // Closes everything and ends the event loop at once (SIGTERM, SIGINT).
    void slot_Shutdown();

private slots:
    void slot_NewConnection();
    void slot_ReadClient();
    void slot_ClientGone();
    void slot_CheckFinished();

private:
    void sendFrame(const QByteArray &frame);
    void finish();

    Options options;
    QLocalServer server;
    std::map<QLocalSocket *, std::unique_ptr<QDataStream>> clients;
    QList<QByteArray> pendingFrames;
    int nReceived = 0;
    bool bInputEnded = false;
    bool bFinished = false;
};
