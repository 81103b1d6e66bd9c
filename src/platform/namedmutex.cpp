// Named mutexes, the part that is the same on every system: the file name
// that stands for a mutex's name.
#include "platform/namedmutex.h"

namespace platform {

std::string NamedMutex::fileNameFor(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    // "." and ".." would name folders; the suffix also keeps every name apart
    // from files that are not mutexes.
    out += ".lock";
    return out;
}

}  // namespace platform
