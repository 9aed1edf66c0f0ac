#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QAbstractSocket;
class QTimer;

struct MqttConfig
{
    bool enabled = false;
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 1883;
    QString clientId = QStringLiteral("MorvProductionTandrel");
    QString topic = QStringLiteral("morvproduction/value");
    int qos = 0;
    bool retain = false;
    QString user;
    QString password;
    bool tls = false;
    int keepAlive = 60;
    int payload = 0; // 1 the JSON document, anything else the value text itself
};

// Publishes each value to one topic of an MQTT 3.1.1 broker, written directly
// on Qt's TCP and TLS sockets. It sends only CONNECT, PUBLISH, PINGREQ and
// DISCONNECT and acts only on CONNACK; a lost connection is retried after 5 s,
// and so is one whose broker sends no CONNACK or leaves a ping unanswered.
class MqttPublisher : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MqttPublisher)

public:
    // What one pass of the receive parser found.
    struct Inbound
    {
        QList<int> connackCodes;    // return code of each CONNACK, in order
        QList<qint64> skippedSizes; // remaining length of each packet too long to hold
        int packets = 0;            // packets taken off, the skipped ones included
        bool stalled = false;       // the buffer starts with a packet that can never be read
    };

    explicit MqttPublisher(QObject *parent = nullptr);
    ~MqttPublisher() override;

    void configure(const MqttConfig &config);
    void publish(const QString &text);

    // Packet building and parsing, kept apart from the socket.
    static QByteArray encodeString(const QString &text);
    static QByteArray encodeRemainingLength(int length);
    static QByteArray connectPacket(const MqttConfig &config);
    static QByteArray publishPacket(const QString &topic, int qos, bool retain, quint16 packetId,
                                    const QByteArray &payload);
    static quint16 nextPacketId(quint16 last);
    // `skip` carries over the bytes of a skipped packet that have not arrived yet.
    static Inbound takePackets(QByteArray &buffer, qint64 &skip);

    static constexpr int ReconnectDelayMs = 5000;
    // From the start of an attempt to the CONNACK, TCP connect, TLS handshake
    // and the broker's authentication included; as long as common clients wait,
    // since a TLS broker on a slow or far link needs it.
    static constexpr int ConnackTimeoutMs = 30000;
    // Beyond this many bytes waiting in the socket, values are dropped.
    static constexpr qint64 MaxPendingBytes = 1024 * 1024;

private:
    QAbstractSocket *socket = nullptr;
    QTimer *pingTimer = nullptr;
    QTimer *reconnectTimer = nullptr;
    QTimer *connackTimer = nullptr;
    QTimer *pingAnswerTimer = nullptr;

public:
    // Read by the window for the value path and the destination badge.
    MqttConfig cfg;
    bool connected = false;

private:
    quint16 packetId = 0;
    int seq = 0;
    QByteArray rx;
    qint64 rxSkip = 0;

signals:
    void logMessage(QString msg);
    void connectionChanged(bool connected);

private slots:
    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onSocketError();
    void sendPing();
    void tryReconnect();
    void abortWithoutConnack();
    void abortWithoutPingAnswer();

private:
    void connectToBroker();
    void disconnectFromBroker();
    void sendConnect();
    void writePacket(const QByteArray &packet);
    void abortConnection(const QString &reason);
};
