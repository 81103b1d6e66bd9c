#include "game/install_ledger.h"

#include "foundation/helpers.h"

std::string isoLocalTime() { return nowLocalIso(); }
