// Times httpDownloadToFile of one large file from the loopback TLS server (the
// tests' server, certificates made at run time) against curl -o of the same
// address, in one run (ours before and after curl, so neither side always runs
// first), and reports the peak memory the download added.
// Usage: bench_web_download [MiB]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "loopback_answer.h"
#include "install/web_download.h"
#include "support/msi_fixture.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
    std::string folderTemplate = (fs::temp_directory_path() / "vintrel-bench-XXXXXX").string();
    if (!::mkdtemp(folderTemplate.data())) return 1;
    const fs::path folder = folderTemplate;

    testsupport::TestPki pki("files.example.org");
    testsupport::TlsTestServer server(pki.server);
    webdl::TestRoute route;
    route.caPem = pki.ca.certPem();
    route.connectTo = {server.connectTo()};
    webdl::setTestRoute(route);
    const std::string url = "https://files.example.org/uploads/big.zip";

    server.push(bench::patternAnswer(size));
    std::atomic<bool> cancel{false};
    std::string name, error;
    const long before = bench::peakKib();
    const double start = bench::now();
    const bool ok = httpDownloadToFile(url, folder / "ours.zip", {}, {}, cancel, name, error, {}, webdl::kFileCap);
    const double ours = bench::now() - start;
    const long grown = bench::peakKib() - before;
    if (!ok || fs::file_size(folder / "ours.zip") != size) {
        std::fprintf(stderr, "download failed: %s\n", error.c_str());
        return 1;
    }
    fs::remove(folder / "ours.zip");
    ::sync();

    const fs::path ca = folder / "ca.pem";
    std::ofstream(ca) << pki.ca.certPem();
    server.push(bench::patternAnswer(size));
    const fs::path copy = folder / "curl.zip";
    const double curlStart = bench::now();
    const int curlRc = testsupport::runProgram({"curl", "-sS", "--http1.1", "--cacert", ca.string(), "--connect-to", server.connectTo(),
                            "-o", copy.string(), url});
    const double theirs = bench::now() - curlStart;
    const bool curlOk = curlRc == 0 && fs::file_size(copy) == size;
    fs::remove(copy);
    ::sync();
    // Once more after curl, so that neither side always runs first.
    server.push(bench::patternAnswer(size));
    const double againStart = bench::now();
    const bool again = httpDownloadToFile(url, folder / "ours.zip", {}, {}, cancel, name, error, {}, webdl::kFileCap);
    const double ours2 = bench::now() - againStart;
    fs::remove_all(folder);
    if (!curlOk || !again) {
        std::fprintf(stderr, "curl failed (%d)\n", curlRc);
        return 1;
    }
    std::printf("vintrel httpDownloadToFile: %.3f s (before curl), %.3f s (after)\n", ours, ours2);
    std::printf("curl -o:                    %.3f s\n", theirs);
    std::printf("ratio (vintrel mean / curl): %.2f\n", (ours + ours2) / 2 / theirs);
    std::printf("peak memory added by the download: %ld KiB for %llu MiB\n", grown,
                static_cast<unsigned long long>(size >> 20));
    return 0;
}
