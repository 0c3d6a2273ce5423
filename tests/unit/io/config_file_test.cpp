/*
 * Checks the way from a config file to the final settings. load_file_config turns Hjson text into
 * optional values, resolve_config_path picks the file, and load joins both with the flags, which
 * win over the file, which wins over the defaults. Failures come back as a chain whose first entry
 * names the file and whose second gives the cause. Most tests work on files in a temporary folder,
 * and those that depend on the search also change the working directory. Searching tests are
 * skipped when the machine has a config at the fixed absolute place, because it could change the
 * result.
 */
#include "io/config_file.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/text.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A fresh folder under the system's temporary folder, removed afterwards.
using velmora::testing::TempDir;
using velmora::testing::WorkingDirectory;

// The error_code overload does not throw on a file system error; the result is then false and the
// calling test goes on.
bool exists(std::string_view path) {
    std::error_code ec;
    return fs::exists(platform::path_from_utf8(path), ec);
}

// The fields are filled by position, so this must follow the order in Config. The empty third
// value is zentavo.
Config defaults() {
    return Config{std::string(default_manager_url), std::string(default_panel_host), "", default_port,
                  std::string(default_log_path)};
}

// An absent key is expected as nullopt, which differs from a key set to 0 or to an empty string.
struct FileCase {
    const char* name;
    std::string content;
    FileConfig expected;
};

// The zentavo path passes two levels of escaping: four backslashes in this source are two in the
// file, and Hjson reads those as one, even in single quotes. "port: 0" and "log_path: ''" must
// come back as set values, while null leaves the key unset so that a default can apply.
TEST(LoadFileConfig, ReadsTheFiveKeys) {
    const FileCase cases[] = {
        {"all keys, braces, mixed quoting",
         "{\n  manager_url: \"http://10.0.0.2:7779/stream\"\n  panel_host: panel.local:100\n"
         "  zentavo: 'C:\\\\Program Files\\\\zentavo.exe'\n  port: 8080\n  log_path: /var/log/v.log\n}\n",
         {"http://10.0.0.2:7779/stream", "panel.local:100", "C:\\Program Files\\zentavo.exe", 8080, "/var/log/v.log"}},
        {"no braces, comments on every line",
         "# velmora\n// settings\n/* web */ port: 0 # lowest\nlog_path: '' // no log file\n",
         {std::nullopt, std::nullopt, std::nullopt, 0, ""}},
        {"null counts as absent", "port: null\nzentavo: null\n", {}},
        {"empty file", "", {}},
        // Windows PowerShell 5.1 writes UTF-8 files with a byte order mark.
        {"byte order mark, CRLF, braces",
         "\xEF\xBB\xBF{\r\n  port: 8080\r\n}\r\n",
         {std::nullopt, std::nullopt, std::nullopt, 8080, std::nullopt}},
        {"byte order mark before a quoteless first key",
         "\xEF\xBB\xBFpanel_host: h",
         {std::nullopt, "h", std::nullopt, std::nullopt, std::nullopt}},
        {"highest port, CRLF",
         "port: 65535\r\npanel_host: h\r\n",
         {std::nullopt, "h", std::nullopt, 65535, std::nullopt}},
    };
    // All cases write to the same name in one folder, so each replaces the content of the case
    // before.
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = load_file_config(dir.write("velmora.hjson", c.content));
        // Recording the failure and continuing lets the remaining cases run, and keeps the missing
        // value from being dereferenced.
        if (!loaded) {
            ADD_FAILURE() << loaded.error().full_text();
            continue;
        }
        EXPECT_EQ(*loaded, c.expected);
    }
}

// The annotated example at the top of the source tree must stay loadable and say only
// what the defaults say.
TEST(LoadFileConfig, ShippedExampleHoldsTheDefaults) {
    const fs::path example = fs::path(__FILE__).parent_path().parent_path().parent_path() / "velmora.hjson";
    if (!fs::exists(example)) GTEST_SKIP() << "example not found at " << example.string();
    const auto loaded = load_file_config(example);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    EXPECT_EQ(Config::resolve({}, *loaded), defaults());
    // Without this check an empty file would pass too, since resolving no settings also gives the
    // defaults.
    EXPECT_TRUE(loaded->manager_url && loaded->panel_host && loaded->zentavo && loaded->port && loaded->log_path);
}

// The cause is compared as full text, so a change to the wording or to a position has to be made
// here as well.
struct ErrorCase {
    const char* name;
    std::string content;
    std::string cause;
};

// Lines and columns count from 1. Unknown and repeated keys are reported where the key starts,
// wrong values where the value starts: in "port: 65536" six characters come first, hence column 7.
// A missing colon is reported right after the key, at column 5 for "port", and an unclosed object
// at its opening brace. A key set to null still counts as seen, so giving it again is a repeat.
TEST(LoadFileConfig, RejectsWhatIsNotASetting) {
    const ErrorCase cases[] = {
        {"key in another case", "port: 1\nPort: 2\n",
         "unknown key 'Port' at line 2, column 1 (accepted keys: manager_url, panel_host, zentavo, port, log_path)"},
        {"dash instead of underscore", "{\n  log-path: x\n}",
         "unknown key 'log-path' at line 2, column 3 (accepted keys: manager_url, panel_host, zentavo, port, "
         "log_path)"},
        {"repeated key", "port: 1\n  port: 2\n", "repeated key 'port' at line 2, column 3"},
        {"repeated key after null", "zentavo: null\nzentavo: z\n", "repeated key 'zentavo' at line 2, column 1"},
        {"port above range", "port: 65536",
         "key 'port' takes an integer from 0 to 65535, found 65536 at line 1, column 7"},
        {"negative port", "port: -1", "key 'port' takes an integer from 0 to 65535, found -1 at line 1, column 7"},
        {"fractional port", "port: 1.5", "key 'port' takes an integer from 0 to 65535, found 1.5 at line 1, column 7"},
        {"quoted port", "port: \"8080\"",
         "key 'port' takes an integer from 0 to 65535, found the string \"8080\" at line 1, column 7"},
        {"quoteless non-number port", "port: 80 80",
         "key 'port' takes an integer from 0 to 65535, found the string \"80 80\" at line 1, column 7"},
        {"number for a text", "manager_url: 5", "key 'manager_url' takes a string, found 5 at line 1, column 14"},
        {"boolean for a text", "log_path: true", "key 'log_path' takes a string, found a boolean at line 1, column 11"},
        {"object for a text", "panel_host: {}",
         "key 'panel_host' takes a string, found an object at line 1, column 13"},
        {"root array", "[1]", "the root must be an object, found an array at line 1, column 1"},
        {"root number", "8080", "the root must be an object, found a number at line 1, column 1"},
        {"syntax error", "{\n  port: 1\n", "unclosed object (missing '}') at line 1, column 1"},
        {"missing colon", "port 8080\n", "expected ':' after the key 'port' at line 1, column 5"},
        // The mark takes no column: positions are those an editor shows.
        {"error on the line of a byte order mark", "\xEF\xBB\xBFport: 65536",
         "key 'port' takes an integer from 0 to 65535, found 65536 at line 1, column 7"},
        {"error below a byte order mark", "\xEF\xBB\xBF# settings\nlog-path: x\n",
         "unknown key 'log-path' at line 2, column 1 (accepted keys: manager_url, panel_host, zentavo, port, "
         "log_path)"},
        {"a second byte order mark is text", "\xEF\xBB\xBF\xEF\xBB\xBFport: 1",
         "unknown key '\xEF\xBB\xBFport' at line 1, column 1 (accepted keys: manager_url, panel_host, zentavo, "
         "port, log_path)"},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.write("velmora.hjson", c.content);
        const auto loaded = load_file_config(path);
        if (loaded) {
            ADD_FAILURE() << "accepted";
            continue;
        }
        // Comparing the whole chain also fixes its length at two entries, with the path written as
        // UTF-8.
        const std::vector<std::string> expected = {"cannot parse config file " + platform::path_to_utf8(path), c.cause};
        EXPECT_EQ(loaded.error().chain(), expected);
    }
}

// All three fail as read errors, before any parsing. In the last one the byte F2 opens a four-byte
// UTF-8 sequence but a quote follows, so the content is not valid UTF-8.
TEST(LoadFileConfig, ReadFailuresNameThePathAndTheCause) {
    const TempDir dir;
    const fs::path paths[] = {
        dir.path() / "missing.hjson",
        dir.write("sub/placeholder", "").parent_path(),  // a directory
        dir.write("latin1.hjson", "panel_host: \"Plze\xf2\"\n"),
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.string());
        const auto loaded = load_file_config(path);
        ASSERT_FALSE(loaded.ok());
        const auto& chain = loaded.error().chain();
        ASSERT_EQ(chain.size(), 2u) << loaded.error().full_text();
        EXPECT_EQ(chain[0], "cannot read config file " + platform::path_to_utf8(path));
        // The cause may be worded by the operating system, so it is only required to be present.
        EXPECT_FALSE(chain[1].empty());
    }
}

// Even an empty string comes back as a path instead of starting the search; a file that does not
// exist is noticed only when it is loaded.
TEST(ResolveConfigPath, ExplicitPathIsTakenUnchecked) {
    EXPECT_EQ(resolve_config_path(std::string("no/such/dir/x.hjson")), platform::path_from_utf8("no/such/dir/x.hjson"));
    EXPECT_EQ(resolve_config_path(std::string("")), platform::path_from_utf8(""));
}

TEST(ResolveConfigPath, SearchesTheKnownPlacesInOrder) {
    if (exists("/ostrel/conf/velmora.hjson")) GTEST_SKIP() << "/ostrel/conf/velmora.hjson exists on this machine";
    const TempDir dir;
    // Declared after dir, so it is destroyed first, while the folder still exists. Working in
    // "bin" makes "../conf" land inside the temporary folder.
    const WorkingDirectory cwd(dir.path() / "bin");

    EXPECT_EQ(resolve_config_path(std::nullopt), std::nullopt);

    fs::create_directory("velmora.hjson");  // a directory does not count
    EXPECT_EQ(resolve_config_path(std::nullopt), std::nullopt);

    dir.write("conf/velmora.hjson", "port: 1");
    EXPECT_EQ(resolve_config_path(std::nullopt), platform::path_from_utf8("../conf/velmora.hjson"));

    // The directory has to go before a file can take its name. From here both places hold a file,
    // and the one in the working directory must win.
    fs::remove("velmora.hjson");
    dir.write("bin/velmora.hjson", "port: 2");
    EXPECT_EQ(resolve_config_path(std::nullopt), platform::path_from_utf8("velmora.hjson"));
}

TEST(ResolveConfigPath, FollowsSymbolicLinks) {
    if (exists("/ostrel/conf/velmora.hjson")) GTEST_SKIP() << "/ostrel/conf/velmora.hjson exists on this machine";
    const TempDir dir;
    const WorkingDirectory cwd(dir.path() / "bin");
    std::error_code ec;
    // Creating links can need special rights, notably on Windows, so a failure here skips the
    // test. The second link below uses the throwing overload, since links are known to work by
    // then.
    fs::create_symlink(dir.write("real.hjson", "port: 3"), "velmora.hjson", ec);
    if (ec) GTEST_SKIP() << "cannot create a symbolic link here: " << ec.message();
    // The result is the link's own path, not the path of the file it points to.
    EXPECT_EQ(resolve_config_path(std::nullopt), platform::path_from_utf8("velmora.hjson"));

    fs::remove("velmora.hjson");
    // A link whose target is missing counts as no file.
    fs::create_symlink(dir.path() / "nowhere.hjson", "velmora.hjson");
    EXPECT_EQ(resolve_config_path(std::nullopt), std::nullopt);
}

TEST(Load, MergesTheFoundFileWithTheFlags) {
    if (exists("/ostrel/conf/velmora.hjson")) GTEST_SKIP() << "/ostrel/conf/velmora.hjson exists on this machine";
    const TempDir dir;
    const WorkingDirectory cwd(dir.path() / "bin");

    // Finding no file is not an error: the defaults apply and no file is reported.
    auto loaded = load(std::nullopt, {});
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    EXPECT_EQ(loaded->config, defaults());
    EXPECT_EQ(loaded->file, std::nullopt);

    dir.write("conf/velmora.hjson", "port: 9000\nzentavo: /opt/z\n");
    Settings flags;
    flags.port = 9001;
    // An empty flag is still a set flag, so it overrides "/opt/z" from the file. As the default is
    // empty too, only the port differs from the defaults: 9001 from the flag, not 9000 from the
    // file.
    flags.zentavo = "";
    loaded = load(std::nullopt, flags);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    Config expected = defaults();
    expected.port = 9001;
    EXPECT_EQ(loaded->config, expected);
    EXPECT_EQ(loaded->file, platform::path_from_utf8("../conf/velmora.hjson"));
}

TEST(Load, ExplicitMissingFileFailsWithoutSearching) {
    const TempDir dir;
    const WorkingDirectory cwd(dir.path());
    // This file lies where the search would find it, so falling back to the search would make load
    // succeed and the test fail.
    dir.write("velmora.hjson", "port: 1");
    const auto loaded = load("absent.hjson", {});
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "cannot read config file absent.hjson");
}

TEST(Load, ParseErrorsPassThrough) {
    const TempDir dir;
    const std::string path = platform::path_to_utf8(dir.write("bad.hjson", "port: 65536"));
    const auto loaded = load(path, {});
    ASSERT_FALSE(loaded.ok());
    // message() is the outermost entry of the chain, so this also shows that load puts no text of
    // its own around the parse error.
    EXPECT_EQ(loaded.error().message(), "cannot parse config file " + path);
}

}  // namespace

// On Windows the text form uses backslashes, even for a path given with forward slashes. The
// search tests therefore compare paths, not strings.
TEST(ResolveConfigPath, FoundPathsReadAsThePlatformWritesThem) {
#ifdef _WIN32
    const std::string shown = "..\\conf\\velmora.hjson";
#else
    const std::string shown = "../conf/velmora.hjson";
#endif
    EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8("../conf/velmora.hjson")), shown);
}

}  // namespace velmora
