#include "gui_support/gui_test.h"

#include <chrono>
#include <cstdlib>

#include <wx/choicdlg.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/msgdlg.h>

#include "ui/native.h"

namespace guitest {

void pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        wxTheApp->ProcessPendingEvents();
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
            while (loop->Pending()) loop->Dispatch();
            loop->ProcessIdle();
        }
        wxMilliSleep(5);
    }
}

bool pumpUntil(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        pump(20);
    }
    return done();
}

DialogScript::DialogScript(int fallback) : fallback_(fallback) { Register(); }
DialogScript::~DialogScript() { Unregister(); }
void DialogScript::push(Answer answer) { answers_.push_back(std::move(answer)); }

bool DialogScript::saw(const std::string& title, const std::string& part) const {
    for (const SeenDialog& d : seen)
        if (d.title == title && d.message.find(part) != std::string::npos) return true;
    return false;
}

void click(wxWindow* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}
void DialogScript::push(int result) {
    answers_.push_back([result](wxDialog*) { return result; });
}

int DialogScript::Enter(wxDialog* dialog) {
    SeenDialog s;
    s.title = dialog->GetTitle().utf8_string();
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
        s.message = box->GetMessage().utf8_string();
        if (!box->GetExtendedMessage().empty()) s.message += "\n\n" + box->GetExtendedMessage().utf8_string();
    }
    if (auto* choice = dynamic_cast<wxSingleChoiceDialog*>(dialog)) {
        for (wxWindow* child : choice->GetChildren()) {
            if (auto* list = dynamic_cast<wxListBox*>(child))
                for (const wxString& c : list->GetStrings()) s.choices.push_back(c.utf8_string());
            if (auto* text = dynamic_cast<wxStaticText*>(child)) s.message += text->GetLabel().utf8_string();
        }
    }
    seen.push_back(s);
    if (next_ < answers_.size()) return answers_[next_++](dialog);
    return fallback_;
}

void DialogScript::Exit(wxDialog*) {}

bool savePicture(wxWindow* topLevel, const std::filesystem::path& file) {
    wxImage image = ui::native::windowPicture(topLevel);
    if (!image.IsOk()) return false;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    if (!image.SaveFile(wxString::FromUTF8(file.string()), wxBITMAP_TYPE_PNG)) return false;
    const unsigned char* d = image.GetData();
    const long n = static_cast<long>(image.GetWidth()) * image.GetHeight();
    for (long i = 1; i < n; ++i)
        if (d[3 * i] != d[0] || d[3 * i + 1] != d[1] || d[3 * i + 2] != d[2]) return true;
    return false;
}

std::filesystem::path shotsFolder() {
    const char* env = std::getenv("VINTREL_SHOTS");
    return env && *env ? std::filesystem::path(env) : std::filesystem::path("shots");
}

}  // namespace guitest
