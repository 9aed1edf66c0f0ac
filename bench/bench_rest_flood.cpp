// The REST endpoint under floods, side by side with nginx serving a 60-byte
// file on loopback in the same run:
//  1. one sequential client's latency (p50, p99, max) against nginx and RestApi;
//  2. bursts of short connections, 50 at a time, and the longest stall of the
//     endpoint's event loop during each burst and in the 6 s after it (when
//     per-connection deadlines of 5 s would come due);
//  3. slow clients that send one byte a second while one normal client polls:
//     its failures and latency, the endpoint's open connections and the
//     process's memory.
// The endpoint runs on this thread's event loop as in the program; a 1 ms timer
// on that loop measures its stalls. Clients are plain blocking sockets on
// threads of their own. Every loop is bounded in count and time; nginx runs as
// a child with its own configuration in a temporary folder and is stopped at
// the end. Usage: bench_rest_flood [burst sizes...] (default 40000 80000).

#include "benchutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const char request[] = "GET /value HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

in_addr_t sourceAddress(int group, int client)
{
    return (127u << 24) | (in_addr_t(group & 0xff) << 16) | (in_addr_t(client / 250 + 1) << 8)
           | in_addr_t(client % 250 + 1);
}

Latencies sequential(quint16 port, int group, int count, double seconds, int timeoutMs = 0,
                   const std::atomic<bool> *stop = nullptr)
{
    std::vector<double> all;
    std::size_t failed = 0;
    const auto begin = Clock::now();
    for (int i = 0; i < count && msSince(begin) < seconds * 1000 && !(stop && *stop); ++i) {
        const double us = loopbackRequest(port, request, sourceAddress(group, i % 2000), timeoutMs);
        if (us < 0)
            ++failed;
        else
            all.push_back(us);
    }
    return summarize(std::move(all), failed, 1000.0);
}

struct Burst
{
    std::size_t done = 0;
    std::size_t failed = 0;
    double seconds = 0;
};

// total connections, at most `parallel` at a time, within maxSeconds.
Burst burst(quint16 port, int group, int total, int parallel, double maxSeconds)
{
    std::atomic<int> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < parallel; ++c) {
        threads.emplace_back([&, c] {
            const in_addr_t source = sourceAddress(group, c);
            while (next++ < total && msSince(begin) < maxSeconds * 1000) {
                if (loopbackRequest(port, request, source) < 0)
                    ++failed;
                else
                    ++done;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    return {done, failed, msSince(begin) / 1000.0};
}

// Clients that connect, wait a second, then send one byte a second; what comes
// back is dropped, and one whose connection is closed connects again at once.
// Runs until stop.
void slowClients(quint16 port, int count, const std::atomic<bool> &stop)
{
    struct Slow
    {
        int fd = -1;
        Clock::time_point nextByte;
    };
    std::vector<Slow> clients(static_cast<std::size_t>(count));
    const auto open = [&](Slow &s, int index) {
        s.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(sourceAddress(200, index));
        ::bind(s.fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        ::fcntl(s.fd, F_SETFL, O_NONBLOCK);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        s.nextByte = Clock::now() + std::chrono::seconds(1);
    };
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        open(clients[std::size_t(i)], i);
        // Spread over the first second.
        clients[std::size_t(i)].nextByte = start + std::chrono::milliseconds(1000 + 1000 * i / count);
    }
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    while (!stop) {
        for (int i = 0; i < count; ++i)
            fds[std::size_t(i)] = {clients[std::size_t(i)].fd, POLLIN, 0};
        ::poll(fds.data(), fds.size(), 0);
        const auto now = Clock::now();
        for (int i = 0; i < count; ++i) {
            Slow &s = clients[std::size_t(i)];
            if (fds[std::size_t(i)].revents & (POLLIN | POLLHUP | POLLERR)) {
                char scratch[2048];
                const ssize_t n = ::recv(s.fd, scratch, sizeof scratch, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    ::close(s.fd);
                    open(s, i);
                    continue;
                }
            }
            if (now < s.nextByte)
                continue;
            const char byte = 'G';
            if (::send(s.fd, &byte, 1, MSG_NOSIGNAL) != 1 && errno != EAGAIN && errno != EINPROGRESS
                && errno != ENOTCONN) {
                ::close(s.fd);
                open(s, i);
                continue;
            }
            s.nextByte = now + std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto &s : clients)
        ::close(s.fd);
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool waitForPort(quint16 port, int ms)
{
    const auto begin = Clock::now();
    while (msSince(begin) < ms) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// nginx as a child serving a 60-byte file on 127.0.0.1; stopped by the destructor.
struct Nginx
{
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;

    bool start()
    {
        const QString binary = QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                                              {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
        if (binary.isEmpty() || !dir.isValid())
            return false;
        port = freeLoopbackPort();
        const QString root = dir.path();
        QDir(root).mkpath(QStringLiteral("www"));
        QDir(root).mkpath(QStringLiteral("tmp"));
        QFile file(root + QStringLiteral("/www/value"));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QByteArray("{\"value\":21.5,\"seq\":1,\"ts\":\"2026-12-17T23:00:00Z\"}").leftJustified(60, ' '));
        file.close();
        QFile conf(root + QStringLiteral("/nginx.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        const QByteArray r = root.toUtf8();
        conf.write("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                   "pid " + r + "/nginx.pid;\nerror_log " + r + "/error.log;\n"
                   "events { worker_connections 4096; }\n"
                   "http {\n access_log off;\n"
                   " client_body_temp_path " + r + "/tmp/body;\n proxy_temp_path " + r + "/tmp/proxy;\n"
                   " fastcgi_temp_path " + r + "/tmp/fastcgi;\n uwsgi_temp_path " + r + "/tmp/uwsgi;\n"
                   " scgi_temp_path " + r + "/tmp/scgi;\n"
                   " server {\n  listen 127.0.0.1:" + QByteArray::number(port) + ";\n  root " + r + "/www;\n"
                   "  location / { default_type application/json; }\n }\n}\n");
        conf.close();
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(binary, {QStringLiteral("-p"), root, QStringLiteral("-e"), root + QStringLiteral("/error.log"),
                               QStringLiteral("-c"), root + QStringLiteral("/nginx.conf")});
        return process.waitForStarted(5000) && waitForPort(port, 5000);
    }

    ~Nginx()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

// The longest gap between ticks of a 1 ms timer on the endpoint's loop.
struct StallProbe
{
    std::atomic<long long> maxGapUs{0};
    Clock::time_point last = Clock::now();

    void tick()
    {
        const auto now = Clock::now();
        const long long gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
        last = now;
        if (gap > maxGapUs)
            maxGapUs = gap;
    }
    double takeMs() { return double(maxGapUs.exchange(0)) / 1000.0; }
};

void printLatency(const char *name, const Latencies &l)
{
    std::printf("  %-26s %8zu %7zu %10.3f %10.3f %10.3f\n", name, l.done, l.failed, l.p50, l.p99, l.max);
}

} // namespace

int main(int argc, char **argv)
{
    // As the program does at start: the soft open-file limit up to the hard one.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    QCoreApplication app(argc, argv);
    std::vector<int> bursts;
    for (int i = 1; i < argc; ++i)
        bursts.push_back(std::clamp(std::atoi(argv[i]), 1, 200000));
    if (bursts.empty())
        bursts = {40000, 80000};

    Nginx nginx;
    if (!nginx.start()) {
        std::fprintf(stderr, "nginx could not be started (apt-get install nginx)\n");
        return 1;
    }

    RestApi api;
    const quint16 port = serveValue(api);
    if (port == 0)
        return 1;

    StallProbe probe;
    std::atomic<int> maxOpenConnections{0};
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] { probe.tick(); });
    ticker.start(1);
    QTimer counter;
    QObject::connect(&counter, &QTimer::timeout, &app, [&] {
        const int open = int(api.findChildren<QTcpSocket *>().size());
        if (open > maxOpenConnections)
            maxOpenConnections = open;
    });
    counter.start(50);

    int status = 0;
    driveBesideLoop([&] {
        std::printf("RestApi against nginx 60-byte file, both on 127.0.0.1; connection bound %d\n",
                    restConnectionBound());
        std::printf("\n1. One sequential client (5000 requests or 5 s each)\n");
        std::printf("  %-26s %8s %7s %10s %10s %10s\n", "", "requests", "failed", "p50 ms", "p99 ms", "max ms");
        const Latencies ref = sequential(nginx.port, 1, 5000, 5);
        probe.takeMs();
        const Latencies rest = sequential(port, 2, 5000, 5);
        const double seqStall = probe.takeMs();
        printLatency("nginx", ref);
        printLatency("RestApi", rest);
        std::printf("  p99 ratio RestApi/nginx: %.2f (wanted <= 3); RestApi loop stall max %.1f ms\n",
                    ref.p99 > 0 ? rest.p99 / ref.p99 : 0.0, seqStall);
        std::fflush(stdout);
        if (rest.failed > 0 || ref.p99 <= 0 || rest.p99 > 3 * ref.p99)
            status = 1;

        std::printf("\n2. Bursts of short connections, 50 at a time (at most 60 s each), then 6 s idle\n");
        // What this machine alone costs the loop: the same 6 s with no traffic.
        probe.takeMs();
        QThread::msleep(6000);
        std::printf("  loop stall over 6 s with no traffic (machine noise): %.1f ms\n", probe.takeMs());
        std::printf("  %8s %8s %7s %10s %14s %14s\n", "burst", "done", "failed", "conn/s", "stall in ms",
                    "stall after ms");
        int group = 10;
        for (const int total : bursts) {
            probe.takeMs();
            const Burst b = burst(port, group++, total, 50, 60);
            const double during = probe.takeMs();
            // Deadlines of the burst's connections come due 5 s after them.
            QThread::msleep(6000);
            const double after = probe.takeMs();
            std::printf("  %8d %8zu %7zu %10.0f %14.1f %14.1f\n", total, b.done, b.failed,
                        double(b.done) / b.seconds, during, after);
            std::fflush(stdout);
            if (after > 20)
                status = 1;
        }
        const Latencies afterBursts = sequential(port, 3, 2000, 3);
        const Latencies refAfter = sequential(nginx.port, 4, 2000, 3);
        std::printf("  sequential after the bursts: RestApi p99 %.3f ms, nginx p99 %.3f ms\n", afterBursts.p99,
                    refAfter.p99);

        std::printf("\n3. 1000 slow clients (one byte a second) while one normal client polls for 10 s\n");
        std::printf("  %-26s %8s %7s %10s %10s %10s\n", "", "requests", "failed", "p50 ms", "p99 ms", "max ms");
        int maxOpen = 0;
        long rssBefore = 0;
        long rssAfter = 0;
        for (const bool onRest : {false, true}) {
            const quint16 target = onRest ? port : nginx.port;
            rssBefore = rssKb();
            std::atomic<bool> stop{false};
            maxOpenConnections = 0;
            std::thread slow([&] { slowClients(target, 1000, stop); });
            QThread::msleep(2000);
            const Latencies normal = sequential(target, onRest ? 5 : 6, 1000000, 10, 1000);
            maxOpen = maxOpenConnections;
            rssAfter = rssKb();
            stop = true;
            slow.join();
            printLatency(onRest ? "normal client on RestApi" : "normal client on nginx", normal);
            if (onRest && (normal.failed > 0 || normal.p99 >= 100))
                status = 1;
        }
        std::printf("  RestApi open connections max %d; process RSS %ld -> %ld kB\n", maxOpen, rssBefore, rssAfter);
    });
    return status;
}
