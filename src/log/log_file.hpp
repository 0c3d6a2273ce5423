// The log file with a bound on its size: past it the file is renamed to "<name>.1" (older
// ones move on to .2 ... and the oldest goes) and a new one is started, between two lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "log/log_rotation.hpp"
#include "log/log_writer.hpp"
#include "platform/files.hpp"

namespace velmora {

class RotatingLogFile final : public LineSink {
public:
    // Told, on the writer thread, why a rotation failed; each reason once while it lasts.
    using Report = std::function<void(const std::string& text)>;

    // Opens the file as AppendFile::open does. A file already past the bound is rotated before
    // the first line goes into it.
    static Result<std::unique_ptr<RotatingLogFile>> open(std::filesystem::path path, LogRotation rotation,
                                                         Report report);

    bool write(std::string_view line) override;

private:
    RotatingLogFile(std::filesystem::path path, LogRotation rotation, Report report, platform::AppendFile file);

    void rotate_if_due();
    Status rotate();
    Status shift_rotated_files() const;
    std::filesystem::path numbered(unsigned n) const;

    const std::filesystem::path path_;
    const LogRotation rotation_;
    const Report report_;
    platform::AppendFile file_;
    std::uint64_t size_ = 0;       // as counted from what was written; the file's own decides
    std::uint64_t rotate_at_ = 0;  // the bound, or one bound further after a failed rotation
    std::string last_failure_;     // reported already
};

}  // namespace velmora
