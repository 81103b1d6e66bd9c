#include "support/tls_server.h"
// The test PKI, the TLS test server and the identity provider's keys are
// built on OpenSSL and POSIX sockets, which the Windows build does not have:
// there this file is empty, and the tests that need them are not part of the
// Windows run.
#ifndef _WIN32

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/pathrules.h"

namespace testsupport {
namespace {

// The announced Content-Length of a request's header block, 0 when none.
std::uint64_t requestBodyLength(const std::string& head) {
    const std::string l = platform::asciiLower(head);
    const auto at = l.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(l.c_str() + at + 17, nullptr, 10);
}

}  // namespace

struct TlsTestServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() { SSL_CTX_free(ctx); }
};

ServerScript answer(int status, const std::string& body, const std::vector<std::string>& headerLines) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    for (const auto& line : headerLines) head += line + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ServerScript script;
    script.steps.push_back(ServerStep::send(head + body));
    return script;
}

void fillPattern(char* out, std::uint64_t offset, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t n = offset + i;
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
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::fprintf(stderr, "test server: cannot listen\n");
        std::abort();
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsTestServer::~TlsTestServer() {
    stop_ = true;
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listenFd_);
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
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_++;
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsTestServer::setResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

void TlsTestServer::serve(int fd) {
    // A peer that went away makes writes fail with EPIPE; the signal stays
    // blocked on this thread, so the test process never sees it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    ServerScript script;
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
            if (clean) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        ::close(fd);
    };
    if (tls_) {
        ssl = SSL_new(tls_->ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            finish(false);
            return;
        }
    }
    auto readSome = [&](char* buf, int n) -> int {
        return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
    };
    auto writeAll = [&](const char* data, std::size_t n) -> bool {
        while (n > 0) {
            if (stop_) return false;
            const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 16));
            const int w = ssl ? SSL_write(ssl, data, chunk)
                              : static_cast<int>(::send(fd, data, static_cast<size_t>(chunk), MSG_NOSIGNAL));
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
            const std::uint64_t want = headEnd + 4 + requestBodyLength(raw.substr(0, headEnd + 2));
            while (raw.size() < want) {
                const int r = readSome(buf, static_cast<int>(std::min<std::uint64_t>(sizeof buf, want - raw.size())));
                if (r <= 0) break;
                raw.append(buf, static_cast<std::size_t>(r));
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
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
#endif
