// Named mutexes on Windows: kernel mutex objects in the session namespace
// (Local\), only ever tried. The object's existence is the hold: the first
// CreateMutexW of a name makes it and holds it, every later one (in another
// process, or another thread here) finds it (ERROR_ALREADY_EXISTS) and is
// refused; closing the handle, also by the system when the holder dies, frees
// the name. An in-process table {name -> owning thread, count} lets the owning
// thread take a mutex again and any thread release it.
#include "platform/win32/win32.h"

#include <map>
#include <mutex>
#include <thread>

#include "platform/crypto.h"
#include "platform/namedmutex.h"
#include "platform/winerror.h"

namespace platform {

using namespace win32;

namespace {

struct Entry {
    std::thread::id owner;
    unsigned long count = 0;
    HANDLE handle = nullptr;
};

struct Table {
    std::mutex guard;
    std::map<std::string, Entry> entries;
};

Table& table() {
    static Table instance;
    return instance;
}

// Folder names compare without regard to ASCII case here.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The kernel name of a mutex: "Local\" (or the namespace it names) and the
// rest with no further "\" (kernel names allow none there).
std::string kernelName(std::string_view name) {
    std::string space = "Local\\";
    if (name.rfind("Local\\", 0) == 0) name.remove_prefix(6);
    else if (name.rfind("Global\\", 0) == 0) space = "Global\\", name.remove_prefix(7);
    std::string rest;
    for (char c : name) rest += c == '\\' ? '_' : c;
    if (rest.size() > 200) {
        const auto digest = sha256Digest(rest);
        rest = rest.substr(0, 100) + "-" + (digest ? hexEncode(digest->data(), digest->size()) : std::string());
    }
    return space + rest;
}

std::unique_ptr<NamedMutex> acquire(std::string key, NamedMutex::Outcome& outcome, std::error_code& ec,
                                    NamedMutex* (*make)(std::string)) {
    ec.clear();
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.guard);
    auto it = t.entries.find(key);
    if (it != t.entries.end()) {
        if (it->second.owner == std::this_thread::get_id()) {
            ++it->second.count;
            outcome = NamedMutex::Outcome::acquired;
            return std::unique_ptr<NamedMutex>(make(std::move(key)));
        }
        outcome = NamedMutex::Outcome::busy;
        return nullptr;
    }
    const std::wstring wide = widen(key);
    HANDLE h = ::CreateMutexW(nullptr, FALSE, wide.c_str());
    const DWORD code = ::GetLastError();
    if (!h) {
        outcome = NamedMutex::Outcome::failed;
        ec = winError(static_cast<int>(code ? code : ERROR_GEN_FAILURE));
        return nullptr;
    }
    if (code == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(h);
        outcome = NamedMutex::Outcome::busy;
        return nullptr;
    }
    Entry entry;
    entry.owner = std::this_thread::get_id();
    entry.count = 1;
    entry.handle = h;
    t.entries.emplace(key, entry);
    outcome = NamedMutex::Outcome::acquired;
    return std::unique_ptr<NamedMutex>(make(std::move(key)));
}

// The kernel name of a mutex kept in a folder of its own (the tests').
std::string folderKernelName(const std::filesystem::path& folder, std::string_view name) {
    const std::string folderText = lowerAscii(utf8Path(std::filesystem::absolute(folder)));
    const auto digest = sha256Digest(folderText);
    const std::string scope = digest ? hexEncode(digest->data(), 8) : std::string("folder");
    return kernelName("Local\\vintrel-" + scope + "-" + NamedMutex::fileNameFor(name));
}

// The object exists only while a handle is open, that is while it is held.
bool held(const std::string& key) {
    {
        Table& t = table();
        std::lock_guard<std::mutex> hold(t.guard);
        if (t.entries.count(key)) return true;
    }
    HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, widen(key).c_str());
    if (!h) return false;
    ::CloseHandle(h);
    return true;
}

}  // namespace

bool NamedMutex::isHeld(std::string_view name) { return held(kernelName(name)); }

bool NamedMutex::isHeldIn(const std::filesystem::path& folder, std::string_view name) {
    return held(folderKernelName(folder, name));
}

std::unique_ptr<NamedMutex> NamedMutex::tryAcquire(std::string_view name, Outcome& outcome, std::error_code& ec) {
    return acquire(kernelName(name), outcome, ec, [](std::string key) { return new NamedMutex(std::move(key)); });
}

std::unique_ptr<NamedMutex> NamedMutex::tryAcquireIn(const std::filesystem::path& folder, std::string_view name,
                                                     Outcome& outcome, std::error_code& ec) {
    // A folder of mutexes of its own (the tests'): its own part of the
    // session namespace, named after the folder.
    return acquire(folderKernelName(folder, name), outcome, ec,
                   [](std::string key) { return new NamedMutex(std::move(key)); });
}

NamedMutex::~NamedMutex() {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.guard);
    auto it = t.entries.find(key_);
    if (it == t.entries.end()) return;
    if (--it->second.count == 0) {
        ::CloseHandle(it->second.handle);
        t.entries.erase(it);
    }
}

}  // namespace platform
