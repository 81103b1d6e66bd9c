// Benchmarks of the diagnostics, driven by bench/diagnostics.sh:
//   make-logs <folder> <empty 0|1>  five 4 MiB logs of the mod tools (lines of a
//                                   real-looking log, or empty lines only)
//   make-report <file>              a 20 MB report-like text full of paths,
//                                   addresses, tokens and hashes
//   patterns                        the built-in rules' patterns in grep -E form
//   analyse <folder> <runs>         best time of reading the logs and applying
//                                   the rules; then the process's peak memory
//   redact <file> <runs>            best time of redactText over the file
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "diagnostics/diagnostic_engine.h"
#include "diagnostics/redact.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string logLines(int kind, std::size_t bytes) {
    static const char* kLines[] = {
        "[12:00:01.123] Corvane: Creating plugin: CalloutPack",
        "[12:00:01.456] Speedo: Loading configuration from C:\\Users\\Someone\\Documents\\speedo.ini",
        "[12:00:02.001] Tick took 12 ms, 2431 entities, 118 peds in range",
        "[12:00:02.100] Speedo: System.IO.FileNotFoundException: Could not load file or assembly 'RAGENativeUI, Version=1.9.2.0'",
        "[12:00:02.200]    at Speedo.Main.Load(String path)",
        "[12:00:03.000] \"Turbo.asi\" failed to load",
        "[12:00:03.500] Failed to load script Traffic.dll: missing reference",
        "[12:00:04.000] Error: VCF file police3.xml is broken",
        "[12:00:05.000] Game version 1.0.3095.0, build 3095, Script Hook V 3095.0",
    };
    std::string text;
    text.reserve(bytes + 256);
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += kLines[(i * 7 + static_cast<std::size_t>(kind)) % 9];
        text += "\r\n";
    }
    text.resize(bytes);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make-logs" && argc == 4) {
        const std::filesystem::path folder = argv[2];
        const bool empty = std::string(argv[3]) == "1";
        std::filesystem::create_directories(folder);
        for (int kind = 0; kind < 5; ++kind)
            writeFile(folder / logscan::logFileName(kind),
                      empty ? std::string(logscan::kMaxLogBytes, '\n') : logLines(kind, logscan::kMaxLogBytes));
        return 0;
    }
    if (mode == "make-report" && argc == 3) {
        std::string text;
        text.reserve(21u << 20);
        for (std::size_t i = 0; text.size() < (20u << 20); ++i) {
            text += "    | [12:00:0" + std::to_string(i % 10) + "] Plugin: saved C:\\Users\\Player" +
                    std::to_string(i % 97) + "\\Documents\\x.ini for user" + std::to_string(i % 13) +
                    "@example.org token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpM "
                    "sha 0123456789abcdef0123456789abcdef password=hunter2 and plain words to fill the line\n";
        }
        writeFile(argv[2], text);
        return 0;
    }
    if (mode == "patterns") {
        const auto doc = nlohmann::json::parse(DiagnosticEngine::builtinRules());
        for (const auto& rule : doc["rules"]) {
            std::string p = rule["pattern"].get<std::string>();
            // POSIX ERE has no "(?:" and no "\s".
            for (std::size_t at; (at = p.find("(?:")) != std::string::npos;) p.erase(at + 1, 2);
            for (std::size_t at; (at = p.find("\\s")) != std::string::npos;) p.replace(at, 2, "[:space:]");
            std::cout << p << '\n';
        }
        return 0;
    }
    if (mode == "analyse" && argc == 4) {
        const std::filesystem::path folder = argv[2];
        const int runs = std::max(1, std::atoi(argv[3]));
        double best = 1e300;
        std::size_t findings = 0;
        for (int r = 0; r < runs; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const auto logs = logscan::collect(folder);
            const auto result = DiagnosticEngine::applyRules(folder, logs, GameInfo{});
            best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
            findings = result.size();
        }
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("%.4f %zu %ld\n", best, findings, usage.ru_maxrss);
        return 0;
    }
    if (mode == "redact" && argc == 4) {
        std::ifstream in(argv[2], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const int runs = std::max(1, std::atoi(argv[3]));
        double best = 1e300;
        std::size_t size = 0;
        for (int r = 0; r < runs; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const std::string masked = redactText(text, {});
            best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
            size = masked.size();
        }
        std::printf("%.4f %zu\n", best, size);
        return 0;
    }
    std::cerr << "usage: see the comment at the top of bench/diagnostics.cpp\n";
    return 2;
}
