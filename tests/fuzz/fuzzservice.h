#pragma once

// What the fuzz targets share: a core application, a private folder for the service's socket and the
// registry stand-in, silenced logging, and the service's end of the link ("bitdefender_ipc").

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>
#include <QStringList>

class IpcProxy;

class FuzzService
{
public:
    // Sets the process up once: TMPDIR and VELTRANO_REGISTRY_DIR point at a new folder, the registry
    // stand-in names sdkFolder (if not null) as the SDK's install location, and the server listens.
    explicit FuzzService(const QString &sdkFolder = QString());

    // Has the IPC worker open its link to this server and returns the server's end of it.
    QLocalSocket *accept(IpcProxy &ipc);
    // Decodes the whole frames that have arrived on peer so far; bytes of a partial frame stay buffered.
    QStringList receivedTexts(QLocalSocket &peer);

private:
    QLocalServer server;
    QByteArray pending;
};
