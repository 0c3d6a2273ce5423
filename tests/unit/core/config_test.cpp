/*
 * Checks how the final Config is merged from command-line flags and file values, and how it is
 * printed as text. Both tests start from defaults(), the configuration expected when neither
 * source gives anything.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <string>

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
    // The port is 1 in the flags and 7 in the file, so 1 must win. Panel host and zentavo are
    // given by neither and keep their defaults, which shows that each field is chosen on its own.
    Config flags_win = defaults();
    flags_win.manager_url = "flag-url";
    flags_win.port = 1;
    flags_win.log_path = "-";
    Config file_fills = defaults();
    file_fills.panel_host = "file-host";
    file_fills.zentavo = "file-zentavo";
    file_fills.port = 2;
    // An empty text counts as given: it must hide the file value or default below it.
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
    // The defaults are written out here, so changing one of the constants fails this test.
    EXPECT_EQ(to_text(defaults()),
              "Config { manager_url: \"http://127.0.0.1:7779/stream\", panel_host: \"192.168.10.50:100\", "
              "zentavo: \"\", port: 7785, log_path: \"/ostrel/log/velmora.log\" }");

    // The s suffix keeps the text after \0; a plain literal would end there. The bytes C2 85 are
    // the single control character U+0085 and must print as one escape, while the printable é
    // stays as it is.
    const Config odd{"say \"hi\"", "tab\there\r\n", "C:\\ostrel\\zentavo\\zentavo.exe", 0,
                     "esc\x1b del\x7f nel\xc2\x85 nul\0 é"s};
    EXPECT_EQ(to_text(odd), "Config { manager_url: \"say \\\"hi\\\"\", panel_host: \"tab\\there\\r\\n\", "
                            "zentavo: \"C:\\\\ostrel\\\\zentavo\\\\zentavo.exe\", port: 0, "
                            "log_path: \"esc\\u{1b} del\\u{7f} nel\\u{85} nul\\u{0} é\" }");
}

}  // namespace
}  // namespace velmora
