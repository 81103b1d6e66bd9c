/*
 * Builds a process list from the numbered folders of a /proc-like directory. listProcesses gathers
 * what each folder says into a ProcessFacts and passes it to describeProcess, which chooses
 * between the Windows image named in argv[0] and the native executable behind the exe link. The
 * Wine prefix is looked up only when argv[0] names a Windows program, because it serves only to
 * map a drive letter to a Linux folder. No state is kept between calls.
 */
#include "platform/processes.h"

#include "platform/fd.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {
namespace {

// Only `text` is folded, so `suffix` must already be lower case: ".exe" matches "GTA5.EXE", while
// ".EXE" would match nothing.
bool asciiEndsWithFolded(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    text.remove_prefix(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// The last component of a path written with "/" or "\" separators.
std::string lastComponent(std::string_view text) {
    const auto cut = text.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

bool readLink(const std::filesystem::path& link, std::filesystem::path& out) {
    std::error_code ec;
    out = std::filesystem::read_symlink(link, ec);
    if (ec || out.empty()) {
        out.clear();
        return false;
    }
    return true;
}

// The value of one variable in a NUL-separated environment block.
bool findVariable(const std::string& block, std::string_view name, std::string& value) {
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find('\0', pos);
        if (end == std::string::npos) end = block.size();
        std::string_view item(block.data() + pos, end - pos);
        // The '=' test keeps a longer name sharing the prefix, such as "HOMEPAGE=x" for "HOME",
        // from matching. The strict size comparison comes first so that item[name.size()] exists.
        if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=') {
            value.assign(item.substr(name.size() + 1));
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// The Wine prefix a process works in: its WINEPREFIX, else its HOME's ".wine".
std::filesystem::path winePrefixOf(const std::filesystem::path& procDir) {
    std::string block;
    int err = 0;
    // With no readable environment the prefix stays empty, and linuxPathOfImage can then place
    // only drive Z:.
    if (!readSmallFile(procDir / "environ", block, 1 << 20, err)) return {};
    std::string value;
    // A relative value would depend on the other process's working folder, so it is passed over
    // like an empty one and HOME is tried.
    if (findVariable(block, "WINEPREFIX", value) && !value.empty() && value.front() == '/')
        return std::filesystem::path(value);
    if (findVariable(block, "HOME", value) && !value.empty() && value.front() == '/')
        return std::filesystem::path(value) / ".wine";
    return {};
}

// The Linux path of a Windows image path, or empty when it cannot be told.
std::filesystem::path linuxPathOfImage(const std::string& argv0, const std::filesystem::path& prefix) {
    if (argv0.empty()) return {};
    if (argv0.front() == '/') return std::filesystem::path(argv0).lexically_normal();
    // The length test guards the three index reads. Drive-relative names like "C:a.exe" fail here
    // and stay unknown.
    const bool drive = argv0.size() >= 3 &&
                       ((argv0[0] >= 'A' && argv0[0] <= 'Z') || (argv0[0] >= 'a' && argv0[0] <= 'z')) &&
                       argv0[1] == ':' && (argv0[2] == '\\' || argv0[2] == '/');
    if (!drive) return {};
    // The separator goes too, since root / rest would discard root if rest began with a slash:
    // "C:\Games\a.exe" leaves "Games/a.exe".
    std::string rest = argv0.substr(3);
    for (char& c : rest)
        if (c == '\\') c = '/';
    // Setting bit 0x20 lower-cases an ASCII letter ('C' 0x43 becomes 'c' 0x63), matching the
    // lower-case link names in dosdevices.
    const char letter = static_cast<char>(argv0[0] | 0x20);
    std::filesystem::path root;
    if (!prefix.empty()) {
        std::error_code ec;
        root = std::filesystem::canonical(prefix / "dosdevices" / std::string{letter, ':'}, ec);
        if (ec) root.clear();
    }
    if (root.empty() && letter == 'z') root = "/";  // Wine's default mapping of Z:
    if (root.empty()) return {};
    // Wine finds "C:\Games\gta v\GTA5.EXE" whatever the letter case on disk and
    // through any link on the way; the path compared with a game folder is
    // the real one the file lies at.
    ResolveOptions options;
    options.refuseLinks = false;
    options.pathRules.windowsNameRules = false;
    std::filesystem::path found = (root / rest).lexically_normal();
    const Resolution resolved = resolvePath(root, rest, options);
    if (resolved.ok()) found = resolved.path;
    std::error_code ec;
    // The weak form accepts trailing parts that do not exist, so an image missing from disk still
    // yields a path.
    std::filesystem::path real = std::filesystem::weakly_canonical(found, ec);
    return ec || real.empty() ? found : real;
}

}  // namespace

bool isWindowsProgramName(std::string_view name) {
    return name.size() > 4 && asciiEndsWithFolded(name, ".exe");
}

ProcessEntry describeProcess(std::uint32_t pid, const ProcessFacts& facts) {
    ProcessEntry entry;
    entry.pid = pid;
    const std::string image = lastComponent(facts.argv0);
    // When the exe link has the same file name as argv[0], the kernel is running that file itself,
    // with no loader in between, so it is treated as native despite its ".exe".
    const bool windowsImage =
        isWindowsProgramName(image) && !(facts.exeKnown && facts.exe.filename().string() == image);
    if (windowsImage) {
        entry.name = image;
        entry.path = linuxPathOfImage(facts.argv0, facts.winePrefix);
        entry.pathKnown = !entry.path.empty();
        return entry;
    }
    if (facts.exeKnown) {
        entry.name = facts.exe.filename().string();
        entry.path = facts.exe;
        entry.pathKnown = true;
    } else if (!image.empty()) {
        entry.name = image;
    } else {
        // The last resort, for example for kernel threads, whose cmdline is empty. Linux cuts this
        // name to 15 characters.
        entry.name = facts.comm;
    }
    return entry;
}

bool listProcesses(std::vector<ProcessEntry>& out, std::error_code& ec,
                   const std::filesystem::path& procRoot) {
    out.clear();
    ec.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
    if (!dir) {
        ec = lastError();
        return false;
    }
    std::vector<ProcessEntry> found;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (!item) {
            if (errno != 0) {
                ec = lastError();
                return false;
            }
            break;
        }
        const std::string_view name(item->d_name);
        // Ten digits are enough for 4294967295 and keep stoull from overflowing; larger ten-digit
        // numbers are dropped by the range check below.
        if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        const unsigned long long number = std::stoull(std::string(name));
        if (number == 0 || number > 0xFFFFFFFFull) continue;
        const std::filesystem::path procDir = procRoot / std::string(name);

        ProcessFacts facts;
        int err = 0;
        std::string cmdline;
        const bool haveCmdline = readSmallFile(procDir / "cmdline", cmdline, 65536, err);
        const bool haveComm = readSmallFile(procDir / "comm", facts.comm, 256, err);
        if (!haveCmdline && !haveComm) continue;  // ended meanwhile, or not a process
        facts.argv0 = cmdline.substr(0, cmdline.find('\0'));
        while (!facts.comm.empty() && facts.comm.back() == '\n') facts.comm.pop_back();
        facts.exeKnown = readLink(procDir / "exe", facts.exe);
        const std::string image = lastComponent(facts.argv0);
        // This must stay the same test as in describeProcess: if it were narrower, a Windows image
        // would arrive there without its prefix and could lose its path.
        if (isWindowsProgramName(image) && !(facts.exeKnown && facts.exe.filename().string() == image))
            facts.winePrefix = winePrefixOf(procDir);
        found.push_back(describeProcess(static_cast<std::uint32_t>(number), facts));
    }
    // Handed over only after a complete walk, so a readdir failure midway leaves `out` empty, not
    // partly filled.
    out = std::move(found);
    return true;
}

}  // namespace platform
