/*
 * Feeds tables of argument lists to parse_command_line and checks the variant it returns together
 * with the text it leaves on two string streams standing in for standard output and error. A row
 * ends in one of three ways: an exit with status 0 and text on the output stream only, a filled
 * Cli with both streams silent, or an exit with status 2 and text on the error stream only. Each
 * row passes through run, which supplies the program path and gathers the three results for
 * comparison.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Keeps both stream texts beside the result, so that a test can also check that the other stream
// stayed empty. run fills it by position, so the field order matters.
struct Outcome {
    std::variant<Cli, CliExit> result;
    std::string out;
    std::string err;
};

Outcome run(std::vector<std::string> args) {
    // The rows hold only what follows the program name, which takes index 0 here. The first
    // argument of a row is therefore argument 1 to the parser.
    args.insert(args.begin(), "/opt/ostrel/bin/velmora");
    std::ostringstream out;
    std::ostringstream err;
    auto result = parse_command_line(args, out, err);
    return {std::move(result), out.str(), err.str()};
}

// Compared byte for byte with the output, so column spacing, the defaults and the last newline all
// count: a change to the help text has to be made here too.
const std::string help_screen =
    "velmora \xE2\x80\x94 LED queue display driver for the concrete plant\n"
    "\n"
    "Usage: velmora [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <FILE>              Path to the hjson config file; omit to search the known locations "
    "(`velmora.hjson`, `../conf/`, `/ostrel/conf/`)\n"
    "      --manager-url <MANAGER_URL>  Manager SSE feed URL [default: http://127.0.0.1:7779/stream]\n"
    "      --panel-host <PANEL_HOST>    Panel address as `host` or `host:port` [default: 192.168.10.50:100]\n"
    "      --zentavo <ZENTAVO>          Path to the `zentavo` sender binary; leave empty to search the known install "
    "locations and fall back to PATH\n"
    "      --port <PORT>                Web server port [default: 7785]\n"
    "      --log-path <LOG_PATH>        Log file path, `-` for stderr only [default: /ostrel/log/velmora.log]\n"
    "  -h, --help                       Print help\n"
    "  -V, --version                    Print version\n";

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    // The build's version, project(VERSION) in CMakeLists.txt.
    const std::string version_line = std::string("velmora ") + VELMORA_VERSION + "\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The row with --port 80 before -h shows that help still wins after a valid option: the result
    // is an exit, not a Cli with port 80.
    const Case cases[] = {
        {{"--help"}, help_screen},     {{"-h"}, help_screen},  {{"--port", "80", "-h"}, help_screen},
        {{"--version"}, version_line}, {{"-V"}, version_line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto outcome = run(c.args);
        // Has to be an ASSERT: std::get on the next line throws if the variant holds the other
        // alternative.
        ASSERT_TRUE(std::holds_alternative<CliExit>(outcome.result));
        EXPECT_EQ(std::get<CliExit>(outcome.result).status, 0);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(CommandLine, ValuesAreTakenAsWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Filled by position: config, manager URL, panel host, zentavo, port, log path. nullopt
        // means the option was not given, while an empty string means it was given with an empty
        // value.
        Cli expected;
    };
    // Only the first '=' separates name from value, so --config=a=b gives "a=b", and spaces around
    // a value are kept. Port 010 must give 10; read as octal it would give 8.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"every option",
         {"-c", "my.hjson", "--manager-url", "http://m/stream", "--panel-host", "10.1.1.1:100", "--zentavo", "/z",
          "--port", "8080", "--log-path", "C:\\log\\v.log"},
         {"my.hjson", "http://m/stream", "10.1.1.1:100", "/z", 8080, "C:\\log\\v.log"}},
        {"long config and = forms",
         {"--config=a=b", "--port=0", "--manager-url= spaced "},
         {"a=b", " spaced ", std::nullopt, std::nullopt, 0, std::nullopt}},
        {"attached short value",
         {"-cx.hjson"},
         {"x.hjson", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"empty values, both spellings",
         {"--zentavo=", "--log-path", "", "-c", "", "--panel-host="},
         {"", std::nullopt, "", "", std::nullopt, ""}},
        {"dash alone is a value",
         {"--log-path", "-"},
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "-"}},
        {"value starting with a dash after =",
         {"--log-path=-x.log"},
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "-x.log"}},
        {"leading zeros are decimal",
         {"--port", "010"},
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10, std::nullopt}},
        {"highest port",
         {"--port", "65535"},
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 65535, std::nullopt}},
        {"non-ASCII text",
         {"--panel-host", "panel-Plzeň"},
         {std::nullopt, std::nullopt, "panel-Plzeň", std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.args);
        ASSERT_TRUE(std::holds_alternative<Cli>(outcome.result)) << outcome.err;
        EXPECT_EQ(std::get<Cli>(outcome.result), c.expected);
        EXPECT_EQ(outcome.out + outcome.err, "");
    }
}

TEST(CommandLine, UsageErrorsExitWithStatusTwo) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Just the part that differs between rows; the comparison at the end adds the "error: "
        // prefix and the usage lines.
        std::string message;
    };
    // After "--" even --port counts as positional, and leftover arguments are reported together in
    // one message. A separate word such as --port is not taken as the value of --config.
    // Repetition is judged by the option being given, not by its value, so two empty --log-path=
    // still clash.
    const Case cases[] = {
        {"unknown option", {"--verbose"}, "unexpected argument '--verbose'"},
        {"unknown short option", {"-x"}, "unexpected argument '-x'"},
        {"unknown option with =", {"--bogus="}, "unexpected argument '--bogus='"},
        {"positional", {"a", "b"}, "unexpected arguments 'a', 'b'"},
        {"after --", {"--", "--port", "1"}, "unexpected arguments '--', '--port', '1'"},
        {"missing value at the end", {"--port"}, "a value is required for '--port <PORT>'"},
        {"missing short value", {"-c"}, "a value is required for '--config <FILE>'"},
        {"option where the value should be", {"--config", "--port", "80"}, "a value is required for '--config <FILE>'"},
        {"help where the value should be", {"--log-path", "--help"}, "a value is required for '--log-path <LOG_PATH>'"},
        {"given twice", {"--zentavo", "a", "--zentavo", "b"}, "'--zentavo <ZENTAVO>' was given more than once"},
        {"given twice, short and long", {"-c", "a", "--config=b"}, "'--config <FILE>' was given more than once"},
        {"given twice, both empty", {"--log-path=", "--log-path="}, "'--log-path <LOG_PATH>' was given more than once"},
    };
    // Passed in the = form, so that "-1" and the empty text reach the number check instead of
    // being reported as a missing value. 65536 is one past the highest port accepted.
    const char* const bad_ports[] = {"0x10", " 80", "80 ", "+80", "65536", "", "-1", "1e3", "8o"};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const char* port : bad_ports) {
        all.push_back({port,
                       {"--port=" + std::string(port)},
                       "invalid value '" + std::string(port) +
                           "' for '--port <PORT>': expected a decimal integer from 0 to 65535"});
    }
    // The byte F2 opens a four-byte UTF-8 sequence that never continues, so the text is invalid.
    // With the program path at index 0 and --panel-host at 1, it is argument 2.
    all.push_back({"invalid text", {"--panel-host", "Plze\xf2"}, "argument 2 is not valid text"});

    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        const auto outcome = run(c.args);
        ASSERT_TRUE(std::holds_alternative<CliExit>(outcome.result));
        EXPECT_EQ(std::get<CliExit>(outcome.result).status, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err,
                  "error: " + c.message + "\n\nUsage: velmora [OPTIONS]\n\nFor more information, try '--help'.\n");
    }
}

}  // namespace
}  // namespace velmora
