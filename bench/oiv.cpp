// OpenIV write-plan benchmark steps, timed one by one by bench/oiv.sh.
//
//   bench_oiv generate <folder>   writes once: <folder>/game with
//                                 update/update.rpf (20,000 files, one nested
//                                 archive of 1,000 of them, about 300 MB) and
//                                 loose text files; <folder>/package, an
//                                 unpacked package of about 300 instructions of
//                                 every kind (adds, replacements, deletes and
//                                 text edits, loose, in the archive and in the
//                                 nested archive)
//   bench_oiv apply <folder> <work>
//                                 loads the package and plans it into <work>,
//                                 then times the read-back and the hash of the
//                                 rebuilt archive again on their own
//   bench_oiv peer <folder> <destination>
//                                 one copyWithChanges of the game archive with
//                                 the same final changes
//
// Each step prints one line "<step> <seconds> <detail>"; apply and peer add
// "maxrss_kb=<peak resident memory>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/sha256.h"
#include "rpf/oiv_apply.h"
#include "rpf/oiv_package.h"
#include "rpf/oiv_text.h"
#include "rpf/rpf_writer.h"

namespace fs = std::filesystem;

namespace {

// Builds a synthetic game folder and package, then times planning that package and, as a
// yardstick, a bare archive copy that makes the same changes. All three steps call workload(), a
// pure function of the package path, so the package text, its content files and the expected
// archive changes stay in agreement without being stored. The apply and peer steps read what
// generate left in the folder, so generate has to run first. One process runs one step, which
// keeps the peak memory of one step out of another's figure.
constexpr int kOuterFiles = 19000;
constexpr int kNestedFiles = 1000;
constexpr int kSources = 1000;
// The mean source is 499.5 * 30 = 14,985 bytes, so 19,000 outer and 1,000 nested files come to
// about 300 MB. Source 0 is empty, which puts zero-length entries in both archives.
constexpr std::size_t kSizeStep = 30;  // source i holds i * 30 bytes: 0 .. 29,970
constexpr int kTextFiles = 100;        // in the outer archive; half as many nested and loose
// generate reuses an existing folder while its stamp file holds this text. Change it along with
// anything that alters the generated data, or old folders go on being measured.
constexpr const char* kStamp = "oiv-bench v2 20000x300MB";

double now() {
    // The steady clock has no meaningful zero and never jumps back, so only differences between
    // two calls are of use.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The peak covers the whole process so far and never falls, so where a step calls this decides
// which work is counted. Linux reports it in kilobytes.
long maxRssKb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The writer's layer without the flushes, as the write plan uses it for its work files.
class NoFlushLayer : public rpf::FileLayer {
public:
    // An empty error code means success, so the writer carries on as though the data had been
    // flushed.
    std::error_code sync(int) override { return {}; }
    std::error_code syncFolder(const fs::path&) override { return {}; }
};

// Returns the exit code of a failed step, so callers can report and leave in one statement; main
// keeps 2 for wrong usage.
int fail(const std::string& what) {
    std::fprintf(stderr, "bench_oiv: %s\n", what.c_str());
    return 1;
}

bool writeFile(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

std::string textFile(int n) {
    std::string text;
    for (int line = 0; line < 200; ++line)
        text += "  setting_" + std::to_string(n) + "_" + std::to_string(line) + " = " + std::to_string(line * 7) + "\r\n";
    return text;
}

// The values follow from textFile: 10 * 7 = 70, 20 * 7 = 140, 30 * 7 = 210. The lines are named
// without indent or line ending, and contain no character that XML needs escaped.
std::string textEditXml(int n) {
    const std::string p = "setting_" + std::to_string(n) + "_";
    return "<insert where=\"after\" line=\"" + p + "10 = 70\">" + p + "new = 1</insert>"
           "<replace line=\"" + p + "20 = 140\">" + p + "20 = 0</replace>"
           "<delete>" + p + "30 = 210</delete>";
}

// The same edits as textEditXml.
std::vector<oiv::TextEdit> textEdits(int n) {
    const std::string p = "setting_" + std::to_string(n) + "_";
    oiv::TextEdit insert;
    insert.op = oiv::TextEdit::kInsert;
    insert.after = true;
    insert.line = p + "10 = 70";
    insert.text = p + "new = 1";
    oiv::TextEdit replace;
    replace.op = oiv::TextEdit::kReplace;
    replace.line = p + "20 = 140";
    replace.text = p + "20 = 0";
    oiv::TextEdit remove;
    remove.op = oiv::TextEdit::kDelete;
    remove.line = p + "30 = 210";
    return {insert, replace, remove};
}

// File 18,999 becomes "dir18/f999.bin". With 19 folders there are still only 1,000 different file
// names, which keeps the name table small.
std::string outerName(int i) {
    char name[64];
    // Names repeat across folders, as in the game's archives: a file's name
    // must lie in the first 64 KiB of the name table.
    std::snprintf(name, sizeof name, "dir%02d/f%03d.bin", i / 1000, i % 1000);
    return name;
}

std::string nestedName(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "data/n%04d.bin", i);
    return name;
}

// The package and the final changes it makes in update/update.rpf, built
// together so that the peer writes exactly what the plan writes.
struct Workload {
    std::string assembly;
    // Added and replaced files are held as paths into the package's content folder, edited texts
    // as bytes. The content files therefore have to be on disk before these changes are used.
    std::vector<rpf::FileChange> archiveChanges;
    std::vector<std::pair<std::string, std::string>> contentFiles;  // path in content, data
    int instructions = 0;
};

// Writes nothing itself. Each helper below appends one instruction to the XML and, for archive
// targets, the matching final change; an empty entryPath marks a loose file, which has no archive
// change. The result is 301 instructions and 240 archive changes: 180 in the outer archive, 60 in
// the nested one, and 61 loose instructions without a change.
Workload workload(const fs::path& package) {
    Workload w;
    std::string inArchive, inNested, loose;
    const auto add = [&](std::string& xml, const std::string& source, const std::string& target,
                         const std::string& entryPath, std::size_t size) {
        // The fill letter comes from the running instruction count, so the order of the calls
        // below is part of the data: the first add is filled with 'a', the 27th instruction starts
        // again at 'a'.
        std::string data(size, static_cast<char>('a' + (w.instructions % 26)));
        w.contentFiles.emplace_back(source, data);
        xml += "<add source=\"" + source + "\">" + target + "</add>\n";
        ++w.instructions;
        if (entryPath.empty()) return;
        rpf::FileChange c;
        c.path = entryPath;
        c.source = package / "content" / source;
        w.archiveChanges.push_back(std::move(c));
    };
    const auto remove = [&](std::string& xml, const std::string& target, const std::string& entryPath) {
        xml += "<delete>" + target + "</delete>\n";
        ++w.instructions;
        if (entryPath.empty()) return;
        rpf::FileChange c;
        c.path = entryPath;
        c.removed = true;
        w.archiveChanges.push_back(std::move(c));
    };
    const auto edit = [&](std::string& xml, const std::string& target, const std::string& entryPath, int n) {
        xml += "<text path=\"" + target + "\">" + textEditXml(n) + "</text>\n";
        ++w.instructions;
        if (entryPath.empty()) return;
        std::string result, problem;
        // Computes the finished text from the same textFile(n) that generate packs, because the
        // peer takes final contents and not edit instructions.
        oiv::applyTextInstructions(textFile(n), textEdits(n), result, problem, nullptr);
        rpf::FileChange c;
        c.path = entryPath;
        c.data.assign(result.begin(), result.end());
        w.archiveChanges.push_back(std::move(c));
    };

    for (int i = 0; i < 60; ++i)
        add(inArchive, "new/a" + std::to_string(i) + ".bin", "added/a" + std::to_string(i) + ".bin",
            "added/a" + std::to_string(i) + ".bin", 8000 + 100 * i);
    // Replacements take indices 0, 97, 194 up to 3,783 and the deletes below the index after each,
    // so no entry is both replaced and deleted, and the changes spread over dir00 to dir03.
    for (int i = 0; i < 40; ++i)
        add(inArchive, "replace/r" + std::to_string(i) + ".bin", outerName(i * 97), outerName(i * 97), 12000);
    for (int i = 0; i < 40; ++i) remove(inArchive, outerName(i * 97 + 1), outerName(i * 97 + 1));
    for (int i = 0; i < 40; ++i)
        edit(inArchive, "text/t" + std::to_string(i) + ".txt", "text/t" + std::to_string(i) + ".txt", i);
    // Inside the nested archive element the target is relative to that archive, while the change
    // list addresses the same entry from the outer archive, hence the "x64/nested.rpf/" prefix.
    for (int i = 0; i < 20; ++i)
        add(inNested, "nested/n" + std::to_string(i) + ".bin", "added/n" + std::to_string(i) + ".bin",
            "x64/nested.rpf/added/n" + std::to_string(i) + ".bin", 5000);
    for (int i = 0; i < 20; ++i)
        remove(inNested, nestedName(i * 31), "x64/nested.rpf/" + nestedName(i * 31));
    // Nested text files are numbered from kTextFiles on, so these edits hit t100 to t119 of the 50
    // that generate packs there.
    for (int i = 0; i < 20; ++i)
        edit(inNested, "text/t" + std::to_string(kTextFiles + i) + ".txt",
             "x64/nested.rpf/text/t" + std::to_string(kTextFiles + i) + ".txt", kTextFiles + i);
    for (int i = 0; i < 20; ++i)
        add(loose, "loose/s" + std::to_string(i) + ".asi", "scripts/s" + std::to_string(i) + ".asi", "", 20000);
    for (int i = 0; i < 20; ++i) remove(loose, "scripts/old" + std::to_string(i) + ".asi", "");
    // The numbers from 1000 on match the contents generate writes to the cfg files; the edits find
    // their lines only if both use the same number.
    for (int i = 0; i < 20; ++i) edit(loose, "cfg/c" + std::to_string(i) + ".ini", "", 1000 + i);
    // Counts as an instruction but changes no entry, so it adds nothing to archiveChanges.
    loose += "<defragmentation archive=\"update/update.rpf\"/>\n";
    ++w.instructions;

    // The nested archive element sits inside the outer one, after the outer archive's own
    // instructions. Paths here use backslashes, the change list forward slashes.
    w.assembly = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package version=\"2.2\" target=\"Five\">\n"
                 "<metadata><name>Bench</name><version><major>1</major><minor>0</minor></version></metadata>\n"
                 "<content>\n" + loose + "<archive path=\"update\\update.rpf\" createIfNotExist=\"False\">\n" +
                 inArchive + "<archive path=\"x64\\nested.rpf\" createIfNotExist=\"False\">\n" + inNested +
                 "</archive>\n</archive>\n</content>\n</package>\n";
    return w;
}

int generate(const fs::path& folder) {
    const fs::path stamp = folder / "oiv.stamp";
    {
        std::ifstream in(stamp);
        std::string line;
        std::getline(in, line);
        // A missing stamp leaves the line empty and so never matches. The archive is checked too,
        // in case the game folder was removed and the stamp kept.
        if (line == kStamp && fs::exists(folder / "game/update/update.rpf")) {
            std::printf("generate 0 cached %s\n", folder.c_str());
            return 0;
        }
    }
    const double t0 = now();
    // The stamp goes first and is written again last, so a run that stops halfway is not taken for
    // a finished one.
    fs::remove(stamp);
    fs::remove_all(folder / "game");
    fs::remove_all(folder / "package");
    const fs::path sources = folder / "sources";
    fs::create_directories(sources);
    // The fixed seed gives the same bytes on every run and machine, as the standard defines this
    // generator's output. Random bytes also hardly compress, so the sizes stay near the planned
    // ones.
    std::mt19937_64 rng(20240611);
    std::vector<fs::path> files;
    for (int i = 0; i < kSources; ++i) {
        std::string data(static_cast<std::size_t>(i) * kSizeStep, '\0');
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(rng());
        files.push_back(sources / ("s" + std::to_string(i) + ".bin"));
        if (!writeFile(files.back(), data)) return fail("cannot write " + files.back().string());
    }
    const auto withText = [](std::vector<rpf::FileChange>& changes, int first, int count, const std::string& prefix) {
        for (int n = first; n < first + count; ++n) {
            rpf::FileChange c;
            c.path = prefix + "text/t" + std::to_string(n) + ".txt";
            const std::string text = textFile(n);
            c.data.assign(text.begin(), text.end());
            changes.push_back(std::move(c));
        }
    };
    std::string error;
    std::vector<rpf::FileChange> nested;
    for (int i = 0; i < kNestedFiles; ++i) {
        rpf::FileChange c;
        c.path = nestedName(i);
        // 7 and 1,000 share no factor, so i * 7 % 1000 takes each source exactly once, in a
        // different order from the outer archive: entry 1 gets source 7, entry 143 gets source 1.
        c.source = files[static_cast<std::size_t>(i * 7 % kSources)];
        nested.push_back(std::move(c));
    }
    withText(nested, kTextFiles, kTextFiles / 2, "");
    // The nested archive is first built as a file of its own, since the outer one takes it in as a
    // source. It has to stay until the outer archive is written.
    const fs::path nestedFile = folder / "nested.rpf";
    fs::remove(nestedFile);
    if (!rpf::createArchive(nestedFile, nested, error)) return fail("nested archive: " + error);

    std::vector<rpf::FileChange> outer;
    for (int i = 0; i < kOuterFiles; ++i) {
        rpf::FileChange c;
        c.path = outerName(i);
        c.source = files[static_cast<std::size_t>(i % kSources)];
        outer.push_back(std::move(c));
    }
    withText(outer, 0, kTextFiles, "");
    rpf::FileChange n;
    n.path = "x64/nested.rpf";
    n.source = nestedFile;
    outer.push_back(std::move(n));
    const fs::path game = folder / "game";
    fs::create_directories(game / "update");
    fs::create_directories(game / "mods");
    if (!rpf::createArchive(game / "update/update.rpf", outer, error)) return fail("game archive: " + error);
    fs::remove(nestedFile);
    // These twenty of each are the loose files that workload() deletes and edits; the counts and
    // names have to match there.
    for (int i = 0; i < 20; ++i) {
        writeFile(game / "scripts" / ("old" + std::to_string(i) + ".asi"), "old");
        writeFile(game / "cfg" / ("c" + std::to_string(i) + ".ini"), textFile(1000 + i));
    }
    writeFile(game / "GTA5.exe", "exe");

    const fs::path package = folder / "package";
    const Workload w = workload(package);
    writeFile(package / "assembly.xml", w.assembly);
    for (const auto& [path, data] : w.contentFiles) writeFile(package / "content" / path, data);
    std::ofstream(stamp) << kStamp << "\n";
    std::printf("generate %.3f %d instructions, %zu archive changes\n", now() - t0, w.instructions,
                w.archiveChanges.size());
    return 0;
}

// Everything in the work folder is deleted before the clock starts. The first figure printed is
// load plus plan; the later figures repeat single parts of the plan and are not included in it.
int apply(const fs::path& folder, const fs::path& work) {
    fs::remove_all(work);
    const double t0 = now();
    oiv::Package package;
    std::string error;
    if (oiv::loadPackage(folder / "package", package, error) != oiv::kLoaded) return fail("load: " + error);
    const double t1 = now();
    oiv::WritePlan plan;
    if (!oiv::applyPackage(package, folder / "package/content", folder / "game", work, plan, error))
        return fail("apply: " + error);
    const double t2 = now();
    // All archive changes, the nested ones included, end up in the one outer archive, so a single
    // rebuild is expected. The check also guards the index 0 used below.
    if (plan.rebuilds.size() != 1) return fail("expected one rebuilt archive");
    // Taken before the repeated parts below, so that their memory and the second workload do not
    // raise the plan's peak.
    const long rss = maxRssKb();
    // The read-back and the hash again, on their own, for the time split.
    const Workload w = workload(folder / "package");
    const double t3 = now();
    if (!oiv::verifyRebuiltArchive(plan.rebuilds[0].workFile, w.archiveChanges, error))
        return fail("read-back: " + error);
    // Ends the read-back and starts the hash at once, so nothing else may come between the two.
    const double t4 = now();
    const std::string hash = sha256FileHex(plan.rebuilds[0].workFile);
    const double t5 = now();
    if (hash != plan.rebuilds[0].sha256) return fail("hash differs");
    // The rebuild again on its own, written as the plan writes it.
    NoFlushLayer noFlush;
    // Rebuilds from the game's own archive, so the figure is comparable only while planning leaves
    // that archive as generated. The copy is removed after the clock has stopped.
    const fs::path again = work / "again.rpf";
    const double t6 = now();
    if (!rpf::copyWithChanges(folder / "game/update/update.rpf", w.archiveChanges, again, error, nullptr, nullptr,
                              &noFlush))
        return fail("rebuild: " + error);
    const double t7 = now();
    fs::remove(again);
    std::printf("apply %.3f load=%.3f plan+rebuild+verify+hash=%.3f readback=%.3f hash=%.3f rebuild=%.3f "
                "instructions=%zu files=%zu deletes=%zu rebuilt_bytes=%llu maxrss_kb=%ld\n",
                t2 - t0, t1 - t0, t2 - t1, t4 - t3, t5 - t4, t7 - t6, package.instructions.size(), plan.files.size(),
                plan.deletes.size(), static_cast<unsigned long long>(plan.rebuiltBytes), rss);
    return 0;
}

// Building the change list is left out of the time but counts towards the peak memory. No layer is
// passed to the copy here, unlike the rebuild in apply, so the writer's default one is used.
int peer(const fs::path& folder, const fs::path& destination) {
    fs::remove(destination);
    const Workload w = workload(folder / "package");
    std::string error;
    const double t0 = now();
    if (!rpf::copyWithChanges(folder / "game/update/update.rpf", w.archiveChanges, destination, error))
        return fail("copyWithChanges: " + error);
    const double t1 = now();
    std::printf("peer %.3f changes=%zu maxrss_kb=%ld\n", t1 - t0, w.archiveChanges.size(), maxRssKb());
    return 0;
}

}  // namespace

// The argument count has to match exactly, so a missing or extra argument prints the usage and
// returns 2 before any folder is touched.
int main(int argc, char** argv) {
    const std::string step = argc > 1 ? argv[1] : "";
    if (step == "generate" && argc == 3) return generate(argv[2]);
    if (step == "apply" && argc == 4) return apply(argv[2], argv[3]);
    if (step == "peer" && argc == 4) return peer(argv[2], argv[3]);
    std::fprintf(stderr, "usage: bench_oiv generate <folder> | apply <folder> <work> | peer <folder> <destination>\n");
    return 2;
}
