// Held folders, the part that is the same on every system: their names,
// moving one, and the work root as their usual place. Making, holding and
// sweeping them are each system's (posix/, win32/).
#include "platform/heldfolder.h"

#include <utility>

#include "platform/crypto.h"
#include "platform/heldfolder_names.h"
#include "platform/userdirs.h"

namespace platform {

namespace heldnames {

bool validPart(std::string_view part) {
    return part.find('/') == std::string_view::npos && part.find('\\') == std::string_view::npos &&
           part.find('\0') == std::string_view::npos;
}

std::error_code randomName(std::string_view prefix, std::string_view suffix, std::string& out) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string random;
    if (auto ec = randomBytes(6, random)) return ec;
    out.assign(prefix);
    for (unsigned char c : random) out += kChars[c % (sizeof kChars - 1)];
    out += suffix;
    return {};
}

bool madeFrom(std::string_view name, std::string_view prefix, std::string_view suffix) {
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace heldnames

HeldFolder::~HeldFolder() { remove(); }

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

std::error_code HeldFolder::makeInWorkRoot(std::string_view prefix) {
    std::filesystem::path root;
    if (auto ec = workRoot(root)) return ec;
    return make(root, prefix);
}

void HeldFolder::release() {
    fd_.reset();
    path_.clear();
}

}  // namespace platform
