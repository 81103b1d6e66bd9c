#pragma once
// The names of held folders, shared by each system's held folders; not for
// callers above this folder.
#include <string>
#include <string_view>
#include <system_error>

namespace platform::heldnames {

// Whether a prefix or suffix can be part of one name (no separator, no NUL).
bool validPart(std::string_view part);
// A new name: `prefix`, six random letters or digits, `suffix`.
std::error_code randomName(std::string_view prefix, std::string_view suffix, std::string& out);
// Whether `name` is one that `prefix` and `suffix` make.
bool madeFrom(std::string_view name, std::string_view prefix, std::string_view suffix);

}  // namespace platform::heldnames
