#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstdint>

struct S7Config
{
    bool enabled = false;
    QString ip = QStringLiteral("192.168.0.1");
    int rack = 0;
    int slot = 1;
    int db = 1;
    int startByte = 0;
    int dataType = 0; // 0 REAL, 1 DINT, 2 INT
    double scale = 1.0;
    bool counterEnabled = false;
    int counterOffset = 10;
    // ISO-on-TCP port of the PLC. Every PLC listens on 102 and the window never
    // sets it; tests point it at a stand-in on a free port, which needs no root.
    quint16 port = 102;
};

// Writes each value into a data block of a Siemens S7 PLC through Snap7.
// Every library call blocks the calling thread; the receive time-out bounds each
// write, request and whole answer, and connection attempts are spaced 5000 ms
// apart. A write that fails on the link (time-out, reset), the value's or the
// update counter's, drops the connection and counts as an attempt, so a PLC
// that stops answering holds the thread once per 5000 ms. A refused value
// shows as not connected until the next value asks the library again; a
// refused update counter is only logged.
class S7Client : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(S7Client)

public:
    // Snap7's S7Object, kept opaque so that users of this header need no Snap7
    // include path.
    using Handle = std::uintptr_t;

    explicit S7Client(QObject *parent = nullptr);
    ~S7Client() override;

    bool configure(const S7Config &config);
    void writeValue(const QString &text);

    // The big-endian bytes of x for dataType 0 REAL (nearest single, infinity
    // beyond its range), 1 DINT and 2 INT (low bits of llround, no saturation;
    // 0 for NaN and magnitudes of 2^63 or more); empty for any other type.
    static QByteArray encodeValue(double x, int dataType);
    // The label used in the log for dataType ("REAL", "DINT", "INT").
    static QString typeLabel(int dataType);

    // Read by the window for its badge and by the value path.
    S7Config cfg;
    bool connected = false;
    // The update counter: incremented before each counter write and never
    // reset, so the PLC sees a steady count across reconfigurations.
    quint16 counter = 0;

signals:
    void logMessage(QString msg);
    void connectionChanged(bool connected);

private:
    // Reads the handle to check the parameters the library was given.
    friend class TestS7Client;

    // What a write the PLC refused (as opposed to one the link failed) does
    // to the connection state.
    enum class Refusal { LosesLink, KeepsLink };

    bool ensureConnected();
    bool writeBlock(int start, QByteArray bytes, Refusal refusal);
    static QString errorText(int code);
    void setConnected(bool on);
    void stop();

    Handle client = 0;
    // Start of the last connection attempt; invalid until the first one.
    QElapsedTimer lastAttempt;
};
