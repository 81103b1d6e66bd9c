#pragma once
// The install ledger of a game folder, and its small shared helpers.
#include <string>

// The local time now as "%Y-%m-%dT%H:%M:%S" (no zone, no fraction).
std::string isoLocalTime();
