/*
 * Looks up user texts in the wxWidgets translations; the four public overloads share lookup and
 * differ only in the string type they return.
 */
#include "foundation/message.h"

#include <wx/string.h>
#include <wx/translation.h>

namespace {

wxString lookup(const char* id) {
    const wxString msgid = wxString::FromAscii(id);
    if (wxTranslations* translations = wxTranslations::Get()) {
        if (const wxString* found = translations->GetTranslatedString(msgid)) return *found;
    }
    // Reached with no translations object set, or when it has no entry for the id.
    return msgid;
}

}  // namespace

std::string trUtf8(const char* id) {
    return lookup(id).ToStdString(wxConvUTF8);
}

std::string trUtf8(const std::string& id) { return trUtf8(id.c_str()); }

std::wstring translateWide(const char* id) { return lookup(id).ToStdWstring(); }

std::wstring translateWide(const std::string& id) { return translateWide(id.c_str()); }
