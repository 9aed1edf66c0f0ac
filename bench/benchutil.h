#pragma once

// Small helpers the benchmarks share: the process's memory, a blocking
// loopback HTTP client, the latency figures they report, a loopback webhook
// receiver, and the REST endpoint served on this thread's loop while a driver
// thread measures it.

#include "restapi.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>
#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A size field of /proc/self/status ("VmRSS:", "VmHWM:") in kB, or -1.
inline long statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const auto length = qsizetype(std::strlen(field));
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(length).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

inline long rssKb()
{
    return statusKb("VmRSS:");
}

constexpr char getValueRequest[] = "GET /value HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One request on a fresh connection to 127.0.0.1:port, read until the server
// closes; the latency in microseconds, or -1. With a time-out, a request that
// takes longer counts as failed. A source address other than 0 binds the
// client there first: whoever closes first keeps each connection in
// TIME_WAIT, and spreading the clients over source addresses keeps them clear
// of those when the ephemeral ports come round again.
inline double loopbackRequest(quint16 port, const char *request = getValueRequest, in_addr_t source = 0,
                              int timeoutMs = 0)
{
    const auto begin = Clock::now();
    const auto length = ssize_t(std::strlen(request));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (timeoutMs > 0) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (source != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
              && ::send(fd, request, std::size_t(length), MSG_NOSIGNAL) == length;
    std::size_t total = 0;
    char buffer[1024];
    while (ok) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ok = n == 0 && total > 0;
            break;
        }
        total += std::size_t(n);
    }
    ::close(fd);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
    if (!ok || (timeoutMs > 0 && us > timeoutMs * 1000.0))
        return -1;
    return us;
}

struct Latencies
{
    std::size_t done = 0;
    std::size_t failed = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// The median, 99th percentile and maximum of the samples, divided by unit (all
// 0 when there are none), beside the count of samples and of failures.
inline Latencies summarize(std::vector<double> samples, std::size_t failed, double unit = 1.0)
{
    Latencies l;
    std::sort(samples.begin(), samples.end());
    l.done = samples.size();
    l.failed = failed;
    if (!samples.empty()) {
        l.p50 = samples[samples.size() / 2] / unit;
        l.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] / unit;
        l.max = samples.back() / unit;
    }
    return l;
}

// A listening loopback socket on a free port (written to port), or -1. A
// webhook that never accepts is one of these left alone.
inline int listenLoopback(quint16 &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Answers every complete POST with 200 on a kept-alive connection, until stop.
inline void answeringReceiver(int listener, const std::atomic<bool> &stop, std::atomic<long> &answered)
{
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::map<int, std::string> buffers;
    static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    while (!stop) {
        if (::poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        std::vector<pollfd> next{fds.front()};
        if (fds.front().revents & POLLIN) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0)
                next.push_back({fd, POLLIN, 0});
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            const int fd = fds[i].fd;
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                next.push_back(fds[i]);
                continue;
            }
            char chunk[16384];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::close(fd);
                buffers.erase(fd);
                continue;
            }
            std::string &buffer = buffers[fd];
            buffer.append(chunk, std::size_t(n));
            for (;;) {
                const std::size_t head = buffer.find("\r\n\r\n");
                if (head == std::string::npos)
                    break;
                std::size_t length = 0;
                const std::size_t cl = buffer.find("Content-Length: ");
                if (cl != std::string::npos && cl < head)
                    length = std::size_t(std::atol(buffer.c_str() + cl + 16));
                if (buffer.size() < head + 4 + length)
                    break;
                buffer.erase(0, head + 4 + length);
                ::send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
                ++answered;
            }
            next.push_back(fds[i]);
        }
        fds.swap(next);
    }
    for (std::size_t i = 1; i < fds.size(); ++i)
        ::close(fds[i].fd);
}

// Two loopback webhooks for the benchmarks: one answers every POST at once on
// its own thread, the other listens and never accepts, so connections complete
// in its listen queue and no answer ever comes.
class WebhookReceivers
{
public:
    WebhookReceivers()
        : answeringFd(listenLoopback(answeringPort))
        , silentFd(listenLoopback(silentPort))
    {
        if (ok())
            thread = std::thread([this] { answeringReceiver(answeringFd, stop, answered); });
    }
    ~WebhookReceivers()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        for (const int fd : {answeringFd, silentFd}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    WebhookReceivers(const WebhookReceivers &) = delete;
    WebhookReceivers &operator=(const WebhookReceivers &) = delete;

    bool ok() const { return answeringFd >= 0 && silentFd >= 0; }

    quint16 answeringPort = 0;
    quint16 silentPort = 0;
    std::atomic<long> answered{0};

private:
    int answeringFd = -1;
    int silentFd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The port the endpoint's server listens on, or 0.
inline quint16 listeningPort(const QObject &endpoint)
{
    for (const QTcpServer *server : endpoint.findChildren<QTcpServer *>()) {
        if (server->isListening())
            return server->serverPort();
    }
    return 0;
}

// The REST endpoint on an ephemeral loopback port, serving 21.5; its port, or
// 0 if it did not start.
inline quint16 serveValue(RestApi &api)
{
    api.setListenAddress(QHostAddress::LocalHost);
    RestConfig config;
    config.enabled = true;
    config.port = 0;
    if (!api.configure(config))
        return 0;
    api.setValue(QStringLiteral("21.5"));
    return listeningPort(api);
}

// Runs the driver on a thread of its own while this thread turns the event
// loop, where the endpoints under test live, until the driver is done.
inline void driveBesideLoop(const std::function<void()> &driver)
{
    QThread *thread = QThread::create(driver);
    QObject::connect(thread, &QThread::finished, QCoreApplication::instance(), &QCoreApplication::quit);
    thread->start();
    QCoreApplication::exec();
    thread->wait();
    delete thread;
}
