#pragma once
// Fuzz inputs through the diagnostics: the privacy mask and the log parser
// with the rule engine, each with the promises it makes checked. Shared by the
// libFuzzer targets and by the unit test that replays sample inputs, so both
// run the same code. A broken promise calls __builtin_trap().
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/diagnostic_engine.h"
#include "diagnostics/logscan.h"
#include "diagnostics/redact.h"
#include "platform/pathrules.h"

namespace diagfuzz {

#define DIAGFUZZ_ASSERT(cond) \
    do {                      \
        if (!(cond)) __builtin_trap(); \
    } while (0)

// The mask never grows a text more than its largest placeholder per byte,
// keeps valid UTF-8 valid, and masks a game folder it is given.
inline int runRedact(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* game : {"", "C:\\Games\\GTA V", "/srv/gta"}) {
        const std::string out = redactText(text, game);
        DIAGFUZZ_ASSERT(out.size() <= 8 * text.size() + 16);
        if (platform::isValidUtf8(text)) DIAGFUZZ_ASSERT(platform::isValidUtf8(out));
    }
    const std::string withGame = redactText(text + " C:\\Games\\GTA V\\x", "C:\\Games\\GTA V");
    DIAGFUZZ_ASSERT(withGame.size() >= 8 && withGame.compare(withGame.size() - 8, 8, "<game>\\x") == 0);
    return 0;
}

// Lines are the text cut at line feeds; the exception scan keeps its caps and
// its line numbers inside the log; the rules run on every kind of log.
inline int runLogscan(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t feeds = 0;
    for (char c : text) feeds += c == '\n';
    const std::size_t expectedLines = feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
    std::vector<logscan::LogFile> logs;
    for (int kind = 0; kind < 5; ++kind) {
        logscan::LogFile log = logscan::parseLogText(text, kind);
        DIAGFUZZ_ASSERT(log.lineCount() == expectedLines);
        for (std::size_t i = 0; i < log.lineCount(); ++i) {
            const logscan::LogLine line = log.line(i);
            DIAGFUZZ_ASSERT(line.text.find('\n') == std::string_view::npos);
            DIAGFUZZ_ASSERT(line.stamp.size() < 40);
        }
        DIAGFUZZ_ASSERT(log.exceptions.size() <= logscan::kMaxExceptions);
        for (const logscan::LogException& ex : log.exceptions) {
            DIAGFUZZ_ASSERT(ex.frames.size() <= logscan::kMaxFrames);
            DIAGFUZZ_ASSERT(ex.line >= 1 && ex.line <= log.lineCount());
            DIAGFUZZ_ASSERT(logscan::excerpt(log, ex.line, 1, 30).size() <= 32);
        }
        if (kind != 0) DIAGFUZZ_ASSERT(log.exceptions.empty() && log.plugins.empty());
        logs.push_back(std::move(log));
    }
    try {
        const auto findings = DiagnosticEngine::applyRules({}, logs, GameInfo{});
        DIAGFUZZ_ASSERT(!findings.empty());
        for (std::size_t i = 1; i < findings.size(); ++i)
            DIAGFUZZ_ASSERT(findings[i - 1].severity >= findings[i].severity);
    } catch (const PatternTooComplex&) {
        // A line no built-in pattern can finish on ends the analysis: allowed.
    }
    return 0;
}

}  // namespace diagfuzz
