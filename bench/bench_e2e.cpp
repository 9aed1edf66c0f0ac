// Values from a companion client at full speed through the running program to
// a peer: Modbus registers read by a libmodbus master, and GET /value of the
// REST endpoint. Prints values per second end to end and the latency from
// sending a frame to its value being visible at the peer.
// Usage: bench_e2e [values in the full-speed stream, default 100000]
#include "e2egateway.h"

#include <modbus.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int streamValues = 100000;
constexpr int pingValues = 2000;

// sourceHost picks the client's address 127.0.0.sourceHost (0: any).
int connectLoopback(quint16 port, int sourceHost = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (sourceHost > 0) {
        sockaddr_in source = {};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl((127u << 24) | quint32(sourceHost));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// One look at the peer: the value it shows and how many values the program
// has handed it (the Modbus update counter, the REST document's seq).
struct Sample
{
    bool ok = false;
    qint64 value = 0;
    qint64 count = 0;
};

class Peer
{
public:
    virtual ~Peer() = default;
    virtual const char *name() const = 0;
    virtual void configure(E2eGateway &gateway) = 0;
    virtual Sample read() = 0;
    // The count as the peer can show it (the Modbus counter is 16 bits wide).
    virtual qint64 countOf(qint64 values) const { return values; }
};

class ModbusPeer : public Peer
{
public:
    ~ModbusPeer() override { disconnect(); }
    const char *name() const override { return "Modbus TCP registers"; }
    void configure(E2eGateway &gateway) override
    {
        gateway.settings.insert(QStringLiteral("destination"), 0);
        gateway.settings.insert(QStringLiteral("format"), 2);
        gateway.settings.insert(QStringLiteral("counterEn"), true);
        gateway.settings.insert(QStringLiteral("counterAddr"), 10);
        port = gateway.settings.value(QStringLiteral("modbusPort")).value<quint16>();
    }
    Sample read() override
    {
        Sample sample;
        if (!ctx) {
            ctx = modbus_new_tcp("127.0.0.1", port);
            if (!ctx)
                return sample;
            modbus_set_slave(ctx, 1);
            // The program answers between the frames of one arrival, which
            // can keep it busy for a while under a stream.
            modbus_set_response_timeout(ctx, 30, 0);
            if (modbus_connect(ctx) != 0) {
                disconnect();
                return sample;
            }
        }
        uint16_t words[11];
        if (modbus_read_registers(ctx, 0, 11, words) != 11) {
            // A late answer would be taken for the next request's: start afresh.
            disconnect();
            return sample;
        }
        const quint32 bits = quint32(words[0]) << 16 | words[1];
        float value;
        std::memcpy(&value, &bits, sizeof value);
        sample.ok = true;
        sample.value = qint64(value);
        sample.count = words[10];
        return sample;
    }
    qint64 countOf(qint64 values) const override { return values % 65536; }

private:
    void disconnect()
    {
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
            ctx = nullptr;
        }
    }

    quint16 port = 0;
    modbus_t *ctx = nullptr;
};

class RestPeer : public Peer
{
public:
    const char *name() const override { return "REST GET /value"; }
    void configure(E2eGateway &gateway) override
    {
        gateway.settings.insert(QStringLiteral("destination"), 5);
        port = gateway.settings.value(QStringLiteral("rest/port")).value<quint16>();
    }
    Sample read() override
    {
        Sample sample;
        // The endpoint answers one request per connection and closes it, so
        // each poll leaves a closed connection waiting out its time; spread
        // over many loopback source addresses, they never use up the ports.
        sourceHost = sourceHost % 250 + 1;
        const int fd = connectLoopback(port, sourceHost);
        if (fd < 0)
            return sample;
        QByteArray answer;
        if (sendAll(fd, QByteArrayLiteral("GET /value HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, n);
        }
        ::close(fd);
        const qsizetype body = answer.indexOf("\r\n\r\n");
        if (body < 0)
            return sample;
        const QJsonObject document = QJsonDocument::fromJson(answer.mid(body + 4)).object();
        sample.ok = document.contains(QStringLiteral("seq"));
        sample.value = qint64(document.value(QStringLiteral("value")).toDouble());
        sample.count = document.value(QStringLiteral("seq")).toInteger();
        return sample;
    }

private:
    quint16 port = 0;
    int sourceHost = 0;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// Waits on the event loop (the program's output is drained there) until done.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    return QTest::qWaitFor(done, timeoutMs);
}

// Sends count values after first, one write per frame, either as fast as
// the program takes them (rate 0) or at rate values per second, while a
// reader polls the peer as fast as it answers. Each value shown is checked
// against the peer's count: none may be lost, repeated or out of order.
bool streamPhase(Peer &peer, int client, qint64 first, int count, int rate)
{
    const qint64 last = first + count;
    std::vector<Clock::time_point> sentAt(size_t(count) + 1);
    std::vector<double> latencies;
    std::atomic<bool> senderDone{false};
    std::atomic<bool> readerDone{false};
    std::atomic<qint64> sentUpTo{first};
    qint64 highest = first;
    bool ordered = true;
    bool counted = true;
    Clock::time_point lastSeen = Clock::now();

    std::thread reader([&] {
        while (highest < last) {
            const Sample s = peer.read();
            const Clock::time_point now = Clock::now();
            if (s.ok) {
                if (s.value < highest)
                    ordered = false;
                if (s.value > highest) {
                    if (s.count != peer.countOf(s.value))
                        counted = false;
                    if (s.value <= sentUpTo.load()) {
                        const Clock::time_point sent = sentAt[size_t(s.value - first)];
                        latencies.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
                    }
                    highest = s.value;
                    lastSeen = now;
                }
            }
            if (senderDone && now - lastSeen > std::chrono::seconds(10))
                break;
        }
        readerDone = true;
    });

    const Clock::time_point start = Clock::now();
    const std::chrono::nanoseconds interval(rate > 0 ? 1000000000LL / rate : 0);
    for (qint64 i = 1; i <= count; ++i) {
        if (rate > 0)
            std::this_thread::sleep_until(start + interval * (i - 1));
        sentAt[size_t(i)] = Clock::now();
        sentUpTo.store(first + i);
        if (!sendAll(client, e2eFrameBytes(QByteArray::number(first + i))))
            break;
    }
    const Clock::time_point sendEnd = Clock::now();
    senderDone = true;
    // The program's output is drained on this thread's event loop meanwhile.
    while (!waitFor([&] { return readerDone.load(); }, 1000)) {
    }
    reader.join();

    const double sendSeconds = std::chrono::duration<double>(sendEnd - start).count();
    const double seconds = std::chrono::duration<double>(lastSeen - start).count();
    const bool complete = highest == last;
    if (rate > 0)
        std::printf("%s, %d values paced at %d values/s:\n", peer.name(), count, rate);
    else
        std::printf("%s, %d values at full speed:\n", peer.name(), count);
    std::printf("  sent in %.3f s (%.0f frames/s); last value visible after %.3f s\n", sendSeconds,
                count / sendSeconds, seconds);
    std::printf("  end to end: %.0f values/s; all arrived: %s; in order: %s; none lost or repeated: %s\n",
                complete ? count / seconds : 0.0, complete ? "yes" : "NO", ordered ? "yes" : "NO",
                counted ? "yes" : "NO");
    std::printf("  latency send -> visible, %zu values seen by the poller: "
                "median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));
    return complete && ordered && counted;
}

bool run(Peer &peer)
{
    E2eGateway gateway;
    peer.configure(gateway);
    if (!gateway.start()) {
        std::printf("%s: cannot start the program: %s\n", peer.name(), qPrintable(gateway.error));
        return false;
    }
    const int client = [&] {
        int fd = -1;
        waitFor([&] { return (fd = connectLoopback(gateway.tcpPort())) >= 0; }, 15000);
        return fd;
    }();
    if (client < 0 || !waitFor([&] { return peer.read().ok; }, 15000)) {
        std::printf("%s: the program did not come up\n%s\n", peer.name(), qPrintable(gateway.output()));
        return false;
    }

    // A stream at full speed, then streams paced at fixed rates.
    qint64 lastSent = 0;
    bool good = true;
    good = streamPhase(peer, client, lastSent, streamValues, 0) && good;
    lastSent += streamValues;
    for (const int rate : {1000, 5000}) {
        good = streamPhase(peer, client, lastSent, rate * 4, rate) && good;
        lastSent += rate * 4;
    }

    // Latency: one frame at a time, the next one sent once the peer shows the last.
    {
        std::vector<double> latencies;
        latencies.reserve(pingValues);
        bool counted = true;
        const Clock::time_point start = Clock::now();
        for (int k = 1; k <= pingValues; ++k) {
            const qint64 value = lastSent + k;
            const Clock::time_point sent = Clock::now();
            if (!sendAll(client, e2eFrameBytes(QByteArray::number(value))))
                break;
            Sample s;
            do {
                s = peer.read();
            } while ((!s.ok || s.value < value) && Clock::now() - sent < std::chrono::seconds(5));
            if (!s.ok || s.value != value || s.count != peer.countOf(value)) {
                counted = false;
                break;
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%s, one frame at a time (each sent once the last is visible):\n"
                    "  %zu values (%.0f values/s): latency median %.3f ms, p99 %.3f ms, max %.3f ms; "
                    "none lost: %s\n",
                    peer.name(), latencies.size(), double(latencies.size()) / seconds,
                    percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
                    counted ? "yes" : "NO");
        good = good && counted && latencies.size() == size_t(pingValues);
    }

    ::close(client);
    if (!gateway.quit()) {
        std::printf("  the program did not quit cleanly: %s\n", qPrintable(gateway.error));
        return false;
    }
    return good;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1)
        streamValues = std::max(1, std::atoi(argv[1]));
    if (qEnvironmentVariableIsEmpty("TANDREL_BUILD_DIR")) {
        // Run from the build tree: bench/bench_e2e beside app/tandrel.
        const QDir buildDir(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
        qputenv("TANDREL_BUILD_DIR", buildDir.absolutePath().toLocal8Bit());
    }
    ModbusPeer modbus;
    RestPeer rest;
    const bool modbusGood = run(modbus);
    const bool restGood = run(rest);
    return modbusGood && restGood ? 0 : 1;
}
