#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <list>

class QTcpServer;
class QTcpSocket;

// The framing of the companion product's stream, free of sockets so that it
// can be driven with bytes in and bytes out.
namespace FrameCodec {

// The 10 bytes that may turn up anywhere in the stream and carry no data.
const QByteArray &marker();
// The 18 bytes that end every frame.
const QByteArray &terminator();

// A client's unterminated bytes beyond this are dropped (see limitPending).
inline constexpr qsizetype maxPendingBytes = 64 * 1024;

// The four checksum characters expected behind a payload: its byte sum in
// upper-case hex, '0'-filled to four digits, or its four most significant
// digits when the sum needs more.
QByteArray checksumText(QByteArrayView payload);

// Deletes every non-overlapping occurrence of needle from buffer in one
// left-to-right pass; bytes that a deletion joins are not searched again.
void deleteAll(QByteArray &buffer, QByteArrayView needle);

enum class FrameKind { Empty, Bad, Good };

// Judges one frame (the bytes in front of a terminator).
FrameKind classify(QByteArrayView frame);

// The text a good frame carries: its payload without CR and LF bytes, decoded
// as UTF-8; empty when nothing is left.
QString lineText(QByteArrayView frame);

// A rejected frame's report lists at most this many of its bytes; the rest
// is only counted, so that a huge frame cannot make a huge log line.
inline constexpr qsizetype maxReportedBytes = 512;

// The four lines that report a rejected frame.
QStringList badFrameReport(QByteArrayView frame);

// Drops all but the last few bytes of an over-long unterminated input, keeping
// enough for a terminator (and a marker inside it) that is still arriving.
// Returns the number of bytes dropped, 0 when pending is within the bound.
qsizetype limitPending(QByteArray &pending);

// Walks the complete frames of a buffer from the front without copying; the
// caller drops consumed() bytes once it is done.
class FrameCutter
{
public:
    explicit FrameCutter(QByteArrayView input) : input(input) { }

    // Sets frame to the next frame without its terminator; false when the
    // rest of the input holds no terminator.
    bool next(QByteArrayView *frame);
    qsizetype consumed() const { return offset; }

private:
    QByteArrayView input;
    qsizetype offset = 0;
};

// Receives the outcome of each frame, in arrival order. Returning false ends
// the reading at once: the input has gone away.
class FrameSink
{
public:
    virtual ~FrameSink() = default;
    virtual bool goodLine(const QString &line) = 0;
    virtual bool badFrame(QByteArrayView frame) = 0;
};

// One arrival's work on a client's pending bytes (what was left before with
// the new bytes appended): deletes the markers, hands each frame's outcome to
// sink, and leaves only the unterminated rest in input. Returns false when the
// sink ended the reading, with input left part-read. Linear in input's size.
bool readFrames(QByteArray &input, FrameSink &sink);

} // namespace FrameCodec

// TCP server for the companion product: cuts each client's stream into frames,
// checks them and hands on the value text of every good one.
class TcpListener : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TcpListener)

public:
    // Beyond this many clients a new one takes the place of one that has never
    // sent a byte, or else of the longest idle, so that idle connections cannot
    // use up the process's descriptors nor push out the client that sends.
    static constexpr int maxClients = 256;

    explicit TcpListener(QObject *parent = nullptr);
    ~TcpListener() override;

    bool start(quint16 port);
    void stop();
    bool isListening() const;
    int clientCount() const;

signals:
    void lineReceived(const QString &line);
    void clientCountChanged(int count);
    void logMessage(const QString &msg);

private slots:
    void onNewConnection();
    void onReadyRead();
    void onDisconnected();

private:
    void dropLongestIdle();
    void noteActivity(QTcpSocket *socket);
    void forget(QTcpSocket *socket);

    QTcpServer *server = nullptr;
    QHash<QTcpSocket *, QByteArray> buffers;
    // The order in which clients give way at the cap, kept up as they go so
    // that a flood costs the same per connection: first those that have never
    // sent, oldest first, then the others, least recently active first.
    std::list<QTcpSocket *> silentClients;
    std::list<QTcpSocket *> sendingClients;
    struct Place
    {
        std::list<QTcpSocket *>::iterator at;
        bool sent = false;
    };
    QHash<QTcpSocket *, Place> places;
};
