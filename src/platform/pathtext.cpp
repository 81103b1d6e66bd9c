#include "platform/pathtext.h"

namespace platform {

// A path made from char8_t text reads it as UTF-8 on every system; on Linux
// the bytes are taken as they are.
std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8OfPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace platform
