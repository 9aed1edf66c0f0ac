/*
 * Drives mosquitto programs as child processes for tests. The broker half writes a configuration,
 * starts the server and watches its merged output for the sign that it is up; the subscriber half
 * parses the output of mosquitto_sub into messages. Both take in output through readyRead signals,
 * so the calling thread's event loop has to turn, which QTest::qWaitFor does during the start-up
 * waits.
 */
#include "mqtttestbroker.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

MqttTestBroker::MqttTestBroker()
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&process, &QProcess::readyRead, [this] { log += process.readAll(); });
}

MqttTestBroker::~MqttTestBroker()
{
    kill();
}

bool MqttTestBroker::start(const QString &extraConfig, quint16 port)
{
    if (port == 0) {
        // Binding to port 0 lets the system pick a free port. The probe closes at the end of this
        // block, before mosquitto has to bind the same port.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return false;
        port = probe.serverPort();
    }
    brokerPort = port;
    config = tempDir.filePath(QStringLiteral("mosquitto.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // "user root" only matters when run as root, where mosquitto would
    // otherwise switch to a user that cannot read the temporary files.
    file.write(QStringLiteral("per_listener_settings false\npersistence false\nuser root\n"
                              "listener %1 127.0.0.1\n%2\n")
                   .arg(QString::number(port), extraConfig)
                   .toUtf8());
    file.close();
    // The wait below searches the log for " running", so text left from an earlier start would end
    // it too soon.
    log.clear();
    process.start(QStringLiteral("/usr/sbin/mosquitto"), {QStringLiteral("-c"), config});
    if (!process.waitForStarted(5000))
        return false;
    // An exit of the process ends the wait as well, for instance on a bad configuration, and the
    // state check after it turns that into false.
    return QTest::qWaitFor([this] { return log.contains(" running") || process.state() != QProcess::Running; },
                           10000)
        && process.state() == QProcess::Running;
}

void MqttTestBroker::kill()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString MqttTestBroker::output() const
{
    return QString::fromUtf8(log);
}

bool MqttTestBroker::run(const QString &program, const QStringList &arguments)
{
    QProcess helper;
    helper.setWorkingDirectory(dir());
    helper.setProcessChannelMode(QProcess::MergedChannels);
    helper.start(program, arguments);
    // A helper counts as successful only if it ends within 30 s, without a crash and with exit
    // code 0.
    if (!helper.waitForFinished(30000) || helper.exitStatus() != QProcess::NormalExit || helper.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), helper.readAll().constData());
        return false;
    }
    return true;
}

MqttTestSubscriber::~MqttTestSubscriber()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool MqttTestSubscriber::start(quint16 port, const QString &topicName, const QStringList &extraArguments)
{
    topic = topicName;
    connect(&process, &QProcess::readyReadStandardOutput, this, &MqttTestSubscriber::onOutput);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Line buffering, so that each message is seen as soon as it arrives.
    process.start(QStringLiteral("stdbuf"), QStringList{QStringLiteral("-oL"), QStringLiteral("mosquitto_sub"),
                                                        QStringLiteral("-d"), QStringLiteral("-v"),
                                                        QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                                                        QStringLiteral("-p"), QString::number(port),
                                                        QStringLiteral("-q"), QStringLiteral("1"),
                                                        QStringLiteral("-t"), topic}
                                                + extraArguments);
    // onOutput() sets the flag while qWaitFor turns the event loop.
    return process.waitForStarted(5000) && QTest::qWaitFor([this] { return subscribed; }, 10000);
}

QStringList MqttTestSubscriber::payloads() const
{
    QStringList out;
    for (const Message &message : messages)
        out << message.payload;
    return out;
}

void MqttTestSubscriber::onOutput()
{
    static const QRegularExpression flags(QStringLiteral(R"(received PUBLISH \(d\d, q(\d), r(\d))"));
    pending += process.readAllStandardOutput();
    qsizetype end;
    // A read may end in the middle of a line, so the unfinished rest stays in pending until its
    // newline arrives.
    while ((end = pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(pending.left(end));
        pending.remove(0, end + 1);
        if (line.startsWith(QStringLiteral("Subscribed (mid"))) {
            subscribed = true;
        } else if (const QRegularExpressionMatch match = flags.match(line); match.hasMatch()) {
            // The debug line comes before the message it describes, so its values are kept for the
            // next topic line: "received PUBLISH (d0, q1, r1" gives QoS 1 and retain true.
            nextQos = match.captured(1).toInt();
            nextRetain = match.captured(2) == QLatin1String("1");
        } else if (line.startsWith(topic + u' ')) {
            // With topic "a/b", the line "a/b 21.5" is cut after 4 characters and leaves "21.5".
            messages.append({line.mid(topic.size() + 1), nextQos, nextRetain});
        }
    }
}
