#pragma once
// In-place replacement of one binary file of an RPF7 archive.
//
// The new data is appended at the end of the archive file (on a 512-byte
// block) and flushed to disk; only then is the file's 16-byte entry rewritten
// to point at it, and flushed again. The file is read back through a fresh
// reader and compared. An interruption at any point leaves an archive that
// opens with either the old or the new contents of that file (the old data
// stays in the archive, unreferenced; an interrupted call may leave unused
// bytes at the end). When anything fails after the archive was first written,
// the old entry and length are put back and flushed; the message says whether
// that worked.
//
// Refused: resources, folders, files inside nested archives, encrypted
// archives. A compressed or encrypted binary file may be replaced; the new
// entry is stored uncompressed and unencrypted.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rpf/rpf_writer.h"

namespace rpf {

// Puts `data` into the binary file at `path` ("/" or "\" separated, letter
// case ignored) of the archive file `archive`. False with the first failure's
// translated text in `error`. `layer` null: the real file system.
bool replaceInPlace(const std::filesystem::path& archive, std::string_view path, const std::vector<std::uint8_t>& data,
                    std::string& error, FileLayer* layer = nullptr);

}  // namespace rpf
