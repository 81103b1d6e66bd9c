#pragma once
// The web downloader pointed at a loopback HTTPS server: every host goes to
// the server, whose certificate (made at run time by a test CA) names the
// hosts the tests use. Certificate checks stay on.
#include <optional>
#include <string>

#include "install/web_download.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace testsupport {

inline TestCert makeWebRoot() { return makeCert(CertSpec{"Vintrel Web Test Root", "Vintrel Tests", {}, true}, nullptr); }

inline const std::vector<std::string>& webTestHosts() {
    static const std::vector<std::string> hosts = {"gta5-mods.com", "*.gta5-mods.com", "lcpdfr.com", "*.lcpdfr.com",
                                                   "example.org",   "*.example.org",   "other.test"};
    return hosts;
}

struct LoopbackWeb {
    TestCert ca = makeWebRoot();
    TestCert cert = makeCert(CertSpec{"example.org", "", webTestHosts()}, &ca);
    TlsTestServer server{cert};

    explicit LoopbackWeb(long stallSeconds = 0) { useRoute(stallSeconds); }
    ~LoopbackWeb() { webdl::setTestRoute(std::nullopt); }
    LoopbackWeb(const LoopbackWeb&) = delete;
    LoopbackWeb& operator=(const LoopbackWeb&) = delete;

    void useRoute(long stallSeconds = 0, std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> space = {}) {
        webdl::TestRoute route;
        route.caPem = ca.certPem();
        route.connectTo = {server.connectTo()};
        route.stallSeconds = stallSeconds;
        route.freeSpace = std::move(space);
        webdl::setTestRoute(route);
    }
};

// The request line of a recorded raw request ("GET /path HTTP/1.1").
inline std::string requestLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// The value of a header in a recorded raw request; "" when absent.
inline std::string requestHeader(const std::string& raw, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = raw.find(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size();
    return raw.substr(from, raw.find("\r\n", from) - from);
}

}  // namespace testsupport
