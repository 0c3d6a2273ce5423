#include "log/log_writer.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/standard_streams.hpp"

namespace velmora {

Status DescriptorSink::write(std::string_view line) {
    if (platform::write_descriptor(fd_, line)) return {};
    return Error::from_code(std::error_code(errno, std::generic_category()));
}

// The writer thread's account of lost lines: two spells, lines the sink refused and lines the
// full queue dropped, each told in the sink once it takes lines again.
class LogWriter::Losses {
public:
    Losses(LineSink& sink, const LossNotes& notes) : sink_(sink), notes_(notes) {}

    // A queued line, after the report of earlier losses. True when it was written.
    bool write(std::string_view line) {
        if (report() && attempt(line)) return true;
        ++refused_.lost;
        return false;
    }

    // Dropped by the full queue after the lines written so far.
    void add_queue_drops(std::uint64_t count) {
        if (count == 0) return;
        if (queue_.lost == 0) queue_.reason = queue_full_reason;
        queue_.lost += count;
        tell_first(queue_.reason);
    }

    // Writes the counts still untold; true when none is left. While the sink rests after a
    // refusal it is not tried, unless `now` says so (the last chance, at the end).
    bool report(bool now = false) {
        if (refused_.lost == 0 && queue_.lost == 0) return true;
        if (resting() && !now) return false;
        for (auto* spell : {&refused_, &queue_}) {
            if (spell->lost == 0) continue;
            if (notes_.lost_line && !attempt(notes_.lost_line(spell->lost, spell->reason), now)) return false;
            *spell = Spell{};
        }
        told_ = false;
        return true;
    }

private:
    struct Spell {
        std::uint64_t lost = 0;
        std::string reason;  // of its first loss
    };

    bool resting() const { return failing_ && std::chrono::steady_clock::now() < retry_at_; }

    bool attempt(std::string_view line, bool now = false) {
        if (resting() && !now) return false;
        const Status written = sink_.write(line);
        if (written) {
            failing_ = false;
            return true;
        }
        failing_ = true;
        retry_at_ = std::chrono::steady_clock::now() + notes_.retry_after;
        if (refused_.reason.empty()) refused_.reason = written.error().full_text();
        tell_first(refused_.reason);
        return false;
    }

    void tell_first(std::string_view reason) {
        if (told_) return;
        told_ = true;
        if (notes_.first_loss) notes_.first_loss(reason);
    }

    LineSink& sink_;
    const LossNotes& notes_;
    Spell refused_;
    Spell queue_;
    bool told_ = false;
    bool failing_ = false;
    std::chrono::steady_clock::time_point retry_at_{};
};

LogWriter::LogWriter(std::unique_ptr<LineSink> sink, std::size_t capacity, LossNotes notes)
    : capacity_(capacity), notes_(std::move(notes)), sink_(std::move(sink)) {}

LogWriter::~LogWriter() {
    // The thread keeps the writer alive while it runs, so it has ended or this runs on it.
    if (thread_.joinable()) thread_.detach();
}

Status LogWriter::start() {
    std::lock_guard stop_lock(stop_mutex_);
    std::unique_lock lock(mutex_);
    if (!sink_ || stopping_) return {};
    auto sink = std::move(sink_);
    lock.unlock();
    try {
        thread_ = std::thread(
            [self = shared_from_this(), sink = std::move(sink)]() mutable { self->run(std::move(sink)); });
    } catch (const std::system_error& error) {
        // Under a thread or memory limit; the sink closes with the thread's unused state.
        return Error("cannot start the log writer: " + error.code().message());
    }
    return {};
}

bool LogWriter::push(std::string line) {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    if (queue_.size() + in_flight_ >= capacity_) {
        ++dropped_;
        ++queue_full_;
        return false;
    }
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(line));
    lock.unlock();
    if (was_empty) wake_.notify_one();
    return true;
}

void LogWriter::run(std::unique_ptr<LineSink> sink) {
    Losses losses(*sink, notes_);
    const auto idle_every = sink->idle_every();
    const auto has_work = [this] { return !queue_.empty() || stopping_; };
    std::uint64_t queue_full_seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        if (idle_every.count() <= 0) {
            wake_.wait(lock, has_work);
        } else if (!wake_.wait_for(lock, idle_every, has_work)) {
            lock.unlock();
            sink->idle();
            losses.report();
            lock.lock();
            continue;
        }
        if (queue_.empty()) break;
        std::deque<std::string> batch;
        batch.swap(queue_);
        in_flight_ = batch.size();
        // Dropped while the previous batch was written, so after every line of this one.
        const std::uint64_t queue_drops = queue_full_ - queue_full_seen;
        queue_full_seen = queue_full_;
        lock.unlock();

        std::uint64_t ok = 0;
        std::uint64_t failed = 0;
        for (const auto& line : batch) {
            // A failed line is lost; a later one may succeed (a full disk that was cleared).
            if (losses.write(line)) ++ok;
            else ++failed;
        }
        batch.clear();
        losses.add_queue_drops(queue_drops);
        losses.report();

        lock.lock();
        written_ += ok;
        dropped_ += failed;
        in_flight_ = 0;
        progress_.notify_all();
    }
    lock.unlock();
    losses.report(true);
    sink.reset();
    lock.lock();
    finished_ = true;
    progress_.notify_all();
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return progress_.wait_for(lock, limit, [this] { return finished_ || (queue_.empty() && in_flight_ == 0); });
}

void LogWriter::stop(std::chrono::milliseconds limit) {
    std::lock_guard stop_lock(stop_mutex_);
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
    if (!thread_.joinable()) return;
    const bool done = progress_.wait_for(lock, limit, [this] { return finished_; });
    lock.unlock();
    if (done) thread_.join();
    else thread_.detach();
}

std::uint64_t LogWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::uint64_t LogWriter::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

}  // namespace velmora
