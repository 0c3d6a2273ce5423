#include "log/log_file.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace velmora {

namespace {

std::string shown(const std::filesystem::path& path) { return platform::path_to_utf8(path); }

}  // namespace

RotatingLogFile::RotatingLogFile(std::filesystem::path path, LogRotation rotation, Report report,
                                 platform::AppendFile file)
    : path_(std::move(path)),
      rotation_(rotation),
      report_(std::move(report)),
      file_(std::move(file)),
      size_(file_.size().value_or(0)),
      rotate_at_(rotation.max_bytes) {}

Result<std::unique_ptr<RotatingLogFile>> RotatingLogFile::open(std::filesystem::path path, LogRotation rotation,
                                                               Report report) {
    auto file = platform::AppendFile::open(path);
    if (!file) return std::move(file).error();
    return std::unique_ptr<RotatingLogFile>(
        new RotatingLogFile(std::move(path), rotation, std::move(report), std::move(*file)));
}

bool RotatingLogFile::write(std::string_view line) {
    rotate_if_due();
    if (!file_.write(line)) return false;
    size_ += line.size();
    return true;
}

void RotatingLogFile::rotate_if_due() {
    if (size_ < rotate_at_) return;
    // The count may be wrong: someone cut the file, or something else took its place (a FIFO
    // reports 0). Only the file's own size starts a rotation.
    size_ = file_.size().value_or(size_);
    if (size_ < rotate_at_) return;
    const Status rotated = rotate();
    if (rotated) {
        rotate_at_ = rotation_.max_bytes;
        last_failure_.clear();
        return;
    }
    // Writing goes on in the current file; the next attempt comes one bound later, so that a
    // lasting cause costs one attempt per bound and one report.
    rotate_at_ = size_ + rotation_.max_bytes;
    const std::string text = rotated.error().full_text();
    if (text == last_failure_) return;
    last_failure_ = text;
    report_(fmt::format("cannot rotate the log file, writing on in {}: {}", shown(path_), text));
}

std::filesystem::path RotatingLogFile::numbered(unsigned n) const {
    auto name = path_;
    name += "." + std::to_string(n);
    return name;
}

Status RotatingLogFile::shift_rotated_files() const {
    // Oldest first, so that no rename meets a file in its way.
    std::error_code error;
    const auto oldest = numbered(rotation_.kept);
    if (platform::remove_file(oldest, error) == platform::RemoveOutcome::Failed) {
        return Error::from_code(error).context("cannot remove " + shown(oldest));
    }
    for (unsigned n = rotation_.kept - 1; n >= 1; --n) {
        const auto from = numbered(n);
        if (!std::filesystem::exists(from, error)) continue;
        if (auto moved = platform::rename_file(from, numbered(n + 1)); !moved) {
            return std::move(moved).error().context(
                fmt::format("cannot rename {} to {}", shown(from), shown(numbered(n + 1))));
        }
    }
    return {};
}

Status RotatingLogFile::rotate() {
    if (rotation_.kept == 0) return Error("no rotated files are kept");
    if (auto shifted = shift_rotated_files(); !shifted) return shifted;
    // Renamed while open (the handle allows it on Windows too): should the new file not open,
    // the lines go on into the old one under its new name, and none is lost.
    const auto first = numbered(1);
    if (auto moved = platform::rename_file(path_, first); !moved) {
        return std::move(moved).error().context(fmt::format("cannot rename {} to {}", shown(path_), shown(first)));
    }
    auto fresh = platform::AppendFile::open(path_);
    if (!fresh) return std::move(fresh).error().context(fmt::format("cannot open a new {}", shown(path_)));
    file_ = std::move(*fresh);
    size_ = file_.size().value_or(0);
    return {};
}

}  // namespace velmora
