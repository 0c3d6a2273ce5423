#include "log/logging.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "log/log_file.hpp"
#include "log/log_filter.hpp"
#include "log/log_format.hpp"
#include "log/log_writer.hpp"
#include "log/panic.hpp"
#include "platform/files.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: only a safety net against a hung writer.
constexpr auto safety_limit = std::chrono::milliseconds(30s);

using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The log file's sink with the rotation given; what it reports is collected.
std::unique_ptr<RotatingLogFile> open_log(const fs::path& path, LogRotation rotation = {},
                                          std::vector<std::string>* reports = nullptr) {
    auto file = RotatingLogFile::open(path, rotation, [reports](const std::string& text) {
        if (reports != nullptr) reports->push_back(text);
    });
    if (!file) throw std::runtime_error(file.error().full_text());
    return std::move(*file);
}

fs::path numbered(const fs::path& path, unsigned n) {
    auto name = path;
    name += "." + std::to_string(n);
    return name;
}

TEST(LogFilter, DecidesFromTheVariable) {
    struct Event {
        Level level;
        std::string target;
        bool passes;
    };
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::vector<Event> events;
    };
    const std::vector<Event> default_events = {
        {Level::Error, "velmora", true},  {Level::Warn, "velmora", true}, {Level::Info, "velmora", true},
        {Level::Debug, "velmora", false}, {Level::Info, "http", true},    {Level::Debug, "http", false},
        {Level::Error, "asio", false},    {Level::Info, "", false},
    };
    const Case cases[] = {
        {"unset", std::nullopt, default_events},
        {"one invalid directive among valid ones", "velmora=warn,nonsense", default_events},
        {"invalid level", "velmora=warn,http=loud", default_events},
        {"empty target", "=warn", default_events},
        {"empty level", "velmora=", default_events},
        {"not valid text", "velmora=warn,\xff\xfe=info", default_events},
        {"valid list without velmora",
         "other=trace",
         {{Level::Error, "velmora", false}, {Level::Trace, "other", true}, {Level::Info, "http", false}}},
        {"empty", "", {{Level::Error, "velmora", false}, {Level::Error, "http", false}, {Level::Error, "", false}}},
        {"bare level covers every target",
         "warn",
         {{Level::Warn, "velmora", true}, {Level::Info, "velmora", false}, {Level::Error, "anything", true}}},
        {"off",
         "off,velmora=error",
         {{Level::Error, "velmora", true}, {Level::Warn, "velmora", false}, {Level::Error, "http", false}}},
        {"target off", "velmora=off", {{Level::Error, "velmora", false}}},
        {"longest matching target wins",
         "velmora=trace,velmora::web=error,vel=warn",
         {{Level::Trace, "velmora", true},
          {Level::Warn, "velmora::web", false},
          {Level::Error, "velmora::web", true},
          {Level::Info, "velocity", false},
          {Level::Warn, "velocity", true}}},
        {"later of equal targets wins",
         "velmora=error,velmora=info",
         {{Level::Info, "velmora", true}, {Level::Debug, "velmora", false}}},
        {"case and blanks",
         " velmora = WARN ,, http=Info,",
         {{Level::Warn, "velmora", true}, {Level::Info, "velmora", false}, {Level::Info, "http", true}}},
    };
    for (const auto& c : cases) {
        const auto filter = LogFilter::from_variable(c.variable);
        for (const auto& event : c.events) {
            EXPECT_EQ(filter.enabled(event.level, event.target), event.passes)
                << c.name << ": level " << static_cast<int>(event.level) << " target \"" << event.target << "\"";
        }
    }
}

TEST(LogFormat, LaysOutOneLine) {
    const LocalDateTime time{2025, 3, 7, 6, 5, 9, 123456, 3600};
    const LocalDateTime early{987, 12, 31, 23, 59, 59, 7, 0};
    struct Case {
        std::optional<LocalDateTime> time;
        Level level;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {time, Level::Info, "hello", "2025-03-07 06:05:09.123456  INFO velmora: hello\n"},
        {time, Level::Warn, "careful", "2025-03-07 06:05:09.123456  WARN velmora: careful\n"},
        {time, Level::Error, "broken", "2025-03-07 06:05:09.123456 ERROR velmora: broken\n"},
        {time, Level::Debug, "", "2025-03-07 06:05:09.123456 DEBUG velmora: \n"},
        {early, Level::Trace, "x", "0987-12-31 23:59:59.000007 TRACE velmora: x\n"},
        {std::nullopt, Level::Info, "no clock", "<unknown time>  INFO velmora: no clock\n"},
        {time, Level::Error, "first\nsecond", "2025-03-07 06:05:09.123456 ERROR velmora: first\nsecond\n"},
    };
    const std::regex colour_sequence("\x1b\\[[0-9;]*m");
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(c.time, c.level, "velmora", c.message, LineStyle::Plain), c.expected);
        const auto coloured = format_log_line(c.time, c.level, "velmora", c.message, LineStyle::Coloured);
        EXPECT_NE(coloured, c.expected);
        EXPECT_EQ(std::regex_replace(coloured, colour_sequence, ""), c.expected);
    }
}

TEST(LogFormat, ColoursLevelAndDimsTimeAndTarget) {
    const auto line = format_log_line(LocalDateTime{2025, 1, 2, 3, 4, 5, 6, 0}, Level::Error, "velmora", "m",
                                      LineStyle::Coloured);
    EXPECT_EQ(line, "\x1b[2m2025-01-02 03:04:05.000006\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mvelmora:\x1b[0m m\n");
}

TEST(LogWriter, DropsTheNewestLinesWhenFullAndAppends) {
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    write_file(path, "old content\n");

    // Not started yet, so nothing is taken off the queue while it fills.
    auto writer = std::make_shared<LogWriter>(open_log(path), 3);
    const std::vector<bool> accepted = {writer->push("one\n"), writer->push("two\n"), writer->push("three\n"),
                                        writer->push("four\n"), writer->push("five\n")};
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));

    ASSERT_TRUE(writer->start().ok());
    ASSERT_TRUE(writer->flush(safety_limit));
    EXPECT_EQ(read_file(path), "old content\none\ntwo\nthree\n");
    // Room again once written.
    EXPECT_TRUE(writer->push("six\n"));

    writer->stop(safety_limit);
    EXPECT_FALSE(writer->push("after stop\n"));
    EXPECT_EQ(read_file(path), "old content\none\ntwo\nthree\nsix\n");
    EXPECT_EQ(writer->dropped(), 2u);
    EXPECT_EQ(writer->written(), 4u);
}

TEST(LogWriter, WritesOutWhatIsQueuedWhenStopped) {
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    auto writer = std::make_shared<LogWriter>(open_log(path));
    ASSERT_TRUE(writer->start().ok());
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        const auto line = "line " + std::to_string(i) + "\n";
        ASSERT_TRUE(writer->push(line));
        expected += line;
    }
    writer->stop(safety_limit);
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(writer->written(), 5000u);
    EXPECT_EQ(writer->dropped(), 0u);
}

// A pipe of the C runtime whose reading end the test holds and reads only when it wants to.
class Pipe {
public:
    Pipe() {
#ifdef _WIN32
        if (_pipe(fds_, 64 * 1024, _O_BINARY) != 0) throw std::runtime_error("no pipe");
#else
        if (::pipe(fds_) != 0) throw std::runtime_error("no pipe");
#endif
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        for (const int fd : fds_) close_fd(fd);
    }
    int write_end() const { return fds_[1]; }

    // Blocks until that many bytes have come.
    std::string read_exactly(std::size_t size) const {
        std::string bytes(size, '\0');
        std::size_t got = 0;
        while (got < size) {
#ifdef _WIN32
            const int n = _read(fds_[0], bytes.data() + got, static_cast<unsigned>(size - got));
#else
            const auto n = ::read(fds_[0], bytes.data() + got, size - got);
#endif
            if (n <= 0) throw std::runtime_error("the pipe ended early");
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    static void close_fd(int fd) {
#ifdef _WIN32
        _close(fd);
#else
        ::close(fd);
#endif
    }
    int fds_[2] = {-1, -1};
};

// The reader of standard error that does not read: the writer thread blocks in write(), and
// whoever logs hands the line over and goes on; lines past the queue are dropped and counted.
TEST(LogWriter, NeverWaitsForAReaderThatDoesNotRead) {
    Pipe pipe;
    constexpr std::size_t capacity = 8;
    auto writer = std::make_shared<LogWriter>(std::make_unique<DescriptorSink>(pipe.write_end()), capacity);
    ASSERT_TRUE(writer->start().ok());

    // Far more than the pipe holds (64 KiB) and the queue together: a push that waited for the
    // reader would hang here.
    constexpr int pushed = 400;
    std::vector<std::string> accepted;
    for (int i = 0; i < pushed; ++i) {
        auto line = fmt::format("{:04} {}\n", i, std::string(1000, 'x'));
        if (writer->push(line)) accepted.push_back(std::move(line));
    }
    ASSERT_LT(accepted.size(), static_cast<std::size_t>(pushed));
    EXPECT_EQ(writer->dropped(), pushed - accepted.size());

    // Once read, exactly the accepted lines come out, in order.
    std::string expected;
    for (const auto& line : accepted) expected += line;
    EXPECT_EQ(pipe.read_exactly(expected.size()), expected);
    ASSERT_TRUE(writer->flush(safety_limit));
    EXPECT_EQ(writer->written(), accepted.size());
    EXPECT_EQ(writer->dropped(), pushed - accepted.size());
    writer->stop(safety_limit);
}

// Lines of 40 bytes in files of 100: each file takes three lines, then the next one rotates.
TEST(RotatingLogFile, KeepsTheNewestFiveFilesInOrderAndLosesNoLineWhileTheWriterKeepsUp) {
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    std::vector<std::string> reports;
    auto writer = std::make_shared<LogWriter>(open_log(path, LogRotation{100, 5}, &reports));
    ASSERT_TRUE(writer->start().ok());
    const auto line = [](int n) { return fmt::format("line {:02} {}\n", n, std::string(31, '.')); };
    ASSERT_EQ(line(1).size(), 40u);
    for (int n = 1; n <= 40; ++n) ASSERT_TRUE(writer->push(line(n)));
    writer->stop(safety_limit);
    EXPECT_EQ(writer->dropped(), 0u);

    const auto lines = [&](int first, int last) {
        std::string text;
        for (int n = first; n <= last; ++n) text += line(n);
        return text;
    };
    // Lines 1 to 39 filled thirteen files; the last five of them are kept, newest first.
    EXPECT_EQ(read_file(path), lines(40, 40));
    for (unsigned kept = 1; kept <= 5; ++kept) {
        const int last = 39 - 3 * static_cast<int>(kept - 1);
        EXPECT_EQ(read_file(numbered(path, kept)), lines(last - 2, last)) << kept;
    }
    EXPECT_FALSE(fs::exists(numbered(path, 6)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
    EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST(RotatingLogFile, RotatesAFileAlreadyPastTheBoundBeforeItsFirstLine) {
    struct Case {
        const char* name;
        std::string earlier;  // the file as the last run left it
        bool rotated;
    };
    const Case cases[] = {
        {"past the bound", std::string(120, 'a') + "\n", true},
        {"at the bound", std::string(99, 'a') + "\n", true},
        {"below the bound", std::string(98, 'a') + "\n", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.path() / "velmora.log";
        write_file(path, c.earlier);
        write_file(numbered(path, 1), "the run before\n");
        auto file = open_log(path, LogRotation{100, 5});
        ASSERT_TRUE(file->write("first line\n"));
        if (c.rotated) {
            EXPECT_EQ(read_file(path), "first line\n") << c.name;
            EXPECT_EQ(read_file(numbered(path, 1)), c.earlier) << c.name;
            EXPECT_EQ(read_file(numbered(path, 2)), "the run before\n") << c.name;
        } else {
            EXPECT_EQ(read_file(path), c.earlier + "first line\n") << c.name;
            EXPECT_EQ(read_file(numbered(path, 1)), "the run before\n") << c.name;
            EXPECT_FALSE(fs::exists(numbered(path, 2))) << c.name;
        }
    }
}

// A rotation that cannot be done is told once; the lines go on into the file, and the next
// attempt comes a bound later, when it may work again.
TEST(RotatingLogFile, TellsAFailedRotationOnceAndWritesOn) {
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    // The oldest rotated file's name taken by a folder, which is never removed.
    const auto blocker = numbered(path, 5);
    fs::create_directory(blocker);
    std::error_code refusal;
    ASSERT_EQ(platform::remove_file(blocker, refusal), platform::RemoveOutcome::Failed);

    std::vector<std::string> reports;
    auto file = open_log(path, LogRotation{100, 5}, &reports);
    std::string expected;
    for (int n = 0; n < 20; ++n) {
        const auto line = fmt::format("line {:02} {}\n", n, std::string(11, '.'));
        ASSERT_TRUE(file->write(line));
        expected += line;
    }
    EXPECT_EQ(read_file(path), expected);
    EXPECT_FALSE(fs::exists(numbered(path, 1)));
    const std::vector<std::string> told = {
        fmt::format("cannot rotate the log file, writing on in {}: cannot remove {}: {}", utf8(path), utf8(blocker),
                    refusal.message())};
    EXPECT_EQ(reports, told);

    // Past one more bound, with the way clear, the file is rotated after all.
    fs::remove(blocker);
    for (int n = 20; n < 40; ++n) ASSERT_TRUE(file->write(fmt::format("line {:02} {}\n", n, std::string(11, '.'))));
    EXPECT_TRUE(fs::exists(numbered(path, 1)));
    EXPECT_EQ(reports, told);
}

// Anything that is no file on disk is turned away at once: a FIFO without a reader would hold
// start-up in open(), and a device or a pipe would swallow the lines or hand them elsewhere.
TEST(AppendFile, OpensOnlyRegularFiles) {
    TempDir dir;
    struct Case {
        const char* name;
        fs::path path;
        std::optional<std::string> refusal;  // none: it opens and appends
    };
    std::vector<Case> cases = {
        {"new file", dir.path() / "new.log", std::nullopt},
#ifdef _WIN32
        {"null device", "NUL", "not a regular file"},
#else
        {"null device", "/dev/null", "not a regular file"},
        {"fifo without a reader", dir.path() / "lonely.fifo", "not a regular file"},
        {"fifo with a reader", dir.path() / "read.fifo", "not a regular file"},
#endif
    };
#ifndef _WIN32
    ASSERT_EQ(::mkfifo(cases[2].path.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(cases[3].path.c_str(), 0600), 0);
    const int reader = ::open(cases[3].path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
#endif
    for (const auto& c : cases) {
        auto file = platform::AppendFile::open(c.path);
        if (c.refusal) {
            ASSERT_FALSE(file.ok()) << c.name;
            EXPECT_EQ(file.error().full_text(), *c.refusal) << c.name;
            continue;
        }
        ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().full_text();
        EXPECT_TRUE(file->write("one\n"));
        EXPECT_TRUE(file->write("two\n"));
        EXPECT_EQ(read_file(c.path), "one\ntwo\n") << c.name;
    }
#ifndef _WIN32
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing reached the fifo";
    ::close(reader);
#endif
}

// The facility is process-wide, so one test installs it and checks everything that needs it.
TEST(LoggingFacility, InstallsWritesAndReportsFaults) {
    if (std::getenv(log_filter_variable) != nullptr) GTEST_SKIP() << log_filter_variable << " is set";
    TempDir dir;

    // A directory cannot be opened as the log: the system's own text, nothing installed.
    const auto failed = log_init(utf8(dir.path()));
    ASSERT_FALSE(failed.ok());
    const auto direct = platform::AppendFile::open(dir.path());
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(failed.error().full_text(), direct.error().message());
    EXPECT_EQ(log_lines_written(), 0u);

    auto stderr_only = log_init(std::nullopt);
    ASSERT_TRUE(stderr_only.ok()) << stderr_only.error().full_text();
    EXPECT_FALSE(stderr_only->has_value());
    EXPECT_TRUE(fs::is_empty(dir.path()));

    const auto path = dir.path() / "velmora.log";
    write_file(path, "earlier run\n");
    auto installed = log_init(utf8(path));
    ASSERT_TRUE(installed.ok()) << installed.error().full_text();
    ASSERT_TRUE(installed->has_value());
    install_panic_hook();

    log_info("hello {}", 42);
    log_warn("careful");
    log_error("broken: {}", "disk");
    log_at(Level::Debug, "not shown");
    log_event(Level::Info, "hyper", "a library's event");

    const auto panic_line = __LINE__ + 2;
    try {
        panic(fmt::format("bad value {}", 7));
    } catch (const PanicUnwind& e) {
        EXPECT_STREQ(e.what(), "bad value 7");
    }
    report_escaped_exception(std::make_exception_ptr(std::runtime_error("escaped request")));
    report_escaped_exception(std::make_exception_ptr(42));
    report_escaped_exception(std::make_exception_ptr(PanicUnwind("reported already")));

    installed->reset();
    log_info("after release");
    EXPECT_EQ(log_lines_written(), 6u);
    EXPECT_EQ(log_lines_dropped(), 0u);

    const auto lines = split_lines(read_file(path));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "earlier run");

    const std::regex event(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (ERROR| WARN| INFO) velmora: (.*)$)");
    const std::regex frame(R"(^ *\d+# .+)");
    std::vector<std::string> messages;
    std::vector<std::vector<std::string>> continuations;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch match;
        if (std::regex_match(lines[i], match, event)) {
            messages.push_back(match[1].str() + " " + match[2].str());
            continuations.emplace_back();
        } else {
            ASSERT_FALSE(continuations.empty()) << "stray line: " << lines[i];
            continuations.back().push_back(lines[i]);
        }
    }
    const std::vector<std::string> expected = {
        " INFO hello 42",
        " WARN careful",
        "ERROR broken: disk",
        "ERROR panic at tests/unit/log/logging_test.cpp:" + std::to_string(panic_line) + ": bad value 7",
        "ERROR panic at <unknown>: escaped request",
        "ERROR panic at <unknown>: <non-string panic payload>",
    };
    EXPECT_EQ(messages, expected);
    ASSERT_EQ(continuations.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const bool is_fault = i >= 3;
        EXPECT_EQ(continuations[i].empty(), !is_fault) << messages[i];
        for (const auto& line : continuations[i]) EXPECT_TRUE(std::regex_match(line, frame)) << line;
    }
}

// std::terminate ends the process, so this runs in a child process of its own.
TEST(LoggingFacilityDeathTest, ReportsWhatReachesTerminateInTheFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto path = fs::path(::testing::TempDir()) / "velmora-logging-terminate.log";
    std::error_code ignored;
    fs::remove(path, ignored);
    EXPECT_DEATH(
        {
            auto guard = log_init(utf8(path));
            if (!guard.ok()) std::abort();
            install_panic_hook();
            try {
                throw std::runtime_error("escaped everything");
            } catch (...) {
                std::terminate();
            }
        },
        "panic at <unknown>: escaped everything");
    EXPECT_NE(read_file(path).find(" ERROR velmora: panic at <unknown>: escaped everything\n"), std::string::npos);
    fs::remove(path, ignored);
}

}  // namespace
}  // namespace velmora
