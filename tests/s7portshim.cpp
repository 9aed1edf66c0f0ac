// Preloaded (LD_PRELOAD) into the program by the end-to-end S7 test, and linked
// into the window tests that choose S7, never shipped: a connection to port 102
// on a loopback address goes to the port in TANDREL_TEST_S7_PORT instead, where
// a PLC stand-in run by a normal user listens. The program itself is untouched
// and still asks for port 102; every other connection, and every one while the
// variable is unset, passes through unchanged.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace {

using ConnectFunction = int (*)(int, const sockaddr *, socklen_t);

ConnectFunction nextConnect()
{
    static const auto next = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "connect"));
    return next;
}

} // namespace

extern "C" int connect(int fd, const sockaddr *address, socklen_t length)
{
    const char *port = std::getenv("TANDREL_TEST_S7_PORT");
    if (port && address && address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in target;
        std::memcpy(&target, address, sizeof target);
        const bool loopback = (ntohl(target.sin_addr.s_addr) >> 24) == 127;
        const long wanted = std::strtol(port, nullptr, 10);
        if (loopback && ntohs(target.sin_port) == 102 && wanted > 0 && wanted < 65536) {
            target.sin_port = htons(static_cast<in_port_t>(wanted));
            return nextConnect()(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target);
        }
    }
    return nextConnect()(fd, address, length);
}
