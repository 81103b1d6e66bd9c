#pragma once
// Plain TCP on 127.0.0.1 for the loopback test servers and the clients that
// play a browser: the system's own sockets (Winsock on Windows) behind a few
// calls, so that the servers and clients themselves are the same everywhere.
// A socket is held as the system numbers it; kNoSocket is none.
#include <cstdint>

namespace testsupport::sockets {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listening socket at a port the system picks; kNoSocket on failure.
Socket listenOnLoopback(int backlog, int& port);
// A connection to 127.0.0.1:port, from `fromAddress` (another loopback
// address such as "127.0.0.2") when given; kNoSocket on failure.
Socket connectToLoopback(int port, const char* fromAddress = nullptr);
// One waiting connection; kNoSocket on failure.
Socket acceptOne(Socket listener);
// 1 when there is something to read (or a connection to accept), 0 when
// `timeoutMs` passed, -1 on failure.
int waitReadable(Socket s, int timeoutMs);
// 1 when a send can go out now, 0 when `timeoutMs` passed, -1 on failure.
int waitWritable(Socket s, int timeoutMs);
// Receive and send time-outs: a blocked call fails after `seconds`.
void setTimeouts(Socket s, int seconds);
// On: calls on the socket never wait; one that would have to fails, and
// wouldBlock() says so.
void setNonBlocking(Socket s, bool on);
// Whether this thread's last failed call on a non-blocking socket failed only
// because it would have had to wait.
bool wouldBlock();
// A peer that went away makes this thread's sends fail, never raise a
// signal that ends the test program.
void keepPeerLossQuiet();
// One receive (waits): the bytes read, 0 at the peer's end, -1 on failure.
int receive(Socket s, char* buffer, int size);
// One send: the bytes sent, -1 on failure.
int send(Socket s, const char* data, int size);
// Ends both directions; a call blocked on the socket returns.
void shutdownBoth(Socket s);
void close(Socket s);
// Closes with a reset instead of an orderly end (no lingering).
void closeAbruptly(Socket s);
// The socket as OpenSSL's SSL_set_fd takes it.
int forOpenSsl(Socket s);

}  // namespace testsupport::sockets
