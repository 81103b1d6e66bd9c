#pragma once
// The standard output of the window program. On Linux a program always has
// the streams it was started with. On Windows the window program is built for
// the window subsystem, so Windows gives it no console of its own: started
// from a command prompt with its output not redirected, what it prints
// (--version, --help, the test modes' log lines) would go nowhere.
namespace platform {

// Windows: for each of stdout and stderr that has no file, pipe or console
// behind it, joins the console of the process that started this one (when
// that process has one) and sends the stream there. Streams redirected by the
// caller stay as they are. Linux: nothing to do.
void useStartingConsole();

}  // namespace platform
