// A writer thread for finished log lines: a bounded queue and the one thread that owns where
// the lines go (the log file, standard error). Loggers never wait for the disk or a reader;
// when the queue is full the newest line is dropped and counted. Lines that the sink refuses
// (a full disk) are counted too; the first refusal is told, the sink is not tried again for a
// while (no busy retry while the disk stays full), and once it takes lines again one line says
// how many were lost and why.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"

namespace velmora {

// Where a writer's lines go; used by the writer thread alone, and closed with it.
class LineSink {
public:
    virtual ~LineSink() = default;
    // Writes one whole line, or fails with the reason; a line is never left cut with the next
    // one glued on.
    virtual Status write(std::string_view line) = 0;
    // How often the writer thread calls idle() while no line comes; zero: never.
    virtual std::chrono::milliseconds idle_every() const { return std::chrono::milliseconds(0); }
    virtual void idle() {}
};

// Lines to a descriptor of the C runtime (standard error's, or a pipe's).
class DescriptorSink final : public LineSink {
public:
    explicit DescriptorSink(int fd) : fd_(fd) {}
    Status write(std::string_view line) override;

private:
    int fd_;
};

// What a writer says of the lines it lost, on its own thread.
struct LossNotes {
    // The line written into the sink itself, before the next line, once it takes lines again:
    // "N log lines lost: <reason>". None: losses are only counted.
    std::function<std::string(std::uint64_t lost, std::string_view reason)> lost_line;
    // Told once for each spell of losses, with the reason of the first. None: not told.
    std::function<void(std::string_view reason)> first_loss;
    // After a refused line, lines are counted as lost without a try for this long.
    std::chrono::milliseconds retry_after{1000};
};

// The reason given for lines dropped because the queue was full.
inline constexpr std::string_view queue_full_reason = "the log writer's queue was full";

class LogWriter : public std::enable_shared_from_this<LogWriter> {
public:
    static constexpr std::size_t default_capacity = 128'000;

    explicit LogWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = default_capacity, LossNotes notes = {});
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;
    ~LogWriter();

    // Starts the background thread; the writer must be owned by a shared_ptr. Fails when the
    // system refuses the thread; the sink is then closed.
    Status start();

    // Hands a line over. False when it was dropped: the queue is full (counted) or the writer
    // has been stopped.
    bool push(std::string line);

    // Waits, at most the limit, until every line queued so far has been written. True if so.
    bool flush(std::chrono::milliseconds limit);

    // Refuses further lines, writes out the queued ones and closes the sink, waiting at most the
    // limit; past it the thread finishes on its own. Idempotent. Unstarted, it writes nothing.
    void stop(std::chrono::milliseconds limit);

    // Lines lost to a full queue or a failed write.
    std::uint64_t dropped() const;
    std::uint64_t written() const;

private:
    class Losses;
    void run(std::unique_ptr<LineSink> sink);

    const std::size_t capacity_;
    const LossNotes notes_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;      // the writer thread: lines or stop
    std::condition_variable progress_;  // waiters in flush and stop
    std::deque<std::string> queue_;
    std::size_t in_flight_ = 0;  // taken by the thread, not yet written
    bool stopping_ = false;
    bool finished_ = false;
    std::uint64_t dropped_ = 0;     // queue full and refused by the sink
    std::uint64_t queue_full_ = 0;  // of those, queue full
    std::uint64_t written_ = 0;
    std::unique_ptr<LineSink> sink_;  // until the thread takes it

    std::mutex stop_mutex_;
    std::thread thread_;
};

}  // namespace velmora
