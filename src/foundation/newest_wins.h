#pragma once
// A text to be written to a file, where only the newest one matters: a write
// under way finishes, the texts put meanwhile collapse into the last one, and
// writes never overlap. Writers of a whole file (the settings file, the API
// key's ini) keep one of these and pass it their write.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

template <typename Result>
class NewestWins {
public:
    // The result given while nothing was put yet.
    explicit NewestWins(Result nothingPut = Result()) : result_(std::move(nothingPut)) {}

    // Takes `text` as the newest text of `file` (any thread).
    void put(const std::filesystem::path& file, std::string text) {
        std::lock_guard<std::mutex> hold(state_);
        file_ = file;
        text_ = std::move(text);
        ++put_;
    }

    // Calls write(file, text) for the newest text unless it is written
    // already, after any write under way (any thread). The result of writing
    // the newest text, also when another call wrote it.
    template <typename Write>
    Result writeNewest(Write&& write) {
        std::lock_guard<std::mutex> writing(write_);
        std::filesystem::path file;
        std::string text;
        std::uint64_t number = 0;
        {
            std::lock_guard<std::mutex> hold(state_);
            if (put_ == written_) return result_;
            file = file_;
            text = text_;
            number = put_;
        }
        Result result = write(file, text);
        std::lock_guard<std::mutex> hold(state_);
        written_ = number;
        result_ = result;
        return result;
    }

    // A text was put that is not written yet.
    bool pending() const {
        std::lock_guard<std::mutex> hold(state_);
        return put_ != written_;
    }

private:
    mutable std::mutex state_;
    std::mutex write_;
    std::filesystem::path file_;
    std::string text_;
    std::uint64_t put_ = 0;
    std::uint64_t written_ = 0;
    Result result_;
};
