// velmora with a log flood injected: the whole service (velmora::run with the process's
// arguments) while flood threads log through the real facility as fast as they can.
//
// velmora's own faults log at most every few seconds, so nothing in it can flood the log; this
// program stands in for a fault that logs on every event. It is driven by files in the working
// directory, like velmora's quit file:
//   flood-start   the flood threads begin (the check creates it once velmora serves)
//   flood-stop    they stop; the flood also stops when velmora's run ends
// Every flood line is the WARN message "flood THREAD SEQ", SEQ counting from 0 per thread.
//
// Standard output, each line flushed as it happens:
//   flood started
//   flood filled the queue            (the first line was dropped; not said if none was)
//   flood stopped: lines N            (N: flood lines logged, all threads)
//   log lines: written W dropped D flood N status S
// The last line comes after run has returned, when the log guard has stopped the writer: W and
// D are then final (lines logged after the guard are refused, not counted).
//
// VELMORA_FLOOD_THREADS sets the number of flood threads (default 2).
//
// The slow disk is a FIFO (VELMORA_FLOOD_DISK), but velmora takes only a regular file as its
// log. So velmora logs to a regular file (VELMORA_FLOOD_LOG, the absolute --log-path), and when
// the flood starts the FIFO takes that file's place behind the log writer's descriptor: from
// then on the writer blocks in write() as on a disk that cannot keep up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "log/logging.hpp"

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(10);
constexpr unsigned default_flood_threads = 2;

const std::filesystem::path start_trigger = "flood-start";
const std::filesystem::path stop_trigger = "flood-stop";

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

unsigned flood_thread_count() {
    const char* value = std::getenv("VELMORA_FLOOD_THREADS");
    if (value == nullptr) return default_flood_threads;
    const long parsed = std::strtol(value, nullptr, 10);
    return parsed > 0 ? static_cast<unsigned>(parsed) : default_flood_threads;
}

// True when the log file's descriptor now writes to the disk.
bool put_disk_behind_log() {
    const char* disk = std::getenv("VELMORA_FLOOD_DISK");
    const char* log = std::getenv("VELMORA_FLOOD_LOG");
    if (disk == nullptr || log == nullptr) return false;
    const int disk_fd = ::open(disk, O_WRONLY | O_CLOEXEC);
    if (disk_fd < 0) return false;
    bool moved = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) != log) continue;
        moved = ::dup3(disk_fd, std::stoi(entry.path().filename().string()), O_CLOEXEC) >= 0;
        break;
    }
    ::close(disk_fd);
    return moved;
}

// Waits for the trigger files on its own thread and runs the flood between them.
class Flood {
public:
    explicit Flood(unsigned threads) : threads_(threads), controller_([this] { control(); }) {}

    // Called when velmora's run has returned: stops the flood (or its wait for the start) and
    // gives the number of flood lines logged.
    std::uint64_t finish() {
        {
            std::lock_guard lock(mutex_);
            run_ended_ = true;
        }
        wake_.notify_all();
        controller_.join();
        return lines_.load();
    }

private:
    // True when the condition held, false when the run ended first.
    template <class Condition>
    bool wait_until(Condition condition) {
        std::unique_lock lock(mutex_);
        while (!run_ended_) {
            if (condition()) return true;
            wake_.wait_for(lock, poll_interval);
        }
        return false;
    }

    static bool present(const std::filesystem::path& trigger) {
        std::error_code error;
        return std::filesystem::exists(trigger, error);
    }

    void control() {
        if (!wait_until([] { return present(start_trigger); })) return;
        if (!put_disk_behind_log()) {
            say("flood: cannot put the disk behind the log file");
            return;
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> flooders;
        for (unsigned id = 0; id < threads_; ++id) {
            flooders.emplace_back([this, id, &stop] { flood(id, stop); });
        }
        say("flood started");
        const auto queue_full = [] { return velmora::log_lines_dropped() > 0; };
        if (wait_until([&] { return queue_full() || present(stop_trigger); }) && queue_full()) {
            say("flood filled the queue");
        }
        wait_until([] { return present(stop_trigger); });
        stop.store(true);
        for (auto& flooder : flooders) flooder.join();
        say(fmt::format("flood stopped: lines {}", lines_.load()));
    }

    void flood(unsigned id, const std::atomic<bool>& stop) {
        std::uint64_t seq = 0;
        for (; !stop.load(std::memory_order_relaxed); ++seq) {
            velmora::log_event(velmora::Level::Warn, velmora::log_target, fmt::format("flood {} {}", id, seq));
        }
        lines_.fetch_add(seq);
    }

    const unsigned threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool run_ended_ = false;
    std::atomic<std::uint64_t> lines_{0};
    std::thread controller_;  // last: it uses everything above
};

}  // namespace

int main(int argc, char** argv) {
    Flood flood(flood_thread_count());
    const int status = velmora::run(argc, argv);
    const std::uint64_t flood_lines = flood.finish();
    say(fmt::format("log lines: written {} dropped {} flood {} status {}", velmora::log_lines_written(),
                    velmora::log_lines_dropped(), flood_lines, status));
    return status;
}
