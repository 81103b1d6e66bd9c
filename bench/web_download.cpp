// Times httpDownloadToFile of one large file from the loopback TLS server (the
// tests' server, certificates made at run time) against curl -o of the same
// address, in one run (three rounds alternating, the best of each), with the
// client's processor time, and reports the peak memory the download added.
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

    const fs::path ca = folder / "ca.pem";
    std::ofstream(ca) << pki.ca.certPem();
    std::atomic<bool> cancel{false};
    std::string name, error;
    // Three rounds, ours and curl's alternating, the best of each; beside the
    // wall time, the client's own processor time (our calling thread, curl's
    // process), which the other work on a loaded machine does not change.
    double ours = 1e9, theirs = 1e9, oursCpu = 1e9, theirsCpu = 1e9;
    long grown = 0;
    for (int round = 0; round < 3; ++round) {
        server.push(bench::patternAnswer(size));
        const long before = bench::peakKib();
        const double cpu0 = bench::threadCpu();
        const double start = bench::now();
        const bool ok = httpDownloadToFile(url, folder / "ours.zip", {}, {}, cancel, name, error, {}, webdl::kFileCap);
        ours = std::min(ours, bench::now() - start);
        oursCpu = std::min(oursCpu, bench::threadCpu() - cpu0);
        if (round == 0) grown = bench::peakKib() - before;
        if (!ok || fs::file_size(folder / "ours.zip") != size) {
            std::fprintf(stderr, "download failed: %s\n", error.c_str());
            return 1;
        }
        fs::remove(folder / "ours.zip");
        ::sync();

        server.push(bench::patternAnswer(size));
        const fs::path copy = folder / "curl.zip";
        const double childCpu0 = bench::childrenCpu();
        const double curlStart = bench::now();
        const int curlRc = testsupport::runProgram({"curl", "-sS", "--http1.1", "--cacert", ca.string(), "--connect-to",
                                                    server.connectTo(), "-o", copy.string(), url});
        theirs = std::min(theirs, bench::now() - curlStart);
        theirsCpu = std::min(theirsCpu, bench::childrenCpu() - childCpu0);
        const bool curlOk = curlRc == 0 && fs::file_size(copy) == size;
        fs::remove(copy);
        ::sync();
        if (!curlOk) {
            std::fprintf(stderr, "curl failed (%d)\n", curlRc);
            return 1;
        }
    }
    fs::remove_all(folder);
    std::printf("vintrel httpDownloadToFile: %.3f s (client processor time %.3f s), best of 3\n", ours, oursCpu);
    std::printf("curl -o:                    %.3f s (client processor time %.3f s), best of 3\n", theirs, theirsCpu);
    std::printf("ratio (vintrel / curl): %.2f; processor time %.2f\n", ours / theirs, oursCpu / theirsCpu);
    std::printf("peak memory added by the download: %ld KiB for %llu MiB\n", grown,
                static_cast<unsigned long long>(size >> 20));
    return 0;
}
