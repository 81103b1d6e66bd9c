#pragma once
// The seed inputs of the RPF fuzz target, made by code: sound archives of
// every entry kind, nested and encrypted ones, and a few broken on purpose.
// make_rpf_seeds writes them out as a corpus; the unit test replays them.
#include <string>
#include <utility>
#include <vector>

#include "support/rpf_fixture.h"

namespace rpffuzz {

inline std::vector<std::pair<std::string, testsupport::Bytes>> seedInputs() {
    using namespace testsupport;
    std::vector<std::pair<std::string, Bytes>> seeds;
    auto text = [](std::size_t n, char c) { return Bytes(n, static_cast<std::uint8_t>(c)); };

    const RpfImage inner = RpfBuilder().file("deep/note.txt", "nested").compressedFile("z.bin", text(300, 'z')).build();
    const RpfImage sample = RpfBuilder()
                                .file("readme.txt", "hello")
                                .compressedFile("common/data/a.meta", text(2000, 'm'))
                                .resource("x64/m.ydr", makeResource(0x10, 0, text(131072, 'r')))
                                .file("x64/dlc.rpf", inner.bytes)
                                .folder("empty")
                                .build();
    seeds.emplace_back("sample", sample.bytes);
    seeds.emplace_back("nested_twice",
                       RpfBuilder().file("a.rpf", RpfBuilder().file("b.rpf", inner.bytes).build().bytes).build().bytes);
    seeds.emplace_back("encrypted", RpfBuilder().file("a.txt", "secret").encryption(0x0FFFFFF9u).build().bytes);
    seeds.emplace_back("header_only_encrypted", rpfRaw({}, "", 0x0FEFFFFFu).bytes);
    seeds.emplace_back("ysc_and_encrypted_file", RpfBuilder()
                                                    .resource("s.ysc", makeResource(0x10, 0, text(10, 's')))
                                                    .encryptedFile("e.bin", text(32, 'e'))
                                                    .build()
                                                    .bytes);
    {
        // A resource whose size lives in its own header.
        RpfImage big = RpfBuilder().resource("big.ydr", makeResource(0x10, 0, text(131072, 'b'))).build();
        const auto i = big.indexOf("big.ydr");
        big.setWord(i, 0, big.word(i, 0) | 0xFFFF0000u);
        big.setWord(i, 1, big.word(i, 1) | 0xFFu);
        seeds.emplace_back("resource_size_in_header", big.bytes);
    }
    {
        // Shared and out-of-range folder links, and an unreached entry.
        seeds.emplace_back("bad_links", rpfRaw({rpfFolderWords(0, 1, 2), rpfFolderWords(1, 3, 9),
                                                rpfFolderWords(3, 1, 1), rpfFileWords(1, 0, 0, 0)},
                                               std::string("\0a\0b\0", 5))
                                            .bytes);
    }
    {
        // Overlapping data and data over the header.
        RpfImage overlap = RpfBuilder().file("a", text(600, 'a')).file("b", text(10, 'b')).build();
        const auto a = overlap.indexOf("a"), b = overlap.indexOf("b");
        overlap.setWords(b, rpfFileWords(overlap.word(b, 0) & 0xFFFF, 0, overlap.word(a, 1) >> 8, 10));
        overlap.setWords(a, rpfFileWords(overlap.word(a, 0) & 0xFFFF, 0, 0, 600));
        seeds.emplace_back("overlap", overlap.bytes);
    }
    {
        std::string path;
        for (int i = 0; i < 66; ++i) path += "d/";
        seeds.emplace_back("too_deep", RpfBuilder().file(path + "leaf", "x").build().bytes);
    }
    {
        RpfImage broken = RpfBuilder().compressedFile("z.bin", text(5000, 'q')).build();
        const auto z = broken.indexOf("z.bin");
        broken.setWord(z, 2, 4999);  // inflates to more than recorded
        seeds.emplace_back("bad_inflate_size", broken.bytes);
    }
    seeds.emplace_back("unsorted_unnamed", RpfBuilder().keepOrder().file("b", "1").file("a", "2").file("", "3").build().bytes);
    seeds.emplace_back("loose_resource", makeResource(0x11, 0x08000000, text(263000, 'l')));
    return seeds;
}

}  // namespace rpffuzz
