#include "opcuaserver.h"

#include <QTimer>

#include <open62541/server.h>

OpcUaServer::OpcUaServer(QObject *parent)
    : QObject(parent)
    , iterateTimer(new QTimer(this))
{
    connect(iterateTimer, &QTimer::timeout, this, &OpcUaServer::iterate);
}

OpcUaServer::~OpcUaServer()
{
    stop();
}

bool OpcUaServer::configure(const OpcUaConfig &config)
{
    stop();
    cfg = config;
    if (!cfg.enabled) {
        emit logMessage(QStringLiteral("OPC UA: disabled."));
        return false;
    }
    return false;
}

void OpcUaServer::updateValue(const QString &text)
{
    Q_UNUSED(text);
}

void OpcUaServer::iterate()
{
    if (server)
        UA_Server_run_iterate(server, false);
}

void OpcUaServer::stop()
{
    iterateTimer->stop();
    if (server) {
        UA_Server_run_shutdown(server);
        UA_Server_delete(server);
        server = nullptr;
    }
    if (running) {
        running = false;
        emit runningChanged(false);
    }
}
