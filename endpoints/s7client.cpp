#include "s7client.h"

S7Client::S7Client(QObject *parent)
    : QObject(parent)
{
}

S7Client::~S7Client()
{
    stop();
}

bool S7Client::configure(const S7Config &config)
{
    stop();
    cfg = config;
    return false;
}

void S7Client::writeValue(const QString &text)
{
    Q_UNUSED(text);
}

QByteArray S7Client::encodeValue(double x, int dataType)
{
    Q_UNUSED(x);
    Q_UNUSED(dataType);
    return {};
}

QString S7Client::typeLabel(int dataType)
{
    Q_UNUSED(dataType);
    return {};
}

bool S7Client::ensureConnected()
{
    return false;
}

QString S7Client::errorText(int code)
{
    Q_UNUSED(code);
    return {};
}

void S7Client::setConnected(bool on)
{
    if (connected == on)
        return;
    connected = on;
    emit connectionChanged(connected);
}

void S7Client::stop()
{
    setConnected(false);
}
