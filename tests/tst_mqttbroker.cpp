/*
 * Runs MqttPublisher against mosquitto processes and checks, through subscribers, what comes out
 * of the broker for retained, authenticated and TLS connections, and after a broker was lost or
 * missing. One broker is started once, and its directory holds the password file and certificates
 * that the per-test brokers refer to by path, so it must outlive them. Before each row a new
 * publisher, an empty log and a new topic number are set up; tests configure the publisher, let
 * the event loop run and compare log lines, signals and received messages. Afterwards the log is
 * searched for the password.
 */
#include "mqttpublisher.h"
#include "mqtttestbroker.h"
#include "testports.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QtTest>

#include <memory>

namespace {

// The quote and the blank check that the password reaches the broker unaltered. The wrong password
// used in login_data() begins with the same s3cr, so the search in cleanup() covers both.
const QString Password = QStringLiteral("s3cr\"et pass");

} // namespace

// The publisher against a real mosquitto broker and a real subscriber.
class TestMqttBroker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void publishesToSubscriber_data();
    void publishesToSubscriber();
    void retainedForLateSubscriber();
    void login_data();
    void login();
    void tls_data();
    void tls();
    void reconnectsAfterBrokerRestart();
    void brokerDownAtStart();

private:
    // Leaves host, QoS, retain, payload and TLS at their defaults; a test overrides what it is
    // about. The log lines expected in login() show that the default host is 127.0.0.1.
    MqttConfig configFor(quint16 port, const QString &topic) const;
    // Matches a whole line, not a part of one, and succeeds at once if the line is already in the
    // log. Clear the log first where an older copy could satisfy the wait.
    bool waitForLog(const QString &line, int timeout = 5000);
    QStringList logs;
    std::unique_ptr<MqttTestBroker> broker;
    std::unique_ptr<MqttPublisher> publisher;
    // Goes up before each data row, not just each test. A retained message left on tandrel/test/5
    // therefore cannot reach the row that uses tandrel/test/6, and no two rows share a client id.
    int topicNumber = 0;
};

MqttConfig TestMqttBroker::configFor(quint16 port, const QString &topic) const
{
    MqttConfig config;
    config.enabled = true;
    config.port = port;
    config.topic = topic;
    config.clientId = QStringLiteral("tandrel-test-%1").arg(topicNumber);
    return config;
}

bool TestMqttBroker::waitForLog(const QString &line, int timeout)
{
    return QTest::qWaitFor([&] { return logs.contains(line); }, timeout);
}

void TestMqttBroker::initTestCase()
{
    // A skip in initTestCase() skips the whole class, so machines without the broker do not report
    // failures.
    if (!QFile::exists(QStringLiteral("/usr/sbin/mosquitto")))
        QSKIP("mosquitto is not installed");
    broker = std::make_unique<MqttTestBroker>();
    // The file name is relative here but is read back as a path under broker->dir() in login(), so
    // run() has to work in that directory. The same holds for the key and certificate files below.
    QVERIFY(broker->run(QStringLiteral("mosquitto_passwd"),
                        {QStringLiteral("-b"), QStringLiteral("-c"), QStringLiteral("passwords"),
                         QStringLiteral("tandrel"), Password}));

    // A test CA that signs the broker's certificate for the name localhost,
    // and a self-signed certificate for the same name that nobody trusts.
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // With -x509 the request becomes a self-signed certificate at once. -nodes leaves the key
    // without a passphrase, since openssl would otherwise stop and prompt for one.
    QVERIFY(broker->run(QStringLiteral("openssl"),
                        QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                            + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                          QStringLiteral("ca.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                                          QStringLiteral("-subj"), QStringLiteral("/CN=Tandrel Test CA")}));
    // Without -x509 this yields a signing request, which the CA turns into server.crt two steps
    // below.
    QVERIFY(broker->run(QStringLiteral("openssl"),
                        QStringList{QStringLiteral("req")} + ec
                            + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                          QStringLiteral("-out"), QStringLiteral("server.csr"),
                                          QStringLiteral("-subj"), QStringLiteral("/CN=localhost")}));
    // openssl x509 -req does not take extensions over from the request by default, so the host
    // name is handed to the signing step in a file of its own.
    QFile extensions(broker->dir() + QStringLiteral("/san.ext"));
    QVERIFY(extensions.open(QIODevice::WriteOnly));
    extensions.write("subjectAltName=DNS:localhost\n");
    // Closing writes out the buffered text before openssl opens the file.
    extensions.close();
    QVERIFY(broker->run(QStringLiteral("openssl"),
                        {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                         QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                         QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                         QStringLiteral("-out"), QStringLiteral("server.crt"), QStringLiteral("-days"),
                         QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("san.ext")}));
    // Carries the same name as the server certificate but signs itself. The name check passes with
    // it, which leaves the missing trust as the reason for the failure in the tls() row.
    QVERIFY(broker->run(QStringLiteral("openssl"),
                        QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                            + QStringList{QStringLiteral("-keyout"), QStringLiteral("rogue.key"),
                                          QStringLiteral("-out"), QStringLiteral("rogue.crt"),
                                          QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                          QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                                          QStringLiteral("subjectAltName=DNS:localhost")}));

    // The publisher makes no TLS setting of its own: trusting the test CA in
    // the process default is what a system-wide trusted CA would do.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(broker->dir() + QStringLiteral("/ca.crt"));
    // fromPath() reports an unreadable file as an empty list, which would otherwise show up much
    // later as a puzzling TLS failure.
    QCOMPARE(ca.size(), 1);
    tls.addCaCertificates(ca);
    // The default configuration is a copy until it is set back, and it applies to sockets created
    // afterwards. init() creates the publishers later, so they pick it up.
    QSslConfiguration::setDefaultConfiguration(tls);

    QVERIFY2(broker->start(QStringLiteral("allow_anonymous true")), qPrintable(broker->output()));
}

void TestMqttBroker::init()
{
    ++topicNumber;
    logs.clear();
    publisher = std::make_unique<MqttPublisher>();
    // Sender and receiver live in one thread, so the line is stored before the publisher's call
    // returns. Tests rely on this when they look at logs.last() right after publish().
    connect(publisher.get(), &MqttPublisher::logMessage, this, [this](const QString &line) { logs << line; });
}

void TestMqttBroker::cleanup()
{
    // Destroyed before the check, so that lines logged during teardown are searched as well.
    publisher.reset();
    for (const QString &line : std::as_const(logs))
        QVERIFY2(!line.contains(Password) && !line.contains(QStringLiteral("s3cr")), qPrintable(line));
}

void TestMqttBroker::publishesToSubscriber_data()
{
    QTest::addColumn<int>("qos");
    QTest::addColumn<int>("payload");
    QTest::addColumn<QStringList>("values");

    // Payload 0 is the raw text and 1 the JSON document. The degree sign needs two bytes in UTF-8,
    // so this row also covers the text encoding on the way through the broker.
    QTest::addRow("raw qos 0") << 0 << 0 << QStringList{QStringLiteral("12.5"), QStringLiteral("-3"),
                                                        QStringLiteral("on"), QStringLiteral("22 °C")};
    QTest::addRow("raw qos 1") << 1 << 0 << QStringList{QStringLiteral("1"), QStringLiteral("2")};
    QTest::addRow("json qos 1") << 1 << 1 << QStringList{QStringLiteral("12.5"), QStringLiteral("say \"hi\"")};
}

void TestMqttBroker::publishesToSubscriber()
{
    QFETCH(int, qos);
    QFETCH(int, payload);
    QFETCH(QStringList, values);

    const QString topic = QStringLiteral("tandrel/test/%1").arg(topicNumber);
    MqttTestSubscriber subscriber;
    // The subscriber has to be in place before the first publish: these messages are not retained,
    // and the broker would discard them without a subscription.
    QVERIFY(subscriber.start(broker->port(), topic));

    MqttConfig config = configFor(broker->port(), topic);
    config.qos = qos;
    config.payload = payload;
    QSignalSpy changed(publisher.get(), &MqttPublisher::connectionChanged);
    publisher->configure(config);
    QTRY_VERIFY(publisher->connected);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), true);
    for (const QString &value : std::as_const(values))
        publisher->publish(value);

    QTRY_COMPARE(subscriber.messages.size(), values.size());
    for (int i = 0; i < values.size(); ++i) {
        const MqttTestSubscriber::Message &message = subscriber.messages.at(i);
        // A broker delivers at the lower of the published and the subscribed QoS, so this also
        // needs a subscription at QoS 1 or above.
        QCOMPARE(message.qos, qos);
        QCOMPARE(message.retain, false);
        if (payload == 0) {
            QCOMPARE(message.payload, values.at(i));
            continue;
        }
        const QJsonObject document = QJsonDocument::fromJson(message.payload.toUtf8()).object();
        // QJsonObject::keys() sorts the names, which is why seq comes first here although value
        // leads on the wire.
        QCOMPARE(document.keys(), QStringList({QStringLiteral("seq"), QStringLiteral("ts"), QStringLiteral("value")}));
        // The count starts at 1 with the new publisher that init() made, so the message at index 0
        // carries seq 1.
        QCOMPARE(document.value(QStringLiteral("seq")).toInt(), i + 1);
        const QJsonValue value = document.value(QStringLiteral("value"));
        // The text 12.5 arrives as a JSON number and is compared as a double; say "hi" arrives as
        // a string, with its quotes unescaped by the parser.
        if (value.isDouble())
            QCOMPARE(value.toDouble(), values.at(i).toDouble());
        else
            QCOMPARE(value.toString(), values.at(i));
    }
}

void TestMqttBroker::retainedForLateSubscriber()
{
    const QString topic = QStringLiteral("tandrel/test/%1").arg(topicNumber);
    MqttConfig config = configFor(broker->port(), topic);
    config.retain = true;
    config.qos = 1;
    publisher->configure(config);
    QTRY_VERIFY(publisher->connected);
    publisher->publish(QStringLiteral("first"));
    publisher->publish(QStringLiteral("kept"));
    QCOMPARE(logs.last(), QStringLiteral("MQTT: published \"kept\" to %1 (QoS 1, retain).").arg(topic));

    // Subscribed only now: the broker hands over the last retained message.
    MqttTestSubscriber late;
    QVERIFY(late.start(broker->port(), topic));
    QTRY_COMPARE(late.messages.size(), 1);
    QCOMPARE(late.messages.at(0).payload, QStringLiteral("kept"));
    // The flag is set on a message handed over from the retained store, whereas a live delivery to
    // an existing subscription shows it cleared, as in publishesToSubscriber().
    QCOMPARE(late.messages.at(0).retain, true);
}

void TestMqttBroker::login_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<bool>("accepted");

    QTest::addRow("right password") << QStringLiteral("tandrel") << Password << true;
    QTest::addRow("wrong password") << QStringLiteral("tandrel") << QStringLiteral("s3cr-wrong") << false;
    QTest::addRow("no user name") << QString() << QString() << false;
    // Without a user name the password is never sent.
    QTest::addRow("password alone") << QString() << Password << false;
}

void TestMqttBroker::login()
{
    QFETCH(QString, user);
    QFETCH(QString, pass);
    QFETCH(bool, accepted);

    MqttTestBroker secured;
    // The settings are two configuration lines. The password file belongs to the shared broker, so
    // the credentials created in initTestCase() hold here too.
    QVERIFY2(secured.start(QStringLiteral("allow_anonymous false\npassword_file %1/passwords").arg(broker->dir())),
             qPrintable(secured.output()));
    const QString topic = QStringLiteral("tandrel/test/%1").arg(topicNumber);
    MqttConfig config = configFor(secured.port(), topic);
    config.user = user;
    config.password = pass;
    publisher->configure(config);

    if (accepted) {
        MqttTestSubscriber subscriber;
        // Anonymous access is off for the subscriber as well, so it logs in with the same
        // credentials.
        QVERIFY(subscriber.start(secured.port(), topic,
                                 {QStringLiteral("-u"), QStringLiteral("tandrel"), QStringLiteral("-P"), Password}));
        QTRY_VERIFY(publisher->connected);
        publisher->publish(QStringLiteral("42"));
        QTRY_COMPARE(subscriber.payloads(), QStringList{QStringLiteral("42")});
        return;
    }

    const QString connecting = QStringLiteral("MQTT: connecting to 127.0.0.1:%1 …").arg(secured.port());
    const QStringList attempt{connecting, QStringLiteral("MQTT: CONNECT refused (code 5)."),
                              QStringLiteral("MQTT: disconnected.")};
    // Compares the complete log, so an additional line between these three would fail the test
    // too.
    QTRY_COMPARE(logs, attempt);
    QElapsedTimer clock;
    clock.start();
    // The broker keeps refusing and the publisher keeps trying, 5 s apart.
    QTRY_COMPARE_WITH_TIMEOUT(logs, attempt + attempt, 8000);
    // The clock starts when the first attempt is seen in the log, which can be slightly after the
    // retry timer started. The 200 ms allow for that delay.
    QVERIFY2(clock.elapsed() >= MqttPublisher::ReconnectDelayMs - 200, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(clock.elapsed() <= 6500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!publisher->connected);
}

void TestMqttBroker::tls_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error");

    QTest::addRow("trusted and matching") << QStringLiteral("server") << QStringLiteral("localhost") << QString();
    // The certificate is valid for DNS:localhost. Connecting to the same broker by its address
    // gets past the CA check and fails on the name.
    QTest::addRow("name does not match") << QStringLiteral("server") << QStringLiteral("127.0.0.1")
                                         << QStringLiteral("The host name did not match any of the valid hosts "
                                                           "for this certificate");
    QTest::addRow("not trusted") << QStringLiteral("rogue") << QStringLiteral("localhost")
                                 << QStringLiteral("The certificate is self-signed, and untrusted");
}

void TestMqttBroker::tls()
{
    QFETCH(QString, certificate);
    QFETCH(QString, host);
    QFETCH(QString, error);
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");

    MqttTestBroker secured;
    // Both markers occur twice and are replaced together: for server this gives server.crt and
    // server.key in the shared broker's directory.
    QVERIFY2(secured.start(QStringLiteral("allow_anonymous true\ncertfile %1/%2.crt\nkeyfile %1/%2.key")
                               .arg(broker->dir(), certificate)),
             qPrintable(secured.output()));
    const QString topic = QStringLiteral("tandrel/test/%1").arg(topicNumber);
    MqttConfig config = configFor(secured.port(), topic);
    config.host = host;
    config.tls = true;
    publisher->configure(config);
    QCOMPARE(logs.first(), QStringLiteral("MQTT: connecting to %1:%2 (TLS) …").arg(host).arg(secured.port()));

    if (error.isEmpty()) {
        MqttTestSubscriber subscriber;
        // mosquitto_sub checks the certificate on its own, so it needs the CA file and has to
        // connect by the name in the certificate.
        QVERIFY(subscriber.start(secured.port(), topic,
                                 {QStringLiteral("--cafile"), broker->dir() + QStringLiteral("/ca.crt"),
                                  QStringLiteral("-h"), QStringLiteral("localhost")}));
        QTRY_VERIFY(publisher->connected);
        publisher->publish(QStringLiteral("secure 1"));
        QTRY_COMPARE(subscriber.payloads(), QStringList{QStringLiteral("secure 1")});
        return;
    }
    QVERIFY2(waitForLog(QStringLiteral("MQTT: socket error: %1").arg(error)), qPrintable(logs.join(u'\n')));
    // Leaves time for a connection that continued in spite of the error to show itself.
    QTest::qWait(300);
    QVERIFY(!publisher->connected);
    QVERIFY(!logs.contains(QStringLiteral("MQTT: connected to broker.")));
}

void TestMqttBroker::reconnectsAfterBrokerRestart()
{
    // Has a broker of its own because it gets killed; the shared one must stay up for the other
    // tests.
    MqttTestBroker own;
    QVERIFY2(own.start(QStringLiteral("allow_anonymous true")), qPrintable(own.output()));
    const QString topic = QStringLiteral("tandrel/test/%1").arg(topicNumber);
    MqttConfig config = configFor(own.port(), topic);
    publisher->configure(config);
    QTRY_VERIFY(publisher->connected);
    // Created after the connection is up, so entry 0 is the loss and entry 1 the return.
    QSignalSpy changed(publisher.get(), &MqttPublisher::connectionChanged);
    logs.clear();

    own.kill();
    QTRY_VERIFY(!publisher->connected);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), false);
    QVERIFY(waitForLog(QStringLiteral("MQTT: disconnected.")));
    QVERIFY(logs.contains(QStringLiteral("MQTT: socket error: The remote host closed the connection")));
    QElapsedTimer lost;
    lost.start();
    publisher->publish(QStringLiteral("gone"));
    QCOMPARE(logs.last(), QStringLiteral("MQTT: not connected — \"gone\" dropped."));

    // The publisher keeps retrying the configured port, so the new process has to take over the
    // old one's.
    QVERIFY2(own.start(QStringLiteral("allow_anonymous true"), config.port), qPrintable(own.output()));
    MqttTestSubscriber subscriber;
    QVERIFY(subscriber.start(own.port(), topic));
    QTRY_VERIFY_WITH_TIMEOUT(publisher->connected, 8000);
    QVERIFY2(lost.elapsed() >= MqttPublisher::ReconnectDelayMs - 300, qPrintable(QString::number(lost.elapsed())));
    QVERIFY2(lost.elapsed() <= 6500, qPrintable(QString::number(lost.elapsed())));
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed.at(1).at(0).toBool(), true);
    publisher->publish(QStringLiteral("back"));
    // The whole list is compared, which also shows that gone was dropped for good and not sent
    // after the reconnect.
    QTRY_COMPARE(subscriber.payloads(), QStringList{QStringLiteral("back")});
}

void TestMqttBroker::brokerDownAtStart()
{
    const quint16 port = freeLoopbackPort();
    QVERIFY(port != 0);
    const QString topic = QStringLiteral("tandrel/test/%1").arg(topicNumber);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> errorsAt;
    connect(publisher.get(), &MqttPublisher::logMessage, this, [&](const QString &line) {
        if (line.startsWith(QStringLiteral("MQTT: socket error:")))
            errorsAt << clock.elapsed();
    });
    publisher->configure(configFor(port, topic));

    // Nobody listens yet: each attempt is refused and the next follows 5 s later.
    const QString connecting = QStringLiteral("MQTT: connecting to 127.0.0.1:%1 …").arg(port);
    const QStringList attempt{connecting, QStringLiteral("MQTT: socket error: Connection refused")};
    QTRY_COMPARE(logs, attempt);
    QTRY_COMPARE_WITH_TIMEOUT(logs, attempt + attempt, 8000);
    // Taken between the two logged errors, so the time until the first attempt failed does not
    // count. Both entries exist, since the log just matched two full attempts.
    const qint64 retry = errorsAt.value(1) - errorsAt.value(0);
    QVERIFY2(retry >= 4500 && retry <= 6500, qPrintable(QString::number(retry)));
    QVERIFY(!publisher->connected);

    // Once the broker is up, the next attempt connects.
    MqttTestBroker late;
    // Started in the pause after the second refusal, so that the third attempt, about 5 s after
    // it, finds a listener.
    QVERIFY2(late.start(QStringLiteral("allow_anonymous true"), port), qPrintable(late.output()));
    MqttTestSubscriber subscriber;
    QVERIFY(subscriber.start(port, topic));
    QTRY_VERIFY_WITH_TIMEOUT(publisher->connected, 8000);
    const qint64 connectedAfter = clock.elapsed() - errorsAt.value(1);
    QVERIFY2(connectedAfter >= 4500 && connectedAfter <= 6500, qPrintable(QString::number(connectedAfter)));
    // Two refused attempts left two lines each, so the third attempt begins at index 4.
    QCOMPARE(logs.mid(4), QStringList({connecting, QStringLiteral("MQTT: connected to broker.")}));
    publisher->publish(QStringLiteral("up"));
    QTRY_COMPARE(subscriber.payloads(), QStringList{QStringLiteral("up")});
}

QTEST_GUILESS_MAIN(TestMqttBroker)
#include "tst_mqttbroker.moc"
