#include "s7client.h"

#include "numericconversion.h"
#include "numericfilter.h"

#include <snap7.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

static_assert(std::is_same_v<S7Client::Handle, S7Object>, "S7Client::Handle must match Snap7's S7Object");

namespace {

constexpr qint32 kTimeoutMs = 1500;
constexpr qint64 kRetryIntervalMs = 5000;
// Snap7 codes carry the ISO and TCP layers' errors in their low 20 bits and the
// PLC's refusals (no such block, address out of range) above them.
constexpr int kLinkErrorBits = 0x000FFFFF;
// Snap7 copies the address into a 16-byte field without a guaranteed
// terminator; a dotted IPv4 address never needs more than 15 characters.
constexpr qsizetype kMaxAddressLength = 15;

void appendBigEndian(QByteArray &out, quint64 value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.append(static_cast<char>((value >> shift) & 0xFF));
}

} // namespace

S7Client::S7Client(QObject *parent)
    : QObject(parent)
{
}

S7Client::~S7Client()
{
    stop();
}

bool S7Client::configure(const S7Config &config)
{
    stop();
    cfg = config;
    if (!cfg.enabled) {
        emit logMessage(QStringLiteral("S7: disabled."));
        return false;
    }

    client = Cli_Create();
    if (!client) {
        emit logMessage(QStringLiteral("S7: client allocation failed."));
        return false;
    }

    qint32 timeout = kTimeoutMs;
    Cli_SetParam(client, p_i32_SendTimeout, &timeout);
    timeout = kTimeoutMs;
    Cli_SetParam(client, p_i32_RecvTimeout, &timeout);
    quint16 port = cfg.port;
    Cli_SetParam(client, p_u16_RemotePort, &port);

    // A new record gets its first attempt at once.
    lastAttempt.invalidate();
    ensureConnected();
    return true;
}

void S7Client::writeValue(const QString &text)
{
    if (!cfg.enabled || !client)
        return;

    bool ok = false;
    const double value = normalizeNumericText(text).toDouble(&ok);
    if (!ok) {
        emit logMessage(QStringLiteral("S7: non-numeric value ignored: \"%1\"").arg(text));
        return;
    }

    QByteArray bytes = encodeValue(value * cfg.scale, cfg.dataType);
    if (bytes.isEmpty()) {
        emit logMessage(QStringLiteral("S7: unsupported data type %1 — \"%2\" dropped.")
                            .arg(QString::number(cfg.dataType), text));
        return;
    }

    if (!ensureConnected()) {
        emit logMessage(QStringLiteral("S7: not connected — \"%1\" dropped.").arg(text));
        return;
    }

    if (!writeBlock(cfg.startByte, bytes, Refusal::LosesLink))
        return;
    emit logMessage(QStringLiteral("S7: wrote %1 to DB%2.DBX%3 (%4).")
                        .arg(text, QString::number(cfg.db), QString::number(cfg.startByte),
                             typeLabel(cfg.dataType)));

    if (cfg.counterEnabled) {
        ++counter;
        // A link lost here would otherwise cost the next value the time-out
        // again. A refused counter (an offset past the block's end, say) says
        // nothing about the link, which has just carried the value.
        const char counterBytes[2] = {static_cast<char>(counter >> 8), static_cast<char>(counter & 0xFF)};
        writeBlock(cfg.counterOffset, QByteArray(counterBytes, 2), Refusal::KeepsLink);
    }
}

bool S7Client::writeBlock(int start, QByteArray bytes, Refusal refusal)
{
    QElapsedTimer writeStarted;
    writeStarted.start();
    const int result = Cli_DBWrite(client, cfg.db, start, static_cast<int>(bytes.size()), bytes.data());
    if (result == 0)
        return true;
    emit logMessage(QStringLiteral("S7: write failed (%1).").arg(errorText(result)));
    if (result & kLinkErrorBits) {
        // The library keeps a link that timed out as connected, and every
        // value would block the thread for the full time-out again: drop
        // it, and hold the next attempt back as after a failed one.
        Cli_Disconnect(client);
        lastAttempt = writeStarted;
    } else if (refusal == Refusal::KeepsLink) {
        return false;
    }
    // After a refusal the library still holds the link; the next value asks it again.
    setConnected(false);
    return false;
}

QByteArray S7Client::encodeValue(double x, int dataType)
{
    QByteArray out;
    switch (dataType) {
    case 0: {
        const float f = toSingle(x);
        quint32 bits = 0;
        static_assert(sizeof(bits) == sizeof(f));
        std::memcpy(&bits, &f, sizeof(bits));
        appendBigEndian(out, bits, 4);
        break;
    }
    case 1:
        appendBigEndian(out, quint64(roundHalfAwayFromZero(x)), 4);
        break;
    case 2:
        appendBigEndian(out, quint64(roundHalfAwayFromZero(x)), 2);
        break;
    default:
        break;
    }
    return out;
}

QString S7Client::typeLabel(int dataType)
{
    switch (dataType) {
    case 0:
        return QStringLiteral("REAL");
    case 1:
        return QStringLiteral("DINT");
    case 2:
        return QStringLiteral("INT");
    default:
        return QString();
    }
}

bool S7Client::ensureConnected()
{
    if (!client)
        return false;

    int libraryConnected = 0;
    Cli_GetConnected(client, &libraryConnected);
    if (libraryConnected) {
        setConnected(true);
        return true;
    }
    setConnected(false);

    // Each attempt against an unreachable PLC blocks the event loop, so they are
    // spaced from the start of the previous one.
    if (lastAttempt.isValid() && lastAttempt.elapsed() < kRetryIntervalMs)
        return false;
    lastAttempt.start();

    QByteArray address = cfg.ip.toLatin1();
    if (address.size() > kMaxAddressLength)
        address.clear(); // the library rejects it as an invalid address
    const int result = Cli_ConnectTo(client, address.constData(), cfg.rack, cfg.slot);
    if (result != 0) {
        emit logMessage(QStringLiteral("S7: connect to %1 failed (%2).").arg(cfg.ip, errorText(result)));
        return false;
    }
    setConnected(true);
    emit logMessage(QStringLiteral("S7: connected to %1 (rack %2, slot %3).")
                        .arg(cfg.ip, QString::number(cfg.rack), QString::number(cfg.slot)));
    return true;
}

QString S7Client::errorText(int code)
{
    char buffer[256] = {};
    Cli_ErrorText(code, buffer, static_cast<int>(sizeof(buffer)));
    return QString::fromLatin1(buffer, static_cast<qsizetype>(qstrnlen(buffer, sizeof(buffer))));
}

void S7Client::setConnected(bool on)
{
    if (connected == on)
        return;
    connected = on;
    emit connectionChanged(connected);
}

void S7Client::stop()
{
    if (client) {
        Cli_Disconnect(client);
        Cli_Destroy(&client);
        client = 0;
    }
    setConnected(false);
}
