// TCP on the loopback interface, on Linux: BSD sockets.
#include "platform/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

// Binding to port 0 lets the kernel pick a free port, which getsockname() then reads back. On
// failure port stays 0 and the socket is closed.
int listenOnLoopback(std::uint16_t& port) {
    port = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ntohs(address.sin_port) == 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Gives 1 when ready, 0 on a timeout and -1 on an error. A hang-up also counts as ready, and the
// next receive reports it.
int waitReadable(int socket, int timeoutMs) {
    pollfd p{socket, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    return rc > 0 ? 1 : rc;
}

int acceptConnection(int listenSocket, bool& fromLoopback) {
    fromLoopback = false;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    fromLoopback = length >= sizeof peer && peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    return fd;
}

std::int64_t receiveSome(int socket, void* buffer, std::size_t length) {
    // Does not wait: -1 with EAGAIN means nothing has arrived yet, 0 that the peer finished
    // sending.
    return ::recv(socket, buffer, length, MSG_DONTWAIT);
}

std::int64_t sendSome(int socket, const void* data, std::size_t length) {
    // A closed connection gives an error here and not a SIGPIPE, which would end the process.
    return ::send(socket, data, length, MSG_NOSIGNAL);
}

void shutdownSending(int socket) { ::shutdown(socket, SHUT_WR); }

void closeSocket(int socket) { ::close(socket); }

}  // namespace platform
