// Durable writes, the part that is the same on every system: the names of
// side files.
#include "platform/durable.h"

#include <atomic>
#include <cstdint>

#include "platform/crypto.h"
#include "platform/fs.h"

namespace platform {

// A side name that nobody else uses: "." + target + "." + 12 hex digits + ".tmp"
// (the target's name cut so the side name stays within NAME_MAX).
std::string uniqueSideName(const std::string& target) {
    std::string random;
    if (auto ec = randomBytes(6, random)) {
        // Without random bytes fall back on the process id and a counter:
        // O_EXCL still refuses a name that exists.
        static std::atomic<std::uint64_t> counter{0};
        const std::uint64_t v = (static_cast<std::uint64_t>(currentProcessId()) << 20) ^ ++counter;
        random.assign(reinterpret_cast<const char*>(&v), 6);
    }
    return "." + target.substr(0, 200) + "." + hexEncode(random.data(), random.size()) + ".tmp";
}

}  // namespace platform
