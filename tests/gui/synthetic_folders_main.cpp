// Writes the synthetic folders of the program's GUI test and layout test:
//   vintrel_synthetic_folders OUT
// makes OUT/game (with its marker), OUT/archives and an empty OUT/snapshots,
// the same bytes every time. Existing folders of those names are replaced.
#include <cstdio>
#include <exception>

#include "support/synthetic_folders.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
        return 2;
    }
    try {
        const auto made = testsupport::writeSyntheticFolders(argv[1]);
        std::printf("game folder:     %s\narchives folder: %s\nsnapshot folder: %s\n", made.game.c_str(),
                    made.archives.c_str(), made.snapshots.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
