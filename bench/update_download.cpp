// Times update::download of one installer from the loopback TLS server (the
// tests' server, certificates made at run time) against curl -o followed by
// sha256sum from the same server, in one run, and reports the peak memory the
// download added. Usage: bench_update_download [MiB]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "loopback_answer.h"
#include "foundation/sha256.h"
#include "online/update.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

// posix_spawnp takes the child's environment as an argument, so run hands on this one and the
// child programs see the bench's own variables.
extern char** environ;

namespace {

// Looks argv[0] up on PATH, waits for the program to end and returns its exit code. A failed start
// and an end by signal both give -1, so callers need only compare with 0. With an empty stdoutFile
// the child keeps the bench's standard output.
int run(const std::vector<std::string>& argv, const std::string& stdoutFile = {}) {
    std::vector<char*> args;
    // These pointers borrow argv's strings, which live until the wait is over; the null pointer
    // after them marks the end of the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdoutFile.empty()) posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
    std::string pattern(1 << 20, '\0');
    Sha256Hasher hasher;
    // Hashes the expected bytes before any clock starts. size is a whole number of MiB, so no
    // piece is short: 256 gives 268435456 bytes in 256 passes.
    for (std::uint64_t at = 0; at < size; at += pattern.size()) {
        testsupport::fillPattern(pattern.data(), at, pattern.size());
        hasher.update(pattern.data(), pattern.size());
    }
    Sha256Digest digest{};
    hasher.finish(digest);

    std::string folderTemplate = (fs::temp_directory_path() / "vintrel-bench-XXXXXX").string();
    if (!::mkdtemp(folderTemplate.data())) return 1;
    const fs::path folder = folderTemplate;

    testsupport::TestPki pki;
    testsupport::TlsTestServer server(pki.server);
    update::Config config = update::Config::builtIn();
    config.webHost = "updates.vintrel.test";
    update::Release release;
    release.version = "1.5.0";
    release.name = update::installerName(release.version);
    release.bytes = size;
    release.sha256 = sha256ToHex(digest);
    release.url = "https://updates.vintrel.test/downloads/1.5.0/" + release.name;

    server.push(bench::patternAnswer(size));
    server.push(testsupport::answer(404, ""));
    nethttp::WinHttpTransport transport(server.route(pki.ca));
    // A peak never falls, so this is read after the set-up and again right after the download; the
    // difference is only what the download added above the earlier high mark, and may be 0.
    const long before = bench::peakKib();
    const double start = bench::now();
    const update::Download d = update::download(transport, release, folder / "updates", nullptr, {}, config);
    const double ours = bench::now() - start;
    const long grown = bench::peakKib() - before;
    if (!d.ok) {
        std::fprintf(stderr, "download failed: %s\n", d.error.c_str());
        return 1;
    }

    const fs::path ca = folder / "ca.pem";
    // The temporary stream is closed at the end of this statement, so the certificate is
    // completely written before curl opens it.
    std::ofstream(ca) << pki.ca.certPem();
    server.push(bench::patternAnswer(size));
    const fs::path copy = folder / "curl.msi";
    const double curlStart = bench::now();
    // --connect-to sends the connection to the loopback server while the address and the TLS name
    // stay those of release.url.
    const int curlRc = run({"curl", "-sS", "--http1.1", "--cacert", ca.string(), "--connect-to", server.connectTo(),
                            "-o", copy.string(), release.url});
    const int sumRc = run({"sha256sum", copy.string()}, (folder / "sum.txt").string());
    const double theirs = bench::now() - curlStart;
    std::string sum;
    // Reading stops at the first blank, which leaves the digest without the file name that
    // sha256sum prints after it.
    std::ifstream(folder / "sum.txt") >> sum;
    fs::remove_all(folder);
    if (curlRc != 0 || sumRc != 0 || sum != release.sha256) {
        std::fprintf(stderr, "curl or sha256sum failed (%d, %d, %s)\n", curlRc, sumRc, sum.c_str());
        return 1;
    }
    std::printf("vintrel update::download: %.3f s\n", ours);
    std::printf("curl -o, then sha256sum:  %.3f s\n", theirs);
    std::printf("ratio (vintrel / curl+sha256sum): %.2f\n", ours / theirs);
    std::printf("peak memory added by the download: %ld KiB for %llu MiB\n", grown,
                static_cast<unsigned long long>(size >> 20));
    return 0;
}
