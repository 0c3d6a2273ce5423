#include "log/log_file.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log_writer.hpp"
#include "platform/files.hpp"

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Generous: only a safety net against a hung writer.
constexpr auto safety_limit = std::chrono::milliseconds(30s);

std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// What the file told, as "INFO text" or "WARN text".
using Reports = std::vector<std::string>;

std::unique_ptr<RotatingLogFile> open_log(const fs::path& path, LogRotation rotation = {}, Reports* reports = nullptr) {
    auto file = RotatingLogFile::open(path, rotation, [reports](Level level, const std::string& text) {
        if (reports != nullptr) reports->push_back((level == Level::Info ? "INFO " : "WARN ") + text);
    });
    if (!file) throw std::runtime_error(file.error().full_text());
    return std::move(*file);
}

fs::path numbered(const fs::path& path, unsigned n) {
    auto name = path;
    name += "." + std::to_string(n);
    return name;
}

// Whether a file deleted while open shows as deleted here: its name gone (POSIX, and Windows'
// POSIX-style deletion) or the file delete pending (Windows' own). Wine keeps the name until the
// last handle closes and reports the file as not pending.
bool deleted_open_file_shows(const fs::path& dir) {
    const auto probe = dir / "probe";
    auto file = platform::AppendFile::open(probe);
    if (!file) return false;
    fs::remove(probe);
    std::error_code ignored;
    return !fs::exists(probe, ignored) || file->delete_pending();
}

constexpr const char* deletion_unseen =
    "a deleted file that is still open keeps its name here and is not reported delete pending (Wine)";

// Lines of 40 bytes in files of 100: each file takes three lines, then the next one rotates.
TEST(RotatingLogFile, KeepsTheNewestFiveFilesInOrderAndLosesNoLineWhileTheWriterKeepsUp) {
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    Reports reports;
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
        ASSERT_TRUE(file->write("first line\n").ok());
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

// Only the files below the first free number move up: the older ones beyond the gap stay, and
// nothing is removed while a number is free.
TEST(RotatingLogFile, ShiftsOnlyUpToTheFirstFreeNumber) {
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    write_file(path, std::string(99, 'c') + "\n");
    for (const unsigned n : {1u, 2u, 4u, 5u}) write_file(numbered(path, n), fmt::format("old {}\n", n));
    Reports reports;
    auto file = open_log(path, LogRotation{100, 5}, &reports);
    ASSERT_TRUE(file->write("first line\n").ok());
    EXPECT_EQ(read_file(path), "first line\n");
    EXPECT_EQ(read_file(numbered(path, 1)), std::string(99, 'c') + "\n");
    EXPECT_EQ(read_file(numbered(path, 2)), "old 1\n");
    EXPECT_EQ(read_file(numbered(path, 3)), "old 2\n");
    EXPECT_EQ(read_file(numbered(path, 4)), "old 4\n");
    EXPECT_EQ(read_file(numbered(path, 5)), "old 5\n");
    EXPECT_TRUE(reports.empty()) << reports.front();
}

// A rotation that cannot be done is told once and costs no rotated file; the lines go on into
// the file, and the next attempt comes a bound later, when it may work again.
TEST(RotatingLogFile, AFailedRotationIsToldOnceAndRemovesNoFile) {
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    for (unsigned n = 1; n <= 4; ++n) write_file(numbered(path, n), fmt::format("old {}\n", n));
    // The oldest rotated file's name taken by a folder, which is never removed.
    const auto blocker = numbered(path, 5);
    fs::create_directory(blocker);
    std::error_code refusal;
    ASSERT_EQ(platform::remove_file(blocker, refusal), platform::RemoveOutcome::Failed);

    Reports reports;
    auto file = open_log(path, LogRotation{100, 5}, &reports);
    std::string expected;
    for (int n = 0; n < 20; ++n) {
        const auto line = fmt::format("line {:02} {}\n", n, std::string(11, '.'));
        ASSERT_TRUE(file->write(line).ok());
        expected += line;
    }
    EXPECT_EQ(read_file(path), expected);
    for (unsigned n = 1; n <= 4; ++n) EXPECT_EQ(read_file(numbered(path, n)), fmt::format("old {}\n", n)) << n;
    EXPECT_FALSE(fs::exists(fs::path(utf8(path) + ".rotating")));
    const Reports told = {fmt::format("WARN cannot rotate the log file, writing on in {}: cannot remove {}: {}",
                                      utf8(path), utf8(blocker), refusal.message())};
    EXPECT_EQ(reports, told);

    // At the next bound (the file holds five of them now), with the way clear, the file is
    // rotated after all.
    fs::remove(blocker);
    ASSERT_TRUE(file->write("line 20\n").ok());
    EXPECT_EQ(read_file(path), "line 20\n");
    EXPECT_EQ(read_file(numbered(path, 1)), expected);
    for (unsigned n = 2; n <= 5; ++n) EXPECT_EQ(read_file(numbered(path, n)), fmt::format("old {}\n", n - 1)) << n;
    EXPECT_EQ(reports, told);
}

// The path is compared with the open file: once it names another file or none, the next line
// goes into a new file there, and the file says so once.
TEST(RotatingLogFile, FollowsItsPathWhenTheFileIsDeletedMovedOrReplaced) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& path, const fs::path& aside);
        std::optional<std::string> aside_holds;  // what the old file holds afterwards, if it is kept
        std::string path_starts_with;            // what the new file held before the next line
    };
    const Case cases[] = {
        {"deleted", [](const fs::path& path, const fs::path&) { fs::remove(path); }, std::nullopt, ""},
        {"moved", [](const fs::path& path, const fs::path& aside) { fs::rename(path, aside); }, "before\n", ""},
        {"replaced",
         [](const fs::path& path, const fs::path& aside) {
             fs::rename(path, aside);
             write_file(path, "someone else's\n");
         },
         "before\n", "someone else's\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.change == cases[0].change && !deleted_open_file_shows(dir.path())) {
            std::cout << "deleted: not checked: " << deletion_unseen << "\n";
            continue;
        }
        const auto path = dir.path() / "velmora.log";
        const auto aside = dir.path() / "velmora.log.old";
        Reports reports;
        auto file = open_log(path, LogRotation{1 << 20, 5, 0ms}, &reports);
        ASSERT_TRUE(file->write("before\n").ok()) << c.name;
        c.change(path, aside);
        ASSERT_TRUE(file->write("after\n").ok()) << c.name;
        ASSERT_TRUE(file->write("and on\n").ok()) << c.name;
        EXPECT_EQ(read_file(path), c.path_starts_with + "after\nand on\n") << c.name;
        if (c.aside_holds) {
            EXPECT_EQ(read_file(aside), *c.aside_holds) << c.name;
        }
        EXPECT_EQ(reports, Reports{"INFO log file " + utf8(path) + " was moved or deleted, opened it anew"}) << c.name;
    }
}

// While nothing is logged the path is still looked at: the new file is there within the check
// interval, not only with the next line.
TEST(RotatingLogFile, OpensTheNewFileWhileNoLineComes) {
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    auto writer = std::make_shared<LogWriter>(open_log(path, LogRotation{1 << 20, 5, 50ms}));
    ASSERT_TRUE(writer->start().ok());
    ASSERT_TRUE(writer->push("before\n"));
    ASSERT_TRUE(writer->flush(safety_limit));
    fs::rename(path, dir.path() / "moved.log");
    const auto deadline = std::chrono::steady_clock::now() + safety_limit;
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(path));
    writer->stop(safety_limit);
}

// A file deleted or moved away when it reaches the bound is not rotated: no numbered file moves
// or goes, and a new file takes the path (the check at the bound comes whatever the interval).
TEST(RotatingLogFile, AFileGoneAtTheBoundIsNotRotated) {
    for (const bool moved : {false, true}) {
        TempDir dir;
        if (!moved && !deleted_open_file_shows(dir.path())) {
            std::cout << "deleted: not checked: " << deletion_unseen << "\n";
            continue;
        }
        const auto path = dir.path() / "velmora.log";
        for (unsigned n = 1; n <= 5; ++n) write_file(numbered(path, n), fmt::format("old {}\n", n));
        Reports reports;
        auto file = open_log(path, LogRotation{100, 5, 1h}, &reports);
        ASSERT_TRUE(file->write(std::string(99, 'a') + "\n").ok());
        if (moved) fs::rename(path, dir.path() / "elsewhere.log");
        else fs::remove(path);
        ASSERT_TRUE(file->write("next\n").ok());
        EXPECT_EQ(read_file(path), "next\n") << moved;
        for (unsigned n = 1; n <= 5; ++n) EXPECT_EQ(read_file(numbered(path, n)), fmt::format("old {}\n", n)) << n;
        EXPECT_EQ(reports, Reports{"INFO log file " + utf8(path) + " was moved or deleted, opened it anew"});
    }
}

#ifndef _WIN32
// The file-size limit makes the system take a line in part and refuse the rest, as a full disk
// does: the rest is written before the next line once there is room, and no line is glued onto
// a cut one.
TEST(RotatingLogFile, ALineTakenInPartIsFinishedBeforeTheNext) {
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    write_file(path, "0123456789\n");
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    const auto set_limit = [&](rlim_t bytes) {
        rlimit limit = before;
        limit.rlim_cur = std::min(bytes, before.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    };

    auto file = open_log(path);
    set_limit(16);
    // Five of its bytes fit; the rest waits.
    EXPECT_TRUE(file->write("first line\n").ok());
    const auto refused = file->write("second line\n");
    set_limit(before.rlim_cur);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full_text(),
              "cannot write " + utf8(path) + ": " + std::make_error_code(std::errc::file_too_large).message());
    EXPECT_EQ(read_file(path), "0123456789\nfirst");
    EXPECT_TRUE(file->write("third line\n").ok());
    EXPECT_EQ(read_file(path), "0123456789\nfirst line\nthird line\n");
    std::signal(SIGXFSZ, old_handler);
}

// A sink that refuses lines (a pipe that nobody reads, made non-blocking) and later takes them:
// the lost ones are counted, the first loss told once, no line is tried while the sink rests,
// and once it takes lines again one line says how many were lost and why.
TEST(LogWriter, CountsRefusedLinesAndTellsTheCountOnceItWorksAgain) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    const auto drain = [&] {
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        char buffer[65536];
        while (::read(fds[0], buffer, sizeof buffer) > 0) {
        }
    };
    const std::string filler(4096, 'f');
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }

    for (const std::chrono::milliseconds retry_after : {std::chrono::milliseconds(0), std::chrono::milliseconds(1h)}) {
        std::vector<std::string> told;
        LossNotes notes;
        notes.lost_line = [](std::uint64_t lost, std::string_view reason) {
            return fmt::format("{} lost: {}\n", lost, reason);
        };
        notes.first_loss = [&told](std::string_view reason) { told.emplace_back(reason); };
        notes.retry_after = retry_after;
        auto writer = std::make_shared<LogWriter>(std::make_unique<DescriptorSink>(fds[1]), 100, notes);
        ASSERT_TRUE(writer->start().ok());
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(writer->push(fmt::format("refused {}\n", n)));
        ASSERT_TRUE(writer->flush(safety_limit));
        EXPECT_EQ(writer->dropped(), 3u);
        EXPECT_EQ(told,
                  std::vector<std::string>{std::make_error_code(std::errc::resource_unavailable_try_again).message()});

        drain();
        ASSERT_TRUE(writer->push("taken\n"));
        ASSERT_TRUE(writer->flush(safety_limit));
        std::string got(256, '\0');
        const auto n = ::read(fds[0], got.data(), got.size());
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (retry_after == 0ms) {
            EXPECT_EQ(got, "3 lost: " + told.front() + "\ntaken\n");
            EXPECT_EQ(writer->written(), 1u);
        } else {
            // Still resting after the refusal: not tried, counted.
            EXPECT_EQ(got, "");
            EXPECT_EQ(writer->dropped(), 4u);
        }
        EXPECT_EQ(told.size(), 1u);
        writer->stop(safety_limit);
        while (::write(fds[1], filler.data(), filler.size()) > 0) {
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
}
#endif

// Lines dropped because the queue was full are told the same way, after the lines that came
// before them.
TEST(LogWriter, TellsTheLinesTheFullQueueDropped) {
    TempDir dir;
    const auto path = dir.path() / "velmora.log";
    std::vector<std::string> told;
    LossNotes notes;
    notes.lost_line = [](std::uint64_t lost, std::string_view reason) {
        return fmt::format("{} lost: {}\n", lost, reason);
    };
    notes.first_loss = [&told](std::string_view reason) { told.emplace_back(reason); };
    // Not started yet, so nothing is taken off the queue while it fills.
    auto writer = std::make_shared<LogWriter>(open_log(path), 2, notes);
    for (const char* line : {"one\n", "two\n", "three\n", "four\n"}) writer->push(line);
    ASSERT_TRUE(writer->start().ok());
    ASSERT_TRUE(writer->flush(safety_limit));
    ASSERT_TRUE(writer->push("five\n"));
    writer->stop(safety_limit);
    EXPECT_EQ(read_file(path), fmt::format("one\ntwo\n2 lost: {}\nfive\n", queue_full_reason));
    EXPECT_EQ(told, std::vector<std::string>{std::string(queue_full_reason)});
    EXPECT_EQ(writer->dropped(), 2u);
    EXPECT_EQ(writer->written(), 3u);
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
        EXPECT_TRUE(file->write("one\n").ok());
        EXPECT_TRUE(file->write("two\n").ok());
        EXPECT_EQ(read_file(c.path), "one\ntwo\n") << c.name;
    }
#ifndef _WIN32
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing reached the fifo";
    ::close(reader);
#endif
}

// The identity of a path is that of the file it names, whichever way it is reached, and none
// once nothing is there.
TEST(FileIdentity, IsTheOpenFilesAndGoesWithIt) {
    TempDir dir;
    const auto path = dir.path() / "a.log";
    auto file = platform::AppendFile::open(path);
    ASSERT_TRUE(file.ok());
    const auto own = file->identity();
    ASSERT_TRUE(own.has_value());
    const auto named = platform::file_identity(path);
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(*named, own);
    EXPECT_EQ(*platform::file_identity(dir.path() / "." / "a.log"), own);

    write_file(dir.path() / "b.log", "other\n");
    EXPECT_NE(*platform::file_identity(dir.path() / "b.log"), own);
    fs::rename(path, dir.path() / "c.log");
    EXPECT_EQ(*platform::file_identity(path), std::nullopt);
    EXPECT_EQ(*platform::file_identity(dir.path() / "c.log"), own);
    // The handle still names the file (Wine reports the volume of a handle whose file was renamed
    // as 0, which only makes a comparison say "another file": a new one is opened, never lost).
    ASSERT_TRUE(file->identity().has_value());
    EXPECT_EQ(file->identity()->file, own->file);
    EXPECT_FALSE(file->delete_pending());
}

}  // namespace
}  // namespace velmora
