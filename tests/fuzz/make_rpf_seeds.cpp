// Writes the seed corpus of the RPF fuzz target into the folder given as the
// only argument: make_rpf_seeds <folder>.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/rpf_seeds.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : rpffuzz::seedInputs()) {
        std::ofstream out(folder / (name + ".rpf"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
            return 1;
        }
    }
    return 0;
}
