/*
 * Measures nesting with a counter in one pass, without recursion, and lets the parser see only
 * text that passed.
 */
#include "platform/jsontext.h"

namespace platform {

bool jsonDepthWithin(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With maxDepth 2, "[[1]]" passes and "[[[" fails at the third bracket.
            if (++depth > maxDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

bool parseJsonLimited(std::string_view text, nlohmann::json& out, std::size_t maxDepth) {
    if (!jsonDepthWithin(text, maxDepth)) return false;
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false, false);
    // With exceptions off, a syntax error arrives as a discarded value.
    if (parsed.is_discarded()) return false;
    out = std::move(parsed);
    return true;
}

}  // namespace platform
