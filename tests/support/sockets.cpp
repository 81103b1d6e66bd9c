/*
 * Gives tests one set of IPv4 TCP calls over Winsock and POSIX sockets, with the platform chosen
 * at compile time. Listening and connecting return an open socket that the caller must close, or
 * kNoSocket with nothing left open. The wait functions look at one socket and return 1 when poll
 * reports it, 0 on timeout and -1 on error.
 */
#include "support/sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace testsupport::sockets {
namespace {

#ifdef _WIN32
using SocketLength = int;
SOCKET sys(Socket s) { return static_cast<SOCKET>(s); }
Socket newSocket() {
    // Winsock must be started before the first socket. The static runs this once, even with
    // several threads, and remembers a failure for later calls.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return kNoSocket;
    return static_cast<Socket>(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}
#else
using SocketLength = socklen_t;
int sys(Socket s) { return static_cast<int>(s); }
// Close-on-exec keeps a started program from holding the socket open, as the no-inherit flag does
// on Windows.
Socket newSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
#endif

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

}  // namespace

// Binds to port 0 so that the system picks a free port, which avoids clashes between tests. The
// port argument is set only on success.
Socket listenOnLoopback(int backlog, int& port) {
    const Socket s = newSocket();
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in address = loopback(0);
    SocketLength length = sizeof address;
    if (::bind(sys(s), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(sys(s), backlog) != 0 ||
        ::getsockname(sys(s), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(s);
        return kNoSocket;
    }
    port = ntohs(address.sin_port);
    return s;
}

// With fromAddress the socket is first bound to that IPv4 address and a port of the system's
// choice, so the listener sees it as the peer address. Null skips the bind; text that inet_pton
// rejects counts as failure.
Socket connectToLoopback(int port, const char* fromAddress) {
    const Socket s = newSocket();
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in from = loopback(0);
    const sockaddr_in address = loopback(port);
    if ((fromAddress && (::inet_pton(AF_INET, fromAddress, &from.sin_addr) != 1 ||
                         ::bind(sys(s), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)) ||
        ::connect(sys(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return kNoSocket;
    }
    return s;
}

#ifdef _WIN32
Socket acceptOne(Socket listener) { return static_cast<Socket>(::accept(sys(listener), nullptr, nullptr)); }

// The returned events are not examined, so a hangup or socket error also gives 1; the next receive
// tells them apart.
int waitReadable(Socket s, int timeoutMs) {
    WSAPOLLFD p{sys(s), POLLRDNORM, 0};
    const int rc = ::WSAPoll(&p, 1, timeoutMs);
    return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

int waitWritable(Socket s, int timeoutMs) {
    WSAPOLLFD p{sys(s), POLLWRNORM, 0};
    const int rc = ::WSAPoll(&p, 1, timeoutMs);
    return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

void setNonBlocking(Socket s, bool on) {
    u_long mode = on ? 1 : 0;
    ::ioctlsocket(sys(s), FIONBIO, &mode);
}

// Ask right after the failing call, since a later socket call can replace the stored error.
bool wouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

void setTimeouts(Socket s, int seconds) {
    // Winsock wants milliseconds here, so 5 becomes 5000. Zero means no time limit.
    const DWORD ms = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(sys(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    ::setsockopt(sys(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// Winsock raises no signal for a peer that went away.
void keepPeerLossQuiet() {}

int receive(Socket s, char* buffer, int size) { return ::recv(sys(s), buffer, size, 0); }
int send(Socket s, const char* data, int size) { return ::send(sys(s), data, size, 0); }
void shutdownBoth(Socket s) { ::shutdown(sys(s), SD_BOTH); }
void close(Socket s) { ::closesocket(sys(s)); }
#else
Socket acceptOne(Socket listener) { return ::accept4(sys(listener), nullptr, nullptr, SOCK_CLOEXEC); }

int waitReadable(Socket s, int timeoutMs) {
    pollfd p{sys(s), POLLIN, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

int waitWritable(Socket s, int timeoutMs) {
    pollfd p{sys(s), POLLOUT, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

void setNonBlocking(Socket s, bool on) {
    // Reads the flags first so that only O_NONBLOCK changes and the others survive.
    const int flags = ::fcntl(sys(s), F_GETFL);
    if (flags >= 0) ::fcntl(sys(s), F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// An interrupted call counts too: the caller can simply try again.
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

void setTimeouts(Socket s, int seconds) {
    // POSIX takes a timeval instead of milliseconds; zero again means no limit.
    timeval tv{seconds, 0};
    ::setsockopt(sys(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sys(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Writes to a peer that went away fail with EPIPE; the signal stays blocked
// on this thread.
void keepPeerLossQuiet() {
    // Covers writes that don't pass through send(), which suppresses the signal itself with
    // MSG_NOSIGNAL. Threads started later from this one inherit the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int receive(Socket s, char* buffer, int size) {
    return static_cast<int>(::recv(sys(s), buffer, static_cast<std::size_t>(size), 0));
}
int send(Socket s, const char* data, int size) {
    return static_cast<int>(::send(sys(s), data, static_cast<std::size_t>(size), MSG_NOSIGNAL));
}
// Ends both directions but keeps the descriptor, so close() is still needed.
void shutdownBoth(Socket s) { ::shutdown(sys(s), SHUT_RDWR); }
void close(Socket s) { ::close(sys(s)); }
#endif

// Lingering for zero seconds makes close drop unsent data and reset the connection, so the peer
// sees an error instead of an orderly end. The option must be set before the close.
void closeAbruptly(Socket s) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(sys(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    close(s);
}

// OpenSSL takes a Windows socket as an int too; socket numbers fit.
int forOpenSsl(Socket s) { return static_cast<int>(s); }

}  // namespace testsupport::sockets
