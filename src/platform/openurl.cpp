// Opening web addresses and folders: which texts are web addresses, and the
// openers a test puts in place of the system's. The system's own start of a
// browser or file manager is in posix/ and win32/.
#include "platform/openurl.h"

#include <mutex>

#include "platform/openurl_system.h"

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

std::function<bool(const std::filesystem::path&)>& folderOpener() {
    static std::function<bool(const std::filesystem::path&)> f;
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

bool openUrl(const std::string& url, int patienceMs) {
    if (!isWebAddress(url)) return false;
    {
        std::lock_guard<std::mutex> lock(openerMutex());
        if (opener()) return opener()(url);
    }
    return openWebAddressWithSystem(url, patienceMs);
}

void setFolderOpener(std::function<bool(const std::filesystem::path&)> f) {
    std::lock_guard<std::mutex> lock(openerMutex());
    folderOpener() = std::move(f);
}

bool openFolder(const std::filesystem::path& folder, int patienceMs) {
    if (folder.empty()) return false;
    std::function<bool(const std::filesystem::path&)> replaced;
    {
        std::lock_guard<std::mutex> lock(openerMutex());
        replaced = folderOpener();
    }
    // Called outside the lock: a test's opener may take its time.
    if (replaced) return replaced(folder);
    return openFolderWithSystem(folder, patienceMs);
}

}  // namespace platform
