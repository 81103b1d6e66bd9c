#pragma once
// The application object: start-up of the window program.
#include <wx/app.h>

class MyApp : public wxApp {
public:
    ~MyApp() override;
    bool OnInit() override;
};
