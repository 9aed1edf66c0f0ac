/*
 * Runs an OpcUaServer on the test's own thread and checks it from outside with an open62541 client
 * over loopback. Probe puts its blocking client calls on a worker thread through beside, while the
 * test thread turns the event loop that serves them. Results come back as text such as "Double
 * 12.5", so one comparison covers type and value. init picks a port before each run, and a Probe
 * has to connect again after every configure that restarts the server.
 */
#include "opcuaserver.h"

#include "opcuatestclient.h"
#include "testports.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>
#include <QTcpServer>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>

namespace {

// Writes ids as "ns=1;s=Value" or "ns=0;i=11". The name is appended with + after the namespace has
// been filled in, so a node called "%1" comes through unchanged.
QString describeNodeId(const UA_NodeId &id)
{
    const QString ns = QStringLiteral("ns=%1;").arg(id.namespaceIndex);
    switch (id.identifierType) {
    case UA_NODEIDTYPE_NUMERIC:
        return ns + QStringLiteral("i=%1").arg(id.identifier.numeric);
    case UA_NODEIDTYPE_STRING:
        return ns + QStringLiteral("s=") + fromUa(id.identifier.string);
    default:
        return ns + QStringLiteral("other");
    }
}

// The id borrows the bytes of name instead of copying them. It is valid only while that QByteArray
// lives unchanged, and it must not go to UA_NodeId_clear, which would free memory the array owns.
UA_NodeId stringId(const QByteArray &name)
{
    UA_NodeId id;
    UA_NodeId_init(&id);
    id.namespaceIndex = 1;
    id.identifierType = UA_NODEIDTYPE_STRING;
    id.identifier.string.length = static_cast<size_t>(name.size());
    id.identifier.string.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(name.constData()));
    return id;
}

struct Variable
{
    // Status of the value read. The other fields keep their defaults unless it is Good.
    QString status;
    QString browseName;
    QString displayName;
    QString dataType;
    // -1 means not read. A level that was read is a UA_Byte, 0 to 255, so the two cannot be
    // confused.
    int accessLevel = -1;
    QString value;
};

// A plain open62541 client. Its calls block, so each runs on a worker thread
// while this thread keeps turning the event loop that iterates the server.
class Probe
{
public:
    Probe()
    {
        UA_ClientConfig config;
        // config starts uninitialized, so the defaults have to be filled in before the client is
        // made from it.
        setClientDefaults(config, UA_LOGLEVEL_ERROR);
        client = UA_Client_newWithConfig(&config);
    }
    // The tests declare their Probe after the server, so it is destroyed first and the server is
    // still there to answer the disconnect. Deleting the client comes last because the disconnect
    // uses it.
    ~Probe()
    {
        // Closing the session waits for the server's answer.
        beside([&] { return UA_Client_disconnect(client); });
        UA_Client_delete(client);
    }
    // A copy would share the client pointer and delete it a second time.
    Q_DISABLE_COPY_MOVE(Probe)

    QString connect(quint16 port)
    {
        const QByteArray url = "opc.tcp://127.0.0.1:" + QByteArray::number(port);
        // Capturing by reference works because beside returns the callable's result: url outlives
        // the work done on the other thread.
        return beside([&] {
            // Ends an earlier session first, so one Probe can be used again after the server has
            // restarted.
            UA_Client_disconnect(client);
            return QString::fromUtf8(UA_StatusCode_name(UA_Client_connect(client, url.constData())));
        });
    }

    // Every node of namespace 1 that the Objects folder organizes, as
    // "node id | browse name | locale:display name | node class | type definition".
    QStringList organized()
    {
        return beside([&] {
            UA_BrowseRequest request;
            UA_BrowseRequest_init(&request);
            UA_BrowseDescription description;
            UA_BrowseDescription_init(&description);
            description.nodeId = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
            description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
            // Only Organizes references themselves count. A variable attached through another
            // reference type would be missing from the list and fail the comparison.
            description.includeSubtypes = false;
            description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
            // Asks for all fields of a reference. Names, node class and type definition would come
            // back empty if the mask left them out.
            description.resultMask = UA_BROWSERESULTMASK_ALL;
            // The request only points at description, which lives on the stack. That is why the
            // response alone is cleared below: clearing the request would try to free the stack
            // object.
            request.nodesToBrowse = &description;
            request.nodesToBrowseSize = 1;
            UA_BrowseResponse response = UA_Client_Service_browse(client, request);
            QStringList found;
            // One description was sent, so one result is due. Otherwise the status name becomes
            // the single list entry, and the caller's comparison fails showing the reason.
            if (response.resultsSize != 1) {
                found << QStringLiteral("browse failed: %1").arg(
                    QString::fromUtf8(UA_StatusCode_name(response.responseHeader.serviceResult)));
            } else {
                const UA_BrowseResult &result = response.results[0];
                for (size_t i = 0; i < result.referencesSize; ++i) {
                    const UA_ReferenceDescription &r = result.references[i];
                    // The Objects folder also organizes the standard Server object of namespace 0,
                    // which is not under test.
                    if (r.nodeId.nodeId.namespaceIndex != 1)
                        continue;
                    // The fields are joined, not filled into a pattern. In the browse name the
                    // number goes in first and the name last, so no later arg() can mistake a "%1"
                    // in the name for a placeholder.
                    found << QStringList{describeNodeId(r.nodeId.nodeId),
                                         QStringLiteral("%1:%2").arg(r.browseName.namespaceIndex)
                                             .arg(fromUa(r.browseName.name)),
                                         fromUa(r.displayName.locale) + QLatin1Char(':') + fromUa(r.displayName.text),
                                         r.nodeClass == UA_NODECLASS_VARIABLE ? QStringLiteral("Variable")
                                                                              : QStringLiteral("not a variable"),
                                         describeNodeId(r.typeDefinition.nodeId)}
                                 .join(QStringLiteral(" | "));
                }
            }
            // The entries in found are strings of their own by now, so the response they were
            // built from can go.
            UA_BrowseResponse_clear(&response);
            // Sorting makes the result independent of the order in which the server lists its
            // references. The caller has to sort its expected list too.
            found.sort();
            return found;
        });
    }

    Variable read(const QString &name)
    {
        // Kept outside the lambda's own statements because the id made by stringId points into
        // these bytes through all the requests below.
        const QByteArray utf8 = name.toUtf8();
        return beside([&] {
            Variable v;
            const UA_NodeId id = stringId(utf8);
            UA_Variant value;
            UA_Variant_init(&value);
            const UA_StatusCode status = UA_Client_readValueAttribute(client, id, &value);
            v.status = QString::fromUtf8(UA_StatusCode_name(status));
            // An unknown node ends here with just its status, for example BadNodeIdUnknown, and
            // the attribute requests are not sent.
            if (status != UA_STATUSCODE_GOOD)
                return v;
            v.value = describeValue(value);
            UA_Variant_clear(&value);

            UA_QualifiedName browseName;
            if (UA_Client_readBrowseNameAttribute(client, id, &browseName) == UA_STATUSCODE_GOOD)
                v.browseName = QStringLiteral("%1:%2").arg(browseName.namespaceIndex).arg(fromUa(browseName.name));
            UA_QualifiedName_clear(&browseName);
            UA_LocalizedText display;
            if (UA_Client_readDisplayNameAttribute(client, id, &display) == UA_STATUSCODE_GOOD)
                v.displayName = fromUa(display.locale) + QLatin1Char(':') + fromUa(display.text);
            UA_LocalizedText_clear(&display);
            UA_NodeId dataType;
            if (UA_Client_readDataTypeAttribute(client, id, &dataType) == UA_STATUSCODE_GOOD)
                v.dataType = describeNodeId(dataType);
            UA_NodeId_clear(&dataType);
            UA_Byte access = 0;
            if (UA_Client_readAccessLevelAttribute(client, id, &access) == UA_STATUSCODE_GOOD)
                v.accessLevel = access;
            return v;
        });
    }

    // The value alone, in one request.
    QString value(const QString &name)
    {
        // read() sends five requests for a node that exists, each waiting for the server's
        // iteration, so it would spoil a timing measurement. A failed read gives the status name
        // in place of a value, which the tests compare with BadNodeIdUnknown.
        return beside([&] { return readValueText(client, name); });
    }

private:
    UA_Client *client = nullptr;
};

// Sets only what the tests vary; the remaining settings keep the defaults of OpcUaConfig. The
// counter is off unless asked for, so by default there is no ".Counter" node to read.
OpcUaConfig enabledConfig(quint16 port, const QString &node = QStringLiteral("Value"), bool counter = false)
{
    OpcUaConfig config;
    config.enabled = true;
    config.port = port;
    config.node = node;
    config.counterEnabled = counter;
    return config;
}

} // namespace

class TestOpcUaServer : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void variables_data();
    void variables();
    void values_data();
    void values();
    void counterCarriesOnAcrossRestarts();
    void restartServesLastValues_data();
    void restartServesLastValues();
    void failedStartKeepsLastValues();
    void readsServedWithinAFewPeriods();
    void updateWhileStopped();
    void disableReleasesPort();
    void portInUse();
    void destructionReportsStop();

private:
    // Set by init before each run. Tests that restart the server on the same port rely on it
    // staying the same within a run.
    quint16 port = 0;
};

// Qt Test calls this before every test function and again for every data row, so no run inherits
// the port of the one before. If no port is found, the check fails here and the test function is
// not run.
void TestOpcUaServer::init()
{
    port = freeLoopbackPort();
    QVERIFY(port != 0);
}

// The names are chosen for what could go wrong with them: non-ASCII letters have to survive UTF-8
// in ids and display names, and "%1" would be replaced if a name were ever used as a pattern.
void TestOpcUaServer::variables_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<bool>("counter");

    QTest::addRow("default name") << QStringLiteral("Value") << false;
    QTest::addRow("Tank1 with counter") << QStringLiteral("Tank1") << true;
    QTest::addRow("non-ASCII name") << QStringLiteral("Füllstand °C") << true;
    QTest::addRow("placeholder-like name") << QStringLiteral("%1") << false;
}

// Looks at the nodes of a fresh server twice: browsing shows that exactly the expected ones exist,
// then reading each one checks its attributes and its start value.
void TestOpcUaServer::variables()
{
    QFETCH(QString, node);
    QFETCH(bool, counter);

    OpcUaServer server;
    // The spies have to exist before configure, because the start is logged and signalled during
    // that call.
    QSignalSpy log(&server, &OpcUaServer::logMessage);
    QSignalSpy runningChanged(&server, &OpcUaServer::runningChanged);
    QVERIFY(server.configure(enabledConfig(port, node, counter)));
    QVERIFY(server.running);
    QCOMPARE(runningChanged.size(), 1);
    QCOMPARE(runningChanged.at(0).at(0).toBool(), true);
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(),
             QStringLiteral("OPC UA: server on opc.tcp://<host>:") + QString::number(port)
                 + QStringLiteral("  (node \"") + node + QStringLiteral("\")"));

    Probe probe;
    QCOMPARE(probe.connect(port), QStringLiteral("Good"));

    struct Expected
    {
        QString name;
        QString dataType;
        QString value;
    };
    // Before any update the number is 0 and the text is null. Null differs from the empty string
    // that an empty update leaves, see values_data. The ids in the middle are those of the types
    // named in the value texts.
    QList<Expected> expected{{node, QStringLiteral("ns=0;i=11"), QStringLiteral("Double 0")},
                             {node + QStringLiteral(".Text"), QStringLiteral("ns=0;i=12"), QStringLiteral("String null")}};
    if (counter)
        expected.append({node + QStringLiteral(".Counter"), QStringLiteral("ns=0;i=7"), QStringLiteral("UInt32 0")});

    QStringList organized;
    // Builds the lines in the format of Probe::organized, such as "ns=1;s=Tank1 | 1:Tank1 |
    // en-US:Tank1 | Variable | ns=0;i=63". As whole lists are compared, an extra node fails just
    // like a missing one.
    for (const Expected &e : expected) {
        organized << QStringList{QStringLiteral("ns=1;s=") + e.name, QStringLiteral("1:") + e.name,
                                 QStringLiteral("en-US:") + e.name, QStringLiteral("Variable"),
                                 QStringLiteral("ns=0;i=63")}
                         .join(QStringLiteral(" | "));
    }
    organized.sort();
    QCOMPARE(probe.organized(), organized);

    for (const Expected &e : expected) {
        const Variable v = probe.read(e.name);
        QCOMPARE(v.status, QStringLiteral("Good"));
        QCOMPARE(v.browseName, QStringLiteral("1:") + e.name);
        QCOMPARE(v.displayName, QStringLiteral("en-US:") + e.name);
        QCOMPARE(v.dataType, e.dataType);
        // Compared for equality and not bit by bit, so an access right beyond read and write fails
        // too.
        QCOMPARE(v.accessLevel, UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE);
        QCOMPARE(v.value, e.value);
    }
    // With the counter off the node is absent, not merely standing still.
    if (!counter)
        QCOMPARE(probe.read(node + QStringLiteral(".Counter")).status, QStringLiteral("BadNodeIdUnknown"));
}

// Each row sends its texts in order and names what the two nodes hold at the end: the number from
// the last text that converts, and the last text as it was sent. In the last row the digits left
// of "%1 %2" make 12.
void TestOpcUaServer::values_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("text");

    const QString node = QStringLiteral("Value");
    QTest::addRow("comma decimal") << node << QStringList{QStringLiteral("12,5")} << QStringLiteral("Double 12.5")
                                   << QStringLiteral("String \"12,5\"");
    QTest::addRow("text kept with unit") << node << QStringList{QStringLiteral("-3,25 °C")}
                                         << QStringLiteral("Double -3.25") << QStringLiteral("String \"-3,25 °C\"");
    // 18446744073709551615 has no exact double; the nearest one is larger by 1 and prints as
    // 1.8446744073709552e+19. The text node keeps all the digits.
    QTest::addRow("large integer") << node << QStringList{QStringLiteral("18446744073709551615")}
                                   << QStringLiteral("Double 1.8446744073709552e+19")
                                   << QStringLiteral("String \"18446744073709551615\"");
    // "abc" replaces the text but leaves the 7 of the update before it.
    QTest::addRow("not numeric keeps value") << node << QStringList{QStringLiteral("7"), QStringLiteral("abc")}
                                             << QStringLiteral("Double 7") << QStringLiteral("String \"abc\"");
    // QString() is a null string, yet it has to be served as "" and not as null, which stands for
    // nothing handled yet.
    QTest::addRow("empty text is an empty string") << node << QStringList{QStringLiteral("8"), QString()}
                                                   << QStringLiteral("Double 8") << QStringLiteral("String \"\"");
    // Text put into the log line must not be read as a placeholder again.
    QTest::addRow("placeholder-like node and text") << QStringLiteral("Tank%2") << QStringList{QStringLiteral("%1 %2")}
                                                    << QStringLiteral("Double 12") << QStringLiteral("String \"%1 %2\"");
}

void TestOpcUaServer::values()
{
    QFETCH(QString, node);
    QFETCH(QStringList, texts);
    QFETCH(QString, value);
    QFETCH(QString, text);

    OpcUaServer server;
    QVERIFY(server.configure(enabledConfig(port, node, true)));
    // Created after the start, so it holds the update lines alone and can be compared with one
    // line per text.
    QSignalSpy log(&server, &OpcUaServer::logMessage);
    for (const QString &t : texts)
        server.updateValue(t);

    QStringList expectedLog;
    // Joined with + for the same reason as in the server's log: node "Tank%2" and text "%1 %2"
    // would change each other if passed through arg().
    for (const QString &t : texts)
        expectedLog << QStringLiteral("OPC UA: node \"") + node + QStringLiteral("\" updated (\"") + t
                           + QStringLiteral("\").");
    QStringList logged;
    for (const QList<QVariant> &args : log)
        logged << args.at(0).toString();
    QCOMPARE(logged, expectedLog);
    // Every value counts, numeric or not.
    QCOMPARE(server.counter, quint32(texts.size()));

    // The client connects only after the updates, so the values it reads must have been stored
    // without anybody listening.
    Probe probe;
    QCOMPARE(probe.connect(port), QStringLiteral("Good"));
    QCOMPARE(probe.value(node), value);
    QCOMPARE(probe.value(node + QStringLiteral(".Text")), text);
    QCOMPARE(probe.value(node + QStringLiteral(".Counter")), QStringLiteral("UInt32 %1").arg(texts.size()));
}

// The count belongs to the OpcUaServer object and outlives each server it starts. It goes 1, 2, 3,
// stays 3 over a restart and becomes 4. An update with the counter off leaves it at 4, and with
// the counter on again the next one makes 5.
void TestOpcUaServer::counterCarriesOnAcrossRestarts()
{
    OpcUaServer server;
    QSignalSpy runningChanged(&server, &OpcUaServer::runningChanged);
    QVERIFY(server.configure(enabledConfig(port, QStringLiteral("Value"), true)));
    Probe probe;
    QCOMPARE(probe.connect(port), QStringLiteral("Good"));
    for (quint32 expected = 1; expected <= 3; ++expected) {
        server.updateValue(QString::number(expected * 10));
        QCOMPARE(probe.value(QStringLiteral("Value.Counter")), QStringLiteral("UInt32 %1").arg(expected));
    }

    // Drops the signal of the first start, so the two entries that follow are the stop and the
    // start of this restart.
    runningChanged.clear();
    QVERIFY(server.configure(enabledConfig(port, QStringLiteral("Value"), true)));
    QCOMPARE(runningChanged.size(), 2);
    QCOMPARE(runningChanged.at(0).at(0).toBool(), false);
    QCOMPARE(runningChanged.at(1).at(0).toBool(), true);
    // A new server shows the count as it stands, and counts on from there.
    QCOMPARE(probe.connect(port), QStringLiteral("Good"));
    QCOMPARE(probe.value(QStringLiteral("Value.Counter")), QStringLiteral("UInt32 3"));
    server.updateValue(QStringLiteral("40"));
    QCOMPARE(probe.value(QStringLiteral("Value.Counter")), QStringLiteral("UInt32 4"));

    QVERIFY(server.configure(enabledConfig(port, QStringLiteral("Value"), false)));
    QCOMPARE(probe.connect(port), QStringLiteral("Good"));
    // The value moves on to 50 although the count stands still: the counter setting affects
    // counting only.
    server.updateValue(QStringLiteral("50"));
    QCOMPARE(server.counter, quint32(4));
    QCOMPARE(probe.value(QStringLiteral("Value.Counter")), QStringLiteral("BadNodeIdUnknown"));
    QCOMPARE(probe.value(QStringLiteral("Value")), QStringLiteral("Double 50"));

    QVERIFY(server.configure(enabledConfig(port, QStringLiteral("Value"), true)));
    QCOMPARE(probe.connect(port), QStringLiteral("Good"));
    QCOMPARE(probe.value(QStringLiteral("Value.Counter")), QStringLiteral("UInt32 4"));
    server.updateValue(QStringLiteral("60"));
    QCOMPARE(probe.value(QStringLiteral("Value.Counter")), QStringLiteral("UInt32 5"));
}

// node and texts describe the first server, newNode and counter the one after the restart, value
// and text what that second server must show before it gets an update of its own.
void TestOpcUaServer::restartServesLastValues_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("newNode");
    QTest::addColumn<bool>("counter");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("text");

    const QString tank = QStringLiteral("Tank1");
    // Leaves the last number and the last text from different updates: 12.5 from the first, "abc"
    // from the second. A restart that replayed just the last text would show 0 instead of 12.5.
    const QStringList sent{QStringLiteral("12,5"), QStringLiteral("abc")};
    // The control: a server that never handled a value keeps the start values.
    QTest::addRow("nothing handled yet") << tank << QStringList() << tank << true << QStringLiteral("Double 0")
                                         << QStringLiteral("String null");
    QTest::addRow("same settings") << tank << QStringList{QStringLiteral("12,5")} << tank << true
                                   << QStringLiteral("Double 12.5") << QStringLiteral("String \"12,5\"");
    QTest::addRow("last text not numeric") << tank << sent << tank << true << QStringLiteral("Double 12.5")
                                           << QStringLiteral("String \"abc\"");
    QTest::addRow("no number yet") << tank << QStringList{QStringLiteral("abc")} << tank << true
                                   << QStringLiteral("Double 0") << QStringLiteral("String \"abc\"");
    // Tells a remembered empty text from no text at all: the new server has to show "" here, but
    // null in the first row.
    QTest::addRow("empty last text") << tank << QStringList{QStringLiteral("8"), QString()} << tank << true
                                     << QStringLiteral("Double 8") << QStringLiteral("String \"\"");
    QTest::addRow("new node name") << tank << sent << QStringLiteral("Tank2") << true
                                   << QStringLiteral("Double 12.5") << QStringLiteral("String \"abc\"");
    QTest::addRow("counter off") << tank << sent << tank << false << QStringLiteral("Double 12.5")
                                 << QStringLiteral("String \"abc\"");
}

// Starts with the counter on in every row, so the count equals the number of texts even where the
// restart switches the counter off.
void TestOpcUaServer::restartServesLastValues()
{
    QFETCH(QString, node);
    QFETCH(QStringList, texts);
    QFETCH(QString, newNode);
    QFETCH(bool, counter);
    QFETCH(QString, value);
    QFETCH(QString, text);

    OpcUaServer server;
    QVERIFY(server.configure(enabledConfig(port, node, true)));
    for (const QString &t : texts)
        server.updateValue(t);
    const quint32 count = server.counter;
    QCOMPARE(count, quint32(texts.size()));

    // Both spies start after the updates, so they see nothing but the restart.
    QSignalSpy log(&server, &OpcUaServer::logMessage);
    QSignalSpy runningChanged(&server, &OpcUaServer::runningChanged);
    QVERIFY(server.configure(enabledConfig(port, newNode, counter)));
    // The restart itself is quiet: its start line, no update line, no count.
    QCOMPARE(log.size(), 1);
    QVERIFY2(log.at(0).at(0).toString().startsWith(QStringLiteral("OPC UA: server on ")),
             qPrintable(log.at(0).at(0).toString()));
    // One signal for the stop and one for the start, even when the settings are unchanged.
    QCOMPARE(runningChanged.size(), 2);
    QCOMPARE(server.counter, count);

    Probe probe;
    QCOMPARE(probe.connect(port), QStringLiteral("Good"));
    QCOMPARE(probe.value(newNode), value);
    QCOMPARE(probe.value(newNode + QStringLiteral(".Text")), text);
    const QString counterNode = newNode + QStringLiteral(".Counter");
    QCOMPARE(probe.value(counterNode),
             counter ? QStringLiteral("UInt32 %1").arg(count) : QStringLiteral("BadNodeIdUnknown"));
    // The values move to the new name, and the old one is gone instead of lingering beside it.
    if (newNode != node)
        QCOMPARE(probe.value(node), QStringLiteral("BadNodeIdUnknown"));

    // The next value goes on from there.
    server.updateValue(QStringLiteral("40"));
    QCOMPARE(probe.value(newNode), QStringLiteral("Double 40"));
    QCOMPARE(probe.value(newNode + QStringLiteral(".Text")), QStringLiteral("String \"40\""));
    // For two texts the counter node shows 2 after the restart and 3 after this update.
    QCOMPARE(probe.value(counterNode),
             counter ? QStringLiteral("UInt32 %1").arg(count + 1) : QStringLiteral("BadNodeIdUnknown"));
}

// Goes from a running server to a failed start and then to a good one, and expects the last values
// from before the failure.
void TestOpcUaServer::failedStartKeepsLastValues()
{
    OpcUaServer server;
    QVERIFY(server.configure(enabledConfig(port, QStringLiteral("Value"), true)));
    server.updateValue(QStringLiteral("12,5"));

    // The first port is still in use by the running server, so the failure needs a second one that
    // the test can occupy itself.
    const quint16 heldPort = freeLoopbackPort();
    QVERIFY(heldPort != 0 && heldPort != port);
    {
        QTcpServer holder4;
        QVERIFY(holder4.listen(QHostAddress::LocalHost, heldPort));
        QTcpServer holder6;
        // A machine without IPv6 loopback is no reason to fail; the IPv4 holder then stands alone.
        if (!holder6.listen(QHostAddress::LocalHostIPv6, heldPort))
            qInfo("no IPv6 loopback: %s", qPrintable(holder6.errorString()));
        // The failed attempt has already ended the old server, so the 99 sent next has nowhere to
        // go. Later the value is still 12.5 and the count 1, not 99 and 2. The end of this block
        // destroys the holders and frees the port.
        QVERIFY(!server.configure(enabledConfig(heldPort, QStringLiteral("Value"), true)));
        // Never handled: no server ran to take it.
        server.updateValue(QStringLiteral("99"));
    }

    QVERIFY(server.configure(enabledConfig(heldPort, QStringLiteral("Value"), true)));
    Probe probe;
    QCOMPARE(probe.connect(heldPort), QStringLiteral("Good"));
    QCOMPARE(probe.value(QStringLiteral("Value")), QStringLiteral("Double 12.5"));
    QCOMPARE(probe.value(QStringLiteral("Value.Text")), QStringLiteral("String \"12,5\""));
    QCOMPARE(probe.value(QStringLiteral("Value.Counter")), QStringLiteral("UInt32 1"));
}

void TestOpcUaServer::readsServedWithinAFewPeriods()
{
    // Clients are served only from the 20 ms iteration: each read of a
    // sequence waits for the next turn. The bound (a few turns) leaves room for
    // a loaded machine, and the median keeps one slow turn from deciding.
    OpcUaServer server;
    QVERIFY(server.configure(enabledConfig(port)));
    Probe probe;
    QCOMPARE(probe.connect(port), QStringLiteral("Good"));

    QList<qint64> times;
    // Every round sends a new number, so a read that returned the previous value would fail and
    // not pass as a fast one.
    for (int i = 1; i <= 9; ++i) {
        server.updateValue(QString::number(i));
        QElapsedTimer reading;
        reading.start();
        QCOMPARE(probe.value(QStringLiteral("Value")), QStringLiteral("Double %1").arg(i));
        times << reading.elapsed();
    }
    std::sort(times.begin(), times.end());
    QString all;
    for (const qint64 t : times)
        all += QString::number(t) + QStringLiteral(" ms ");
    // Of nine sorted times, index 4 is the fifth smallest, so up to four slow reads are tolerated.
    // 150 ms is seven and a half turns of 20 ms. The message lists all the times.
    QVERIFY2(times.at(times.size() / 2) < 150, qPrintable(all));
}

void TestOpcUaServer::updateWhileStopped()
{
    OpcUaServer server;
    QSignalSpy log(&server, &OpcUaServer::logMessage);
    OpcUaConfig config = enabledConfig(port, QStringLiteral("Value"), true);
    config.enabled = false;
    // configure tells whether a server runs afterwards. It therefore returns false for a disabled
    // one, just as for a failed start, and only the log line tells the two apart.
    QVERIFY(!server.configure(config));
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("OPC UA: disabled."));
    server.updateValue(QStringLiteral("12,5"));
    // Still just the "disabled" line: without a server an update is neither logged nor counted.
    QCOMPARE(log.size(), 1);
    QCOMPARE(server.counter, quint32(0));
    QVERIFY(!server.running);
}

void TestOpcUaServer::disableReleasesPort()
{
    OpcUaServer server;
    QVERIFY(server.configure(enabledConfig(port)));
    {
        // While the server listens on every interface, loopback is taken too.
        QTcpServer blocked;
        QVERIFY(!blocked.listen(QHostAddress::LocalHost, port));
    }
    QSignalSpy log(&server, &OpcUaServer::logMessage);
    QSignalSpy runningChanged(&server, &OpcUaServer::runningChanged);
    QElapsedTimer stopping;
    stopping.start();
    // A default OpcUaConfig is a disabled one, so this call stops the server and starts no other.
    QVERIFY(!server.configure(OpcUaConfig()));
    // Every edit of the page restarts the server on the GUI thread: the stop must
    // not wait out the library's idle turns (it once took half a second).
    QVERIFY2(stopping.elapsed() < 250, qPrintable(QString::number(stopping.elapsed())));
    QCOMPARE(runningChanged.size(), 1);
    QCOMPARE(runningChanged.at(0).at(0).toBool(), false);
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.at(0).at(0).toString(), QStringLiteral("OPC UA: disabled."));
    QVERIFY(!server.running);
    // The new settings are stored even though they start nothing.
    QVERIFY(!server.cfg.enabled);

    QTcpServer after;
    // Listening on the same port at once shows that the stop has really closed the socket by the
    // time configure returns.
    QVERIFY2(after.listen(QHostAddress::LocalHost, port), qPrintable(after.errorString()));
}

void TestOpcUaServer::portInUse()
{
    // The server listens on every interface; holding the port on both loopback
    // addresses leaves it no socket at all.
    QTcpServer holder4;
    QVERIFY(holder4.listen(QHostAddress::LocalHost, port));
    QTcpServer holder6;
    if (!holder6.listen(QHostAddress::LocalHostIPv6, port))
        qInfo("no IPv6 loopback: %s", qPrintable(holder6.errorString()));

    OpcUaServer server;
    QSignalSpy log(&server, &OpcUaServer::logMessage);
    QSignalSpy runningChanged(&server, &OpcUaServer::runningChanged);
    QVERIFY(!server.configure(enabledConfig(port)));
    QVERIFY(!server.running);
    // No signal for a failed start: the server was not running before and is not running after, so
    // nothing changed.
    QCOMPARE(runningChanged.size(), 0);
    QCOMPARE(log.size(), 1);
    const QString line = log.at(0).at(0).toString();
    // Accepts any Bad status name, but requires the port and the whole line to match.
    const QRegularExpression failed(
        QStringLiteral("^OPC UA: failed to start on port %1 \\(Bad[A-Za-z]+\\)$").arg(port));
    QVERIFY2(failed.match(line).hasMatch(), qPrintable(line));

    // Nothing is retried by itself, and once the port is free the next
    // configure starts a new server.
    server.iterate();
    server.updateValue(QStringLiteral("1"));
    QCOMPARE(log.size(), 1);
    holder4.close();
    holder6.close();
    QVERIFY(server.configure(enabledConfig(port)));
    // The single signal comes from this start, as the spy has been there since before the failed
    // one.
    QCOMPARE(runningChanged.size(), 1);
    Probe probe;
    QCOMPARE(probe.connect(port), QStringLiteral("Good"));
}

void TestOpcUaServer::destructionReportsStop()
{
    // Held by pointer so the test can choose the moment of destruction and still look at the spy
    // afterwards.
    auto server = std::make_unique<OpcUaServer>();
    QVERIFY(server->configure(enabledConfig(port)));
    // The spy outlives the object it watches. It keeps what it recorded, and the signal sent by
    // the destructor still reaches it because the QObject base is destroyed last.
    QSignalSpy runningChanged(server.get(), &OpcUaServer::runningChanged);
    server.reset();
    QCOMPARE(runningChanged.size(), 1);
    QCOMPARE(runningChanged.at(0).at(0).toBool(), false);

    // Destruction has to release the port as well, with no configure call to stop the server
    // first.
    QTcpServer after;
    QVERIFY2(after.listen(QHostAddress::LocalHost, port), qPrintable(after.errorString()));
}

QTEST_GUILESS_MAIN(TestOpcUaServer)
#include "tst_opcuaserver.moc"
