#pragma once
// The program's own update: the release check against the feed, the download
// of the installer package with its size and SHA-256 proven, the verification
// of the downloaded file (an ordinary file, its checksum, its signature and
// signer, the package's product, version and publisher), and the start of the
// installer. Every operation returns a record with a translated user text;
// none throws for these failures.
//
// Two Windows facilities have no Linux form and are stood in for here, both
// failing closed:
//  - Authenticode: the signature is a detached CMS (PKCS #7, DER) signature
//    served at the installer's address + ".p7s" and kept beside the download
//    under the installer's name + ".p7s". It is checked with OpenSSL over the
//    bytes read through the verified descriptor, against exactly one trusted
//    root certificate (`Config::trustedRootPem`; no system store, no
//    revocation data); the signing certificate must allow code signing. With
//    no root certificate configured nothing verifies, and verify says so.
//  - Windows Installer: the package's Property table is read with libmsi
//    through /proc/self/fd/N of the verified descriptor, only after the
//    signature passed. The installer program that the build names
//    (`Config::installerProgram`; none by default, which fails with the start
//    text) is started with an argument vector, never a shell, and reads the
//    package through the inherited verified descriptor (/dev/fd/N), once
//    fstat shows the file unchanged since it was verified.
#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "online/nethttp.h"
#include "platform/fd.h"
#include "platform/fs.h"

namespace update {

// Values of the build: who publishes the program and where it is served.
struct Config {
    std::string webHost;         // serves the release feed and the downloads
    std::string publisherName;   // subject of the code-signing certificate
    std::string caBrand;         // the issuer's common name begins with it (with its space)
    std::string rootName;        // common name of the trusted root
    std::string upgradeCode;     // the package's UpgradeCode, a GUID in braces
    std::string trustedRootPem;  // the one trusted root; empty: nothing verifies
    std::filesystem::path installerProgram;  // empty: the installer cannot be started
    // The release feed of the platform the program runs on; empty for a build
    // without one, whose updates come with its package (check says so).
    std::string feedPlatform = "linux";

    // The program's own values. The root certificate is the build's
    // (`builtInRootPem`); nothing read at run time adds one.
    static const Config& builtIn();
};

// The update's trusted root, compiled in from the build's
// VINTREL_UPDATE_ROOT_PEM; empty when the build has none, and then verify
// refuses every installer, saying that this build cannot check updates.
const std::string& builtInRootPem();

// The release feed's address for a configuration: "https://" + host +
// "/api/v1/releases/" + the platform; "" when the build has no feed.
std::string feedUrl(const Config& config = Config::builtIn());

struct Version {
    std::uint32_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};

// A.B.C: three groups of 1 to 5 ASCII digits and nothing else.
bool parseVersion(std::string_view text, Version& out);

// "Vintrel-" + version + "-win-x64.msi".
std::string installerName(const std::string& version);

struct Release {
    std::string version;
    std::string name;
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hex digits
    std::string url;
};

struct CheckResult {
    std::int32_t status = 2;  // 0 newest, 1 a newer release, 2 failed
    Release release;
    std::string error;
};

struct Download {
    bool ok = false;
    std::filesystem::path file;
    std::string error;
};

// The open descriptor of a verified installer, what fstat showed of it and
// the SHA-256 its bytes had.
struct VerifiedFile {
    platform::UniqueFd fd;
    platform::FileStatus seen;
    std::string sha256;
};

struct VerifyResult {
    std::filesystem::path file;
    std::shared_ptr<VerifiedFile> handle;  // present exactly when the file passed
    std::string error;
};

struct Signer {
    std::string subjectName;
    std::string organization;
    std::string issuerName;
    std::string rootName;
};

struct MsiProperties {
    bool ok = false;
    std::string productVersion;
    std::string upgradeCode;
    std::string manufacturer;
};

struct StartResult {
    bool ok = false;
    std::string error;
    int pid = -1;  // the started installer; the program does not wait for it
};

using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

CheckResult check(nethttp::Transport& transport, const std::string& runningVersion, const std::string& feed,
                  const Config& config = Config::builtIn());

bool parseManifest(std::string_view body, Release& out, const Config& config = Config::builtIn());

Download download(nethttp::Transport& transport, const Release& release, const std::filesystem::path& folder,
                  const std::atomic<bool>* cancel, const ProgressFn& progress,
                  const Config& config = Config::builtIn());

VerifyResult verify(const std::filesystem::path& installer, const Release& release, const std::string& runningVersion,
                    const Config& config = Config::builtIn());

StartResult startInstaller(const VerifyResult& verified, const Config& config = Config::builtIn());

// The signature beside `path` checked over the bytes of `fd`.
bool signerOf(int fd, const std::filesystem::path& path, Signer& out, std::string& error,
              const Config& config = Config::builtIn());
bool isTrustedSigner(const Signer& signer, const Config& config = Config::builtIn());

// The package's properties, read through the descriptor.
MsiProperties readMsiProperties(int fd);
bool checkMsiProperties(const MsiProperties& properties, const std::string& manifestVersion,
                        const std::string& runningVersion, const Config& config = Config::builtIn());

// A translated text with its one "%s" filled in.
std::string fillText(const char* id, const std::string& value);

// Largest installer a release may announce, and largest signature read.
inline constexpr std::uint64_t kMaxInstallerBytes = 536870912;
inline constexpr std::uint64_t kMaxSignatureBytes = 65536;

}  // namespace update
