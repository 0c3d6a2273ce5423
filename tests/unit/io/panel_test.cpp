#include "io/panel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "io/cancel.hpp"
#include "platform/text.hpp"
#include "sender_standin.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::run_to_end;

// Sender limits shorter than the program's, for senders that hang. The first leaves time for a
// sender to start and record its call even under Wine (up to 0.75 s a start); the second is
// for a hang where nothing depends on how far the sender got.
constexpr std::chrono::milliseconds hang_limit = 1s;
constexpr std::chrono::milliseconds sub_second_limit = 300ms;

// Runs the stand-in sender, which records each call in a fresh folder.
class PushPage : public velmora::testing::SenderStandin {
protected:
    static std::size_t lines_of(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) count += !line.empty();
        return count;
    }

    // An empty message: the page went out.
    static void expect_outcome(const Status& status, const std::string& message) {
        if (message.empty()) {
            EXPECT_TRUE(status) << status.error().full_text();
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().full_text(), message);
        }
    }

    static Status push(PanelPage page, std::filesystem::path sender = VELMORA_SENDER_STANDIN,
                       std::chrono::milliseconds limit = default_sender_limit) {
        return run_to_end(push_page(std::move(sender), "10.20.30.40:100", std::move(page), limit));
    }
};

TEST_F(PushPage, SendsEveryLineAsOneArgumentInOrder) {
    const PanelPage page = {"  3 1AB2345 12m", R"(say "hi" \"there\")", R"(C:\path with\ trailing\)", ""};
    const auto status = run_to_end(push_page(VELMORA_SENDER_STANDIN, "panel-\xC5\x99.local:100", page));
    ASSERT_TRUE(status) << status.error().full_text();
    const auto sent = calls();
    ASSERT_EQ(sent.size(), 4u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].host, "panel-\xC5\x99.local:100");
        EXPECT_EQ(sent[i].var, std::to_string(i + 1));
        EXPECT_EQ(sent[i].text, page[i]);
    }
}

// A plate may hold any character the feed's JSON can escape, the panel shows none of the
// controls, and a line the sender cannot be given would stop the page at it: every line goes
// out, with "?" for what cannot, the rest as it is.
TEST_F(PushPage, LinesWithCharactersNoArgumentCarriesAreSentWholeAndTheRestOfThePageToo) {
    using namespace std::string_literals;
    const PanelPage page = {"1 A\0B 5m"s, "2 \x01\x1b[31m\x7f\t 10m", "3 \r\n\x1a 15m", "\0\0"s};
    const auto status = push(page);
    ASSERT_TRUE(status) << status.error().full_text();
    const auto sent = calls();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].text, "1 A?B 5m");
    EXPECT_EQ(sent[1].text, page[1]);
    EXPECT_EQ(sent[2].text, page[2]);
    EXPECT_EQ(sent[3].text, "??");
}

TEST(SendableLine, ReplacesWhatTheSenderCannotBeGivenOneForOne) {
    using namespace std::string_literals;
    struct Case {
        std::string line;
        bool through_cmd;
        std::string sent;
    };
    const Case cases[] = {
        {"1 AB 123 5m", false, "1 AB 123 5m"},
        {"1 AB 123 5m", true, "1 AB 123 5m"},
        {"A\0B\0"s, false, "A?B?"},
        {"A\0B\0"s, true, "A?B?"},
        // cmd.exe ends its command at these; a program started directly gets them.
        {"a\nb\rc\x1a", false, "a\nb\rc\x1a"},
        {"a\nb\rc\x1a", true, "a?b?c?"},
        // Quoting makes these inert for cmd.exe.
        {"\t\x1b\x7f%PATH%!x!\"&|", true, "\t\x1b\x7f%PATH%!x!\"&|"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(sendable_line(c.line, c.through_cmd), c.sent);
        EXPECT_EQ(sendable_line(c.line, c.through_cmd).size(), c.line.size());
    }
}

TEST_F(PushPage, FirstFailingLineEndsThePage) {
    struct Case {
        std::string control;
        std::string message;
        std::size_t runs;
    };
    const std::vector<Case> cases = {
        {"fail_var=3\nexit_code=1\n", "zentavo line 3 (var 3) failed: exit code: 1: ", 3},
        {"exit_code=1\nstderr=  no route to panel\\n\n",
         "zentavo line 1 (var 1) failed: exit code: 1: no route to panel", 1},
        {"fail_var=2\nexit_code=42\nstderr=\\t\\n line one\\nline two \\n\\n\n",
         "zentavo line 2 (var 2) failed: exit code: 42: line one\nline two", 2},
        // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong form.
        {"fail_var=4\nexit_code=3\nstderr=\\x80bad \\xE2\\x82 \\xC0\\xAF end\n",
         "zentavo line 4 (var 4) failed: exit code: 3: \xEF\xBF\xBD"
         "bad \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD end",
         4},
        // Unicode white space (a no-break space, an ideographic space) is trimmed too.
        {"exit_code=5\nstderr=\\xC2\\xA0busy\\xE3\\x80\\x80\n", "zentavo line 1 (var 1) failed: exit code: 5: busy", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        std::filesystem::remove(dir.path() / "calls.jsonl");
        control(c.control);
        const auto status = push({"a", "b", "c", "d"});
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().full_text(), c.message);
        EXPECT_EQ(calls().size(), c.runs);
    }
}

TEST(SenderDiagnostic, KeptTextIsCutToWholeCharactersAndSaysWhatIsMissing) {
    struct Case {
        std::string kept;
        std::uint64_t left_out;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"  no route to panel\n", 0, "no route to panel"},
        {"\xC5", 0, "\xEF\xBF\xBD"},  // nothing dropped: an unfinished character stays as before
        {"abc", 10, "abc \xE2\x80\xA6 [10 bytes left out]"},
        {"abc \n", 1, "abc \xE2\x80\xA6 [1 byte left out]"},
        {"abc\xC5", 5, "abc \xE2\x80\xA6 [6 bytes left out]"},
        {"abc\xE2\x82", 5, "abc \xE2\x80\xA6 [7 bytes left out]"},
        {"abc\xF0\x9F\x98", 1, "abc \xE2\x80\xA6 [4 bytes left out]"},
        {"abc\xE2\x82\xAC", 1, "abc\xE2\x82\xAC \xE2\x80\xA6 [1 byte left out]"},
        // Not the start of a character that was cut: decoded as before.
        {"abc\xC0", 3, "abc\xEF\xBF\xBD \xE2\x80\xA6 [3 bytes left out]"},
        {"abc\xED\xA0", 2, "abc\xEF\xBF\xBD\xEF\xBF\xBD \xE2\x80\xA6 [2 bytes left out]"},
        {"   ", 9, "\xE2\x80\xA6 [9 bytes left out]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        EXPECT_EQ(sender_diagnostic(c.kept, c.left_out), c.text);
    }
}

TEST_F(PushPage, FloodingSenderCostsOnlyTheBound) {
    const std::string kept = "panel down\n" + std::string(sender_stderr_kept - 11, 'x');
    struct Case {
        std::string control;
        std::string message;  // empty: the page goes out
        std::chrono::milliseconds limit = default_sender_limit;
    };
    const std::vector<Case> cases = {
        {"fail_var=2\nexit_code=1\nstderr=panel down\\n\nflood_stderr=20000000\n",
         "zentavo line 2 (var 2) failed: exit code: 1: " + kept + " \xE2\x80\xA6 [" +
             std::to_string(20000011 - sender_stderr_kept) + " bytes left out]"},
        {"fail_var=1\nflood_stdout=20000000\n", ""},
        {"fail_var=3\nflood_stderr=20000000\nhang=1\n", "zentavo line 3 (var 3) timed out after 300ms",
         sub_second_limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        control(c.control);
        expect_outcome(push({"a", "b", "c", "d"}, VELMORA_SENDER_STANDIN, c.limit), c.message);
    }
}

// The helpers outlive the sender limit, so a push that waited for their pipes would time out;
// a sender that exits at once fits in it many times over, even under Wine.
TEST_F(PushPage, HelperLeftRunningBySenderNeitherDelaysNorDies) {
    constexpr auto limit = 2s;
    struct Case {
        std::string control;
        std::string message;  // empty: the page goes out
        std::size_t helpers;
    };
    const std::vector<Case> cases = {
        {"linger_ms=3000\n", "", 4},
        {"fail_var=2\nexit_code=4\nstderr=panel busy\nlinger_ms=3000\n",
         "zentavo line 2 (var 2) failed: exit code: 4: panel busy", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        std::filesystem::remove(dir.path() / "lingering.jsonl");
        std::filesystem::remove(dir.path() / "lingered.jsonl");
        control(c.control);
        expect_outcome(push({"a", "b", "c", "d"}, VELMORA_SENDER_STANDIN, limit), c.message);
        EXPECT_EQ(lines_of(dir.path() / "lingering.jsonl"), c.helpers);
        // Each helper records its own end: it was not killed on the way.
        for (auto waited = 0ms; lines_of(dir.path() / "lingered.jsonl") < c.helpers && waited < 15s; waited += 50ms) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(lines_of(dir.path() / "lingered.jsonl"), c.helpers);
    }
}

TEST_F(PushPage, MissingSenderFailsToSpawn) {
    const auto missing = dir.path() / "no-such-sender";
    const auto status = push({"", "", "", ""}, missing);
    ASSERT_FALSE(status);
    const auto& chain = status.error().chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "failed to spawn " + missing.string());
    EXPECT_FALSE(chain[1].empty());
#ifndef _WIN32
    EXPECT_EQ(chain[1], std::make_error_code(std::errc::no_such_file_or_directory).message());
#endif
}

TEST_F(PushPage, HangingSenderIsKilledAfterTheLimit) {
    control("fail_var=2\nhang=1\n");
    const auto status = push({"a", "b", "c", "d"}, VELMORA_SENDER_STANDIN, hang_limit);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().full_text(), "zentavo line 2 (var 2) timed out after 1s");
    const auto sent = calls();
    ASSERT_EQ(sent.size(), 2u);
#ifndef _WIN32
    EXPECT_TRUE(velmora::testing::process_gone(static_cast<pid_t>(sent[1].pid)));
    EXPECT_TRUE(velmora::testing::no_children_left());
#endif
}

TEST_F(PushPage, CancellationKillsTheRunningSender) {
    control("hang=1\n");
    asio::io_context ctx;
    const CancellationToken token(ctx.get_executor());
    // Cancels once the sender has recorded its call, so that it is surely running by then.
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            while (calls().empty()) {
                tick.expires_after(20ms);
                co_await tick.async_wait(as_result);
            }
            token.cancel();
        },
        [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
    const auto outcome =
        run_to_end(ctx, unless_cancelled(token, push_page(VELMORA_SENDER_STANDIN, "h", {"a", "b", "c", "d"})));
    EXPECT_FALSE(outcome.has_value());
    const auto sent = calls();
    ASSERT_EQ(sent.size(), 1u);
#ifndef _WIN32
    EXPECT_TRUE(velmora::testing::process_gone(static_cast<pid_t>(sent[0].pid)));
    EXPECT_TRUE(velmora::testing::no_children_left());
#endif
}

#ifndef _WIN32

#ifndef _WIN32
// A long-running velmora pushes pages for months through every kind of sender trouble; none
// of it may leave a zombie or a descriptor behind.
TEST_F(PushPage, ManyMixedPushesLeaveNoZombiesOrDescriptors) {
    asio::io_context ctx;
    const auto push_abandoned_while_hanging = [&] {
        control("hang=1\n");
        const auto before = calls().size();
        const CancellationToken token(ctx.get_executor());
        asio::co_spawn(
            ctx,
            [&]() -> awaitable<void> {
                asio::steady_timer tick(co_await asio::this_coro::executor);
                while (calls().size() == before) {
                    tick.expires_after(5ms);
                    co_await tick.async_wait(as_result);
                }
                token.cancel();
            },
            [](std::exception_ptr error) {
                if (error) std::rethrow_exception(error);
            });
        EXPECT_FALSE(
            run_to_end(ctx, unless_cancelled(token, push_page(VELMORA_SENDER_STANDIN, "h", {"a", "", "", ""}))));
    };

    std::set<std::string> after_first;
    for (int i = 0; i < 200; ++i) {
        switch (i % 4) {
        case 0:
            control("");
            EXPECT_TRUE(push({"a", "b", "c", "d"}));
            break;
        case 1:
            control("exit_code=1\nstderr=down\n");
            EXPECT_FALSE(push({"a", "b", "c", "d"}));
            break;
        case 2: EXPECT_FALSE(push({"a", "b", "c", "d"}, dir.path() / "missing-sender")); break;
        case 3: push_abandoned_while_hanging(); break;
        }
        // After one push of each kind, so that the test's own reactor descriptors are counted.
        if (i == 3) after_first = velmora::testing::open_descriptors();
    }
    const auto after_all = velmora::testing::open_descriptors();
    EXPECT_EQ(after_all, after_first);
    EXPECT_TRUE(velmora::testing::no_children_left());
    std::cout << "descriptors after the first round of pushes: " << after_first.size()
              << ", after 200: " << after_all.size() << "\n";
}
#endif

TEST_F(PushPage, SenderKilledBySignalIsAFailure) {
    const auto sender = velmora::testing::write_script(dir.path(), "dies", "echo 'about to die' >&2; kill -9 $$");
    const auto status = push({"a", "b", "c", "d"}, sender);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().full_text(), "zentavo line 1 (var 1) failed: killed by signal 9: about to die");
}

#endif

#ifdef _WIN32

// A batch file in front of the real sender, as an operator or an installer sets one up: it
// passes its arguments on to the stand-in unchanged. The working directory is the test's
// folder, where a command slipped past the quoting would leave its file, and holds a cmd.exe
// of its own, which must never be the one that runs the batch file.
class BatchSender : public PushPage {
protected:
    void SetUp() override {
        PushPage::SetUp();
        std::filesystem::copy_file(VELMORA_SENDER_STANDIN, dir.path() / "cmd.exe");
        // Set inside the batch file: the variable its own expansion would use.
        velmora::testing::set_environment("VELMORA_PROBE", "outer");
    }
    void TearDown() override {
        velmora::testing::set_environment("VELMORA_PROBE", "");
        PushPage::TearDown();
    }

    std::filesystem::path wrapper(const std::string& name) const {
        const auto standin = std::filesystem::path(VELMORA_SENDER_STANDIN).make_preferred().string();
        return dir.write(name, "@set VELMORA_PROBE=inner\r\n@\"" + standin + "\" %*\r\n");
    }

    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    velmora::testing::WorkingDirectory here{dir.path()};
};

TEST_F(BatchSender, GetsEveryLineUnchangedAndRunsNothingElse) {
    struct Case {
        std::string file;
        std::filesystem::path sender;  // as configured; relative ones are in the working directory
        std::string host;
        PanelPage page;
    };
    const std::vector<Case> cases = {
        {"zentavo.bat", "zentavo.bat", "10.0.0.5:100", {R"(x"&echo P>pw.txt&")", "a|b", "<", ">"}},
        {"send.CMD", "send.CMD", R"(h"&echo H>host.txt&")", {"a^b^", "!PATH!", "(a),b;c=d & echo Q>q.txt", ""}},
        // Windows drops the trailing dots and spaces: this runs zentavo.bat, through cmd.exe too.
        {"zentavo.bat", "zentavo.bat. .", "10.0.0.5:100", {R"(C:\dir\)", R"(say "hi" \"there\")", R"(end\\)", R"(")"}},
        {"zentavo.bat",
         dir.path() / "ZENTAVO.BAT",
         "10.0.0.5:100",
         {R"(\"&echo P>pw.txt)", R"(a\b c\)", "^&^|", "1AB 2345 12m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender.string());
        std::filesystem::remove(dir.path() / "calls.jsonl");
        const auto script = wrapper(c.file);
        const auto status = run_to_end(push_page(c.sender, c.host, c.page));
        ASSERT_TRUE(status) << status.error().full_text();
        const auto sent = calls();
        ASSERT_EQ(sent.size(), 4u);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].host, c.host);
            EXPECT_EQ(sent[i].var, std::to_string(i + 1));
            EXPECT_EQ(sent[i].text, c.page[i]);
        }
        EXPECT_EQ(files(), (std::set<std::string>{"calls.jsonl", "cmd.exe", c.file}));
        std::filesystem::remove(script);
    }
}

TEST_F(BatchSender, VariablesInALineAreNotExpandedOnTheWay) {
    wrapper("zentavo.bat");
    const auto status = run_to_end(push_page("zentavo.bat", "%VELMORA_PROBE%", {"%VELMORA_PROBE%", "", "", ""}));
    ASSERT_TRUE(status) << status.error().full_text();
    const auto sent = calls();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& text : {sent[0].host, sent[0].text}) {
        // "outer" would be velmora's line expanding it. The batch file's own passing on gives it
        // back unchanged on Windows; Wine's cmd.exe expands what it puts in for %*, with the
        // batch file's value.
        EXPECT_TRUE(text == "%VELMORA_PROBE%" || text == "inner") << text;
    }
}

// What cmd.exe would end its command at goes as "?": the page goes out whole, and the text
// behind a line break stays text.
TEST_F(BatchSender, ALineCmdCannotTakeIsSentWithWhatItCannotTakeReplaced) {
    using namespace std::string_literals;
    const auto script = wrapper("zentavo.bat");
    const PanelPage page = {"fine", "two\nlines&echo P>pw.txt", "a\rb\x1a"s, "n\0l"s};
    const auto status = run_to_end(push_page(script, "10.0.0.5:100", page));
    ASSERT_TRUE(status) << status.error().full_text();
    const auto sent = calls();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].text, "fine");
    EXPECT_EQ(sent[1].text, "two?lines&echo P>pw.txt");
    EXPECT_EQ(sent[2].text, "a?b?");
    EXPECT_EQ(sent[3].text, "n?l");
    EXPECT_EQ(files(), (std::set<std::string>{"calls.jsonl", "cmd.exe", "zentavo.bat"}));
}

TEST_F(BatchSender, AMissingBatchFileFailsToSpawnLikeAMissingProgram) {
    const std::vector<std::filesystem::path> missing_files = {dir.path() / "missing.bat", "missing.cmd"};
    for (const auto& missing : missing_files) {
        const auto status = run_to_end(push_page(missing, "10.0.0.5:100", {"", "", "", ""}));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().chain(),
                  (std::vector<std::string>{"failed to spawn " + missing.string(),
                                            std::system_category().message(ERROR_FILE_NOT_FOUND)}));
    }
    EXPECT_TRUE(calls().empty());
}

#endif

bool installed(std::string_view path) {
    std::error_code ec;
    return std::filesystem::exists(platform::path_from_utf8(path), ec);
}

TEST(ResolveZentavo, ConfiguredPathIsUsedVerbatim) {
    EXPECT_EQ(resolve_zentavo("./not/there/zentavo"), platform::path_from_utf8("./not/there/zentavo"));
}

TEST(ResolveZentavo, SearchesTheSixPlacesThenThePath) {
    if (installed("/ostrel/zentavo/zentavo.exe") || installed("/ostrel/zentavo/zentavo")) {
        GTEST_SKIP() << "a sender is installed under /ostrel/zentavo on this machine";
    }
    const velmora::testing::TempDir dir;
    const velmora::testing::WorkingDirectory cwd(dir.path() / "bin");

    EXPECT_EQ(resolve_zentavo(""), platform::path_from_utf8("zentavo"));

    dir.write("zentavo/zentavo", "");
    EXPECT_EQ(resolve_zentavo(""), platform::path_from_utf8("../zentavo/zentavo"));
    dir.write("zentavo/zentavo.exe", "");
    EXPECT_EQ(resolve_zentavo(""), platform::path_from_utf8("../zentavo/zentavo.exe"));

    std::filesystem::create_directory("zentavo.exe");  // a directory does not count
    dir.write("bin/zentavo", "");
    EXPECT_EQ(resolve_zentavo(""),
              std::filesystem::path(".") / "zentavo");  // never the bare name, which PATH would resolve

    std::filesystem::remove("zentavo.exe");
    dir.write("bin/zentavo.exe", "");
    EXPECT_EQ(resolve_zentavo(""), std::filesystem::path(".") / "zentavo.exe");
}

}  // namespace
}  // namespace velmora
