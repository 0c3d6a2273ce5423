/*
 * Exercises logging from the smallest piece outwards: the filter that lets an event through or
 * not, the formatter and escaper that turn it into text, the writer that queues finished lines,
 * and the process-wide facility that joins them. The filter and format tests are mostly tables of
 * inputs with exact expected results. The writer tests push lines and then flush, stop or read a
 * pipe before comparing, because the lines are written out on another thread. The last two tests
 * go through log_init and the panic hook, and read the log file back to see what a whole run
 * leaves there.
 */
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
#include "platform/standard_streams.hpp"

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

// std::getline drops the line feed, and a final one opens no extra empty line: "a\nb\n" gives "a"
// and "b", and an empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string utf8(const fs::path& path) {
    // In C++20 u8string() holds char8_t units, which do not convert to std::string, so they are
    // copied one by one. The bytes are UTF-8 even on Windows, where a path is wide inside.
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The log file's sink.
std::unique_ptr<RotatingLogFile> open_log(const fs::path& path) {
    // Rotation keeps its default settings, and the callback discards the level and text it is
    // handed.
    auto file = RotatingLogFile::open(path, LogRotation{}, [](Level, const std::string&) {});
    // The ASSERT macros work only in functions that return void, so a failed open is thrown
    // instead; gtest then reports it as a failure of the calling test.
    if (!file) throw std::runtime_error(file.error().full_text());
    return std::move(*file);
}

// Builds one filter from each value of the variable and asks it about several events, since a
// single answer could not tell a fallback from a directive that happens to agree with it.
TEST(LogFilter, DecidesFromTheVariable) {
    struct Event {
        Level level;
        std::string target;
        bool passes;
    };
    struct Case {
        const char* name;
        // Unset and empty are different inputs: unset falls back to the defaults, while an empty
        // text lets nothing through, not even errors.
        std::optional<std::string> variable;
        std::vector<Event> events;
    };
    // The fallback: velmora and http pass from info upwards, and other targets, the empty one
    // included, do not pass even for errors.
    const std::vector<Event> default_events = {
        {Level::Error, "velmora", true},  {Level::Warn, "velmora", true}, {Level::Info, "velmora", true},
        {Level::Debug, "velmora", false}, {Level::Info, "http", true},    {Level::Debug, "http", false},
        {Level::Error, "asio", false},    {Level::Info, "", false},
    };
    // One bad directive discards the whole list. "velmora=warn,nonsense" still passes Info for
    // velmora, which a filter that kept the good half would reject. Targets match as plain text
    // prefixes, so "vel=warn" covers "velocity" but loses to the longer "velmora=trace" for
    // "velmora" itself. A bare level, as in "off,velmora=error", covers the targets that no other
    // directive names.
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
            // The case name, level and target go into the message because a failure in the loop
            // would otherwise show just this one line.
            EXPECT_EQ(filter.enabled(event.level, event.target), event.passes)
                << c.name << ": level " << static_cast<int>(event.level) << " target \"" << event.target << "\"";
        }
    }
}

TEST(LogFormat, LaysOutOneLine) {
    // The last field, 3600 here and 0 in the next value, shows up in none of the expected lines.
    const LocalDateTime time{2025, 3, 7, 6, 5, 9, 123456, 3600};
    // Small numbers check the zero padding: year 987 comes out as 0987 and 7 microseconds as
    // 000007.
    const LocalDateTime early{987, 12, 31, 23, 59, 59, 7, 0};
    struct Case {
        std::optional<LocalDateTime> time;
        Level level;
        std::string message;
        std::string expected;
    };
    // Levels are right-aligned to five columns, so INFO and WARN follow the time after two spaces
    // and ERROR after one. An empty message still leaves the space after the colon. The formatter
    // passes a line feed inside a message through unchanged; escaping is the separate work of
    // escape_controls.
    const Case cases[] = {
        {time, Level::Info, "hello", "2025-03-07 06:05:09.123456  INFO velmora: hello\n"},
        {time, Level::Warn, "careful", "2025-03-07 06:05:09.123456  WARN velmora: careful\n"},
        {time, Level::Error, "broken", "2025-03-07 06:05:09.123456 ERROR velmora: broken\n"},
        {time, Level::Debug, "", "2025-03-07 06:05:09.123456 DEBUG velmora: \n"},
        {early, Level::Trace, "x", "0987-12-31 23:59:59.000007 TRACE velmora: x\n"},
        {std::nullopt, Level::Info, "no clock", "<unknown time>  INFO velmora: no clock\n"},
        {time, Level::Error, "first\nsecond", "2025-03-07 06:05:09.123456 ERROR velmora: first\nsecond\n"},
    };
    // Matches an escape character, a bracket, digits or semicolons, and a closing m: the form of a
    // terminal colour sequence.
    const std::regex colour_sequence("\x1b\\[[0-9;]*m");
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(c.time, c.level, "velmora", c.message, LineStyle::Plain), c.expected);
        const auto coloured = format_log_line(c.time, c.level, "velmora", c.message, LineStyle::Coloured);
        // Without this check, a formatter that added no colours at all would pass the next one,
        // since stripping nothing also gives the plain line.
        EXPECT_NE(coloured, c.expected);
        EXPECT_EQ(std::regex_replace(coloured, colour_sequence, ""), c.expected);
    }
}

// The journal reads a priority from the front of each line it gets.
TEST(LogFormat, OpensEachLineWithTheJournalsPriorityAndNoColours) {
    const LocalDateTime time{2025, 3, 7, 6, 5, 9, 123456, 3600};
    // The number in angle brackets is a syslog severity: 3 for errors, 4 for warnings, 6 for
    // information and 7 for debug output. The rest of the line is the same as in the plain style.
    EXPECT_EQ(format_log_line(time, Level::Error, "velmora", "broken", LineStyle::Journal),
              "<3>2025-03-07 06:05:09.123456 ERROR velmora: broken\n");
    EXPECT_EQ(format_log_line(time, Level::Warn, "velmora", "careful", LineStyle::Journal),
              "<4>2025-03-07 06:05:09.123456  WARN velmora: careful\n");
    EXPECT_EQ(format_log_line(time, Level::Info, "velmora", "hello", LineStyle::Journal),
              "<6>2025-03-07 06:05:09.123456  INFO velmora: hello\n");
    EXPECT_EQ(format_log_line(time, Level::Debug, "velmora", "x", LineStyle::Journal),
              "<7>2025-03-07 06:05:09.123456 DEBUG velmora: x\n");
    // A report of several lines (a fault's backtrace) is several entries, all of its priority.
    EXPECT_EQ(format_log_line(std::nullopt, Level::Error, "velmora", "panic at a:1: x\n   0# f\n   1# g",
                              LineStyle::Journal),
              "<3><unknown time> ERROR velmora: panic at a:1: x\n<3>   0# f\n<3>   1# g\n");
}

TEST(LogFormat, EscapesEveryByteThatCouldEndForgeOrColourALine) {
    const struct {
        // A std::string, not a character pointer, because one case holds a NUL: its explicit
        // length of 8 counts three letters, the NUL and four more letters.
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text, C:\\velmora\\velmora.log", "plain text, C:\\velmora\\velmora.log"},
        {"a\nb", "a\\nb"},
        {"a\r\n2025-01-01 00:00:00.000000 ERROR velmora: forged",
         "a\\r\\n2025-01-01 00:00:00.000000 ERROR velmora: forged"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"bell\a del\x7f", "bell\\x07 del\\x7f"},
        {"next line \xc2\x85, csi \xc2\x9b", "next line \\u0085, csi \\u009b"},
        {"raw csi \x9b[31m", "raw csi \\x9b[31m"},
        {"cut \xc3", "cut \\xc3"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"P\xc5\x99\xc3\xadli\xc5\xa1 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x9a\x9a",
         "P\xc5\x99\xc3\xadli\xc5\xa1 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x9a\x9a"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text), c.shown) << c.shown;
}

// The journal's stream is known by the device and inode that the variable names: the very
// descriptor, not another one of the same kind, and nothing else that looks like it.
TEST(JournalStream, IsTheDescriptorTheVariableNames) {
#ifdef _WIN32
    // Even a well-formed variable and the descriptor of standard error give false on Windows.
    EXPECT_FALSE(platform::is_journal_stream("1:2", 2));
#else
    // Two pipes are the same kind of object but have different inodes, so a check that looked just
    // at the type of the descriptor would wrongly accept the second.
    int fds[2];
    int others[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::pipe(others), 0);
    struct stat status {};
    ASSERT_EQ(::fstat(fds[1], &status), 0);
    // The types of both numbers differ between systems, so they are widened before being printed
    // in decimal.
    const auto device = static_cast<unsigned long long>(status.st_dev);
    const auto inode = static_cast<unsigned long long>(status.st_ino);
    // Near misses around one correct value: a neighbouring inode or device, a trailing space, a
    // plus sign that a lenient number parser would accept, and a missing device. The last case has
    // the right variable but a descriptor number that is not expected to be open, so there is
    // nothing to compare with.
    const struct {
        std::string variable;
        int fd;
        bool journal;
    } cases[] = {
        {fmt::format("{}:{}", device, inode), fds[1], true},
        {fmt::format("{}:{}", device, inode), others[1], false},
        {fmt::format("{}:{}", device, inode + 1), fds[1], false},
        {fmt::format("{}:{}", device + 1, inode), fds[1], false},
        {fmt::format("{}:{} ", device, inode), fds[1], false},
        {fmt::format("{}:+{}", device, inode), fds[1], false},
        {fmt::format("{}", inode), fds[1], false},
        {fmt::format(":{}", inode), fds[1], false},
        {"", fds[1], false},
        {fmt::format("{}:{}", device, inode), 987, false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::is_journal_stream(c.variable, c.fd), c.journal) << c.variable;
    for (const int fd : {fds[0], fds[1], others[0], others[1]}) ::close(fd);
#endif
}

TEST(LogFormat, ColoursLevelAndDimsTimeAndTarget) {
    const auto line = format_log_line(LocalDateTime{2025, 1, 2, 3, 4, 5, 6, 0}, Level::Error, "velmora", "m",
                                      LineStyle::Coloured);
    // Code 2 dims, 31 is red and 0 resets. Each coloured part ends with its own reset, so the
    // message and the line feed stay in the terminal's normal style.
    EXPECT_EQ(line, "\x1b[2m2025-01-02 03:04:05.000006\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mvelmora:\x1b[0m m\n");
}

TEST(LogWriter, DropsTheNewestLinesWhenFullAndAppends) {
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    // Content from before the writer shows that opening the log appends instead of truncating.
    write_file(path, "old content\n");

    // Not started yet, so nothing is taken off the queue while it fills.
    auto writer = std::make_shared<LogWriter>(open_log(path), 3);
    // A braced list evaluates its elements from left to right, so the pushes happen in the written
    // order: three fill the queue of 3, and the fourth and fifth are refused.
    const std::vector<bool> accepted = {writer->push("one\n"), writer->push("two\n"), writer->push("three\n"),
                                        writer->push("four\n"), writer->push("five\n")};
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));

    ASSERT_TRUE(writer->start().ok());
    // Waits until the queued lines are in the file; reading it sooner would race with the writer
    // thread.
    ASSERT_TRUE(writer->flush(safety_limit));
    EXPECT_EQ(read_file(path), "old content\none\ntwo\nthree\n");
    // Room again once written.
    EXPECT_TRUE(writer->push("six\n"));

    writer->stop(safety_limit);
    // A push after the stop is refused but does not count as dropped: dropped() stays at 2, for
    // "four" and "five", and written() is 4, for "one", "two", "three" and "six".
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
        // The test needs each line accepted, so the default queue must have room for whatever the
        // writer thread has not yet taken.
        ASSERT_TRUE(writer->push(line));
        expected += line;
    }
    // There is no flush before this on purpose: stop() itself has to write out what is still
    // queued.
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
        // Binary mode keeps Windows from turning "\n" into "\r\n", which would upset the byte
        // counts that read_exactly relies on.
        if (_pipe(fds_, 64 * 1024, _O_BINARY) != 0) throw std::runtime_error("no pipe");
#else
        if (::pipe(fds_) != 0) throw std::runtime_error("no pipe");
#endif
    }
    // A copy would close the same two descriptors a second time.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        for (const int fd : fds_) close_fd(fd);
    }
    int write_end() const { return fds_[1]; }

    // Blocks until that many bytes have come.
    std::string read_exactly(std::size_t size) const {
        // A read may return fewer bytes than asked for, so the loop goes on from where the last
        // one stopped. The object keeps its own write end open, so asking for more than was
        // written blocks instead of meeting the end of the stream.
        std::string bytes(size, '\0');
        std::size_t got = 0;
        while (got < size) {
#ifdef _WIN32
            const int n = _read(fds_[0], bytes.data() + got, static_cast<unsigned>(size - got));
#else
            const auto n = ::read(fds_[0], bytes.data() + got, size - got);
#endif
            // Zero means the end of the stream and a negative value an error; either would
            // otherwise keep the loop turning for ever.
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
    // Declared before the writer so that it is destroyed after it, and the descriptor is still
    // open while the writer's thread may use it.
    Pipe pipe;
    constexpr std::size_t capacity = 8;
    auto writer = std::make_shared<LogWriter>(std::make_unique<DescriptorSink>(pipe.write_end()), capacity);
    ASSERT_TRUE(writer->start().ok());

    // Far more than the pipe holds (64 KiB) and the queue together: a push that waited for the
    // reader would hang here.
    constexpr int pushed = 400;
    std::vector<std::string> accepted;
    for (int i = 0; i < pushed; ++i) {
        // Four digits, a space, 1000 letters and a line feed make 1006 bytes, so 400 lines are
        // 402400 bytes, about six times what the pipe holds. The number in front makes a lost or
        // swapped line visible.
        auto line = fmt::format("{:04} {}\n", i, std::string(1000, 'x'));
        if (writer->push(line)) accepted.push_back(std::move(line));
    }
    // If no line had been refused, the queue never filled and the test would prove nothing.
    ASSERT_LT(accepted.size(), static_cast<std::size_t>(pushed));
    EXPECT_EQ(writer->dropped(), pushed - accepted.size());

    // Once read, exactly the accepted lines come out, in order.
    std::string expected;
    for (const auto& line : accepted) expected += line;
    // Reading is what lets the blocked writer go on, so it has to come before the flush, which
    // would otherwise wait for a thread that cannot move.
    EXPECT_EQ(pipe.read_exactly(expected.size()), expected);
    ASSERT_TRUE(writer->flush(safety_limit));
    EXPECT_EQ(writer->written(), accepted.size());
    EXPECT_EQ(writer->dropped(), pushed - accepted.size());
    writer->stop(safety_limit);
}

// The facility is process-wide, so one test installs it and checks everything that needs it.
TEST(LoggingFacility, InstallsWritesAndReportsFaults) {
    // The variable would change which events pass, and with that the exact list of lines expected
    // below.
    if (std::getenv(log_filter_variable) != nullptr) GTEST_SKIP() << log_filter_variable << " is set";
    TempDir dir;

    // A directory cannot be opened as the log: the system's own text, nothing installed.
    const auto failed = log_init(utf8(dir.path()));
    ASSERT_FALSE(failed.ok());
    // Opening the same directory directly yields the system's own message, so the expected text
    // need not be spelled out for each platform.
    const auto direct = platform::AppendFile::open(dir.path());
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(failed.error().full_text(), direct.error().message());
    EXPECT_EQ(log_lines_written(), 0u);

    auto stderr_only = log_init(std::nullopt);
    ASSERT_TRUE(stderr_only.ok()) << stderr_only.error().full_text();
    // Without a path log_init succeeds but hands back an empty optional, as there is no file whose
    // writer a guard would have to stop.
    EXPECT_FALSE(stderr_only->has_value());
    EXPECT_TRUE(fs::is_empty(dir.path()));

    const auto path = dir.path() / "velmora.log";
    write_file(path, "earlier run\n");
    auto installed = log_init(utf8(path));
    ASSERT_TRUE(installed.ok()) << installed.error().full_text();
    ASSERT_TRUE(installed->has_value());
    install_panic_hook();

    log_info("hello {}", 42);
    // The argument tries to start a second, genuine-looking log line and to switch the colour; the
    // expected list has it as one escaped line.
    log_info("peer said {}", "\r\n2025-01-01 00:00:00.000000 ERROR velmora: forged\x1b[31m");
    log_warn("careful");
    log_error("broken: {}", "disk");
    // Under the default filter neither this nor the next event passes: debug lies below the info
    // level, and the target "hyper" is not covered.
    log_at(Level::Debug, "not shown");
    log_event(Level::Info, "hyper", "a library's event");

    // The panic must stay exactly two lines below this one. Anything inserted between them shifts
    // the line number that the report is compared with.
    const auto panic_line = __LINE__ + 2;
    try {
        panic(fmt::format("bad\nvalue {}", 7));
    } catch (const PanicUnwind& e) {
        // The exception carries the message with its real line feed; only the logged form is
        // escaped.
        EXPECT_STREQ(e.what(), "bad\nvalue 7");
    }
    // Three kinds of payload: a standard exception is reported with its what() text, an int has no
    // text and gets a placeholder, and a PanicUnwind adds nothing because panic() has already
    // reported it.
    report_escaped_exception(std::make_exception_ptr(std::runtime_error("escaped request")));
    report_escaped_exception(std::make_exception_ptr(42));
    report_escaped_exception(std::make_exception_ptr(PanicUnwind("reported already")));

    // Giving up the guard ends the writing, so the next message is neither in the file nor in the
    // count.
    installed->reset();
    log_info("after release");
    // Four ordinary messages, one panic and two escaped exceptions make seven.
    EXPECT_EQ(log_lines_written(), 7u);
    EXPECT_EQ(log_lines_dropped(), 0u);

    const auto lines = split_lines(read_file(path));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "earlier run");

    // The level is captured with its padding and the message apart from it. Debug and trace are
    // not in the pattern, so such a line would be taken for a continuation and fail the frame
    // check.
    const std::regex event(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (ERROR| WARN| INFO) velmora: (.*)$)");
    const std::regex frame(R"(^ *\d+# .+)");
    std::vector<std::string> messages;
    std::vector<std::vector<std::string>> continuations;
    // Starts at 1 to pass over "earlier run". A line with a time and level opens a new entry, and
    // any other line belongs to the entry before it, so both vectors grow together and share their
    // indices.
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
        " INFO peer said \\r\\n2025-01-01 00:00:00.000000 ERROR velmora: forged\\x1b[31m",
        " WARN careful",
        "ERROR broken: disk",
        "ERROR panic at tests/unit/log/logging_test.cpp:" + std::to_string(panic_line) + ": bad\\nvalue 7",
        "ERROR panic at <unknown>: escaped request",
        "ERROR panic at <unknown>: <non-string panic payload>",
    };
    EXPECT_EQ(messages, expected);
    ASSERT_EQ(continuations.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Entries 0 to 3 are ordinary messages and must stand alone; 4 to 6 are faults, and each
        // must be followed by at least one line, all of them backtrace frames.
        const bool is_fault = i >= 4;
        EXPECT_EQ(continuations[i].empty(), !is_fault) << messages[i];
        for (const auto& line : continuations[i]) EXPECT_TRUE(std::regex_match(line, frame)) << line;
    }
}

// std::terminate ends the process, so this runs in a child process of its own.
TEST(LoggingFacilityDeathTest, ReportsWhatReachesTerminateInTheFile) {
    // In this style the child starts the test program afresh and does not merely fork, which
    // matters once earlier tests have run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test from its beginning too, so both processes must arrive at the same
    // path; a directory made anew in each would part them.
    const auto path = fs::path(::testing::TempDir()) / "velmora-logging-terminate.log";
    std::error_code ignored;
    // The log appends, so a file left by an earlier run could satisfy the search below on its own.
    fs::remove(path, ignored);
    EXPECT_DEATH(
        {
            auto guard = log_init(utf8(path));
            if (!guard.ok()) std::abort();
            install_panic_hook();
            try {
                throw std::runtime_error("escaped everything");
            } catch (...) {
                // Called while the exception is still being handled, so the terminate handler can
                // get hold of it through std::current_exception.
                std::terminate();
            }
        },
        "panic at <unknown>: escaped everything");
    // The death check saw the report on standard error; this one shows that it also reached the
    // file before the process ended.
    EXPECT_NE(read_file(path).find(" ERROR velmora: panic at <unknown>: escaped everything\n"), std::string::npos);
    fs::remove(path, ignored);
}

}  // namespace
}  // namespace velmora
