#pragma once
// The words and row colours of a check's or a diagnosis's severity, shared by
// the views that list findings.
#include <cstdint>

#include <wx/string.h>

namespace views {

// 0 "OK", 1 "Info", 2 "Warning", 3 "Error" (translated); any other value empty.
wxString severityText(std::int32_t severity);
// The row tone (ui::Tone): 0 Ok, 2 Warning, 3 Error, any other Info.
int severityTone(std::int32_t severity);

}  // namespace views
