#pragma once
// Fuzz inputs through the OpenIV package code: the description parser, the
// path normaliser and the text edits, each with the promises it makes checked.
// Shared by the libFuzzer targets and by the unit test that replays sample
// inputs, so both run the same code. A broken promise calls __builtin_trap().
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rpf/oiv_package.h"
#include "rpf/oiv_text.h"

namespace oivfuzz {

#define OIVFUZZ_ASSERT(cond) \
    do {                     \
        if (!(cond)) __builtin_trap(); \
    } while (0)

// A normalised path is a fixed point, relative, bounded and free of "." and "..".
inline void checkNormalised(const std::string& path) {
    OIVFUZZ_ASSERT(!path.empty() && path.size() <= oiv::kMaxPathBytes);
    OIVFUZZ_ASSERT(oiv::normalisePath(path) == path);
    OIVFUZZ_ASSERT(path.front() != '/' && path.back() != '/');
    OIVFUZZ_ASSERT(path.find('\\') == std::string::npos && path.find("//") == std::string::npos);
    OIVFUZZ_ASSERT(path != ".." && path.rfind("../", 0) != 0 && path.find("/../") == std::string::npos);
    OIVFUZZ_ASSERT(path.find(':') == std::string::npos);
}

inline int runPath(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string out = oiv::normalisePath(text);
    if (!out.empty()) checkNormalised(out);
    return 0;
}

inline int runAssembly(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    oiv::Package package;
    std::string error;
    const int code = oiv::parseAssembly(text, package, error);
    OIVFUZZ_ASSERT(code == oiv::kLoaded || code == oiv::kInvalid || code == oiv::kNotForGtaV);
    if (code != oiv::kLoaded) {
        OIVFUZZ_ASSERT(!error.empty());
        OIVFUZZ_ASSERT(package.instructions.empty() && package.createArchives.empty() && package.name.empty());
        return 0;
    }
    OIVFUZZ_ASSERT(error.empty());
    OIVFUZZ_ASSERT(!package.instructions.empty() && package.instructions.size() <= oiv::kMaxInstructions);
    for (const oiv::Instruction& ins : package.instructions) {
        OIVFUZZ_ASSERT(ins.kind >= oiv::Instruction::kAdd && ins.kind <= oiv::Instruction::kUnknown);
        if (ins.kind != oiv::Instruction::kUnknown) checkNormalised(ins.path);
        if (ins.kind == oiv::Instruction::kAdd) checkNormalised(ins.source);
        int levels = 0;
        if (!ins.archive.empty()) {
            std::size_t begin = 0;
            while (true) {
                const std::size_t end = ins.archive.find('>', begin);
                checkNormalised(ins.archive.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
                ++levels;
                if (end == std::string::npos) break;
                begin = end + 1;
            }
        }
        OIVFUZZ_ASSERT(levels <= oiv::kMaxArchiveNesting);
        OIVFUZZ_ASSERT(!oiv::describeInstruction(ins).empty());
        std::string result, problem;
        (void)oiv::applyTextInstructions("a\r\nb\r\n", ins.edits, result, problem, nullptr);
    }
    return 0;
}

// The input is the file's bytes, a 0xFF byte, then edits as lines
// "<op><flags><line>\x01<text>" separated by 0xFE.
inline int runText(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t split = all.find('\xFF');
    const std::string_view content = all.substr(0, split);
    std::vector<oiv::TextEdit> edits;
    if (split != std::string_view::npos) {
        std::string_view rest = all.substr(split + 1);
        while (!rest.empty() && edits.size() < 16) {
            const std::size_t end = rest.find('\xFE');
            std::string_view one = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (one.size() < 2) continue;
            oiv::TextEdit edit;
            edit.op = static_cast<unsigned char>(one[0]) % 4;
            edit.after = (one[1] & 1) != 0;
            edit.mask = (one[1] & 2) != 0;
            one.remove_prefix(2);
            const std::size_t sep = one.find('\x01');
            edit.line = std::string(one.substr(0, sep));
            if (sep != std::string_view::npos) edit.text = std::string(one.substr(sep + 1));
            edits.push_back(std::move(edit));
        }
    }
    std::string result = "unchanged", problem;
    std::vector<std::string> notes;
    const bool ok = oiv::applyTextInstructions(content, edits, result, problem, &notes);
    if (!ok) {
        OIVFUZZ_ASSERT(result == "unchanged" && !problem.empty());
        return 0;
    }
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    // A byte order mark stays (the result may also begin with those bytes when
    // the lines before them were deleted).
    if (content.substr(0, 3) == bom) OIVFUZZ_ASSERT(result.substr(0, 3) == bom);
    if (edits.empty() && content.find('\r') == std::string_view::npos) OIVFUZZ_ASSERT(result == content);
    // Only the line ending of the last line decides whether one is written.
    if (!result.empty() && result != bom) {
        const bool endedWithNewline = content.size() > (content.substr(0, 3) == bom ? 3u : 0u) && content.back() == '\n';
        OIVFUZZ_ASSERT((result.back() == '\n') == endedWithNewline || !endedWithNewline);
    }
    return 0;
}

}  // namespace oivfuzz
