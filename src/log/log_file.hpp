// The log file with a bound on its size: past it the file is renamed to "<name>.1" (older
// ones move on to .2 ... and the oldest goes) and a new one is started, between two lines.
// It follows its path: when the path no longer names the open file (deleted, moved away,
// replaced), a new file is opened there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "log/level.hpp"
#include "log/log_rotation.hpp"
#include "log/log_writer.hpp"
#include "platform/files.hpp"

namespace velmora {

class RotatingLogFile final : public LineSink {
public:
    // Told, on the writer thread: a file opened anew (INFO), a rotation or a new open that
    // failed (WARN, each reason once while it lasts).
    using Report = std::function<void(Level level, const std::string& text)>;

    // Opens the file as AppendFile::open does. A file already past the bound is rotated before
    // the first line goes into it.
    static Result<std::unique_ptr<RotatingLogFile>> open(std::filesystem::path path, LogRotation rotation,
                                                         Report report);
    ~RotatingLogFile() override;

    // A line the disk takes only in part (full) goes in whole all the same: its rest is
    // written before the next line, which fails while the rest cannot be.
    Status write(std::string_view line) override;
    std::chrono::milliseconds idle_every() const override;
    void idle() override;

private:
    RotatingLogFile(std::filesystem::path path, LogRotation rotation, Report report, platform::AppendFile file);

    void follow_path_if_due();
    // False when the path named another file or none, and a new one was opened (or tried).
    bool follow_path();
    void open_anew();
    void rotate_if_due();
    Status rotate();
    Status shift_rotated_files() const;
    std::filesystem::path numbered(unsigned n) const;
    Status finish_cut_line();
    void tell_once(std::string& last, std::string text);

    const std::filesystem::path path_;
    const LogRotation rotation_;
    const Report report_;
    platform::AppendFile file_;
    std::uint64_t size_ = 0;       // as counted from what was written; the file's own decides
    std::uint64_t rotate_at_ = 0;  // the bound, or one bound further after a failed rotation
    std::string cut_rest_;         // of a line the disk took only in part
    std::chrono::steady_clock::time_point next_check_{};
    std::string last_rotation_failure_;  // reported already
    std::string last_open_failure_;      // reported already
};

}  // namespace velmora
