#pragma once
// Reading JSON documents that other programs (or mods) can write: the text is
// first scanned for its nesting depth, so a hostile document of a million
// nested arrays is refused before the parser or a later dump recurses into it.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

// Nesting depth the program's own documents never come near.
inline constexpr std::size_t kMaxJsonDepth = 64;

// True when no array or object in the text (outside strings) is nested deeper
// than `maxDepth`. Does not check anything else.
bool jsonDepthWithin(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// Parses strictly (no comments, nothing but white space after the value)
// within the depth limit; false with `out` untouched on any fault.
bool parseJsonLimited(std::string_view text, nlohmann::json& out, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace platform
