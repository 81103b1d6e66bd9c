#pragma once
// An in-process loopback HTTPS server for network tests: it listens on
// 127.0.0.1 (a port of its own), presents a certificate made at run time
// (test_pki.h), records every raw request it reads, and plays one scripted
// answer per connection, step by step (bytes, pauses, a close), so tests can
// send hostile answers: lying lengths, endless headers, silence, trickles.
// Clients reach it through CURLOPT_CONNECT_TO and the test CA; certificate
// checks stay on. In plain mode it speaks no TLS at all.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "online/nethttp.h"
#include "support/test_pki.h"

namespace testsupport {

struct ServerStep {
    enum class Kind { send, repeat, pattern, pause, close };
    Kind kind = Kind::send;
    std::string bytes;
    std::uint64_t count = 0;  // repeat: times; pattern: bytes
    int ms = 0;

    static ServerStep send(std::string bytes) { return {Kind::send, std::move(bytes), 0, 0}; }
    static ServerStep repeat(std::string bytes, std::uint64_t times) { return {Kind::repeat, std::move(bytes), times, 0}; }
    // `count` bytes of patternBytes, from offset 0.
    static ServerStep pattern(std::uint64_t count) { return {Kind::pattern, {}, count, 0}; }
    static ServerStep pause(int ms) { return {Kind::pause, {}, 0, ms}; }
    // Ends the connection at once, without a TLS close notification.
    static ServerStep close() { return {Kind::close, {}, 0, 0}; }
};

struct ServerScript {
    // What is read before the steps: the whole request, only its header
    // block, or nothing.
    enum class Read { request, head, nothing };
    Read read = Read::request;
    std::vector<ServerStep> steps;  // after the last step the connection is closed cleanly
};

// A complete answer with Content-Length.
ServerScript answer(int status, const std::string& body, const std::vector<std::string>& headerLines = {});

// Deterministic body bytes for large answers: the `count` bytes from `offset`.
std::string patternBytes(std::uint64_t offset, std::size_t count);
void fillPattern(char* out, std::uint64_t offset, std::size_t count);

class TlsTestServer {
public:
    enum class Mode { tls, plain };
    explicit TlsTestServer(const TestCert& cert, Mode mode = Mode::tls);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // One script per accepted connection, in order; with none left the
    // server answers 599 with an empty body.
    void push(ServerScript script);
    // The same script for every connection from now on (until push is used).
    void setDefault(ServerScript script);
    // With no pushed script left: read the whole request and answer what
    // `responder` makes of it (called on the connection's thread). Empty: off.
    using Responder = std::function<ServerScript(const std::string& rawRequest)>;
    void setResponder(Responder responder);

    int port() const { return port_; }
    // "::127.0.0.1:PORT": any host and port of the address goes here.
    std::string connectTo() const;
    nethttp::TestRoute route(const TestCert& ca, long stallSeconds = 0) const;

    // The raw requests read so far, in the order they were completed.
    std::vector<std::string> requests() const;
    int connections() const { return connections_.load(); }

private:
    void acceptLoop();
    void serve(std::intptr_t fd);

    struct Tls;
    std::unique_ptr<Tls> tls_;
    std::intptr_t listenFd_ = -1;  // sockets as the system numbers them
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::deque<ServerScript> scripts_;
    std::unique_ptr<ServerScript> default_;
    Responder responder_;
    std::vector<std::string> requests_;
    std::vector<std::intptr_t> openFds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace testsupport
