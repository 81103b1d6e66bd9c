// File identity, the part that is the same on every system: its text.
#include "platform/fileid.h"

#include <cinttypes>
#include <cstdio>

namespace platform {

std::string FileId::text() const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016" PRIx64 "-%016" PRIx64, volumeSerial, fileIndex);
    return buf;
}

}  // namespace platform
