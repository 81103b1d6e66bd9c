#pragma once
// TCP on the loopback interface (127.0.0.1), as a local listener for a
// browser's redirect uses it. Sockets are int handles, like descriptors; every
// socket made here is not inherited by programs started later. Failures
// return -1 with errno set (EINTR, EAGAIN/EWOULDBLOCK ...).
#include <cstddef>
#include <cstdint>

namespace platform {

// A listening socket on 127.0.0.1 at a port the system picks (no address
// reuse: no other socket can share the port), with a backlog of 4. -1 on
// failure; `port` gets the port.
int listenOnLoopback(std::uint16_t& port);

// Waits up to `timeoutMs` until the socket has something to read (or a
// connection to accept): 1 when it has, 0 when the time ran out, -1 on a
// failure (EINTR when a signal came).
int waitReadable(int socket, int timeoutMs);

// Accepts one waiting connection; `fromLoopback` tells whether the peer is
// 127.0.0.1 itself. -1 on failure.
int acceptConnection(int listenSocket, bool& fromLoopback);

// One receive that never waits: the bytes received, 0 when the peer closed
// its side, -1 on a failure (EAGAIN/EWOULDBLOCK: nothing there yet).
std::int64_t receiveSome(int socket, void* buffer, std::size_t length);

// One send; a peer that has closed its side is a failure (EPIPE), never a
// signal that ends the program. The bytes sent, or -1.
std::int64_t sendSome(int socket, const void* data, std::size_t length);

// Ends the sending side of a connection (the peer reads the end).
void shutdownSending(int socket);

// Closes a socket.
void closeSocket(int socket);

}  // namespace platform
