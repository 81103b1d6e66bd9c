#pragma once
// The line edits of an OpenIV text instruction, applied to the bytes of one
// file: insert a line before or after an anchor line, replace a line, delete a
// line, each anchor found by trimmed comparison or by a "*"/"?" mask.
//
// The file's form is kept: a UTF-8 byte order mark stays in front, the line
// ending is "\r\n" when the file holds one anywhere (else "\n") and is used for
// every line, and a final line ending is written exactly when the file had one.
// New and replacing lines take the indentation of their anchor line.
//
// Works on bytes and lines only, touches no file, keeps no state; any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rpf/oiv_package.h"

namespace oiv {

// Applies `edits` in order (each sees the lines the ones before it left) to
// `content`. True with the new bytes in `result`; false with the translated
// reason in `problem` and `result` untouched. `notes` (may be null) receives
// translated lines for edits that needed no change.
bool applyTextInstructions(std::string_view content, const std::vector<TextEdit>& edits, std::string& result,
                           std::string& problem, std::vector<std::string>* notes);

// Index of the first line equal to `text` when both are trimmed (bytes, with
// case); -1 when there is none.
long findLine(const std::vector<std::string>& lines, std::string_view text);

// Indices of every line that matches `mask` (trimmed, ASCII case ignored, "*"
// any run of bytes, "?" one byte), in order.
std::vector<std::size_t> findMaskLines(const std::vector<std::string>& lines, std::string_view mask);

// The spaces and tabs a line starts with; empty for a blank line.
std::string leadingBlanks(std::string_view line);

// Whether a whole text matches a mask as findMaskLines compares them.
bool maskMatches(std::string_view text, std::string_view mask);

}  // namespace oiv
