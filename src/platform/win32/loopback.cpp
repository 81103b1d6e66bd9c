// TCP on the loopback interface, on Windows: Winsock. A SOCKET is kept as an
// int (socket handles fit in 32 bits); sockets are made non-inheritable;
// Winsock's error numbers are given to callers as errno values.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/win32.h"

#include <cerrno>

#include "platform/loopback.h"

namespace platform {

namespace {

// The static initialiser runs WSAStartup once, on the first call, even with several threads; later
// calls get the remembered result, so a failed start is not tried again.
bool started() {
    static const bool ok = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

// The three codes for a connection that is gone or shut down become EPIPE, so callers test one
// value. A code not listed here becomes EIO.
int errnoOfSocketError(int code) {
    switch (code) {
        case WSAEWOULDBLOCK: return EWOULDBLOCK;
        case WSAEINTR: return EINTR;
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAESHUTDOWN: return EPIPE;
        case WSAENOTSOCK: return EBADF;
        case WSAEADDRINUSE: return EADDRINUSE;
        case WSAENOBUFS: return ENOBUFS;
        case WSAEINVAL: return EINVAL;
        case WSAEACCES: return EACCES;
        case WSAEMFILE: return EMFILE;
        default: return EIO;
    }
}

// Must run before any other Winsock call, which could replace the error it reads.
int fail() {
    errno = errnoOfSocketError(::WSAGetLastError());
    return -1;
}

// The step through unsigned int prevents sign extension on 64-bit Windows: 0x80000004, held as a
// negative int, comes back as 0x80000004 and not 0xFFFFFFFF80000004.
SOCKET socketOf(int socket) { return static_cast<SOCKET>(static_cast<unsigned int>(socket)); }
int intOf(SOCKET s) { return static_cast<int>(static_cast<unsigned int>(s)); }

}  // namespace

int listenOnLoopback(std::uint16_t& port) {
    port = 0;
    if (!started()) {
        errno = EIO;
        return -1;
    }
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail();
    // No other socket may bind the same port, not even with address reuse.
    BOOL exclusive = TRUE;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below writes the chosen one into the
    // same structure.
    address.sin_port = 0;
    int length = sizeof address;
    // The order matters: the exclusive option has to be set before bind, and the port is known
    // only after it. The first failing step skips the rest.
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive) != 0 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ntohs(address.sin_port) == 0) {
        // The error is taken before closesocket can change it.
        const int rc = fail();
        ::closesocket(s);
        return rc;
    }
    port = ntohs(address.sin_port);
    return intOf(s);
}

// Gives 1 when ready, 0 on timeout, -1 with errno on failure. A hang-up or socket error also
// counts as ready, so the next call on the socket reports it.
int waitReadable(int socket, int timeoutMs) {
    WSAPOLLFD p{};
    p.fd = socketOf(socket);
    p.events = POLLRDNORM;
    const int rc = ::WSAPoll(&p, 1, timeoutMs);
    if (rc < 0) return fail();
    return rc > 0 ? 1 : 0;
}

int acceptConnection(int listenSocket, bool& fromLoopback) {
    fromLoopback = false;
    sockaddr_in peer{};
    int length = sizeof peer;
    const SOCKET s = ::accept(socketOf(listenSocket), reinterpret_cast<sockaddr*>(&peer), &length);
    if (s == INVALID_SOCKET) return fail();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    fromLoopback = length >= static_cast<int>(sizeof peer) && peer.sin_family == AF_INET &&
                   peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    return intOf(s);
}

std::int64_t receiveSome(int socket, void* buffer, std::size_t length) {
    // Winsock has no per-call "do not wait": a receive is made only when
    // something (data or the peer's end) is there.
    const int ready = waitReadable(socket, 0);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = EWOULDBLOCK;
        return -1;
    }
    // recv takes an int, so the length is capped at 1 GiB: a 3 GiB request reads at most 1 GiB.
    const int want = static_cast<int>(std::min<std::size_t>(length, 1u << 30));
    const int n = ::recv(socketOf(socket), static_cast<char*>(buffer), want, 0);
    if (n == SOCKET_ERROR) return fail();
    return n;
}

// May send fewer bytes than asked; the caller sends the rest, starting after the returned count.
std::int64_t sendSome(int socket, const void* data, std::size_t length) {
    const int want = static_cast<int>(std::min<std::size_t>(length, 1u << 30));
    const int n = ::send(socketOf(socket), static_cast<const char*>(data), want, 0);
    if (n == SOCKET_ERROR) return fail();
    return n;
}

// Ends only the sending direction; receiving still works until closeSocket.
void shutdownSending(int socket) { ::shutdown(socketOf(socket), SD_SEND); }

void closeSocket(int socket) { ::closesocket(socketOf(socket)); }

}  // namespace platform
