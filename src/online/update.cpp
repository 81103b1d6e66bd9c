/*
 * Finds, downloads, verifies and starts a newer installer of the program. check reads the release
 * feed and yields a Release, whose name, size, digest and address then guide download. That step
 * stores the installer and its detached signature in a folder. verify tests the stored file and
 * hands back an open descriptor with the file status it saw, and startInstaller accepts only such
 * a handle. The steps keep no state between them beyond these values. Failures come back as
 * translated texts in the results.
 */
#include "online/update.h"


#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "online/package_identity.h"
#include "online/update_root.h"
#include "platform/crypto.h"
#include "platform/durable.h"
#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/launcher.h"
#include "platform/msi.h"
#include "platform/pathrules.h"
#include "platform/signature.h"


#ifndef VINTREL_UPDATE_HOST
// Config::builtIn takes this as webHost, and both the feed address and the download addresses are
// built on it. A build can define its own value beforehand, as with the other macros here.
#define VINTREL_UPDATE_HOST "updates.vintrel.app"
#endif
// The platform whose release feed this build asks for; "" for a build that is
// updated with the package it was installed from.
#ifndef VINTREL_UPDATE_FEED_PLATFORM
#define VINTREL_UPDATE_FEED_PLATFORM "linux"
#endif
#ifndef VINTREL_INSTALLER_PROGRAM
// While this is empty, startInstaller refuses with kCannotStart, because it needs an absolute
// program path.
#define VINTREL_INSTALLER_PROGRAM ""
#endif

namespace update {
namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnVersionUnreadable = "The program's own version could not be read.";
constexpr const char* kUnreachable = "The update service could not be reached.";
constexpr const char* kNoFeed =
    "This build of Vintrel is not updated from a release feed: its updates come with the package it was installed "
    "from, through the system's package manager.";
// fillText puts the status number in place of the "%s". A text used with it needs that mark, or
// the value does not appear.
constexpr const char* kServiceError = "The update service answered with an error (%s).";
constexpr const char* kUnreadable = "The update service gave an answer the program cannot read.";
constexpr const char* kNotDescribed = "The update is not described correctly.";
constexpr const char* kNotSaved = "The update could not be saved on this computer.";
constexpr const char* kCancelled = "The download was cancelled.";
constexpr const char* kLarger = "The downloaded file is larger than announced. It was removed.";
constexpr const char* kInterrupted = "The download was interrupted.";
constexpr const char* kDownloadFailed = "The download failed (%s).";
constexpr const char* kChecksum = "The downloaded file does not match the published checksum. It was removed.";
constexpr const char* kCannotOpen = "The downloaded installer could not be opened.";
constexpr const char* kNotSigned = "The downloaded installer is not signed.";
constexpr const char* kSignatureRefused = "The system does not accept the downloaded installer's signature.";
constexpr const char* kSignerUnreadable = "The downloaded installer's signer could not be read.";
constexpr const char* kNoRoot =
    "This build of the program has no certificate to check updates against, so the downloaded installer cannot be "
    "verified.";
constexpr const char* kForeignSigner = "The downloaded installer is signed by %s, not by the publisher of Vintrel.";
constexpr const char* kNotNewer = "The downloaded installer is not a newer version of Vintrel.";
constexpr const char* kNotChecked = "The installer has not been checked.";
constexpr const char* kCannotStart = "The installer could not be started.";

constexpr std::size_t kManifestMaxBytes = 65536;
constexpr std::size_t kReadBlock = 1048576;

// The digest is later compared as plain text with the computed one, so letter case counts and
// upper-case digits are refused at the start.
bool isLowerHex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// For version 1.2.3 the path is /downloads/1.2.3/Vintrel-1.2.3-win-x64.msi. download builds the
// address again and compares, so a Release that points elsewhere is turned down.
std::string downloadUrl(const Config& config, const std::string& version, const std::string& name) {
    return "https://" + config.webHost + "/downloads/" + version + "/" + name;
}

bool sameFile(const platform::FileStatus& a, const platform::FileStatus& b) { return a.sameObject(b); }

// Leaves out the status-change time, which also moves when a file is merely renamed or its link
// count changes. startInstaller uses this weaker test first and hashes again if only that time
// differs.
bool sameContentStamp(const platform::FileStatus& a, const platform::FileStatus& b) {
    return sameFile(a, b) && a.size == b.size && a.modifiedNs == b.modifiedNs;
}

bool unchanged(const platform::FileStatus& a, const platform::FileStatus& b) {
    return sameContentStamp(a, b) && a.changedNs == b.changedNs;
}

// SHA-256 of all bytes of a descriptor, read in 1 MiB blocks; false when a
// read fails or there are more than `limit` bytes.
bool hashThrough(int fd, std::uint64_t limit, std::string& hex) {
    Sha256Hasher hasher;
    std::vector<char> block(kReadBlock);
    std::uint64_t total = 0;
    for (;;) {
        const std::int64_t n = platform::preadSome(fd, block.data(), block.size(), total);
        if (n < 0) return false;
        if (n == 0) break;
        if (!hasher.update(block.data(), static_cast<std::size_t>(n))) return false;
        total += static_cast<std::uint64_t>(n);
        // Stops as soon as the file proves longer than expected, so a file that keeps growing
        // cannot hold the loop.
        if (total > limit) return false;
    }
    Sha256Digest digest{};
    // `limit` is really the exact size wanted: a file that ends early is refused like one that is
    // too long.
    if (total != limit || !hasher.finish(digest)) return false;
    hex = sha256ToHex(digest);
    return true;
}

// Removes `name` in the folder only while it is still the file `seen`.
void removeIfSame(int dirFd, const std::string& name, const platform::FileStatus& seen) {
    platform::FileStatus now;
    // The name is looked up without following links and compared with the file seen earlier, so a
    // file that someone else has since put under this name stays.
    if (platform::statAt(dirFd, name, now, platform::Follow::no) == 0 && sameFile(now, seen)) {
        platform::removeFileAt(dirFd, name);
    }
}

// Part files are "<installer name>.<12 hex digits>.part", each held with an
// exclusive flock by the download that made it for as long as it runs.
bool isPartFileName(const std::string& name) {
    // Looks only at the beginning and the end of the name; the hex digits between them are not
    // checked. The length test keeps the subtraction in the last comparison from wrapping.
    return name.rfind("Vintrel-", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

// Removes part files that no live download holds.
void removeStaleParts(int dirFd) {
    using platform::Open;
    int err = 0;
    const platform::UniqueFd listFd = platform::openAt(dirFd, ".", Open::read | Open::folder, err);
    if (!listFd) return;
    // The names are collected first and the files removed afterwards, so the folder does not
    // change while it is being listed.
    std::vector<std::string> names;
    platform::forEachFolderEntry(listFd.get(), [&](std::string_view entry, platform::FileType) {
        std::string name(entry);
        if (isPartFileName(name)) names.push_back(std::move(name));
    });
    for (const auto& name : names) {
        // Opened without following links, and non-blocking so that a pipe with a matching name
        // cannot hang the clean-up. Anything but a regular file is then skipped.
        platform::UniqueFd fd = platform::openAt(dirFd, name, Open::read | Open::noFollow | Open::nonBlocking, err);
        platform::FileStatus st;
        if (!fd || platform::statFd(fd.get(), st) != 0 || !st.isFile()) continue;
        // Getting the lock shows that no download holds the file. The descriptor stays open, and
        // the lock held, until removeIfSame has run.
        if (platform::tryLockExclusive(fd.get()) != 0) continue;  // a download still runs
        removeIfSame(dirFd, name, st);
    }
}

// A download's own part file: created new, locked, and still in place.
struct PartFile {
    // Checks, renames and removals go through this folder descriptor, so they keep to the same
    // folder even if its path is moved or replaced during the download.
    platform::UniqueFd dir;
    platform::UniqueFd fd;
    std::string name;
    // The status taken right after locking. It identifies the file when it is removed or renamed
    // later.
    platform::FileStatus seen;

    bool open(const fs::path& folder, const std::string& installer) {
        using platform::Open;
        int err = 0;
        dir = platform::openPath(folder, Open::read | Open::folder, err);
        if (!dir) return false;
        removeStaleParts(dir.get());
        // A name already taken, or a file lost to another clean-up, leads to a new attempt with a
        // new random name. Other errors end the search at once, and eight failed attempts count as
        // failure.
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string random;
            // Six random bytes become the twelve hex digits of the name. A non-zero result means
            // failure.
            if (platform::randomBytes(6, random)) return false;
            name = installer + "." + platform::hexEncode(random.data(), random.size()) + ".part";
            fd = platform::openAt(dir.get(), name, Open::write | Open::create | Open::exclusive | Open::noFollow, err,
                                  0600);
            if (!fd) {
                if (err == EEXIST) continue;
                return false;
            }
            if (platform::tryLockExclusive(fd.get()) != 0 || platform::statFd(fd.get(), seen) != 0) return false;
            // Another download's clean-up may have taken it between creation and lock.
            platform::FileStatus now;
            // If the name is gone or belongs to another file, the descriptor refers to a file that
            // can no longer be renamed into place, so it is given up.
            if (platform::statAt(dir.get(), name, now, platform::Follow::no) == 0 && sameFile(now, seen)) return true;
            fd.reset();
        }
        return false;
    }
    // Removes the file before closing the descriptor, so the lock is still held at that moment.
    // Once the descriptor is empty, a further call does nothing.
    void remove() {
        if (fd) removeIfSame(dir.get(), name, seen);
        fd.reset();
    }
};

}  // namespace

// Replaces only the first "%s" of the translated text. The value is inserted as it is, so a
// percent sign in a signer's name has no effect, and a text without the mark comes back unchanged.
std::string fillText(const char* id, const std::string& value) {
    std::string text = trUtf8(id);
    const auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

const std::string& builtInRootPem() {
    static const std::string pem = VINTREL_UPDATE_ROOT_PEM_TEXT;
    return pem;
}

const Config& Config::builtIn() {
    // Built once, on the first call; the language makes the initialization of a local static safe
    // between threads. The reference stays valid until the program ends.
    static const Config config = [] {
        Config c;
        c.webHost = VINTREL_UPDATE_HOST;
        c.publisherName = VINTREL_PUBLISHER;
        // The space at the end belongs to the prefix test in isTrustedSigner: a longer word that
        // merely begins with the same letters does not match.
        c.caBrand = "Certum ";
        c.rootName = "Certum Trusted Network CA";
        c.upgradeCode = VINTREL_MSI_UPGRADE_CODE;
        c.installerProgram = VINTREL_INSTALLER_PROGRAM;
        c.feedPlatform = VINTREL_UPDATE_FEED_PLATFORM;
        c.trustedRootPem = builtInRootPem();
        return c;
    }();
    return config;
}

std::string feedUrl(const Config& config) {
    // An empty address is the sign for a build without a feed; check turns it into the kNoFeed
    // message and sends nothing.
    if (config.feedPlatform.empty()) return "";
    return "https://" + config.webHost + "/api/v1/releases/" + config.feedPlatform;
}

bool parseVersion(std::string_view text, Version& out) {
    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t group = 0, digits = 0;
    for (char c : text) {
        if (c == '.') {
            // The group count is raised and tested here, before the next digit uses it as an
            // index, so `parts` is not overrun.
            if (digits == 0 || ++group > 2) return false;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 5) return false;
            parts[group] = parts[group] * 10 + static_cast<std::uint32_t>(c - '0');
        } else {
            return false;
        }
    }
    if (group != 2 || digits == 0) return false;
    out = Version{parts[0], parts[1], parts[2]};
    return true;
}

std::string installerName(const std::string& version) { return "Vintrel-" + version + "-win-x64.msi"; }

// Picks out the one file entry whose name belongs to the announced version. Entries with other
// names are passed over, but one that is no object or has no name spoils the whole manifest. `out`
// is filled only after all checks have passed.
bool parseManifest(std::string_view body, Release& out, const Config& config) {
    if (body.size() > kManifestMaxBytes) return false;
    const nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const auto version = doc.find("version");
    const auto files = doc.find("files");
    if (version == doc.end() || !version->is_string() || files == doc.end() || !files->is_array()) return false;
    const std::string versionText = version->get<std::string>();
    Version parsed;
    if (!parseVersion(versionText, parsed)) return false;
    const std::string name = installerName(versionText);
    const nlohmann::json* installer = nullptr;
    for (const auto& file : *files) {
        if (!file.is_object()) return false;
        const auto fileName = file.find("name");
        if (fileName == file.end() || !fileName->is_string()) return false;
        if (fileName->get<std::string>() != name) continue;
        if (installer) return false;  // named twice
        installer = &file;
    }
    if (!installer) return false;
    const auto bytes = installer->find("bytes");
    const auto sha = installer->find("sha256");
    // Only non-negative whole numbers are stored as unsigned by the parser, so a negative or
    // fractional size is refused here.
    if (bytes == installer->end() || !bytes->is_number_unsigned() || sha == installer->end() || !sha->is_string()) {
        return false;
    }
    const std::uint64_t size = bytes->get<std::uint64_t>();
    const std::string digest = sha->get<std::string>();
    if (size < 1 || size > kMaxInstallerBytes || !isLowerHex64(digest)) return false;
    out.version = versionText;
    out.name = name;
    out.bytes = size;
    out.sha256 = digest;
    // The address is put together from the configured host, the version and the name. Nothing in
    // the manifest can direct the download elsewhere.
    out.url = downloadUrl(config, versionText, name);
    return true;
}

CheckResult check(nethttp::Transport& transport, const std::string& runningVersion, const std::string& feed,
                  const Config& config) {
    CheckResult result;
    Version running;
    // The program's own version and the feed are tested before anything is sent, so neither fault
    // costs a request.
    if (!parseVersion(runningVersion, running)) {
        result.error = trUtf8(kOwnVersionUnreadable);
        return result;
    }
    if (feed.empty()) {
        result.error = trUtf8(kNoFeed);
        return result;
    }
    nethttp::Request request;
    request.method = "GET";
    request.url = feed;
    request.headers = {{"Accept", "application/json"}};
    const nethttp::Response response = transport.request(request);
    Release release;
    if (!response.ok) {
        result.error = trUtf8(kUnreachable);
    } else if (response.status != 200) {
        result.error = fillText(kServiceError, std::to_string(response.status));
    } else if (!parseManifest(response.body, release, config)) {
        result.error = trUtf8(kUnreadable);
    } else {
        Version offered;
        // The result needs no check because parseManifest has already parsed the same text.
        parseVersion(release.version, offered);
        // Status 1 means newer. An equal or older release gives 0 and is still handed back, so the
        // caller can see what the feed offers.
        result.status = offered > running ? 1 : 0;
        result.release = std::move(release);
    }
    return result;
}

Download download(nethttp::Transport& transport, const Release& release, const fs::path& folder,
                  const std::atomic<bool>* cancel, const ProgressFn& progress, const Config& config) {
    Download result;
    Version version;
    // The Release may not come straight from parseManifest, so its rules are applied again. Name
    // and address must equal what the version yields, which also keeps path separators out of the
    // file name used below.
    if (!parseVersion(release.version, version) || release.name != installerName(release.version) ||
        !isLowerHex64(release.sha256) || release.bytes < 1 || release.bytes > kMaxInstallerBytes ||
        release.url != downloadUrl(config, release.version, release.name)) {
        result.error = trUtf8(kNotDescribed);
        return result;
    }
    std::error_code ec;
    // The error code is not looked at: if the folder could not be made, opening the part file
    // fails right after and gives the message.
    fs::create_directories(folder, ec);
    PartFile part;
    if (!part.open(folder, release.name)) {
        result.error = trUtf8(kNotSaved);
        return result;
    }
    // Each failure after this point goes through here, so the part file is removed before the
    // error is returned.
    auto fail = [&](std::string text) {
        part.remove();
        result.error = std::move(text);
        return result;
    };
    auto cancelled = [cancel] { return cancel && cancel->load(); };

    Sha256Hasher hasher;
    std::uint64_t written = 0;
    bool tooLarge = false, writeFailed = false;
    nethttp::Request request;
    request.method = "GET";
    request.url = release.url;
    request.maxResponse = kMaxInstallerBytes;
    const nethttp::Response response = transport.requestStreaming(
        request,
        [&](const char* data, std::size_t size) {
            // Tested before the block is hashed or written. With 100 bytes announced and 90
            // written, a block of 20 would make 110 and is refused whole, so the part file does
            // not grow past the announced size.
            if (written + size > release.bytes) {
                tooLarge = true;
                return false;
            }
            // Each block is hashed as it is written, so the finished digest covers the same bytes
            // and the file need not be read again. A non-zero result of writeAll is a failure.
            if (!hasher.update(data, size) || platform::writeAll(part.fd.get(), data, size)) {
                writeFailed = true;
                return false;
            }
            written += size;
            if (progress) progress(written, release.bytes);
            return true;
        },
        cancel);
    // The data must be on disk before the rename below. Otherwise a power loss could leave the
    // final name on a file with missing contents.
    if (!tooLarge && !writeFailed && platform::fsyncFd(part.fd.get())) writeFailed = true;

    // The order decides which message is shown. Cancelling or stopping in the callback also ends
    // the transfer, so the causes known here are asked about before the transport's own result.
    if (cancelled()) return fail(trUtf8(kCancelled));
    if (tooLarge) return fail(trUtf8(kLarger));
    if (writeFailed) return fail(trUtf8(kNotSaved));
    if (!response.ok) return fail(trUtf8(kInterrupted));
    if (response.status != 200) return fail(fillText(kDownloadFailed, std::to_string(response.status)));
    Sha256Digest digest{};
    if (written != release.bytes || !hasher.finish(digest) || sha256ToHex(digest) != release.sha256) {
        return fail(trUtf8(kChecksum));
    }

    // The detached signature beside the installer; a 404 means unsigned.
    nethttp::Request sigRequest;
    sigRequest.method = "GET";
    sigRequest.url = release.url + ".p7s";
    sigRequest.maxResponse = kMaxSignatureBytes;
    const nethttp::Response sig = transport.request(sigRequest);
    if (cancelled()) return fail(trUtf8(kCancelled));
    if (!sig.ok) return fail(trUtf8(kInterrupted));
    const std::string sigName = release.name + ".p7s";
    if (sig.status == 200) {
        // The signature is stored before the installer gets its final name, so an installer under
        // that name already has its signature file settled.
        platform::DurableWriteOptions options;
        options.mode = 0600;
        if (platform::writeFileDurablyAt(part.dir.get(), sigName, sig.body, options)) return fail(trUtf8(kNotSaved));
    } else if (sig.status == 404) {
        // Clears away a signature left by an earlier download of the same version, which would
        // otherwise sit beside the new, unsigned file.
        platform::removeFileAt(part.dir.get(), sigName);
    } else {
        return fail(fillText(kDownloadFailed, std::to_string(sig.status)));
    }

    platform::FileStatus now;
    // The part name must still belong to the file written here before it is renamed. An older
    // installer with the final name is replaced in the same step.
    if (platform::statAt(part.dir.get(), part.name, now, platform::Follow::no) != 0 || !sameFile(now, part.seen) ||
        platform::renameAt(part.dir.get(), part.name, part.dir.get(), release.name, platform::Replace::yes)) {
        return fail(trUtf8(kNotSaved));
    }
    // Makes the rename itself last through a crash. A failure here does not undo the download, so
    // the result is not used.
    platform::fsyncFd(part.dir.get());
    part.fd.reset();
    result.ok = true;
    result.file = folder / release.name;
    return result;
}

// Fills `out` only when the signature is verified. On each refusal it stays empty and `error`
// holds the text to show. Whether the signer is the right one is left to isTrustedSigner.
bool signerOf(int fd, const fs::path& path, Signer& out, std::string& error, const Config& config) {
    out = Signer{};
    platform::PackageSigner signer;
    switch (platform::verifyPackageSignature(fd, path, config.trustedRootPem, kMaxSignatureBytes, signer)) {
        case platform::SignatureVerdict::verified: break;
        case platform::SignatureVerdict::notSigned: error = trUtf8(kNotSigned); return false;
        case platform::SignatureVerdict::refused: error = trUtf8(kSignatureRefused); return false;
        case platform::SignatureVerdict::signerUnreadable: error = trUtf8(kSignerUnreadable); return false;
    }
    out.subjectName = std::move(signer.subjectName);
    out.organization = std::move(signer.organization);
    out.issuerName = std::move(signer.issuerName);
    out.rootName = std::move(signer.rootName);
    error.clear();
    return true;
}

// Needs the exact publisher name and the expected beginnings of the issuer and root names. An
// empty setting refuses everything, since an empty prefix would match any name. The limits 7 and
// 25 equal the lengths of the two built-in prefixes, and they still apply if a configuration has
// shorter ones.
bool isTrustedSigner(const Signer& signer, const Config& config) {
    if (config.publisherName.empty() || signer.subjectName != config.publisherName) return false;
    // A certificate without an organization is accepted, but one that is given must match the
    // publisher too.
    if (!signer.organization.empty() && signer.organization != config.publisherName) return false;
    if (signer.issuerName.size() < 7 || config.caBrand.empty() || signer.issuerName.rfind(config.caBrand, 0) != 0) {
        return false;
    }
    return signer.rootName.size() >= 25 && !config.rootName.empty() && signer.rootName.rfind(config.rootName, 0) == 0;
}

MsiProperties readMsiProperties(int fd) {
    MsiProperties props;
    std::vector<std::string> values;
    // The values are used by position, so the order of the names asked for and the indexes below
    // must change together.
    if (!platform::readMsiProperties(fd, {"ProductVersion", "UpgradeCode", "Manufacturer"}, values) || values.size() != 3)
        return props;
    props.productVersion = values[0];
    props.upgradeCode = values[1];
    props.manufacturer = values[2];
    // An empty manufacturer does not clear `ok`; checkMsiProperties compares that value with the
    // publisher name itself.
    props.ok = !props.productVersion.empty() && !props.upgradeCode.empty();
    return props;
}

bool checkMsiProperties(const MsiProperties& properties, const std::string& manifestVersion,
                        const std::string& runningVersion, const Config& config) {
    if (!properties.ok || config.upgradeCode.empty()) return false;
    if (!platform::equalsFolded(properties.upgradeCode, config.upgradeCode)) return false;
    if (properties.manufacturer != config.publisherName) return false;
    // The version inside the package must be the announced one, letter for letter. An older
    // package offered under a newer version number is caught here, and the comparison below
    // refuses the running version itself.
    if (properties.productVersion != manifestVersion) return false;
    Version package, running;
    return parseVersion(properties.productVersion, package) && parseVersion(runningVersion, running) &&
           package > running;
}

VerifyResult verify(const fs::path& installer, const Release& release, const std::string& runningVersion,
                    const Config& config) {
    VerifyResult result;
    result.file = installer;
    using platform::Open;
    int err = 0;
    // Non-blocking, so that opening a pipe cannot hang. Once the file is known to be a regular
    // one, the descriptor is set back to blocking for the reads.
    platform::UniqueFd fd = platform::openPath(installer, Open::read | Open::noFollow | Open::nonBlocking, err);
    if (!fd) {
        if (err == ELOOP) {
            // A link in the installer's place: only the link goes.
            platform::removeFile(installer);
            result.error = trUtf8(kChecksum);
        } else {
            result.error = trUtf8(kCannotOpen);
        }
        return result;
    }
    platform::FileStatus first;
    if (platform::statFd(fd.get(), first) != 0 || !first.isFile() || platform::setBlocking(fd.get()) != 0) {
        result.error = trUtf8(kCannotOpen);
        return result;
    }
    // Closes and deletes the installer, because its bytes are not the published ones or changed
    // during the check. The signer and version failures below return without deleting it.
    auto checksumFailure = [&] {
        fd.reset();
        platform::removeFile(installer);
        result.error = trUtf8(kChecksum);
        return result;
    };
    // A second hard link would let the file be changed through another name. The size is compared
    // here because it costs nothing next to hashing.
    if (first.links != 1 || first.size != release.bytes) return checksumFailure();
    std::string hex;
    platform::FileStatus after;
    // The status is read again after hashing: if size, times or identity moved meanwhile, the
    // digest may not describe the file as it is now.
    if (!hashThrough(fd.get(), release.bytes, hex) || hex != release.sha256 || platform::statFd(fd.get(), after) != 0 ||
        !unchanged(first, after)) {
        return checksumFailure();
    }
    if (platform::seekTo(fd.get(), 0) != 0) return checksumFailure();

    if (config.trustedRootPem.empty()) {
        result.error = trUtf8(kNoRoot);
        return result;
    }
    Signer signer;
    std::string error;
    if (!signerOf(fd.get(), installer, signer, error, config)) {
        result.error = error;
        return result;
    }
    if (!isTrustedSigner(signer, config)) {
        result.error = fillText(kForeignSigner, signer.subjectName.empty() ? "?" : signer.subjectName);
        return result;
    }
    // A wrong upgrade code, manufacturer or version, or properties that cannot be read, all end in
    // the same kNotNewer message.
    if (!checkMsiProperties(readMsiProperties(fd.get()), release.version, runningVersion, config)) {
        result.error = trUtf8(kNotNewer);
        return result;
    }
    // Nothing may have changed the file while it was checked.
    if (platform::statFd(fd.get(), after) != 0 || !unchanged(first, after)) return checksumFailure();
    // The handle takes over the open descriptor, so startInstaller works on the very file checked
    // here and need not open the path again. It also keeps the first status and the digest for a
    // later comparison.
    auto handle = std::make_shared<VerifiedFile>();
    handle->fd = std::move(fd);
    handle->seen = first;
    handle->sha256 = release.sha256;
    result.handle = std::move(handle);
    return result;
}

StartResult startInstaller(const VerifyResult& verified, const Config& config) {
    StartResult result;
    // Set in advance, so the early returns below carry this message when there is no handle or the
    // file has changed since the check.
    result.error = trUtf8(kNotChecked);
    platform::FileStatus now;
    if (!verified.handle || !verified.handle->fd || platform::statFd(verified.handle->fd.get(), now) != 0 ||
        !sameContentStamp(now, verified.handle->seen)) {
        return result;
    }
    // A changed status time (a rename over the path, a link count, or a time
    // stamp set back after a write): prove the bytes once more.
    std::string hex;
    // A rename moves only the status-change time, so the file is hashed again and passes if the
    // digest is still the same. With nothing changed, the hashing is skipped.
    if (!unchanged(now, verified.handle->seen) &&
        (!hashThrough(verified.handle->fd.get(), now.size, hex) ||
         hex != verified.handle->sha256)) {
        return result;
    }
    result.error.clear();
    const int fd = verified.handle->fd.get();
    // An absolute path is required so that no search path decides which program runs. The
    // descriptor is rewound because earlier reads may have moved its position.
    if (config.installerProgram.empty() || !config.installerProgram.is_absolute() || platform::seekTo(fd, 0) != 0) {
        result.error = trUtf8(kCannotStart);
        return result;
    }
    const std::string program = config.installerProgram.string();
    // The package argument is derived from the descriptor and not from the path in
    // `verified.file`, so a file put under that path after the check is not the one named to the
    // installer.
    const std::string package = platform::passedFileName(fd);
    int pid = -1;
    const int rc = platform::startProgramPassingFile(config.installerProgram, {program, "/i", package}, "/", fd, pid);
    if (rc != 0) {
        result.error = trUtf8(kCannotStart);
        return result;
    }
    // Reports only that the start succeeded. Nothing here waits for the installer; its process id
    // goes back to the caller.
    result.ok = true;
    result.pid = pid;
    return result;
}

}  // namespace update
