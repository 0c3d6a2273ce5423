/*
 * Checks how a Config is put together from flags, file values and defaults, how it is printed, and
 * which warnings its two addresses raise. The tables compare whole Config values or whole lists of
 * messages, so an unexpected extra change or warning fails as well. The rows build on defaults(),
 * which is made from the constants of the code under test, while the printing test spells the same
 * values out.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::string_literals;

Config defaults() {
    return Config{std::string(default_manager_url), std::string(default_panel_host), "", default_port,
                  std::string(default_log_path)};
}

TEST(ConfigResolve, FlagThenFileThenDefault) {
    struct Case {
        const char* name;
        Settings flags;
        FileConfig file;
        Config expected;
    };
    // Starts from the defaults because neither source gives panel_host or zentavo in that row. The
    // file's port 7 and "file.log" must lose to the flags' 1 and "-".
    Config flags_win = defaults();
    flags_win.manager_url = "flag-url";
    flags_win.port = 1;
    flags_win.log_path = "-";
    Config file_fills = defaults();
    file_fills.panel_host = "file-host";
    file_fills.zentavo = "file-zentavo";
    file_fills.port = 2;
    // An empty text counts as given: only nullopt lets the next source through, so "" in the flags
    // beats "u" in the file.
    Config empty_texts_count{"", "", "", 3, ""};

    const Case cases[] = {
        {"nothing given", {}, {}, defaults()},
        {"flags over file",
         {"flag-url", std::nullopt, std::nullopt, 1, "-"},
         {"file-url", std::nullopt, std::nullopt, 7, "file.log"},
         flags_win},
        {"file over defaults", {}, {std::nullopt, "file-host", "file-zentavo", 2, std::nullopt}, file_fills},
        {"empty texts win", {"", "", "", 3, ""}, {"u", "h", "z", 4, "l"}, empty_texts_count},
        {"empty file texts win", {}, {"", "", "", 3, ""}, empty_texts_count},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Config::resolve(c.flags, c.file), c.expected);
    }
}

TEST(ConfigToText, QuotesAndEscapesEachText) {
    EXPECT_EQ(to_text(defaults()),
              "Config { manager_url: \"http://127.0.0.1:7779/stream\", panel_host: \"192.168.10.50:100\", "
              "zentavo: \"\", port: 7785, log_path: \"/ostrel/log/velmora.log\" }");

    // The s suffix keeps the length of the literal. Without it the string would end at the \0 and
    // the é after it would never be tested.
    const Config odd{"say \"hi\"", "tab\there\r\n", "C:\\ostrel\\zentavo\\zentavo.exe", 0,
                     "esc\x1b del\x7f nel\xc2\x85 nul\0 é"s};
    EXPECT_EQ(to_text(odd), "Config { manager_url: \"say \\\"hi\\\"\", panel_host: \"tab\\there\\r\\n\", "
                            "zentavo: \"C:\\\\ostrel\\\\zentavo\\\\zentavo.exe\", port: 0, "
                            "log_path: \"esc\\u{1b} del\\u{7f} nel\\u{85} nul\\u{0} é\" }");
}

// A comment written after an unquoted value in the file becomes part of the value; the warning
// names the key and says how to write it instead. Only the two addresses are looked at: a path
// may well hold a space.
TEST(AddressWarnings, NameTheKeyOfAValueWithWhitespaceOrAHash) {
    const std::string advice =
        " and is used as it stands; in the configuration file a comment after an unquoted value is part of the "
        "value: quote the value or put the comment on its own line";
    struct Case {
        const char* name;
        std::string manager_url;
        std::string panel_host;
        std::vector<std::string> expected;
    };
    // Both faults of one value share a single message, and the manager_url warning comes before
    // the panel_host one. Values are quoted with escapes, so a tab shows as \t.
    const Case cases[] = {
        {"the defaults", std::string(default_manager_url), std::string(default_panel_host), {}},
        {"empty texts", "", "", {}},
        {"a comment after the panel",
         std::string(default_manager_url),
         "10.1.2.3:100 # the panel by the gate",
         {"panel_host \"10.1.2.3:100 # the panel by the gate\" holds whitespace and a '#'" + advice}},
        {"a hash alone", "http://m/stream#x", "p", {"manager_url \"http://m/stream#x\" holds a '#'" + advice}},
        {"a trailing space, and a tab",
         "http://m/stream ",
         "p\t",
         {"manager_url \"http://m/stream \" holds whitespace" + advice,
          "panel_host \"p\\t\" holds whitespace" + advice}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = defaults();
        config.manager_url = c.manager_url;
        config.panel_host = c.panel_host;
        // Both paths hold spaces, and this one a '#' too, so a check that looked at them would add
        // a message and fail each row, including those that expect none.
        config.zentavo = "C:\\Program Files\\zentavo #2\\zentavo.exe";
        config.log_path = "/var/log/my logs/velmora.log";
        EXPECT_EQ(address_warnings(config), c.expected);
    }
}

}  // namespace
}  // namespace velmora
