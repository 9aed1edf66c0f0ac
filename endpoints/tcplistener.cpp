#include "tcplistener.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace {

// 0xFE and 0xFF never occur in UTF-8, so no value text can hold the marker.
const QByteArray streamMarker = QByteArray::fromHex("FE1B") + QByteArrayLiteral("SYNCM")
        + QByteArray::fromHex("1CFF00");

const QByteArray frameTerminator = QByteArrayLiteral("{ZEQ_MorvRedirect}");

const QString supportContact = QStringLiteral("support@tandrel.example");

constexpr qsizetype checksumSize = 4;

// Linear even for a needle whose first byte is frequent: each candidate costs
// at most one compare of the needle's length.
qsizetype findFrom(const char *data, qsizetype size, QByteArrayView needle, qsizetype from)
{
    const qsizetype n = needle.size();
    if (n == 0 || size - from < n)
        return -1;
    const char first = needle.front();
    const char *p = data + from;
    const char *const last = data + size - n;
    while (p <= last) {
        p = static_cast<const char *>(std::memchr(p, first, static_cast<size_t>(last - p + 1)));
        if (!p)
            return -1;
        if (std::memcmp(p + 1, needle.data() + 1, static_cast<size_t>(n - 1)) == 0)
            return p - data;
        ++p;
    }
    return -1;
}

std::array<char, checksumSize> checksumDigits(QByteArrayView payload)
{
    // 64 bits hold the sum of any payload that fits in memory, so the rule
    // "first four hex digits" stays exact beyond 32 bits as well.
    quint64 sum = 0;
    for (const char c : payload)
        sum += static_cast<uchar>(c);

    static constexpr char hex[] = "0123456789ABCDEF";
    char reversed[16];
    int count = 0;
    do {
        reversed[count++] = hex[sum & 0xF];
        sum >>= 4;
    } while (sum != 0);

    std::array<char, checksumSize> digits { '0', '0', '0', '0' };
    if (count <= checksumSize) {
        for (int i = 0; i < count; ++i)
            digits[checksumSize - 1 - i] = reversed[i];
    } else {
        // The most significant digits, not the low 16 bits.
        for (int i = 0; i < checksumSize; ++i)
            digits[i] = reversed[count - 1 - i];
    }
    return digits;
}

} // namespace

namespace FrameCodec {

const QByteArray &marker()
{
    return streamMarker;
}

const QByteArray &terminator()
{
    return frameTerminator;
}

QByteArray checksumText(QByteArrayView payload)
{
    const auto digits = checksumDigits(payload);
    return QByteArray(digits.data(), checksumSize);
}

void deleteAll(QByteArray &buffer, QByteArrayView needle)
{
    const qsizetype n = needle.size();
    const qsizetype size = buffer.size();
    qsizetype found = findFrom(buffer.constData(), size, needle, 0);
    if (found < 0)
        return;

    // Kept bytes are copied once, into the buffer itself or, when its block is
    // shared (as right after a read), straight into a new one instead of
    // copying the whole block first. The search only looks at bytes that have
    // not been overwritten.
    QByteArray fresh;
    const char *from = buffer.constData();
    char *to;
    if (buffer.isDetached()) {
        to = buffer.data();
    } else {
        fresh = QByteArray(size, Qt::Uninitialized);
        to = fresh.data();
        std::memcpy(to, from, static_cast<size_t>(found));
    }
    qsizetype write = found;
    qsizetype read = found + n;
    for (;;) {
        found = findFrom(from, size, needle, read);
        const qsizetype end = found < 0 ? size : found;
        if (end > read)
            std::memmove(to + write, from + read, static_cast<size_t>(end - read));
        write += end - read;
        if (found < 0)
            break;
        read = found + n;
    }
    if (!fresh.isNull())
        buffer = std::move(fresh);
    buffer.truncate(write);
}

FrameKind classify(QByteArrayView frame)
{
    if (frame.isEmpty())
        return FrameKind::Empty;
    if (frame.size() <= checksumSize)
        return FrameKind::Bad;
    const auto expected = checksumDigits(frame.chopped(checksumSize));
    // Byte for byte, so "012d" does not pass for "012D".
    return std::memcmp(expected.data(), frame.data() + frame.size() - checksumSize, checksumSize) == 0
            ? FrameKind::Good
            : FrameKind::Bad;
}

QString lineText(QByteArrayView frame)
{
    const QByteArrayView payload = frame.chopped(std::min(frame.size(), checksumSize));
    const auto hasBreak = [payload](char c) {
        return std::memchr(payload.data(), c, static_cast<size_t>(payload.size())) != nullptr;
    };
    if (!hasBreak('\r') && !hasBreak('\n'))
        return QString::fromUtf8(payload);

    QByteArray kept;
    kept.reserve(payload.size());
    for (const char c : payload) {
        if (c != '\r' && c != '\n')
            kept.append(c);
    }
    return QString::fromUtf8(kept);
}

QStringList badFrameReport(QByteArrayView frame)
{
    const QByteArrayView shown = frame.first(std::min(frame.size(), maxReportedBytes));
    QByteArray bytes;
    bytes.reserve(7 + shown.size() * 4 + 40);
    bytes.append("ASCII: ");
    for (const char c : shown) {
        // Unsigned, so bytes of 128 and more read 128..255.
        bytes.append(QByteArray::number(static_cast<uchar>(c)));
        bytes.append(',');
    }
    if (const qsizetype left = frame.size() - shown.size(); left > 0) {
        bytes.append(" ... (");
        bytes.append(QByteArray::number(left));
        bytes.append(left == 1 ? " more byte not shown)" : " more bytes not shown)");
    }
    return {
        QStringLiteral("Error: Use MorvRedirect version 6.0A or more"),
        QStringLiteral("Send a Screen Shot of this windows to: ") + supportContact + QStringLiteral(" :"),
        QString::fromLatin1(bytes),
        QStringLiteral("Morv Redirect BAD version !"),
    };
}

qsizetype limitPending(QByteArray &pending)
{
    if (pending.size() <= maxPendingBytes)
        return 0;
    // A terminator may be cut short by the end of the input and may have a
    // partial marker behind it; keeping that much lets the next arrival still
    // end the over-long frame there, so the frames behind it are read as usual.
    const qsizetype keep = frameTerminator.size() - 1 + streamMarker.size() - 1;
    const qsizetype dropped = pending.size() - keep;
    pending = pending.right(keep);
    return dropped;
}

bool FrameCutter::next(QByteArrayView *frame)
{
    const qsizetype found = findFrom(input.data(), input.size(), frameTerminator, offset);
    if (found < 0)
        return false;
    *frame = input.sliced(offset, found - offset);
    offset = found + frameTerminator.size();
    return true;
}

bool readFrames(QByteArray &input, FrameSink &sink)
{
    deleteAll(input, streamMarker);

    FrameCutter cutter(input);
    QByteArrayView frame;
    while (cutter.next(&frame)) {
        switch (classify(frame)) {
        case FrameKind::Empty:
            break;
        case FrameKind::Bad:
            if (!sink.badFrame(frame))
                return false;
            break;
        case FrameKind::Good:
            if (const QString line = lineText(frame); !line.isEmpty() && !sink.goodLine(line))
                return false;
            break;
        }
    }
    // Frames are cut by offset and the rest is dropped here once, so an
    // arrival of many frames costs no more than its bytes. The tail is copied
    // so that a large arrival's block is not kept alive by a few bytes.
    if (cutter.consumed() > 0)
        input = input.sliced(cutter.consumed());
    return true;
}

} // namespace FrameCodec

namespace {

// Hands the frames of one client's arrival to the listener's signals, and
// notices when a receiver has stopped the listener or dropped the client.
class ListenerSink final : public FrameCodec::FrameSink
{
public:
    ListenerSink(TcpListener *listener, QTcpSocket *socket, const QHash<QTcpSocket *, QByteArray> &buffers)
        : listener(listener), socket(socket), alive(socket), buffers(buffers)
    {
    }

    bool goodLine(const QString &line) override
    {
        emit listener->lineReceived(line);
        return stillReading();
    }

    bool badFrame(QByteArrayView frame) override
    {
        const QStringList report = FrameCodec::badFrameReport(frame);
        for (const QString &line : report)
            emit listener->logMessage(line);
        return stillReading();
    }

    bool stillReading() const { return alive && buffers.contains(socket); }

private:
    TcpListener *const listener;
    QTcpSocket *const socket;
    const QPointer<QTcpSocket> alive;
    const QHash<QTcpSocket *, QByteArray> &buffers;
};

} // namespace

TcpListener::TcpListener(QObject *parent) : QObject(parent), server(new QTcpServer(this))
{
    connect(server, &QTcpServer::newConnection, this, &TcpListener::onNewConnection);
}

TcpListener::~TcpListener() = default;

bool TcpListener::start(quint16 port)
{
    stop();
    if (server->listen(QHostAddress::Any, port)) {
        emit logMessage(QStringLiteral("TCP: listening on port %1").arg(port));
        return true;
    }
    emit logMessage(QStringLiteral("TCP: failed to listen on port %1 (%2)").arg(QString::number(port),
                                                                                 server->errorString()));
    return false;
}

void TcpListener::stop()
{
    // Disconnection handling may remove entries while we go; every client is
    // asked once from this snapshot.
    const QList<QTcpSocket *> clients = buffers.keys();
    for (QTcpSocket *socket : clients)
        socket->disconnectFromHost();
    buffers.clear();
    silentClients.clear();
    sendingClients.clear();
    places.clear();
    if (server->isListening())
        server->close();
    emit clientCountChanged(0);
}

bool TcpListener::isListening() const
{
    return server->isListening();
}

int TcpListener::clientCount() const
{
    return static_cast<int>(buffers.size());
}

void TcpListener::onNewConnection()
{
    while (server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        if (buffers.size() >= maxClients)
            dropLongestIdle();
        buffers.insert(socket, QByteArray());
        forget(socket);
        silentClients.push_back(socket);
        places.insert(socket, Place { std::prev(silentClients.end()) });
        connect(socket, &QIODevice::readyRead, this, &TcpListener::onReadyRead);
        connect(socket, &QAbstractSocket::disconnected, this, &TcpListener::onDisconnected);
        emit logMessage(QStringLiteral("TCP: product connected (%1)").arg(socket->peerAddress().toString()));
        emit clientCountChanged(clientCount());
    }
}

void TcpListener::onReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;

    // The pending bytes are worked on outside the table: a receiver of our
    // signals may stop the listener or drop this client, which removes the
    // entry. Qt does not re-emit readyRead for this socket meanwhile.
    QByteArray input = std::exchange(buffers[socket], QByteArray());
    const QByteArray arrived = socket->readAll();
    if (!arrived.isEmpty())
        noteActivity(socket);
    input.append(arrived);
    ListenerSink sink(this, socket, buffers);
    // Stopped or disconnected meanwhile: the rest goes the way of any
    // unconsumed input of a closed connection.
    if (!FrameCodec::readFrames(input, sink))
        return;

    if (const qsizetype dropped = FrameCodec::limitPending(input)) {
        emit logMessage(QStringLiteral("TCP: %1 bytes without a frame terminator discarded (limit %2 bytes)")
                                .arg(QString::number(dropped), QString::number(FrameCodec::maxPendingBytes)));
        if (!sink.stillReading())
            return;
    }
    buffers[socket] = std::move(input);
}

void TcpListener::onDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    buffers.remove(socket);
    forget(socket);
    socket->deleteLater();
    emit logMessage(QStringLiteral("TCP: product disconnected"));
    emit clientCountChanged(clientCount());
}

void TcpListener::dropLongestIdle()
{
    // A port scan or a health check that stays open must not cost the
    // companion its connection just because it is quiet between values.
    const std::list<QTcpSocket *> &from = silentClients.empty() ? sendingClients : silentClients;
    if (from.empty())
        return;
    QTcpSocket *idlest = from.front();
    emit logMessage(QStringLiteral("TCP: connection limit (%1) reached, "
                                   "closing the longest idle connection (%2)")
                            .arg(QString::number(maxClients), idlest->peerAddress().toString()));
    // Its disconnection handling runs inside this call and frees the entry.
    idlest->abort();
}

void TcpListener::noteActivity(QTcpSocket *socket)
{
    const auto place = places.find(socket);
    if (place == places.end()) {
        // Data after a stop recreates the client's entry; it goes with the rest.
        sendingClients.push_back(socket);
        places.insert(socket, Place { std::prev(sendingClients.end()), true });
        return;
    }
    sendingClients.splice(sendingClients.end(), place->sent ? sendingClients : silentClients, place->at);
    place->sent = true;
}

void TcpListener::forget(QTcpSocket *socket)
{
    const auto place = places.constFind(socket);
    if (place == places.cend())
        return;
    (place->sent ? sendingClients : silentClients).erase(place->at);
    places.erase(place);
}
