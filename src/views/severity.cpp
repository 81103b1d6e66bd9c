/*
 * Two switches map a severity number: one to an English message id, translated on each call, the
 * other to a tone. 1 shares its tone with unknown numbers, which get no word.
 */
#include "views/severity.h"

#include "foundation/message.h"
#include "ui/theme.h"

namespace views {

wxString severityText(std::int32_t severity) {
    const char* id = nullptr;
    switch (severity) {
        case 0: id = "OK"; break;
        case 1: id = "Info"; break;
        case 2: id = "Warning"; break;
        case 3: id = "Error"; break;
        default: return wxString();
    }
    return wxString::FromUTF8(trUtf8(id));
}

int severityTone(std::int32_t severity) {
    switch (severity) {
        case 0: return ui::Ok;
        case 2: return ui::Warning;
        case 3: return ui::Error;
        default: return ui::Info;
    }
}

}  // namespace views
