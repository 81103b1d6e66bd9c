/*
 * Plays scripted HTTP answers on a loopback socket, over TLS or in plain form. One thread accepts
 * connections and starts a worker for each; the worker picks its script, does the handshake, reads
 * as much of the request as the script asks for, records it and then plays the steps. Scripts, the
 * responder, recorded requests and the list of open sockets are shared under mutex_, while stop_
 * is polled by all the threads so that the destructor can join them.
 */
#include "support/tls_server.h"
// TLS is OpenSSL's, over the system's sockets (support/sockets.h).
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/pathrules.h"
#include "support/sockets.h"

namespace testsupport {
namespace {

namespace net = sockets;

// The announced Content-Length of a request's header block, 0 when none.
std::uint64_t requestBodyLength(const std::string& head) {
    // Header names have no fixed case, so the head is lowered first. The search includes the line
    // break before the name, which keeps X-Content-Length from matching. 17 is the length of the
    // text searched for; after it strtoull skips blanks and stops at the first non-digit, so
    // "Content-Length: 5" gives 5.
    const std::string l = platform::asciiLower(head);
    const auto at = l.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(l.c_str() + at + 17, nullptr, 10);
}

}  // namespace

struct TlsTestServer::Tls {
    SSL_CTX* ctx = nullptr;
    // Runs after the destructor body of the server has joined the workers, so no connection is
    // still being made from the context. A null context is fine here.
    ~Tls() { SSL_CTX_free(ctx); }
};

ServerScript answer(int status, const std::string& body, const std::vector<std::string>& headerLines) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    for (const auto& line : headerLines) head += line + "\r\n";
    // Comes from the real size of the body, so an answer with a false length has to be built from
    // raw send steps instead.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ServerScript script;
    script.steps.push_back(ServerStep::send(head + body));
    return script;
}

void fillPattern(char* out, std::uint64_t offset, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t n = offset + i;
        // The byte depends on its absolute offset alone, so a body made in pieces equals one made
        // in a single call. Offset 0 gives 0 and offset 1 gives 187, the low eight bits of
        // 2654435761 >> 13.
        out[i] = static_cast<char>((n * 2654435761u) >> 13);
    }
}

std::string patternBytes(std::uint64_t offset, std::size_t count) {
    std::string out(count, '\0');
    fillPattern(out.data(), offset, count);
    return out;
}

TlsTestServer::TlsTestServer(const TestCert& cert, Mode mode) {
    if (mode == Mode::tls) {
        tls_ = std::make_unique<Tls>();
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx, static_cast<X509*>(cert.x509())) != 1 ||
            SSL_CTX_use_PrivateKey(tls_->ctx, static_cast<EVP_PKEY*>(cert.key())) != 1) {
            std::fprintf(stderr, "test server: TLS set-up failed\n");
            std::abort();
        }
    }
    // Listening starts before the thread does, so port_ is set and clients can connect as soon as
    // the constructor returns.
    listenFd_ = net::listenOnLoopback(64, port_);
    if (listenFd_ == net::kNoSocket) {
        std::fprintf(stderr, "test server: cannot listen\n");
        std::abort();
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsTestServer::~TlsTestServer() {
    // The acceptor is joined first, after which workers_ and openFds_ gain no entries. The sockets
    // are then shut down, and the workers joined without mutex_ held, because each of them takes
    // it in finish and would otherwise deadlock with this thread.
    stop_ = true;
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::intptr_t fd : openFds_) net::shutdownBoth(fd);
    }
    for (auto& t : workers_) t.join();
    net::close(listenFd_);
}

void TlsTestServer::push(ServerScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(std::move(script));
}

void TlsTestServer::setDefault(ServerScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::make_unique<ServerScript>(std::move(script));
}

std::string TlsTestServer::connectTo() const { return "::127.0.0.1:" + std::to_string(port_); }

nethttp::TestRoute TlsTestServer::route(const TestCert& ca, long stallSeconds) const {
    nethttp::TestRoute r;
    r.caPem = ca.certPem();
    r.connectTo = {connectTo()};
    r.stallSeconds = stallSeconds;
    return r;
}

std::vector<std::string> TlsTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TlsTestServer::acceptLoop() {
    while (!stop_) {
        if (net::waitReadable(listenFd_, 50) <= 0) continue;
        const net::Socket fd = net::acceptOne(listenFd_);
        if (fd == net::kNoSocket) continue;
        connections_++;
        // Held until the worker is stored. The worker's first step that needs the lock waits for
        // that, so its socket is listed before finish can remove it.
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsTestServer::setResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

void TlsTestServer::serve(std::intptr_t fd) {
    net::keepPeerLossQuiet();
    // The connection never waits inside a call: every wait is a poll of
    // kSlice at most, between which the server's stop is looked at, and a
    // client that makes no progress for kPatience is given up. A blocking
    // call cannot be trusted to end: under Wine neither the socket's
    // time-outs nor a shutdown from another thread end a read that is already
    // waiting, and a killed client could hold the server's end for good.
    constexpr int kSlice = 50;  // ms
    constexpr auto kPatience = std::chrono::seconds(10);
    net::setNonBlocking(fd, true);

    ServerScript script;
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Pushed scripts come first, then the responder, then the default, then 599. The choice is
        // made before the handshake, so a connection whose handshake fails still uses up a pushed
        // script. The responder is copied so that it can run later without the lock.
        if (!scripts_.empty()) {
            script = std::move(scripts_.front());
            scripts_.pop_front();
        } else if (responder_) {
            responder = responder_;
            script.read = ServerScript::Read::request;
        } else if (default_) {
            script = *default_;
        } else {
            script = answer(599, "");
        }
    }

    SSL* ssl = nullptr;
    auto finish = [&](bool clean) {
        if (ssl) {
            // Sends the close notification if the socket takes it now; never waits.
            if (clean) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ERR_clear_error();
        // Unlisting and closing happen under one lock. Otherwise the destructor could shut down a
        // socket number that the system had already given to something else.
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        net::close(fd);
    };
    // Waits until the socket can be read (or written), the server stops or
    // `until` passes; true only in the first case.
    auto waitFor = [&](bool write, std::chrono::steady_clock::time_point until) {
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            const int ready = write ? net::waitWritable(fd, kSlice) : net::waitReadable(fd, kSlice);
            if (ready != 0) return ready > 0;
        }
        return false;
    };
    // Runs `call` (one TLS or socket call) until it does something: its
    // result then, 0 at the client's end, -1 on failure, a stop or a client
    // that let kPatience pass.
    auto drive = [&](auto call) -> int {
        // Set once per call: all retries of one call share the ten seconds, but the next call
        // starts afresh, so a slow client that keeps making progress is not dropped.
        const auto until = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            if (ssl) ERR_clear_error();  // SSL_get_error reads the thread's queue
            const int rc = call();
            if (rc > 0) return rc;
            bool write = false;
            if (ssl) {
                // TLS may need to read in the middle of a write, or write in the middle of a read,
                // so the direction to wait for comes from OpenSSL and not from the call being
                // made.
                const int why = SSL_get_error(ssl, rc);
                if (why == SSL_ERROR_ZERO_RETURN) return 0;
                if (why == SSL_ERROR_WANT_WRITE) write = true;
                else if (why != SSL_ERROR_WANT_READ) return -1;
            } else if (rc == 0) {
                return 0;
            } else if (!net::wouldBlock()) {
                return -1;
            }
            if (!waitFor(write, until)) return -1;
        }
    };
    if (tls_) {
        ssl = SSL_new(tls_->ctx);
        SSL_set_fd(ssl, net::forOpenSsl(fd));
        if (drive([&] { return SSL_accept(ssl); }) != 1) {
            finish(false);
            return;
        }
    }
    auto readSome = [&](char* buf, int n) -> int {
        return drive([&] { return ssl ? SSL_read(ssl, buf, n) : net::receive(fd, buf, n); });
    };
    auto writeAll = [&](const char* data, std::size_t n) -> bool {
        while (n > 0) {
            if (stop_) return false;
            // At most 65536 bytes go into one call, which keeps the size within an int and lets
            // stop_ be looked at between pieces.
            const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 16));
            // After a wait the same bytes are offered again, as TLS wants.
            const int w = drive([&] { return ssl ? SSL_write(ssl, data, chunk) : net::send(fd, data, chunk); });
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };

    if (script.read != ServerScript::Read::nothing) {
        std::string raw;
        char buf[16384];
        std::size_t headEnd = std::string::npos;
        bool failed = false;
        while (headEnd == std::string::npos) {
            const int r = readSome(buf, sizeof buf);
            if (r <= 0) {
                failed = true;
                break;
            }
            raw.append(buf, static_cast<std::size_t>(r));
            headEnd = raw.find("\r\n\r\n");
            if (raw.size() > (1u << 20)) failed = true;
            if (failed) break;
        }
        if (!failed && script.read == ServerScript::Read::request) {
            // The first body bytes may have arrived with the head, so the total is counted from
            // the start of raw. With the blank line at 100 and a length of 5, want is 100 + 4 + 5
            // = 109.
            const std::uint64_t want = headEnd + 4 + requestBodyLength(raw.substr(0, headEnd + 2));
            while (raw.size() < want) {
                const int r = readSome(buf, static_cast<int>(std::min<std::uint64_t>(sizeof buf, want - raw.size())));
                // A body that ends early is no failure: what came is recorded and the script is
                // still played.
                if (r <= 0) break;
                raw.append(buf, static_cast<std::size_t>(r));
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the failure check, so a head that was cut off or grew past 1 MiB
            // also appears in requests(), as far as it was read.
            requests_.push_back(raw);
        }
        if (failed) {
            finish(false);
            return;
        }
        if (responder) script = responder(raw);
    }

    for (const auto& step : script.steps) {
        bool ok = true;
        switch (step.kind) {
            case ServerStep::Kind::send: ok = writeAll(step.bytes.data(), step.bytes.size()); break;
            case ServerStep::Kind::repeat:
                for (std::uint64_t i = 0; ok && i < step.count; ++i) ok = writeAll(step.bytes.data(), step.bytes.size());
                break;
            case ServerStep::Kind::pattern: {
                // One reused buffer: the server's own memory stays flat too.
                std::string piece(1 << 18, '\0');
                std::uint64_t offset = 0;
                while (ok && offset < step.count) {
                    // The last piece is cut to what remains: a count of 600000 goes out as 262144,
                    // 262144 and 75712 bytes.
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), step.count - offset));
                    fillPattern(piece.data(), offset, n);
                    ok = writeAll(piece.data(), n);
                    offset += n;
                }
                break;
            }
            case ServerStep::Kind::pause: {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
                while (!stop_ && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                ok = !stop_;
                break;
            }
            case ServerStep::Kind::close:
                finish(false);
                return;
        }
        if (!ok) {
            finish(false);
            return;
        }
    }
    finish(true);
}

}  // namespace testsupport
