#include "ui/reader.h"

#include <system_error>
#include <thread>

#include <wx/app.h>

#include "foundation/message.h"

namespace ui {

std::function<void()>& readProbeForTesting() {
    static std::function<void()> probe;
    return probe;
}

std::string readErrorText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return trUtf8("An unknown error occurred.");
}

void postToGuiThread(std::function<void()> call) {
    if (wxTheApp) wxTheApp->CallAfter(std::move(call));
}

void runDetached(std::function<void()> work) {
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    try {
        std::thread([shared] { (*shared)(); }).detach();
    } catch (const std::system_error&) {
        (*shared)();
    }
}

}  // namespace ui
