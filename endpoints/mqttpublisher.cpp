/*
 * Keeps one broker connection up and sends each value over it as a PUBLISH packet. configure()
 * drops any open connection, stores the settings and connects; once the socket is up CONNECT goes
 * out, and only an accepting CONNACK sets connected, which publish() and the pings require.
 * Incoming bytes gather in rx, where takePackets() cuts them into packets. Errors, lost
 * connections and missed deadlines all lead to the one reconnect timer, and tryReconnect()
 * discards the old socket before opening another. The static packet builders return an empty array
 * for input that cannot be encoded.
 */
#include "mqttpublisher.h"

#include "jsonvalue.h"

#include <QDateTime>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

namespace {

// The most that four remaining-length bytes can carry.
constexpr int MaxRemainingLength = 268435455;
// A publisher that never subscribes only ever gets CONNACK, PUBACK and
// PINGRESP; a longer packet is not worth holding in memory while it arrives.
constexpr int MaxInboundLength = 65536;
constexpr int MaxStringBytes = 65535;

// The explicit size keeps the zero byte, which would otherwise end the string after one byte.
const QByteArray PingRequest("\xC0\x00", 2);
const QByteArray Disconnect("\xE0\x00", 2);

} // namespace

MqttPublisher::MqttPublisher(QObject *parent)
    : QObject(parent)
    , pingTimer(new QTimer(this))
    , reconnectTimer(new QTimer(this))
    , connackTimer(new QTimer(this))
    , pingAnswerTimer(new QTimer(this))
{
    // Each of these times a protocol deadline, and a coarse timer may fire up
    // to 5 % early: a ping sent early, or a broker given up on before its
    // time is out, is not what the keep-alive and the retry delay promise.
    for (QTimer *timer : {pingTimer, reconnectTimer, connackTimer, pingAnswerTimer})
        timer->setTimerType(Qt::PreciseTimer);
    // These three measure one wait each; pingTimer keeps repeating for as long as the connection
    // is up.
    reconnectTimer->setSingleShot(true);
    connackTimer->setSingleShot(true);
    pingAnswerTimer->setSingleShot(true);
    connect(pingTimer, &QTimer::timeout, this, &MqttPublisher::sendPing);
    connect(reconnectTimer, &QTimer::timeout, this, &MqttPublisher::tryReconnect);
    connect(connackTimer, &QTimer::timeout, this, &MqttPublisher::abortWithoutConnack);
    connect(pingAnswerTimer, &QTimer::timeout, this, &MqttPublisher::abortWithoutPingAnswer);
}

MqttPublisher::~MqttPublisher()
{
    disconnectFromBroker();
}

QByteArray MqttPublisher::encodeString(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // The length field holds 16 bits; a longer string cannot be sent at all.
    if (utf8.size() > MaxStringBytes)
        return {};
    // An empty text still yields two zero length bytes, so an empty result can only mean that the
    // text was too long.
    QByteArray out;
    out.reserve(utf8.size() + 2);
    // High byte first: 300 bytes of text are announced as 0x01 0x2C.
    out.append(char(utf8.size() >> 8));
    out.append(char(utf8.size() & 0xFF));
    out.append(utf8);
    return out;
}

QByteArray MqttPublisher::encodeRemainingLength(int length)
{
    if (length < 0 || length > MaxRemainingLength)
        return {};
    QByteArray out;
    // Seven bits per byte, lowest first, with the top bit set while more follow: 321 is 2 * 128 +
    // 65 and becomes 0xC1 0x02. Testing at the end of the loop gives length 0 its one required
    // byte.
    do {
        char byte = char(length % 128);
        length /= 128;
        if (length > 0)
            byte = char(byte | 0x80);
        out.append(byte);
    } while (length > 0);
    return out;
}

QByteArray MqttPublisher::connectPacket(const MqttConfig &config)
{
    // The payload is built first because the flags and the remaining length depend on it. Its
    // order is fixed by the protocol: client id, user name, password. A password without a user
    // name is left out, as MQTT 3.1.1 does not allow one.
    char flags = 0x02; // clean session, no will
    QByteArray payload = encodeString(config.clientId);
    if (payload.isEmpty())
        return {};
    if (!config.user.isEmpty()) {
        const QByteArray user = encodeString(config.user);
        if (user.isEmpty())
            return {};
        flags = char(flags | 0x80);
        payload += user;
        if (!config.password.isEmpty()) {
            const QByteArray password = encodeString(config.password);
            if (password.isEmpty())
                return {};
            flags = char(flags | 0x40);
            payload += password;
        }
    }
    QByteArray packet;
    packet.append(char(0x10));
    // The 10 counts the variable header: seven bytes of protocol name and level, one of flags, two
    // of keep-alive.
    packet.append(encodeRemainingLength(10 + int(payload.size())));
    packet.append(QByteArray("\x00\x04MQTT\x04", 7));
    packet.append(flags);
    packet.append(char((config.keepAlive >> 8) & 0xFF));
    packet.append(char(config.keepAlive & 0xFF));
    packet.append(payload);
    return packet;
}

QByteArray MqttPublisher::publishPacket(const QString &topic, int qos, bool retain, quint16 packetId,
                                        const QByteArray &payload)
{
    QByteArray variableHeader = encodeString(topic);
    if (variableHeader.isEmpty())
        return {};
    // The identifier may be present only above QoS 0; at QoS 0 the broker would read these two
    // bytes as part of the value.
    if (qos > 0) {
        variableHeader.append(char(packetId >> 8));
        variableHeader.append(char(packetId & 0xFF));
    }
    // Added in 64 bits, so that the limit is checked before the sum is narrowed to int.
    const qint64 remaining = qint64(variableHeader.size()) + payload.size();
    if (remaining > MaxRemainingLength)
        return {};
    QByteArray packet;
    packet.reserve(int(remaining) + 5);
    // QoS sits in bits 1 and 2, retain in bit 0: QoS 1 with retain gives 0x33.
    packet.append(char(0x30 | ((qos & 0x03) << 1) | (retain ? 0x01 : 0x00)));
    packet.append(encodeRemainingLength(int(remaining)));
    packet.append(variableHeader);
    packet.append(payload);
    return packet;
}

quint16 MqttPublisher::nextPacketId(quint16 last)
{
    // 0 is not a valid packet identifier.
    const quint16 next = quint16(last + 1);
    return next == 0 ? 1 : next;
}

// Takes whole packets off the front of buffer, after first dropping what skip still owes from an
// oversized one. An incomplete packet stays for the next call. So does an unreadable one, which
// makes every later call on that buffer report stalled again; onReadyRead() relies on this.
MqttPublisher::Inbound MqttPublisher::takePackets(QByteArray &buffer, qint64 &skip)
{
    Inbound result;
    qsizetype pos = qsizetype(qMin<qint64>(skip, buffer.size()));
    skip -= pos;
    while (buffer.size() - pos >= 2) {
        const int type = quint8(buffer.at(pos)) >> 4;
        qsizetype at = pos + 1;
        int length = 0;
        int shift = 0;
        bool complete = false;
        // Running out of buffer before four bytes are read leaves complete false without stalling:
        // the rest of the length may still arrive.
        for (int n = 0; n < 4 && at < buffer.size(); ++n) {
            const quint8 byte = quint8(buffer.at(at++));
            length |= (byte & 0x7F) << shift;
            shift += 7;
            if (!(byte & 0x80)) {
                complete = true;
                break;
            }
        }
        if (!complete) {
            // A fifth length byte is a broken stream that no later byte repairs.
            result.stalled = (at - pos - 1) == 4;
            break;
        }
        if (length > MaxInboundLength) {
            // Dropped as it arrives, so that neither memory nor the next packet waits for it.
            const qsizetype present = qMin<qsizetype>(length, buffer.size() - at);
            // With a length of 100000 and 1000 bytes present, 99000 go into skip and the buffer is
            // used up. If the whole packet is present, skip becomes 0 and parsing goes on behind
            // it.
            result.skippedSizes.append(length);
            ++result.packets;
            skip = length - present;
            pos = at + present;
            continue;
        }
        // pos still points at the type byte, so the header is parsed again when more data is
        // there.
        if (buffer.size() - at < length)
            break;
        // The second byte of a CONNACK is its return code. One too short to have it counts as 255,
        // which onReadyRead() treats as a refusal.
        if (type == 2)
            result.connackCodes.append(length < 2 ? 255 : quint8(buffer.at(at + 1)));
        ++result.packets;
        pos = at + length;
    }
    buffer.remove(0, pos);
    return result;
}

void MqttPublisher::configure(const MqttConfig &config)
{
    // Also stops a pending retry, so a disabled publisher does not connect again, and clears
    // socket, which connectToBroker() overwrites.
    disconnectFromBroker();
    cfg = config;
    if (cfg.enabled)
        connectToBroker();
    else
        emit logMessage(QStringLiteral("MQTT: disabled."));
}

void MqttPublisher::publish(const QString &text)
{
    if (!cfg.enabled)
        return;
    if (!connected || !socket) {
        emit logMessage(QStringLiteral("MQTT: not connected — \"%1\" dropped.").arg(text));
        return;
    }
    const bool json = cfg.payload == 1;
    // Added as unsigned because a signed overflow would be undefined. After 2147483647 the stored
    // int turns negative, while the document shows 2147483648.
    const int nextSeq = int(quint32(seq) + 1u);
    const QByteArray payload = json ? jsonValueDocument(text, quint32(nextSeq), QDateTime::currentDateTimeUtc())
                                    : text.toUtf8();
    const quint16 id = cfg.qos > 0 ? nextPacketId(packetId) : packetId;
    const QByteArray packet = publishPacket(cfg.topic, cfg.qos, cfg.retain, id, payload);
    if (packet.isEmpty()) {
        emit logMessage(QStringLiteral("MQTT: value of %1 bytes does not fit in one MQTT packet — dropped.")
                            .arg(payload.size()));
        return;
    }
    // A broker that stops reading would otherwise let the socket buffer grow
    // without end; the value is lost as it is while not connected.
    qint64 pending = socket->bytesToWrite();
    if (cfg.tls) // once encrypted, the bytes wait in the TLS socket's own buffer
        pending += static_cast<QSslSocket *>(socket)->encryptedBytesToWrite();
    // With 1000000 bytes waiting, a packet of 60000 exceeds the limit of 1048576 and is dropped.
    // When nothing is waiting, a packet of any size passes, since one above the limit could
    // otherwise never be sent.
    if (pending > 0 && pending + packet.size() > MaxPendingBytes) {
        emit logMessage(QStringLiteral("MQTT: broker not reading, send buffer full — \"%1\" dropped.").arg(text));
        return;
    }
    // The sequence number and packet identifier advance only here, so a dropped value uses up
    // neither.
    if (json)
        seq = nextSeq;
    packetId = id;
    writePacket(packet);
    emit logMessage(QStringLiteral("MQTT: published \"%1\" to %2 (QoS %3%4).")
                        .arg(QString::fromUtf8(payload), cfg.topic, QString::number(cfg.qos),
                             cfg.retain ? QStringLiteral(", retain") : QString()));
}

void MqttPublisher::connectToBroker()
{
    rx.clear(); // each connection's bytes start at a packet boundary
    rxSkip = 0;
    // Settings that cannot be encoded end here without a retry, which would fail the same way.
    // sendConnect() can therefore send its packet unchecked.
    if (connectPacket(cfg).isEmpty() || encodeString(cfg.topic).isEmpty()) {
        emit logMessage(QStringLiteral(
            "MQTT: client id, user name, password or topic longer than 65535 bytes — not connecting."));
        return;
    }
    if (cfg.tls) {
        auto *ssl = new QSslSocket(this);
        // Waits for encrypted rather than connected, so that the user name and password never
        // leave before the TLS handshake is done.
        connect(ssl, &QSslSocket::encrypted, this, &MqttPublisher::onConnected);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QAbstractSocket::connected, this, &MqttPublisher::onConnected);
    }
    connect(socket, &QIODevice::readyRead, this, &MqttPublisher::onReadyRead);
    connect(socket, &QAbstractSocket::disconnected, this, &MqttPublisher::onDisconnected);
    connect(socket, &QAbstractSocket::errorOccurred, this, &MqttPublisher::onSocketError);

    emit logMessage(QStringLiteral("MQTT: connecting to %1:%2%3 …")
                        .arg(cfg.host, QString::number(cfg.port),
                             cfg.tls ? QStringLiteral(" (TLS)") : QString()));
    if (cfg.tls)
        static_cast<QSslSocket *>(socket)->connectToHostEncrypted(cfg.host, cfg.port, QIODevice::ReadWrite,
                                                                   QAbstractSocket::AnyIPProtocol);
    else
        socket->connectToHost(cfg.host, cfg.port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // Starting a running timer restarts it, so a retry gets its full time even if the failed
    // attempt before it left the timer running.
    connackTimer->start(ConnackTimeoutMs);
}

void MqttPublisher::disconnectFromBroker()
{
    pingTimer->stop();
    reconnectTimer->stop();
    connackTimer->stop();
    pingAnswerTimer->stop();
    if (socket) {
        // Cut off first: the disconnected signal from abort() would otherwise reach
        // onDisconnected() and schedule a reconnect.
        socket->disconnect(this);
        // writePacket() flushes, which matters here because abort() discards whatever is still
        // buffered.
        if (connected)
            writePacket(Disconnect);
        socket->abort();
        socket->deleteLater();
        socket = nullptr;
    }
    // onDisconnected() no longer hears from this socket, so the change of state is reported here.
    if (connected) {
        connected = false;
        emit connectionChanged(false);
    }
    rx.clear();
    rxSkip = 0;
}

void MqttPublisher::sendConnect()
{
    writePacket(connectPacket(cfg));
}

void MqttPublisher::writePacket(const QByteArray &packet)
{
    // The caller must make sure that socket is set.
    socket->write(packet);
    socket->flush();
}

void MqttPublisher::onConnected()
{
    sendConnect();
}

void MqttPublisher::onReadyRead()
{
    if (!socket)
        return;
    const QByteArray data = socket->readAll();
    // Once the stream is unreadable nothing later can be acted on; dropping the
    // input keeps the buffer from growing for the rest of the connection.
    if (takePackets(rx, rxSkip).stalled)
        return;
    // The call above saw only leftovers of earlier reads, which hold no whole packet, so ignoring
    // the rest of its result loses nothing.
    rx += data;
    const Inbound inbound = takePackets(rx, rxSkip);
    if (inbound.packets > 0)
        pingAnswerTimer->stop(); // any packet shows the broker is still there
    for (const qint64 size : inbound.skippedSizes)
        emit logMessage(QStringLiteral("MQTT: packet of %1 bytes from broker skipped.").arg(size));
    for (const int code : inbound.connackCodes) {
        // A refusal aborts the socket, and a receiver of our signals may have called configure()
        // meanwhile; codes left over from the old connection must not count for a new one.
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            return;
        if (code == 0) {
            connackTimer->stop();
            connected = true;
            emit connectionChanged(true);
            emit logMessage(QStringLiteral("MQTT: connected to broker."));
            // Pings at three quarters of the keep-alive: 60 s gives one every 45 s. A keep-alive
            // of 0 sends none.
            if (cfg.keepAlive > 0)
                pingTimer->start(cfg.keepAlive * 750);
        } else {
            emit logMessage(QStringLiteral("MQTT: CONNECT refused (code %1).").arg(code));
            // The abort ends in onDisconnected(), which schedules the next attempt.
            socket->abort();
        }
    }
    if (inbound.stalled && socket && socket->state() == QAbstractSocket::ConnectedState)
        emit logMessage(QStringLiteral("MQTT: unreadable packet from broker — further input ignored."));
}

void MqttPublisher::onDisconnected()
{
    if (connected) {
        connected = false;
        emit connectionChanged(false);
    }
    pingTimer->stop();
    connackTimer->stop();
    pingAnswerTimer->stop();
    emit logMessage(QStringLiteral("MQTT: disconnected."));
    // One loss can raise both an error and a disconnect; whichever comes first sets the delay, and
    // the other does not extend it.
    if (cfg.enabled && !reconnectTimer->isActive())
        reconnectTimer->start(ReconnectDelayMs);
}

void MqttPublisher::onSocketError()
{
    if (!socket)
        return;
    emit logMessage(QStringLiteral("MQTT: socket error: %1").arg(socket->errorString()));
    // An attempt that never got connected gives no disconnected signal, so its retry has to start
    // here.
    if (cfg.enabled && !reconnectTimer->isActive())
        reconnectTimer->start(ReconnectDelayMs);
}

void MqttPublisher::sendPing()
{
    if (!connected || !socket)
        return;
    // With a keep-alive of 60 s, a ping at 45 s must be answered by 105 s; the one sent at 90 s
    // does not move that deadline.
    writePacket(PingRequest);
    // The keep-alive counts from the oldest unanswered ping.
    if (!pingAnswerTimer->isActive())
        pingAnswerTimer->start(cfg.keepAlive * 1000);
}

void MqttPublisher::tryReconnect()
{
    if (!cfg.enabled || connected)
        return;
    if (socket) {
        // As in disconnectFromBroker(), detached before the abort, so the old socket cannot start
        // another retry while the new one connects.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        socket = nullptr;
    }
    connectToBroker();
}

void MqttPublisher::abortWithoutConnack()
{
    // A failed attempt is already waiting for its retry.
    if (!socket || connected || socket->state() == QAbstractSocket::UnconnectedState)
        return;
    abortConnection(QStringLiteral("MQTT: no CONNACK within %1 s — connection aborted.")
                        .arg(ConnackTimeoutMs / 1000));
}

void MqttPublisher::abortWithoutPingAnswer()
{
    if (!socket || !connected)
        return;
    abortConnection(QStringLiteral("MQTT: no answer to ping within %1 s — connection aborted.").arg(cfg.keepAlive));
}

void MqttPublisher::abortConnection(const QString &reason)
{
    emit logMessage(reason);
    // A connection that was up reports its end through onDisconnected; one that
    // was still being set up ends silently and is retried from here.
    socket->abort();
    // For a connection that was up, onDisconnected() has already started the timer during abort(),
    // and this check leaves it running.
    if (cfg.enabled && !reconnectTimer->isActive())
        reconnectTimer->start(ReconnectDelayMs);
}
