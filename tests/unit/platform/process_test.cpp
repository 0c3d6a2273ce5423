/*
 * Tests how a program is started, watched and cleaned up after. The first half checks pure text
 * functions, the Windows quoting rules and the wording of outcomes, and so runs on each platform.
 * The second half, left out on Windows, runs real shell scripts through run_process and checks the
 * exit status, the bytes kept from both pipes, and what the child inherits. Runs are coroutines,
 * driven to their end by run_to_end or by hand on an io_context where a test must interrupt them.
 * The PosixProcess fixture looks for leftover children before and after each test, so a child that
 * was not reaped fails the test that started it.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/windows_quoting.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/process_wait.hpp"
#endif

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using velmora::testing::run_to_end;
using Kind = ProcessOutcome::Kind;

// Arguments are quoted only when they are empty or hold white space or a quote. Backslashes count
// only in front of a quote: in a\\"b the two are doubled to four and a fifth escapes the quote,
// while the two at the end of "end \\" become four because the closing quote follows them.
TEST(QuoteWindowsArgument, SurvivesTheRuntimeSplitting) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"", R"("")"},
        {"two words", R"("two words")"},
        {"tab\there", "\"tab\there\""},
        {"new\nline", "\"new\nline\""},
        {"vertical\vtab", "\"vertical\vtab\""},  // not a separator for the runtime, quoted all the same
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(")", R"("\"")"},
        {R"(C:\dir\file)", R"(C:\dir\file)"},   // backslashes are literal unless a quote follows
        {R"(C:\dir\)", R"(C:\dir\)"},           // nothing to quote, so the trailing one stays single
        {R"(C:\my dir\)", R"("C:\my dir\\")"},  // but before the closing quote it is doubled
        {R"(a\\b c)", R"("a\\b c")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(end\\)", R"(end\\)"},
        {"end \\\\", R"("end \\\\")"},
        {"P\xC5\x99\x65rov 1", "\"P\xC5\x99\x65rov 1\""},
    };
    // Unit by unit: the wide form, which the Wine test hosts use, follows the same rule.
    const auto wide = [](const std::string& text) { return std::wstring(text.begin(), text.end()); };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << "argument: [" << c.argument << "]";
        // Input and expectation are widened byte by byte in the same way, so the non-ASCII case
        // does not yield real wide text, but the comparison still holds.
        EXPECT_EQ(quote_windows_argument(wide(c.argument)), wide(c.quoted)) << "argument: [" << c.argument << "]";
    }
}

TEST(WindowsCommandLine, QuotesTheProgramAndEachArgument) {
    const std::vector<std::string> args = {"10.0.0.5:100", "3", "", "1AB 2345"};
    // The program is quoted for the space in its path. The empty argument must appear as a pair of
    // quotes; left out, it would vanish and the arguments after it would move up by one.
    EXPECT_EQ(windows_command_line(R"(C:\Program Files\zentavo\zentavo.exe)", args),
              R"("C:\Program Files\zentavo\zentavo.exe" 10.0.0.5:100 3 "" "1AB 2345")");
    // Here the program needs no quotes, the inner quotes of the third argument are escaped, and
    // the last backslash of the fourth is doubled because a closing quote follows.
    const std::vector<std::wstring> wide_args = {L"--port", L"0", L"a \"b\"", L"C:\\my dir\\"};
    EXPECT_EQ(windows_command_line(L"C:\\velmora\\velmora.exe", wide_args),
              LR"("C:\velmora\velmora.exe" --port 0 "a \"b\"" "C:\my dir\\")");
}

TEST(BatchFile, TheNameWindowsRunsThroughCmdIsRecognised) {
    struct Case {
        std::string program;
        bool batch;
    };
    // What counts is the ending of the last path component, in either case and after trailing dots
    // and spaces are dropped. That is why a directory called run.bat does not matter, ".bat" alone
    // does count, and ". ." leaves nothing to match.
    const std::vector<Case> cases = {
        {"zentavo.bat", true},
        {"ZENTAVO.BAT", true},
        {"zentavo.Cmd", true},
        {R"(C:\Program Files\zentavo\send.cmd)", true},
        {".bat", true},
        // Windows drops trailing dots and spaces: these open zentavo.bat.
        {"zentavo.bat.", true},
        {"zentavo.bat. . ", true},
        {"zentavo.bat ", true},
        {"zentavo", false},
        {"zentavo.exe", false},
        {"zentavo.bat.exe", false},
        {"zentavo.batx", false},
        {"zentavobat", false},
        {R"(C:\run.bat\zentavo.exe)", false},
        {"bat", false},
        {". .", false},
        {"", false},
    };
    const auto wide = [](const std::string& text) { return std::wstring(text.begin(), text.end()); };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_quoting::is_batch_file(std::string_view(c.program)), c.batch) << "[" << c.program << "]";
        // The widened string is a temporary that lives until the end of the full expression, long
        // enough for the view passed here; a view stored beforehand would dangle.
        EXPECT_EQ(windows_quoting::is_batch_file(std::wstring_view(wide(c.program))), c.batch)
            << "[" << c.program << "]";
    }
}

// What cmd.exe sees of a line: the characters outside double quotes, each quote toggling.
std::string outside_quotes(std::string_view line) {
    std::string outside;
    bool quoted = false;
    for (const char c : line) {
        // A backslash before the quote makes no difference, as cmd.exe does not use it as an
        // escape. A doubled quote leaves and re-enters the quoted state at once, so no character
        // falls outside.
        if (c == '"') quoted = !quoted;
        else if (!quoted) outside.push_back(c);
    }
    return outside;
}

// The line is read twice by different rules, first by cmd.exe and then by the C runtime of the
// program, and each argument has to hold under both. So the test compares the exact text and then
// looks at the line as cmd.exe would.
TEST(BatchCommandLine, EveryArgumentIsInertForCmdAndWholeForTheRuntime) {
    struct Case {
        std::string argument;
        std::string for_cmd;
    };
    // Even "plain" is quoted here. An inner quote is doubled, not escaped with a backslash: the
    // runtime reads the pair as one quote, and cmd.exe stays inside the quotes, so the & and > in
    // the fourth case are plain text. Each % turns into %%cd:~,% where the part from the second %
    // on expands to nothing and leaves a single % behind.
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"1AB 2345 12m", R"("1AB 2345 12m")"},
        {R"(x"&echo P>pw.txt&")", R"("x""&echo P>pw.txt&""")"},
        {"a|b", R"("a|b")"},
        {"<", R"("<")"},
        {">", R"(">")"},
        {"a^b^", R"("a^b^")"},
        {"!PATH!", R"("!PATH!")"},
        {"(a),b;c=d", R"("(a),b;c=d")"},
        // No %name% survives as one: each % is parted from the next by an empty substring.
        {"%PATH%", R"("%%cd:~,%PATH%%cd:~,%")"},
        {"100%", R"("100%%cd:~,%")"},
        {"%%", R"("%%cd:~,%%%cd:~,%")"},
        {"%~1", R"("%%cd:~,%~1")"},
        {R"(say "hi")", R"("say ""hi""")"},
        {R"(")", R"("""")"},
        // Backslashes as the runtime reads them: literal, unless a quote follows.
        {R"(C:\dir\file)", R"("C:\dir\file")"},
        {R"(C:\dir\)", R"("C:\dir\\")"},
        {R"(end\\)", R"("end\\\\")"},
        {R"(a\"b)", R"("a\\""b")"},
        {R"(a\\"b)", R"("a\\\\""b")"},
        {"tab\there", "\"tab\there\""},
        {"P\xC5\x99\x65rov", "\"P\xC5\x99\x65rov\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto line = windows_quoting::batch_command_line(std::string_view(R"(C:\z\run.bat)"),
                                                              std::vector<std::string>{c.argument});
        ASSERT_TRUE(std::holds_alternative<std::string>(line));
        const auto& text = std::get<std::string>(line);
        // The switches belong to the quoting: /e:ON enables the substring form used for %, /v:OFF
        // keeps !PATH! literal, and /d skips AutoRun commands. The quote after /c and the one at
        // the very end form the outer pair around the whole command.
        EXPECT_EQ(text, R"(cmd.exe /e:ON /v:OFF /d /c ""C:\z\run.bat" )" + c.for_cmd + "\"");
        // Once /c has taken off the outer quotes, nothing but the space between the script and
        // the argument is outside quotes.
        const std::string_view command = std::string_view(text).substr(
            std::string_view("cmd.exe /e:ON /v:OFF /d /c ").size());
        // Cuts off the outer pair first, as cmd.exe does; left in place, it would turn inside and
        // outside around for the rest of the line.
        EXPECT_EQ(outside_quotes(command.substr(1, command.size() - 2)), " ");
    }
}

TEST(BatchCommandLine, QuotesTheScriptAndEachArgumentInOneCommand) {
    const std::vector<std::wstring> args = {L"10.0.0.5:100", L"3", L"", L"a \"b\""};
    const auto line = windows_quoting::batch_command_line(std::wstring_view(LR"(C:\100% sure\send.CMD)"), args);
    ASSERT_TRUE(std::holds_alternative<std::wstring>(line));
    // The % in the script's own path gets the same treatment as one in an argument. The four
    // quotes at the end are two for the inner quote, one that closes the argument and one that
    // closes the outer pair.
    EXPECT_EQ(std::get<std::wstring>(line),
              LR"(cmd.exe /e:ON /v:OFF /d /c ""C:\100%%cd:~,% sure\send.CMD" "10.0.0.5:100" "3" "" "a ""b"""")");
}

TEST(BatchCommandLine, TextsNoQuotingMakesSafeAreRefused) {
    using windows_quoting::BatchRefusal;
    struct Case {
        std::string script;
        std::vector<std::string> args;
        // Holds a position and a character: 0 stands for the script's path and the arguments count
        // from 1, so {3, U'\n'} is a line feed in the third argument.
        BatchRefusal refused;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"run.bat",
         {"h", "1", "two\nlines"},
         {3, U'\n'},
         "argument 3 cannot be passed to a batch file: it holds a line feed (U+000A), which ends a command for "
         "cmd.exe"},
        {"run.bat",
         {"h\r", "1", "x"},
         {1, U'\r'},
         "argument 1 cannot be passed to a batch file: it holds a carriage return (U+000D), a line break for cmd.exe"},
        {"run.bat",
         {"h", "\x1A&calc", "x"},
         {2, 0x1A},
         "argument 2 cannot be passed to a batch file: it holds a Ctrl-Z (U+001A), which cmd.exe reads as a line "
         "break"},
        {"run.bat",
         {"h", std::string("a\0b", 3)},
         {2, 0},
         "argument 2 cannot be passed to a batch file: it holds a NUL (U+0000), at which the system cuts the line "
         "short"},
        // The first refused text is named, the script's own path before any argument.
        {"run.bat",
         {"a\nb", "c\rd"},
         {1, U'\n'},
         "argument 1 cannot be passed to a batch file: it holds a line feed (U+000A), which ends a command for "
         "cmd.exe"},
        {R"(C:\a"&calc&".bat)",
         {"h"},
         {0, U'"'},
         "the batch file's path cannot be given to cmd.exe: it holds a double quote, which no Windows file name holds"},
        {"C:\\a\n.bat",
         {"h"},
         {0, U'\n'},
         "the batch file's path cannot be given to cmd.exe: it holds a line feed (U+000A), which ends a command for "
         "cmd.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto line = windows_quoting::batch_command_line(std::string_view(c.script), c.args);
        // The result is either a command line or a refusal, so a refused text leaves no partial
        // line that a caller could run.
        ASSERT_TRUE(std::holds_alternative<BatchRefusal>(line));
        EXPECT_EQ(std::get<BatchRefusal>(line), c.refused);
        // The wording is made from the refusal alone, so it names the position and the character
        // but does not repeat the argument's text.
        EXPECT_EQ(windows_quoting::describe(c.refused), c.reason);
    }
}

TEST(DescribeStatus, ExitCodesSignalsAndTimeouts) {
    struct Case {
        Kind kind;
        std::uint32_t code;
        std::string text;
    };
    // Codes up to 0x7fffffff are printed in decimal and those from 0x80000000 in hexadecimal, the
    // form in which Windows exception codes such as 0xC0000005, an access violation, are usually
    // written.
    const std::vector<Case> cases = {
        {Kind::Exited, 0, "exit code: 0"},
        {Kind::Exited, 1, "exit code: 1"},
        {Kind::Exited, 255, "exit code: 255"},
        {Kind::Exited, 0x7fffffff, "exit code: 2147483647"},
        {Kind::Exited, 0x80000000, "exit code: 0x80000000"},
        {Kind::Exited, 0xC0000005, "exit code: 0xc0000005"},
        {Kind::Exited, 0xffffffff, "exit code: 0xffffffff"},
        {Kind::Signalled, 9, "killed by signal 9"},
        {Kind::TimedOut, 0, "timed out"},
    };
    for (const auto& c : cases) {
        ProcessOutcome outcome;
        outcome.kind = c.kind;
        outcome.code = c.code;
        EXPECT_EQ(describe_status(outcome), c.text);
    }
}

#ifndef _WIN32

// Every byte of both streams, for tests that look at all of them.
RunLimits keep_all(std::chrono::milliseconds time) {
    // SIZE_MAX puts the bound beyond any real output. The grace for the pipes keeps its default.
    return {.time = time, .keep_stdout = SIZE_MAX, .keep_stderr = SIZE_MAX};
}

using velmora::testing::no_children_left;
using velmora::testing::open_descriptors;
using velmora::testing::process_gone;
using velmora::testing::TempDir;

class PosixProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/bin/sh")) GTEST_SKIP() << "needs /bin/sh";
        // Checked before the test as well as after it, so that a child left from elsewhere is not
        // blamed on this test.
        ASSERT_TRUE(no_children_left()) << "a child of an earlier test is still around";
    }
    void TearDown() override { EXPECT_TRUE(no_children_left()) << "a child was left unreaped"; }

    // Runs a script with nothing cut from its output. Tests that need a bound or a grace of their
    // own call run_process directly.
    static Result<ProcessOutcome> shell(const std::string& script, std::chrono::milliseconds limit = 30s) {
        return run_to_end(run_process("/bin/sh", {"-c", script}, keep_all(limit)));
    }

    static pid_t read_pid(const std::filesystem::path& file) {
        std::ifstream in(file);
        // Stays -1 when the file is missing or empty. Callers check for a positive value before
        // they signal the process, because kill() with -1 would address every process the user may
        // signal.
        pid_t pid = -1;
        in >> pid;
        return pid;
    }

    TempDir dir;
};

TEST_F(PosixProcess, OutcomesOfScripts) {
    struct Case {
        std::string script;
        Kind kind;
        std::uint32_t code;
        std::string out;
        std::string err;
    };
    // In these scripts $$ is the shell's own process, so the kill ends the very child that is
    // being watched: the outcome carries the signal's number, and output written before it is
    // still kept.
    const std::vector<Case> cases = {
        {"exit 0", Kind::Exited, 0, "", ""},
        {"echo out; echo err >&2; exit 3", Kind::Exited, 3, "out\n", "err\n"},
        {"exit 255", Kind::Exited, 255, "", ""},
        {"kill -9 $$", Kind::Signalled, 9, "", ""},
        {"echo partial; kill -TERM $$", Kind::Signalled, 15, "partial\n", ""},
        // Standard input is the null device: cat sees its end at once.
        {"cat; echo done", Kind::Exited, 0, "done\n", ""},
        // Closing its own ends early does not cut the wait for the exit short.
        {"exec >&- 2>&-; sleep 0.2; exit 4", Kind::Exited, 4, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto outcome = shell(c.script);
        ASSERT_TRUE(outcome) << outcome.error().full_text();
        EXPECT_EQ(outcome->kind, c.kind);
        EXPECT_EQ(outcome->code, c.code);
        EXPECT_EQ(outcome->stdout_bytes, c.out);
        EXPECT_EQ(outcome->stderr_bytes, c.err);
    }
}

TEST_F(PosixProcess, BothPipesAreDrainedTogether) {
    // Standard error fills up first: reading standard output to its end before touching
    // standard error would leave the child blocked.
    auto outcome = shell("head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero; exit 0");
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(outcome->kind, Kind::Exited);
    // Both amounts are many times the 64 KiB that a Linux pipe holds by default, so the child can
    // get to its exit only if each pipe is emptied while it writes.
    EXPECT_EQ(outcome->stderr_bytes.size(), 1000000u);
    EXPECT_EQ(outcome->stdout_bytes.size(), 700000u);
}

// A pipe whose race is lost just as a read returns bytes: the cancellation reaches the read
// loop after the read completed and before the loop goes on, as when a sender writes as it
// exits or within the pipes' grace.
struct PipeLostAsItReads {
    // Both are references to objects of the test, which must outlive the reads started here.
    asio::posix::stream_descriptor& pipe;
    asio::cancellation_signal& race;

    // Offers the call that a stream descriptor has, for any completion token, so the reader under
    // test can use this type in place of a real pipe.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                pipe.async_read_some(buffers, [this, handler = std::move(handler)](boost::system::error_code ec,
                                                                                   std::size_t n) mutable {
                    // Emitted before the handler is called. The read has already succeeded by now,
                    // so the signal cannot abort it and can only mark the coroutine as cancelled
                    // before its next step.
                    race.emit(asio::cancellation_type::terminal);
                    std::move(handler)(ec, n);
                });
            },
            token);
    }
};

// The loop ends with operation_aborted as a value, having kept what it read. Asio throws at
// the loop's next co_await unless told not to: an unwind for every such sender, and the first
// one maps the program's unwind tables, half a megabyte of RSS at a moment nobody chose.
TEST(BoundedReader, ARaceLostBetweenTwoReadsEndsTheLoopWithAValue) {
    asio::io_context io;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The descriptor object takes over the reading end and closes it; just the writing end is left
    // for the test to close.
    asio::posix::stream_descriptor pipe(io, ends[0]);
    ASSERT_EQ(::write(ends[1], "bytes", 5), 5);
    asio::cancellation_signal race;
    PipeLostAsItReads lost{pipe, race};
    std::string kept;
    std::uint64_t left_out = 0;
    // With a bound of 3, the five bytes of "bytes" split into "byt", which is kept, and two that
    // are counted as left out.
    detail::BoundedReader<PipeLostAsItReads> reader(lost, 3, kept, left_out);
    // Empty until the coroutine completes, which tells a loop that never ended apart from one that
    // ended without an error.
    std::optional<std::pair<std::exception_ptr, boost::system::error_code>> ended;
    // The slot ties the coroutine to the race signal; without it the emit above would reach
    // nothing.
    asio::co_spawn(io, reader.read_to_end(),
                   asio::bind_cancellation_slot(race.slot(),
                                                [&](std::exception_ptr thrown, boost::system::error_code ec) {
                                                    ended.emplace(thrown, ec);
                                                }));
    // The writing end stays open meanwhile, so a loop that missed the cancellation would wait for
    // more bytes until this limit runs out.
    io.run_for(10s);
    ::close(ends[1]);
    ASSERT_TRUE(ended.has_value()) << "the read loop never ended";
    EXPECT_FALSE(ended->first) << "the read loop threw";
    EXPECT_EQ(ended->second, asio::error::operation_aborted);
    EXPECT_EQ(kept, "byt");
    EXPECT_EQ(left_out, 2u);
    // The loop stopped because of the cancellation and not because it saw the end of the pipe, and
    // the reader must keep the two apart.
    EXPECT_FALSE(reader.ended());
}

TEST_F(PosixProcess, OutputPastTheBoundIsReadAndCounted) {
    struct Case {
        std::string script;
        std::size_t keep_stdout;
        std::size_t keep_stderr;
        std::string out;
        std::uint64_t out_left;
        std::string err;
        std::uint64_t err_left;
    };
    // With a bound of 4, "abcdef" keeps "abcd" and counts 2; with a bound of 0 it keeps nothing
    // and counts 6. An output exactly as long as its bound, "abc" with 3, leaves nothing out.
    const std::vector<Case> cases = {
        {"printf abcdef; printf 123 >&2", 4, 8, "abcd", 2, "123", 0},
        {"printf abcdef; printf 123 >&2", 0, 3, "", 6, "123", 0},
        {"printf abc", 3, 0, "abc", 0, "", 0},
        // Far more than a pipe holds: the writer must never block on what is not kept.
        {"head -c 50000000 /dev/zero >&2; head -c 30000000 /dev/zero; exit 1", 0, 10, "", 30000000,
         std::string(10, '\0'), 50000000 - 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto outcome = run_to_end(
            run_process("/bin/sh", {"-c", c.script},
                        {.time = 30s, .keep_stdout = c.keep_stdout, .keep_stderr = c.keep_stderr}));
        ASSERT_TRUE(outcome) << outcome.error().full_text();
        EXPECT_EQ(outcome->kind, Kind::Exited);
        EXPECT_EQ(outcome->stdout_bytes, c.out);
        EXPECT_EQ(outcome->stdout_left_out, c.out_left);
        EXPECT_EQ(outcome->stderr_bytes, c.err);
        EXPECT_EQ(outcome->stderr_left_out, c.err_left);
    }
}

TEST_F(PosixProcess, AnExitedProgramIsJudgedByItsStatusWhateverHoldsItsPipes) {
    // The helper keeps both pipes open long past the limit; the program's exit decides, what
    // the helper writes after the grace is not waited for, and the helper is left running.
    const auto helper_file = dir.path() / "helper";
    // The helper is a background subshell whose process id is $!. Its final exec keeps that id, so
    // the number in the file still names it later. Its late lines come after one second, well past
    // the grace of 200 ms.
    const std::string script =
        "echo early; echo warn >&2; (sleep 1; echo late; echo late >&2; exec sleep 30) & echo $! > '" +
        helper_file.string() + "'; exit 3";
    auto outcome = run_to_end(run_process("/bin/sh", {"-c", script},
                                          {.time = 3s, .keep_stdout = 100, .keep_stderr = 100, .pipe_grace = 200ms}));
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(outcome->kind, Kind::Exited);
    EXPECT_EQ(outcome->code, 3u);
    EXPECT_EQ(outcome->stdout_bytes, "early\n");
    EXPECT_EQ(outcome->stderr_bytes, "warn\n");
    // The helper was the shell's child, not this process's, so the check in TearDown would not
    // notice it; the test has to end it itself.
    const pid_t helper = read_pid(helper_file);
    ASSERT_GT(helper, 0);
    EXPECT_FALSE(process_gone(helper));
    ::kill(helper, SIGKILL);
}

TEST_F(PosixProcess, SignalsStartCleanWhateverVelmoraIgnoresOrBlocks) {
    struct sigaction ignore {};
    // Ignored signals and the blocked mask both pass through exec, so without a reset in the child
    // the script would start with SIGPIPE ignored and SIGUSR1 blocked.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked;
    sigset_t previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
    // grep reads its own status: the shell, waiting for a child, blocks every signal for a
    // while itself, which a look at its status from outside would catch now and then.
    auto outcome = shell("exec grep -E '^Sig(Ign|Blk):' /proc/self/status");
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    // Checked only after the mask and the handler are restored, because a failing assertion
    // returns at once and would leave them changed for later tests.
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    // Each mask is printed as 16 hexadecimal digits with one bit for each signal; all zeros means
    // that nothing is blocked or ignored.
    EXPECT_EQ(outcome->stdout_bytes, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(PosixProcess, ChildDiesWithAParentKilledOutright) {
    // A parent of its own, so that this test can SIGKILL it: nothing of the parent's cleanup
    // runs then, and only the kernel can end the child.
    const auto pid_file = dir.path() / "pid";
    // In the forked process this is 0, and that process then plays the parent of the shell; here
    // it is the id to kill.
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The id is written to a temporary name and then renamed, so once the file exists it is
        // complete. The exec lets sleep keep the id that the shell wrote.
        const std::string script = "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                                   pid_file.string() + "'; exec sleep 60";
        (void)run_to_end(run_process("/bin/sh", {"-c", script}, keep_all(60s)));
        ::_exit(0);
    }
    for (auto waited = 0ms; !std::filesystem::exists(pid_file) && waited < 10s; waited += 10ms) {
        std::this_thread::sleep_for(10ms);
    }
    // Read before the kill, but judged only after the forked parent has been reaped: a failing
    // assertion before that would leave it behind for TearDown to find.
    const pid_t child = read_pid(pid_file);
    ::kill(parent, SIGKILL);
    int status = 0;
    ::waitpid(parent, &status, 0);
    ASSERT_GT(child, 0);
    // The child is not this process's to wait for, and its end comes a moment after its parent's,
    // so its disappearance is polled for.
    for (auto waited = 0ms; !process_gone(child) && waited < 10s; waited += 10ms) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(process_gone(child));
}

TEST_F(PosixProcess, PathIsSearchedTheWayExecvpDoes) {
    const auto refused_dir = dir.path() / "refused";
    const auto runs_dir = dir.path() / "runs";
    std::filesystem::create_directories(refused_dir);
    std::filesystem::create_directories(runs_dir);
    // Written without execute permission, so trying to run it fails with EACCES. The search has to
    // remember that error and still go on to the next directory.
    velmora::testing::write_file(refused_dir / "velmora-probe", "#!/bin/sh\nexit 1\n");
    velmora::testing::write_script(runs_dir, "velmora-probe", "exit 6");
    const char* saved = std::getenv("PATH");
    // Copied at once, because changing the variable may invalidate the pointer that getenv
    // returned.
    const std::string saved_path = saved != nullptr ? saved : "";
    struct Case {
        std::string path;
        std::optional<std::uint32_t> code;  // none: the start fails with EACCES
    };
    // In the first path a missing directory and a refused file are passed over and the script that
    // exits with 6 runs. In the others no later entry helps, so the refusal is reported and not a
    // plain "not found".
    const std::vector<Case> cases = {
        {(dir.path() / "missing").string() + ":" + refused_dir.string() + ":" + runs_dir.string(), 6},
        {refused_dir.string(), std::nullopt},
        {(dir.path() / "missing").string() + ":" + refused_dir.string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        velmora::testing::set_environment("PATH", c.path);
        auto outcome = run_to_end(run_process("velmora-probe", {}, keep_all(30s)));
        // Put back before any assertion, since a failing one leaves the function and the changed
        // PATH would reach later tests.
        velmora::testing::set_environment("PATH", saved_path);
        if (c.code) {
            ASSERT_TRUE(outcome) << outcome.error().full_text();
            EXPECT_EQ(outcome->code, *c.code);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message(), std::make_error_code(std::errc::permission_denied).message());
        }
    }
}

TEST_F(PosixProcess, OneRunAfterAnotherInOneCoroutine) {
    // As the panel runs its lines: the second run must wait for its own child's exit, not
    // take a readiness that the first run's exit left behind.
    auto both = [&]() -> awaitable<Result<ProcessOutcome>> {
        const RunLimits limits{.time = 10s, .keep_stdout = 0, .keep_stderr = 16};
        std::vector<std::string> quick{"-c", "exit 0"};
        // Writes far more than a pipe holds, so this run takes a while and cannot finish unless it
        // is read; a wait that returned too early would show.
        std::vector<std::string> flood{"-c", "printf 'panel down' >&2; head -c 20000000 /dev/zero >&2; exit 1"};
        (void)co_await run_process("/bin/sh", std::move(quick), limits);
        co_return co_await run_process("/bin/sh", std::move(flood), limits);
    };
    auto outcome = run_to_end(both());
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(outcome->kind, Kind::Exited);
    EXPECT_EQ(outcome->code, 1u);
    // Of the 16 bytes kept, "panel down" takes 10 and the first zeros the other 6, which leaves
    // 20000000 - 6 counted as left out.
    EXPECT_EQ(outcome->stderr_bytes, std::string("panel down") + std::string(6, '\0'));
    EXPECT_EQ(outcome->stderr_left_out, 20000000u - 6);
}

TEST_F(PosixProcess, BareNameIsFoundThroughPath) {
    // The name has no slash, so it is looked up in PATH; the unusual code shows that the script
    // really ran.
    auto outcome = run_to_end(run_process("sh", {"-c", "exit 7"}, keep_all(30s)));
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(outcome->kind, Kind::Exited);
    EXPECT_EQ(outcome->code, 7u);
}

TEST_F(PosixProcess, FailedStartsGiveTheSystemReason) {
    const auto not_executable = dir.path() / "plain-file";
    velmora::testing::write_file(not_executable, "#!/bin/sh\nexit 0\n");
    struct Case {
        std::filesystem::path program;
        std::errc reason;
    };
    // A missing path and a bare name found nowhere give the same reason. A file without execute
    // permission and a directory are both refused with EACCES, which is what exec reports for
    // them.
    const std::vector<Case> cases = {
        {dir.path() / "missing", std::errc::no_such_file_or_directory},
        {"velmora-test-no-such-program", std::errc::no_such_file_or_directory},
        {not_executable, std::errc::permission_denied},
        {dir.path(), std::errc::permission_denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.string());
        auto outcome = run_to_end(run_process(c.program, {"a"}, keep_all(30s)));
        ASSERT_FALSE(outcome);
        // The chain holds a single entry, the system's reason, with no context added by the
        // process layer.
        EXPECT_EQ(outcome.error().chain(), std::vector<std::string>{std::make_error_code(c.reason).message()});
        // Checked for each case, so a child left over from a failed start points to the case that
        // made it.
        EXPECT_TRUE(no_children_left());
    }
}

TEST_F(PosixProcess, NulBytesAreRefusedNotCutShort) {
    // Six characters, the NUL and six more make 13. Cut at the NUL, the script would be a plain
    // "exit 0" and succeed, which is why the run has to fail outright.
    auto outcome = run_to_end(run_process("/bin/sh", {"-c", std::string("exit 0\0exit 1", 13)}, keep_all(30s)));
    ASSERT_FALSE(outcome);
}

TEST_F(PosixProcess, TimeoutKillsTheWholeGroup) {
    // The grandchild holds the pipes open too; killing only the shell would leave it running.
    const auto grandchild_file = dir.path() / "grandchild";
    // The wait keeps the shell alive until the limit of 300 ms, so the timeout finds both the
    // shell and its background sleep running.
    auto outcome = shell("sleep 60 & echo $! > '" + grandchild_file.string() + "'; wait", 300ms);
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(outcome->kind, Kind::TimedOut);
    const pid_t grandchild = read_pid(grandchild_file);
    ASSERT_GT(grandchild, 0);
    // The grandchild is not this process's child and cannot be reaped here, so the test polls
    // until the system has cleared it away.
    for (auto waited = 0ms; !process_gone(grandchild) && waited < 10s; waited += 10ms) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(PosixProcess, ChildSeesOnlyTheStandardDescriptors) {
    // Deliberately inheritable: close-on-exec alone must not be what keeps it out.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // Lists the shell's descriptors, not those of ls. The closing "exit 0" keeps the shell from
    // replacing itself with ls as its last command, which would add the directory that ls has
    // open.
    auto outcome = shell("ls /proc/$$/fd; exit 0");
    ::close(leaky);
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(outcome->stdout_bytes, "0\n1\n2\n");
}

TEST_F(PosixProcess, ChildRunsInItsOwnProcessGroup) {
    // The fifth field of the stat file is the process group. Splitting at spaces works because the
    // second field, the program's name, holds none here.
    auto outcome = shell("echo $$; cut -d' ' -f5 /proc/$$/stat; exit 0");
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    std::istringstream lines(outcome->stdout_bytes);
    pid_t pid = 0;
    pid_t group = 0;
    lines >> pid >> group;
    EXPECT_GT(pid, 0);
    // A group number equal to its own id makes the child the leader of a new group, so a signal to
    // that group does not reach the test process.
    EXPECT_EQ(group, pid);
    EXPECT_NE(group, ::getpgrp());
}

TEST_F(PosixProcess, LosingARaceKillsAndReapsTheChild) {
    using namespace asio::experimental::awaitable_operators;
    const auto pid_file = dir.path() / "pid";
    asio::io_context ctx;
    auto raced = [&]() -> awaitable<bool> {
        // Much shorter than the run's limit of 30 s, so the timer wins and the run is cancelled
        // from outside, not by its own timeout.
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto wait = [&]() -> awaitable<void> { co_await timer.async_wait(as_result); };
        auto run = [&]() -> awaitable<bool> {
            std::vector<std::string> args{"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"};
            auto outcome = co_await run_process("/bin/sh", std::move(args), keep_all(30s));
            co_return outcome.ok();
        };
        // The operator cancels the loser and resumes only when both sides have finished. That is
        // why the process must already be gone below, without any polling. Index 1 is the timer.
        auto winner = co_await (run() || wait());
        co_return winner.index() == 1;
    };
    EXPECT_TRUE(run_to_end(ctx, raced()));
    const pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(PosixProcess, DestroyedFrameKillsAndReapsTheChild) {
    const auto pid_file = dir.path() / "pid";
    // Held by pointer so that the test can destroy the context while the coroutine is still
    // suspended in it.
    auto ctx = std::make_unique<asio::io_context>();
    const std::string script = "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                               pid_file.string() + "'; exec sleep 60";
    asio::co_spawn(
        *ctx,
        [&]() -> awaitable<void> {
            std::vector<std::string> args{"-c", script};
            (void)co_await run_process("/bin/sh", std::move(args), keep_all(30s));
            // Reached only if the run returns; destroying the suspended frame never gets here.
            ADD_FAILURE() << "the child was expected to still run";
        },
        [](std::exception_ptr) {});
    // Runs the context in slices of 20 ms and looks for the file in between, so the coroutine
    // moves on without the test blocking in it.
    for (auto waited = 0ms; !std::filesystem::exists(pid_file) && waited < 10s; waited += 20ms) ctx->run_for(20ms);
    const pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_gone(pid));
    // Destroys the suspended coroutine with its context, and with them the run's local objects.
    // The kill and the reaping have to happen within this call, as the next check does not wait.
    ctx.reset();
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(PosixProcess, ManyRunsLeaveNoDescriptorsOrZombies) {
    asio::io_context ctx;
    // The runs share one context, so the descriptors it opens for itself are part of the first
    // count and do not look like a leak.
    auto once = [&](const std::filesystem::path& program, std::string script, std::chrono::milliseconds limit) {
        (void)run_to_end(ctx, run_process(program, {"-c", std::move(script)}, keep_all(limit)));
    };
    once("/bin/sh", "exit 0", 30s);  // lets the context create its reactor descriptors first
    const auto before = open_descriptors();
    // Each round takes five different ways out: success, a failure code, a signal, a failed start
    // and a timeout. A descriptor lost on any one of them adds up to ten by the end.
    for (int i = 0; i < 10; ++i) {
        once("/bin/sh", "echo out; echo err >&2; exit 0", 30s);
        once("/bin/sh", "exit 1", 30s);
        once("/bin/sh", "kill -9 $$", 30s);
        once(dir.path() / "missing", "", 30s);
        once("/bin/sh", "exec sleep 60", 20ms);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(no_children_left());
}

#endif

}  // namespace
}  // namespace velmora::platform
