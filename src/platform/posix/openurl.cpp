#include "platform/openurl.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/launcher.h"

extern char** environ;

namespace platform {

namespace {

std::mutex& openerMutex() {
    static std::mutex m;
    return m;
}

std::function<bool(const std::string&)>& opener() {
    static std::function<bool(const std::string&)> f;
    return f;
}

bool startsWithNoCase(const std::string& text, const char* prefix, std::size_t& length) {
    std::size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    length = i;
    return true;
}

}  // namespace

bool isWebAddress(const std::string& url) {
    std::size_t start = 0;
    if (!startsWithNoCase(url, "http://", start) && !startsWithNoCase(url, "https://", start)) return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    // The host runs up to the first "/", "?" or "#"; it may carry a port but
    // must name something.
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t at = host.rfind('@');
    const std::string name = host.substr(at == std::string::npos ? 0 : at + 1);
    return !name.empty() && name[0] != ':' && name[0] != '.';
}

void setUrlOpener(std::function<bool(const std::string&)> f) {
    std::lock_guard<std::mutex> lock(openerMutex());
    opener() = std::move(f);
}

bool openUrl(const std::string& url) {
    if (!isWebAddress(url)) return false;
    {
        std::lock_guard<std::mutex> lock(openerMutex());
        if (opener()) return opener()(url);
    }
    pid_t pid = 0;
    return !startProgram({"xdg-open", url}, {}, pid);
}

bool openFolder(const std::filesystem::path& folder, int patienceMs) {
    if (folder.empty()) return false;
    std::string target = folder.string();
    // A path that starts with "-" would read as an option.
    if (target[0] == '-') target = "./" + target;
    char program[] = "xdg-open";
    char* args[] = {program, target.data(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, program, nullptr, nullptr, args, environ) != 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running (some openers wait for the file manager): reaped when it ends.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace platform
