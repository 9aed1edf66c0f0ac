// Requests per second and latency of GET /value against a running RestApi on
// loopback. The endpoint runs on this thread's event loop as in the program;
// the clients are plain blocking sockets on threads of their own, one request
// per connection as the endpoint closes after each answer.

#include "benchutil.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Result
{
    Latencies us;
    double seconds = 0;
};

Result run(quint16 port, int row, int clients, double seconds)
{
    // One vector per client lets the threads append without a lock. The outer vector has its full
    // size before they start and is never resized while they run.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<std::size_t> failed{0};
    std::vector<std::thread> threads;
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // A separate source address gives each client its own range of local ports, which matters with
    // one connection per request. Row 2, client 3 uses 127.0.3.4.
    for (int c = 0; c < clients; ++c) {
        // 127.0.<row + 1>.<client + 1>
        const in_addr_t source = (127u << 24) | (in_addr_t(row + 1) << 8) | in_addr_t(c + 1);
        threads.emplace_back([&, c, source] {
            while (Clock::now() < end) {
                const double us = loopbackRequest(port, getValueRequest, source);
                // A negative result marks a failed request; it is counted but kept out of the
                // latencies.
                if (us < 0)
                    ++failed;
                else
                    latencies[std::size_t(c)].push_back(us);
            }
        });
    }
    for (auto &t : threads)
        t.join();

    Result r;
    // Measured after the join, because requests begun just before the deadline still run to their
    // end and are counted.
    r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> all;
    for (const auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    r.us = summarize(std::move(all), failed);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number becomes 0 in atof and is raised to the 0.5 s minimum.
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;

    RestApi api;
    const quint16 port = serveValue(api);
    if (port == 0)
        return 1;

    int status = 0;
    // run() blocks until its clients finish, while the endpoint needs this thread's event loop to
    // answer them, so the rows are handed to driveBesideLoop.
    driveBesideLoop([&] {
        std::printf("GET /value on 127.0.0.1, one request per connection, %.1f s per row\n", seconds);
        std::printf("%8s %12s %10s %12s %12s %12s\n", "clients", "requests/s", "failed", "median us", "p99 us",
                    "max us");
        int row = 0;
        for (const int clients : {1, 2, 4}) {
            const Result r = run(port, row++, clients, seconds);
            std::printf("%8d %12.0f %10zu %12.1f %12.1f %12.1f\n", clients, double(r.us.done) / r.seconds,
                        r.us.failed, r.us.p50, r.us.p99, r.us.max);
            std::fflush(stdout);
            // Only failed requests or a row without any answer fail the run; slow figures do not.
            if (r.us.done == 0 || r.us.failed > 0)
                status = 1;
        }
    });
    return status;
}
