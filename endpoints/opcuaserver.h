#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QTimer;
struct UA_Server;

struct OpcUaConfig
{
    bool enabled = false;
    quint16 port = 4840;
    QString node = QStringLiteral("Value");
    bool counterEnabled = false;
};

// Serves the last routed value as OPC UA variables in namespace 1 under the
// Objects folder: N (Double), N.Text (String) and optionally N.Counter (UInt32).
// The library runs no thread of its own here: iterateTimer turns its event loop.
class OpcUaServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OpcUaServer)

public:
    explicit OpcUaServer(QObject *parent = nullptr);
    ~OpcUaServer() override;

    bool configure(const OpcUaConfig &config);
    void updateValue(const QString &text);

    // Read by the window for its badge and by the value path.
    OpcUaConfig cfg;
    bool running = false;
    // Counts handled values while counterEnabled is set; survives restarts.
    quint32 counter = 0;

signals:
    void logMessage(QString msg);
    void runningChanged(bool running);

public slots:
    void iterate();

private:
    void stop();

    UA_Server *server = nullptr;
    QTimer *iterateTimer = nullptr;

    // What the last handled values left in the variables, so that a new server
    // starts with them instead of a 0.0 that no peer ever sent. No text while
    // nothing has been handled: the variable then stays a null String.
    double lastNumber = 0.0;
    std::optional<QString> lastText;
};
