// The built program between the companion product and a real peer of each
// destination: values go in as frames and are checked on the far side.
#include "e2epeer.h"
#include "modbusmaster.h"
#include "modbuspty.h"
#include "mqtttestbroker.h"
#include "opcuatestclient.h"
#include "restreceiver.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSerialPortInfo>
#include <QStandardPaths>
#include <QtTest>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <vector>
#include <unistd.h>

namespace {

// The value register pair (float32, high word first) at 0 and the update
// counter at 10, as the program is told to write them.
constexpr int counterRegister = 10;

// Both Modbus peers use these settings, and readModbus() decodes exactly this layout, so the two
// have to change together.
void addModbusSettings(E2eGateway &gateway)
{
    gateway.settings.insert(QStringLiteral("format"), 2);
    gateway.settings.insert(QStringLiteral("startAddr"), 0);
    gateway.settings.insert(QStringLiteral("counterEn"), true);
    gateway.settings.insert(QStringLiteral("counterAddr"), counterRegister);
}

E2eSeen readModbus(ModbusMaster &master)
{
    E2eSeen seen;
    // Registers 0 to 10 are fetched in one request of 11, so that the value and its counter come
    // from the same reply.
    const ModbusMaster::Reply reply = master.read(0, 0, counterRegister + 1);
    if (!reply.ok) {
        seen.error = reply.error;
        return seen;
    }
    // The first register is the high half: 0x429B and 0x0000 give 0x429B0000, which is 77.5 as a
    // float32. The bits are copied with memcpy because reading them through a float pointer would
    // break the aliasing rules.
    const quint32 bits = (quint32(reply.words.at(0)) << 16) | reply.words.at(1);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    seen.ok = true;
    seen.count = reply.words.at(counterRegister);
    // QString::number() gives six significant digits by default, which hides the float32 rounding:
    // a sent 0.1 comes back as "0.1" and not as 0.100000001.
    seen.last = QString::number(double(value));
    return seen;
}

// Reads the values as a Modbus TCP master. The master is made only in waitUntilReady(), so
// observe() must not be called before that.
class ModbusTcpPeer : public E2ePeer
{
public:
    bool prepare(E2eGateway &gateway) override
    {
        addModbusSettings(gateway);
        gateway.settings.insert(QStringLiteral("unitId"), 7);
        // The port is taken from the settings, not chosen here, so the gateway must already hold
        // it. A missing entry would give port 0.
        port = gateway.settings.value(QStringLiteral("modbusPort")).value<quint16>();
        return true;
    }
    bool waitUntilReady(E2eGateway &, E2eCompanion &) override
    {
        // Unit 7 has to match the unitId written in prepare().
        master = ModbusMaster::tcp(port, 7);
        // Connecting is tried again for up to 10 seconds, since the program may not be listening
        // yet.
        if (!QTest::qWaitFor([this] { return master->connect(); }, 10000)) {
            error = master->error();
            return false;
        }
        return true;
    }
    E2eSeen observe() override { return readModbus(*master); }

private:
    quint16 port = 0;
    std::unique_ptr<ModbusMaster> master;
};

// The program opens the serial port that its page offers; on Linux a pseudo
// terminal is never among those, so the program runs in a mount namespace of
// its own where an offered port's device node is the pty's slave end.
class ModbusRtuPeer : public E2ePeer
{
public:
    // Returns a null string when the test can run, otherwise the reason to skip it. The cheap
    // checks come first, and the process is started only when they pass.
    static QString unavailableReason()
    {
        if (::geteuid() != 0)
            return QStringLiteral("needs root for a private mount namespace");
        if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
            return QStringLiteral("needs unshare(1)");
        // A namespace is really made here, because root may still be denied one, for example
        // inside a container.
        QProcess probe;
        probe.start(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("true")});
        if (!probe.waitForFinished(5000) || probe.exitCode() != 0)
            return QStringLiteral("cannot make a mount namespace here");
        if (offeredPort().isNull())
            return QStringLiteral("no serial port is offered to bind the pty over");
        return QString();
    }

    bool prepare(E2eGateway &gateway) override
    {
        if (!pty.open()) {
            error = pty.error();
            return false;
        }
        // The port is kept because both of its names are needed: the program is told the port
        // name, while wrapper() mounts the pty over the device path of the same port.
        port = offeredPort();
        gateway.settings.insert(QStringLiteral("rtu/port"), port.portName());
        gateway.settings.insert(QStringLiteral("rtu/baud"), 115200);
        gateway.settings.insert(QStringLiteral("rtu/unitId"), 9);
        addModbusSettings(gateway);
        return true;
    }
    QStringList wrapper() const override
    {
        // The second "sh" becomes $0 of the script, the pty's slave end $1 and the port's device
        // $2. $3 is the word that follows this list, so the program's path has to be appended
        // directly after it. Private propagation keeps the mount out of the rest of the system,
        // and exec gives the program the shell's process id, so that a signal sent to the started
        // process reaches it.
        return {QStringLiteral("unshare"), QStringLiteral("-m"), QStringLiteral("--propagation"),
                QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("mount --bind \"$1\" \"$2\" && exec \"$3\""), QStringLiteral("sh"),
                QFileInfo(pty.slaveEnd()).canonicalFilePath(), port.systemLocation()};
    }
    bool waitUntilReady(E2eGateway &, E2eCompanion &) override
    {
        // Speed and unit repeat the rtu/baud and rtu/unitId values from prepare(); a difference
        // would leave the master without an answer.
        master = ModbusMaster::rtu(pty.masterEnd(), 115200, 'N', 8, 1, 9);
        if (!master->connect()) {
            error = master->error();
            return false;
        }
        // The slave answers once the program has opened the port.
        if (!QTest::qWaitFor([this] { return readModbus(*master).ok; }, 10000)) {
            // The polling above keeps only success or failure, so one more read is made to get the
            // error text.
            error = readModbus(*master).error;
            return false;
        }
        return true;
    }
    E2eSeen observe() override { return readModbus(*master); }

private:
    // Picks the first offered port whose device node exists under /dev, since a bind mount needs
    // an existing target. A null port means there is none, which unavailableReason() turns into a
    // skip.
    static QSerialPortInfo offeredPort()
    {
        const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
        for (const QSerialPortInfo &info : ports) {
            const QString device = info.systemLocation();
            if (device.startsWith(QLatin1String("/dev/")) && QFileInfo::exists(device))
                return info;
        }
        return QSerialPortInfo();
    }

    ModbusPtyPair pty;
    QSerialPortInfo port;
    std::unique_ptr<ModbusMaster> master;
};

// A value that both input formats pass on unchanged, used to find out when
// the program's broker connection carries values; never one of a row's values.
const QByteArray mqttProbe = "0";

// Runs a broker and a subscriber of its own and judges the program by what the subscriber
// receives. MQTT carries no update counter here, so the count is taken from the list of received
// payloads.
class MqttPeer : public E2ePeer
{
public:
    bool prepare(E2eGateway &gateway) override
    {
        if (!broker.start(QStringLiteral("allow_anonymous true"))) {
            error = broker.output();
            return false;
        }
        // Subscribing comes before the program is given the broker's port, so that its first
        // publication cannot be missed.
        if (!subscriber.start(broker.port(), topic)) {
            error = QStringLiteral("mosquitto_sub did not subscribe\n") + broker.output();
            return false;
        }
        gateway.settings.insert(QStringLiteral("mqtt/port"), broker.port());
        gateway.settings.insert(QStringLiteral("mqtt/topic"), topic);
        gateway.settings.insert(QStringLiteral("mqtt/clientId"), QStringLiteral("tandrel-e2e"));
        gateway.settings.insert(QStringLiteral("mqtt/qos"), 1);
        return true;
    }
    bool waitUntilReady(E2eGateway &, E2eCompanion &companion) override
    {
        // Values that arrive before the broker has accepted the program are
        // dropped by design; probe until one gets through.
        const bool through = QTest::qWaitFor(
            [&] {
                if (!subscriber.messages.isEmpty())
                    return true;
                // The probe is sent again after each 200 ms without a message. Several probes may
                // therefore get through, some of them after this method has returned.
                companion.send(e2eFrameBytes(mqttProbe));
                return QTest::qWaitFor([&] { return !subscriber.messages.isEmpty(); }, 200);
            },
            15000);
        if (!through)
            error = broker.output();
        return through;
    }
    E2eSeen observe() override
    {
        E2eSeen seen;
        seen.ok = true;
        seen.hasHistory = true;
        // Probes are left out wherever they stand: payloads 0, 0 and 77.5 give a history of 77.5
        // alone and a count of 1.
        for (const QString &payload : subscriber.payloads()) {
            if (payload != QLatin1String(mqttProbe))
                seen.history << payload;
        }
        seen.count = int(seen.history.size());
        // On an empty history the index is -1, for which value() returns an empty string instead
        // of failing.
        seen.last = seen.history.value(seen.history.size() - 1);
        return seen;
    }

private:
    const QString topic = QStringLiteral("e2e/tandrel/value");
    MqttTestBroker broker;
    MqttTestSubscriber subscriber;
};

// Reads the program's OPC UA server with one client that lives as long as the peer. The value is
// published in three nodes, and observe() accepts them only if they agree.
class OpcUaPeer : public E2ePeer
{
public:
    OpcUaPeer()
    {
        UA_ClientConfig config;
        // Logging is cut down to fatal messages because failed connection attempts are expected
        // while waitUntilReady() polls.
        setClientDefaults(config, UA_LOGLEVEL_FATAL);
        client = UA_Client_newWithConfig(&config);
    }
    ~OpcUaPeer() override
    {
        UA_Client_disconnect(client);
        UA_Client_delete(client);
    }
    bool prepare(E2eGateway &gateway) override
    {
        port = gateway.settings.value(QStringLiteral("opcua/port")).value<quint16>();
        // observe() reads Line1, Line1.Text and Line1.Counter, so this name and the node ids there
        // have to stay the same.
        gateway.settings.insert(QStringLiteral("opcua/node"), QStringLiteral("Line1"));
        gateway.settings.insert(QStringLiteral("opcua/counterEn"), true);
        return true;
    }
    bool waitUntilReady(E2eGateway &, E2eCompanion &) override
    {
        const QByteArray url = "opc.tcp://127.0.0.1:" + QByteArray::number(port);
        UA_StatusCode status = UA_STATUSCODE_BAD;
        // The program turns the server's loop only while its own event loop runs.
        const bool connected = QTest::qWaitFor(
            [&] {
                status = UA_Client_connect(client, url.constData());
                return status == UA_STATUSCODE_GOOD;
            },
            15000);
        // This is set after a success as well, so the text is meaningful only when the method
        // returns false.
        error = QString::fromUtf8(UA_StatusCode_name(status));
        return connected;
    }
    E2eSeen observe() override
    {
        E2eSeen seen;
        UA_Variant value;
        UA_Variant text;
        UA_Variant counter;
        // All three are initialised before the first read, so that clearing them at the end is
        // valid even when a read failed and left one untouched.
        UA_Variant_init(&value);
        UA_Variant_init(&text);
        UA_Variant_init(&counter);
        // The node id only points at the name and does not copy it. The literals passed below
        // outlive the calls.
        const auto node = [](const char *name) { return UA_NODEID_STRING(1, const_cast<char *>(name)); };
        const UA_StatusCode s1 = UA_Client_readValueAttribute(client, node("Line1"), &value);
        const UA_StatusCode s2 = UA_Client_readValueAttribute(client, node("Line1.Text"), &text);
        const UA_StatusCode s3 = UA_Client_readValueAttribute(client, node("Line1.Counter"), &counter);
        // All three reads are made before the check, so the message shows each status and not just
        // the first bad one.
        if (s1 != UA_STATUSCODE_GOOD || s2 != UA_STATUSCODE_GOOD || s3 != UA_STATUSCODE_GOOD) {
            seen.error = QStringLiteral("read: %1 %2 %3")
                             .arg(QString::fromUtf8(UA_StatusCode_name(s1)),
                                  QString::fromUtf8(UA_StatusCode_name(s2)),
                                  QString::fromUtf8(UA_StatusCode_name(s3)));
        } else if (UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_DOUBLE])
                   && UA_Variant_hasScalarType(&text, &UA_TYPES[UA_TYPES_STRING])
                   && UA_Variant_hasScalarType(&counter, &UA_TYPES[UA_TYPES_UINT32])) {
            // A UA_String has no terminating zero, so its length is passed on. The text is copied
            // into the QString before the variant is cleared.
            const auto *string = static_cast<const UA_String *>(text.data);
            seen.last
                = QString::fromUtf8(reinterpret_cast<const char *>(string->data), qsizetype(string->length));
            seen.count = int(*static_cast<const UA_UInt32 *>(counter.data));
            // Before the first update the count is 0 and the nodes need not agree. The nodes are
            // read in separate requests, so an update in between can make one observation fail; a
            // caller that polls simply looks again.
            const double number = *static_cast<const UA_Double *>(value.data);
            // The Double node must carry the same value as the text node.
            seen.ok = seen.count == 0 || number == seen.last.toDouble();
            if (!seen.ok)
                seen.error = QStringLiteral("Double %1 beside text \"%2\"").arg(number).arg(seen.last);
        } else {
            seen.error = QStringLiteral("unexpected variable types");
        }
        UA_Variant_clear(&value);
        UA_Variant_clear(&text);
        UA_Variant_clear(&counter);
        return seen;
    }

private:
    UA_Client *client = nullptr;
    quint16 port = 0;
};

// Checks both ways out of the REST destination: the latest value and its sequence number by GET,
// and the full history through the webhook posts to a receiver in this process.
class RestPeer : public E2ePeer
{
public:
    bool prepare(E2eGateway &gateway) override
    {
        // The receiver listens before the program learns its address, so that an early post is not
        // refused.
        if (!webhook.listen()) {
            error = QStringLiteral("webhook receiver cannot listen");
            return false;
        }
        port = gateway.settings.value(QStringLiteral("rest/port")).value<quint16>();
        gateway.settings.insert(QStringLiteral("rest/webhookEn"), true);
        gateway.settings.insert(QStringLiteral("rest/webhookUrl"),
                                QString::fromLatin1(webhook.url("/e2e/hook")));
        return true;
    }
    bool waitUntilReady(E2eGateway &, E2eCompanion &) override
    {
        // A GET answer with a sequence number is enough to be ready. No probe value is sent, so
        // the webhook history starts empty.
        const bool up = QTest::qWaitFor([this] { return get().ok; }, 15000);
        if (!up)
            error = get().error;
        return up;
    }
    E2eSeen observe() override
    {
        // The count and last value come from the GET, while the history comes from the webhook. A
        // caller that compares both notices when one of them lags behind or loses a value.
        E2eSeen seen = get();
        seen.hasHistory = true;
        for (const RestReceiver::Request &request : std::as_const(webhook.requests)) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            // Going through QVariant gives text whether the JSON holds a number or a string.
            seen.history << body.value(QStringLiteral("value")).toVariant().toString();
            // The value has just been appended, so the size is this request's position: the first
            // post must carry seq 1, the second seq 2. A lost, repeated or reordered post breaks
            // the match, and so does a missing seq, which reads as 0.
            if (request.method != "POST" || request.path != "/e2e/hook"
                || body.value(QStringLiteral("seq")).toInt() != seen.history.size()) {
                seen.ok = false;
                seen.error = QStringLiteral("unexpected webhook request %1 %2 %3")
                                 .arg(QString::fromLatin1(request.method), QString::fromLatin1(request.path),
                                      QString::fromUtf8(request.body));
            }
        }
        return seen;
    }

private:
    E2eSeen get()
    {
        E2eSeen seen;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/value").arg(port)));
        QNetworkReply *reply = nam.get(request);
        // The reply makes progress only while events are processed, which qWaitFor() does between
        // its checks.
        const bool finished = QTest::qWaitFor([reply] { return reply->isFinished(); }, 5000);
        if (!finished || reply->error() != QNetworkReply::NoError) {
            seen.error = reply->errorString();
        } else {
            const QJsonObject document = QJsonDocument::fromJson(reply->readAll()).object();
            // A body that is not a JSON object parses to an empty one, which has no seq and so
            // counts as not ok.
            seen.ok = document.contains(QStringLiteral("seq"));
            seen.count = document.value(QStringLiteral("seq")).toInt();
            seen.last = document.value(QStringLiteral("value")).toVariant().toString();
        }
        reply->deleteLater();
        return seen;
    }

    RestReceiver webhook;
    QNetworkAccessManager nam;
    quint16 port = 0;
};

// What a misbehaving client does before a good frame is sent.
enum class BadInput {
    GarbageThenTerminator,
    GarbageFromOtherClient,
    NeverTerminated,
    FloodOfBadFrames,
    ManyClients,
};

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
QByteArray garbage(int size)
{
    QRandomGenerator generator(20296);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

} // namespace

// This has to stand outside the unnamed namespace, because the macro specialises a template of
// Qt's at global scope. The data column of this type needs it.
Q_DECLARE_METATYPE(BadInput)

class tst_E2e : public QObject
{
    Q_OBJECT

private slots:
    void modbusTcp_data();
    void modbusTcp();
    void modbusRtu_data();
    void modbusRtu();
    void mqtt_data();
    void mqtt();
    void opcUa_data();
    void opcUa();
    void rest_data();
    void rest();
    void badInput_data();
    void badInput();
    void quitsOnSignal_data();
    void quitsOnSignal();
};

void tst_E2e::modbusTcp_data()
{
    // The columns have to exist before rows are added.
    e2eAddValueColumns();
    e2eAddValueRows("modbus tcp");
}

void tst_E2e::modbusTcp()
{
    ModbusTcpPeer peer;
    e2eRunValueRow(peer, 0);
}

void tst_E2e::modbusRtu_data()
{
    e2eAddValueColumns();
    e2eAddValueRows("modbus rtu");
}

void tst_E2e::modbusRtu()
{
    // Asked before the peer is built, so that a machine without the needed rights reports a skip
    // and not a failure.
    const QString reason = ModbusRtuPeer::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    ModbusRtuPeer peer;
    e2eRunValueRow(peer, 1);
}

void tst_E2e::mqtt_data()
{
    e2eAddValueColumns();
    e2eAddValueRows("mqtt");
}

void tst_E2e::mqtt()
{
    MqttPeer peer;
    e2eRunValueRow(peer, 2);
}

void tst_E2e::opcUa_data()
{
    e2eAddValueColumns();
    e2eAddValueRows("opc ua");
}

void tst_E2e::opcUa()
{
    OpcUaPeer peer;
    e2eRunValueRow(peer, 3);
}

void tst_E2e::rest_data()
{
    e2eAddValueColumns();
    e2eAddValueRows("rest");
}

void tst_E2e::rest()
{
    // 5 is the same number that badInput() and quitsOnSignal() store as "destination" for this
    // peer.
    RestPeer peer;
    e2eRunValueRow(peer, 5);
}

void tst_E2e::badInput_data()
{
    QTest::addColumn<BadInput>("input");
    // Tells who sends the good frame afterwards: the client that misbehaved, or a new one while
    // the first is still connected.
    QTest::addColumn<bool>("sameConnection");

    QTest::addRow("garbage bytes, then a terminator") << BadInput::GarbageThenTerminator << true;
    QTest::addRow("garbage bytes from another client") << BadInput::GarbageFromOtherClient << false;
    QTest::addRow("a client that never sends a terminator") << BadInput::NeverTerminated << false;
    QTest::addRow("the same client after never terminating") << BadInput::NeverTerminated << true;
    QTest::addRow("a flood of bad frames") << BadInput::FloodOfBadFrames << true;
    QTest::addRow("a hundred clients come and go") << BadInput::ManyClients << false;
}

// Sends bad input first and then one good frame, and requires that this frame alone comes out. The
// REST peer suits this because its count and history would also show a value wrongly taken from
// the garbage.
void tst_E2e::badInput()
{
    QFETCH(BadInput, input);
    QFETCH(bool, sameConnection);

    RestPeer peer;
    E2eGateway gateway;
    gateway.settings.insert(QStringLiteral("destination"), 5);
    QVERIFY2(peer.prepare(gateway), qPrintable(peer.error));
    QVERIFY2(gateway.start(), qPrintable(gateway.error));
    E2eCompanion bad;
    QVERIFY2(bad.connectTo(gateway.tcpPort()), qPrintable(gateway.output()));
    QVERIFY2(peer.waitUntilReady(gateway, bad), qPrintable(peer.error));

    switch (input) {
    case BadInput::GarbageThenTerminator:
        // The terminator closes off the 256 KiB of garbage, so that the good frame sent next on
        // this connection is not taken as a continuation of it.
        QVERIFY(bad.send(garbage(256 * 1024) + "{ZEQ_MorvRedirect}"));
        break;
    case BadInput::GarbageFromOtherClient:
        // No terminator follows, so this client's input stays unfinished while another client
        // sends the good frame.
        QVERIFY(bad.send(garbage(256 * 1024)));
        break;
    case BadInput::NeverTerminated:
        // Far more than a frame can hold, in pieces, without a terminator.
        for (int i = 0; i < 64; ++i)
            QVERIFY(bad.send(QByteArray(16 * 1024, char('0' + i % 10))));
        // The 64 pieces add up to 1 MiB. When the same client goes on, it first has to end that
        // run, or the good frame would become part of it.
        if (sameConnection)
            QVERIFY(bad.send("{ZEQ_MorvRedirect}"));
        break;
    case BadInput::FloodOfBadFrames: {
        QByteArray flood;
        // The false sets these 5000 frames apart from the good one below. None of their values may
        // turn up in the expected history.
        for (int i = 0; i < 5000; ++i)
            flood += e2eFrameBytes(QByteArray::number(i), false);
        QVERIFY(bad.send(flood));
        break;
    }
    case BadInput::ManyClients: {
        // Holding the sockets here keeps all hundred connections open at once; they are closed
        // only in the second loop.
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 100; ++i) {
            auto client = std::make_unique<QTcpSocket>();
            client->connectToHost(QHostAddress::LocalHost, gateway.tcpPort());
            QVERIFY(client->waitForConnected(5000));
            // Half of them leave in the middle of a frame.
            if (i % 2 == 0) {
                // Only the first six bytes of the frame are sent. Waiting for the write makes sure
                // that they have left before the socket is closed.
                client->write(e2eFrameBytes(QByteArray::number(i)).left(6));
                QVERIFY(client->waitForBytesWritten(5000));
            }
            clients.push_back(std::move(client));
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            // Every third client, 34 of the 100, drops its connection at once, and the others
            // close in the orderly way. Clients 0, 6, 12 and so on do both: they stop in mid-frame
            // and abort.
            if (i % 3 == 0)
                clients[i]->abort();
            else
                clients[i]->disconnectFromHost();
        }
        break;
    }
    }

    E2eCompanion good;
    E2eCompanion *sender = &bad;
    if (!sameConnection) {
        QVERIFY(good.connectTo(gateway.tcpPort()));
        sender = &good;
    }
    QVERIFY(sender->send(e2eFrameBytes("77.5")));

    const QStringList expected{QStringLiteral("77.5")};
    E2eSeen seen;
    // The whole state is compared, not just the last value: a count of 2 or an extra history entry
    // fails even if 77.5 came last. Up to 30 seconds are allowed because the bad input may have to
    // be worked through first.
    const bool arrived = QTest::qWaitFor(
        [&] {
            seen = peer.observe();
            return seen.ok && seen.count == 1 && seen.last == expected.last() && seen.history == expected;
        },
        30000);
    QVERIFY2(arrived, qPrintable(QStringLiteral("count %1, last \"%2\", history [%3] %4\n%5")
                                     .arg(seen.count)
                                     .arg(seen.last, seen.history.join(QStringLiteral(", ")), seen.error,
                                          gateway.output())));
    // Checked before quitting, so that a program that has died is told apart from one that does
    // not quit properly.
    QVERIFY2(gateway.isRunning(), qPrintable(gateway.output()));
    QVERIFY2(gateway.quit(), qPrintable(gateway.error + QLatin1Char('\n') + gateway.output()));
}

void tst_E2e::quitsOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("startingUp");
    QTest::addColumn<bool>("windowShown");

    // The signal numbers are cast so that their type matches the int column, as QtTest requires.
    QTest::addRow("SIGTERM, in the tray") << int(SIGTERM) << false << false;
    QTest::addRow("SIGINT, in the tray") << int(SIGINT) << false << false;
    // The window, shown by a second start, is closed on the way out.
    QTest::addRow("SIGTERM, window shown by a second start") << int(SIGTERM) << false << true;
    // The window is still being built when the signal comes.
    QTest::addRow("SIGTERM while starting up") << int(SIGTERM) << true << false;
}

// Signals the program in different states and requires quitBy() to succeed each time. Except in
// the start-up row, it waits until the destination answers, so that the signal meets a fully
// running program.
void tst_E2e::quitsOnSignal()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, startingUp);
    QFETCH(bool, windowShown);

    RestPeer peer;
    E2eGateway gateway;
    gateway.settings.insert(QStringLiteral("destination"), 5);
    QVERIFY2(peer.prepare(gateway), qPrintable(peer.error));
    QVERIFY2(gateway.start(), qPrintable(gateway.error));
    if (startingUp) {
        // A signal that comes before its handler is installed would end the program by default
        // action, which would prove nothing. Waiting for the REST server instead could let the
        // start-up finish and miss the state under test.
        QVERIFY2(gateway.waitUntilCatching(signalNumber), qPrintable(gateway.error));
        QVERIFY2(gateway.quitBy(signalNumber),
                 qPrintable(gateway.error + QLatin1Char('\n') + gateway.output()));
        return;
    }
    E2eCompanion companion;
    QVERIFY2(companion.connectTo(gateway.tcpPort()), qPrintable(gateway.output()));
    QVERIFY2(peer.waitUntilReady(gateway, companion), qPrintable(peer.error));

    if (windowShown) {
        // The second start has to end by itself with exit code 0, leaving the first instance as
        // the one that serves and receives the signal.
        QCOMPARE(gateway.startSecond(), 0);
        // Served after the first instance has taken the second's request.
        QVERIFY(companion.send(e2eFrameBytes("5")));
        // The value takes time to pass through the program, so the comparison is repeated until it
        // holds or times out.
        QTRY_COMPARE(peer.observe().last, QStringLiteral("5"));
    }

    QVERIFY2(gateway.quitBy(signalNumber), qPrintable(gateway.error + QLatin1Char('\n') + gateway.output()));
}

// The test needs an event loop for its sockets and waits but no display of its own, since the
// window belongs to the program's process.
QTEST_GUILESS_MAIN(tst_E2e)
#include "tst_e2e.moc"
