#pragma once
// The application object: start-up of the window program.
#include <wx/app.h>

class MyApp : public wxApp {
public:
    ~MyApp() override;
    bool OnInit() override;

    // True when OnInit found that this desktop lets no window be made (Wine
    // without its display, for one); it then said so on stderr and ended the
    // start, before any view met a control without a window.
    static bool noWindows();
};
