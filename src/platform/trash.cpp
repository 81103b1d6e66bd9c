// The Recycle Bin, the part that is the same on every system: the escaping
// of an original path for an info file, and the test seam of a move's steps.
#include "platform/trash.h"

#include <mutex>
#include <utility>

#include "platform/trash_steps.h"

namespace platform {

namespace {

std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}

std::function<void(trash_detail::Step)>& stepHook() {
    static std::function<void(trash_detail::Step)> hook;
    return hook;
}

}  // namespace

std::string trashPathEscape(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

namespace trash_detail {

void setStepHook(std::function<void(Step)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    stepHook() = std::move(hook);
}

void reachStep(Step step) {
    std::function<void(Step)> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        hook = stepHook();
    }
    if (hook) hook(step);
}

}  // namespace trash_detail

}  // namespace platform
