#pragma once
// Fuzz inputs through the online services' readers of outside text: the strict
// JSON reading of the AI Repair service's answers, the server-sent events
// reader, the sign-in's query parser and the ID-token check, each with the
// promises it makes checked. Shared by the libFuzzer targets and by the unit
// test that replays sample inputs. A broken promise calls __builtin_trap().
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "online/aiapi.h"
#include "online/oidc.h"

namespace onlinefuzz {

#define ONLINEFUZZ_ASSERT(cond)            \
    do {                                   \
        if (!(cond)) __builtin_trap();     \
    } while (0)

inline std::string text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A value read strictly is written again and read back unchanged.
inline int runParseStrict(const std::uint8_t* data, std::size_t size) {
    const std::string input = text(data, size);
    const aiapi::Json value = aiapi::parseStrict(input);
    (void)aiapi::errorCode(value);
    if (value.is_discarded()) return 0;
    std::string again;
    ONLINEFUZZ_ASSERT(aiapi::writeCompact(value, again));
    const aiapi::Json back = aiapi::parseStrict(again);
    ONLINEFUZZ_ASSERT(!back.is_discarded() && back == value);
    return 0;
}

// The reader never holds more than its limit plus one chunk, and splitting
// the stream differently never changes the events it hands on.
inline int runSse(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string input = text(data + 1, size - 1);
    auto collect = [&](std::size_t chunk, std::string& events) {
        aiapi::SseParser parser;
        parser.maxBytes = 256;
        parser.onEvent = [&](const std::string& name, const std::string& d) {
            ONLINEFUZZ_ASSERT(name.size() + d.size() <= 256 + chunk + 256);
            events += name + '\0' + d + '\0';
        };
        for (std::size_t at = 0; at < input.size(); at += chunk) {
            const std::size_t n = std::min(chunk, input.size() - at);
            const bool go = parser.feed(input.data() + at, n);
            ONLINEFUZZ_ASSERT(parser.pending.size() <= parser.maxBytes + n);
            if (!go) return false;
        }
        return true;
    };
    std::string a, b;
    const bool wholeOk = collect(input.size() ? input.size() : 1, a);
    const bool piecesOk = collect(piece, b);
    if (wholeOk && piecesOk) ONLINEFUZZ_ASSERT(a == b);
    return 0;
}

// A parsed query has only non-empty, distinct names; the callback reading
// gives one of its five results and a code only for result 0.
inline int runQuery(const std::uint8_t* data, std::size_t size) {
    const std::string input = text(data, size);
    std::map<std::string, std::string> query;
    if (oidc::parseQuery(input, query)) {
        for (const auto& [name, value] : query) ONLINEFUZZ_ASSERT(!name.empty());
    }
    bool ok = false;
    const std::string decoded = oidc::urlDecode(input, ok);
    ONLINEFUZZ_ASSERT(ok || decoded.empty());
    ONLINEFUZZ_ASSERT(decoded.size() <= input.size());
    std::string code;
    const auto result = oidc::parseCallback("/callback?" + input, "S", code);
    ONLINEFUZZ_ASSERT(result >= 0 && result <= 4);
    ONLINEFUZZ_ASSERT((result == oidc::callbackCode) == !code.empty());
    if (!code.empty()) ONLINEFUZZ_ASSERT(oidc::isPlainToken(code));
    (void)oidc::isOwnCallback("/callback?" + input, "S");
    return 0;
}

// The ID-token check on any token and any key set: one of its ten results,
// and a valid identity only for result 0.
inline int runIdToken(const std::uint8_t* data, std::size_t size) {
    const std::string input = text(data, size);
    const auto split = input.find('\n');
    const std::string token = input.substr(0, split);
    const std::string keys = split == std::string::npos
                                 ? std::string(R"({"keys":[{"kid":"k","kty":"RSA","n":"AQAB","e":"AQAB"}]})")
                                 : input.substr(split + 1);
    oidc::Config config;
    config.issuer = "https://id.test/realms/vintrel";
    oidc::Identity identity;
    const auto result = oidc::verifyIdToken(token, keys, config, "N", 1800000000, identity, 60);
    ONLINEFUZZ_ASSERT(result >= 0 && result <= 9);
    if (result == oidc::idValid) {
        ONLINEFUZZ_ASSERT(!identity.subject.empty() && identity.subject.size() <= 255);
        ONLINEFUZZ_ASSERT(identity.displayName.size() <= 200);
    } else {
        ONLINEFUZZ_ASSERT(identity.subject.empty());
    }
    return 0;
}

}  // namespace onlinefuzz
