#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A mosquitto broker on 127.0.0.1 with a generated configuration, for tests
// and benchmarks. Files it needs (passwords, certificates) go into dir().
class MqttTestBroker
{
public:
    MqttTestBroker();
    ~MqttTestBroker();

    // Starts mosquitto with `extraConfig` appended to the listener line; a
    // port of 0 takes a free ephemeral one. Waits until it accepts connections.
    bool start(const QString &extraConfig = QString(), quint16 port = 0);
    void kill();
    quint16 port() const { return brokerPort; }
    QString dir() const { return tempDir.path(); }
    QString output() const;

    // Runs a helper program (openssl, mosquitto_passwd) in dir().
    bool run(const QString &program, const QStringList &arguments);

private:
    QTemporaryDir tempDir;
    QProcess process;
    QString config;
    quint16 brokerPort = 0;
    QByteArray log;
};

// mosquitto_sub on one topic, recording every message with its QoS and RETAIN flag.
class MqttTestSubscriber : public QObject
{
public:
    struct Message
    {
        QString payload;
        int qos = 0;
        bool retain = false;
    };

    ~MqttTestSubscriber() override;

    // Returns once the subscription is acknowledged.
    bool start(quint16 port, const QString &topic, const QStringList &extraArguments = QStringList());
    QList<Message> messages;
    QStringList payloads() const;

private:
    void onOutput();

    QProcess process;
    QString topic;
    QByteArray pending;
    bool subscribed = false;
    int nextQos = 0;
    bool nextRetain = false;
};
