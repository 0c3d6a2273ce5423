#include "log/log_file.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace velmora {

namespace {

std::string shown(const std::filesystem::path& path) { return platform::path_to_utf8(path); }

// While nothing is logged, the path is still looked at this often.
constexpr std::chrono::milliseconds idle_check{1000};

// Free: nothing of that name, not even a dangling link. Anything the system cannot tell about
// counts as taken, so that it is never overwritten.
bool name_is_free(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return status.type() == std::filesystem::file_type::not_found;
}

}  // namespace

RotatingLogFile::RotatingLogFile(std::filesystem::path path, LogRotation rotation, Report report,
                                 platform::AppendFile file)
    : path_(std::move(path)),
      rotation_(rotation),
      report_(std::move(report)),
      file_(std::move(file)),
      size_(file_.size().value_or(0)),
      rotate_at_(rotation.max_bytes),
      next_check_(std::chrono::steady_clock::now() + rotation.check_path_every) {}

RotatingLogFile::~RotatingLogFile() { (void)finish_cut_line(); }

Result<std::unique_ptr<RotatingLogFile>> RotatingLogFile::open(std::filesystem::path path, LogRotation rotation,
                                                               Report report) {
    auto file = platform::AppendFile::open(path);
    if (!file) return std::move(file).error();
    return std::unique_ptr<RotatingLogFile>(
        new RotatingLogFile(std::move(path), rotation, std::move(report), std::move(*file)));
}

Status RotatingLogFile::write(std::string_view line) {
    follow_path_if_due();
    if (auto finished = finish_cut_line(); !finished) return finished;
    rotate_if_due();
    const auto outcome = file_.write(line);
    size_ += outcome.written;
    if (outcome.ok()) return {};
    if (outcome.written > 0) {
        // Never the next line glued on: this one is finished first.
        cut_rest_.assign(line.substr(outcome.written));
        return {};
    }
    return Error::from_code(outcome.error).context("cannot write " + shown(path_));
}

std::chrono::milliseconds RotatingLogFile::idle_every() const {
    return rotation_.check_path_every.count() > 0 ? rotation_.check_path_every : idle_check;
}

void RotatingLogFile::idle() {
    follow_path_if_due();
    (void)finish_cut_line();
}

Status RotatingLogFile::finish_cut_line() {
    if (cut_rest_.empty()) return {};
    const auto outcome = file_.write(cut_rest_);
    size_ += outcome.written;
    cut_rest_.erase(0, outcome.written);
    if (outcome.ok()) return {};
    return Error::from_code(outcome.error).context("cannot write " + shown(path_));
}

void RotatingLogFile::follow_path_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check_) return;
    next_check_ = now + rotation_.check_path_every;
    follow_path();
}

bool RotatingLogFile::follow_path() {
    // On Windows a deleted file that is still open keeps its name taken, and the path cannot be
    // opened to be compared: the file's own state tells.
    if (!file_.delete_pending()) {
        const auto named = platform::file_identity(path_);
        if (!named) return true;  // cannot tell (a permission): the file stays
        const auto own = file_.identity();
        if (*named && own && **named == *own) return true;
    }
    open_anew();
    return false;
}

void RotatingLogFile::open_anew() {
    // The rest of a cut line belongs to the old file: one last try there.
    (void)finish_cut_line();
    cut_rest_.clear();
    if (file_.delete_pending()) file_ = platform::AppendFile();  // so that its name is freed
    auto fresh = platform::AppendFile::open(path_);
    if (!fresh) {
        // Tried again at the next check, not at every line past the bound.
        rotate_at_ = size_ + rotation_.max_bytes;
        tell_once(last_open_failure_, fmt::format("cannot open the log file {} anew, {}: {}", shown(path_),
                                                  file_.is_open() ? "writing on in the old one" : "its lines are lost",
                                                  fresh.error().full_text()));
        return;
    }
    file_ = std::move(*fresh);
    size_ = file_.size().value_or(0);
    rotate_at_ = rotation_.max_bytes;
    last_open_failure_.clear();
    last_rotation_failure_.clear();
    report_(Level::Info, fmt::format("log file {} was moved or deleted, opened it anew", shown(path_)));
}

void RotatingLogFile::tell_once(std::string& last, std::string text) {
    if (text == last) return;
    last = text;
    report_(Level::Warn, last);
}

void RotatingLogFile::rotate_if_due() {
    if (size_ < rotate_at_) return;
    // The count may be wrong: someone cut the file, or something else took its place (a FIFO
    // reports 0). Only the file's own size starts a rotation.
    size_ = file_.size().value_or(size_);
    if (size_ < rotate_at_) return;
    // A file that is no longer at the path is not rotated: a new one takes its place.
    if (!follow_path()) return;
    const Status rotated = rotate();
    if (rotated) {
        rotate_at_ = rotation_.max_bytes;
        last_rotation_failure_.clear();
        return;
    }
    // Writing goes on in the current file; the next attempt comes one bound later, so that a
    // lasting cause costs one attempt per bound and one report.
    rotate_at_ = size_ + rotation_.max_bytes;
    tell_once(last_rotation_failure_, fmt::format("cannot rotate the log file, writing on in {}: {}", shown(path_),
                                                  rotated.error().full_text()));
}

std::filesystem::path RotatingLogFile::numbered(unsigned n) const {
    auto name = path_;
    name += "." + std::to_string(n);
    return name;
}

Status RotatingLogFile::shift_rotated_files() const {
    // Only the files below the first free number move up, so that a rotation cut short leaves
    // a gap that the next one fills instead of pushing out one more old file; the oldest goes
    // only when every number is taken.
    unsigned top = rotation_.kept;
    for (unsigned n = 1; n <= rotation_.kept; ++n) {
        if (name_is_free(numbered(n))) {
            top = n;
            break;
        }
    }
    if (!name_is_free(numbered(top))) {
        std::error_code error;
        if (platform::remove_file(numbered(top), error) == platform::RemoveOutcome::Failed) {
            return Error::from_code(error).context("cannot remove " + shown(numbered(top)));
        }
    }
    // Newest last, so that no rename meets a file in its way.
    for (unsigned n = top - 1; n >= 1; --n) {
        if (auto moved = platform::rename_file(numbered(n), numbered(n + 1)); !moved) {
            return std::move(moved).error().context(
                fmt::format("cannot rename {} to {}", shown(numbered(n)), shown(numbered(n + 1))));
        }
    }
    return {};
}

Status RotatingLogFile::rotate() {
    if (rotation_.kept == 0) return Error("no rotated files are kept");
    // The current file is moved aside first: when that cannot be done (another program holds
    // it without sharing its deletion, on Windows), no rotated file has moved or gone.
    // Renamed while open (the handle allows it on Windows too): should the new file not open,
    // the lines go on into the old one under its new name, and none is lost.
    auto aside = path_;
    aside += ".rotating";
    if (auto moved = platform::rename_file(path_, aside); !moved) {
        return std::move(moved).error().context(fmt::format("cannot rename {} to {}", shown(path_), shown(aside)));
    }
    const auto first = numbered(1);
    Status placed = shift_rotated_files();
    if (placed) {
        if (auto moved = platform::rename_file(aside, first); !moved) {
            placed = std::move(moved).error().context(
                fmt::format("cannot rename {} to {}", shown(aside), shown(first)));
        }
    }
    if (!placed) {
        // Back where it was; should even that fail, the next look at the path opens a new file.
        (void)platform::rename_file(aside, path_);
        return placed;
    }
    auto fresh = platform::AppendFile::open(path_);
    if (!fresh) return std::move(fresh).error().context(fmt::format("cannot open a new {}", shown(path_)));
    file_ = std::move(*fresh);
    size_ = file_.size().value_or(0);
    return {};
}

}  // namespace velmora
