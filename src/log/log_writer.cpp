#include "log/log_writer.hpp"

#include <system_error>
#include <utility>

#include "platform/standard_streams.hpp"

namespace velmora {

bool DescriptorSink::write(std::string_view line) { return platform::write_descriptor(fd_, line); }

LogWriter::LogWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : capacity_(capacity), sink_(std::move(sink)) {}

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
        return false;
    }
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(line));
    lock.unlock();
    if (was_empty) wake_.notify_one();
    return true;
}

void LogWriter::run(std::unique_ptr<LineSink> sink) {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) break;
        std::deque<std::string> batch;
        batch.swap(queue_);
        in_flight_ = batch.size();
        lock.unlock();

        std::uint64_t ok = 0;
        std::uint64_t failed = 0;
        for (const auto& line : batch) {
            // A failed line is lost; the next one may succeed (a full disk that was cleared).
            if (sink->write(line)) ++ok;
            else ++failed;
        }
        batch.clear();

        lock.lock();
        written_ += ok;
        dropped_ += failed;
        in_flight_ = 0;
        progress_.notify_all();
    }
    lock.unlock();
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
