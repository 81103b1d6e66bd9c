#pragma once
// The two conversions every view makes: a source text through the
// translation catalogue, and UTF-8 bytes from the engines into a wxString.
#include <string>

#include <wx/string.h>

#include "foundation/message.h"

namespace ui {

// The translated text of the English source text `id`.
inline wxString tr(const char* id) { return wxString::FromUTF8(trUtf8(id)); }

// UTF-8 bytes (embedded zero bytes included) as a wxString.
inline wxString utf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

}  // namespace ui
