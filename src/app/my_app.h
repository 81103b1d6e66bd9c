#pragma once
// The application object: start-up of the window program.
#include <wx/app.h>

class MyApp : public wxApp {
public:
    ~MyApp() override;
    bool OnInit() override;
};

namespace app {
// Start-up steps that need no window: the settings store of this run, the
// installation override, the look (theme name from the command line or the
// store) and the translations; then the work folders a killed run left.
void prepareRun(const std::vector<std::string>& args);
}  // namespace app
