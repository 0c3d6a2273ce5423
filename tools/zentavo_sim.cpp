// zentavo-sim: stands in for the panel sender and shows the panel it feeds.
//   zentavo-sim HOST VAR TEXT              puts TEXT on line VAR (1-4) of the simulated panel
//   zentavo-sim --show [--state FILE]      draws the panel in the terminal until Ctrl-C
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cli_support.hpp"
#include "panel_state.hpp"
#include "platform/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#endif

namespace velmora::tools {
namespace {

// Runs in one of two forms chosen from the first argument: one writes a single line into a state
// file and exits, the other polls that file and draws it. The file is all the two share, so
// separate processes can feed and watch the same panel. In the watching form each changed read is
// held back for one poll, then turned into framed rows and printed. A stop flag set by the signal
// or console handler ends the loop, after which the cursor is restored.
constexpr auto poll_interval = std::chrono::milliseconds(100);

constexpr std::string_view frame_colour = "\x1b[38;5;240m";
constexpr std::string_view led_colour = "\x1b[1;38;5;214;48;5;234m";
constexpr std::string_view reset_colour = "\x1b[0m";
constexpr std::string_view control_mark = "\xC2\xB7";  // a middle dot where a control character was sent

// Set from a signal handler or a console handler and read by the polling loop, hence atomic.
std::atomic<bool> stop_requested{false};

// Hands the status back so that a caller can report and return in one expression.
int fail(int status, std::string_view message) {
    fmt::print(stderr, "zentavo-sim: {}\n", message);
    return status;
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would slip past the comparison
        // without the cast.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

int send(const std::vector<std::string>& args) {
    // The program name is args[0], so three real arguments make four entries.
    if (args.size() != 4) {
        return fail(2, fmt::format("expected 3 arguments, HOST VAR TEXT, got {} (see --help)", args.size() - 1));
    }
    const std::string& host = args[1];
    const std::string& var = args[2];
    const std::string& text = args[3];
    if (host.empty()) return fail(2, "HOST is empty");
    // The size test comes first because var[0] is meaningful only for a one-character string.
    if (var.size() != 1 || var[0] < '1' || var[0] > '4') {
        return fail(2, fmt::format("VAR must be 1, 2, 3 or 4, got \"{}\"", encode_line(var)));
    }
    if (!is_ascii(text)) return fail(2, "TEXT is not ASCII");
    // Bytes equal columns here because the ASCII check has already passed. Empty text is accepted.
    if (text.size() > panel_columns) {
        return fail(2, fmt::format("TEXT is {} bytes; a panel line holds at most {}", text.size(), panel_columns));
    }
    // Lines are numbered from 1 for the user and from 0 in the file: VAR "3" gives '3' - '1' = 2.
    if (auto status = set_panel_line(default_state_path(), static_cast<std::size_t>(var[0] - '1'), text); !status) {
        return fail(1, fmt::format("cannot update the panel: {}", status.error().full_text()));
    }
    return 0;
}

// Exactly one terminal column per panel column, whatever the file holds.
std::string led_cells(std::string_view line) {
    std::string cells;
    // Counted apart from cells.size(), because control_mark takes two bytes but one column. It
    // stops at panel_columns, so the padding subtraction below cannot wrap around.
    std::size_t column = 0;
    for (; column < line.size() && column < panel_columns; ++column) {
        const auto c = static_cast<unsigned char>(line[column]);
        if (c < 0x20 || c == 0x7F) {
            cells += control_mark;
        } else if (c >= 0x80) {
            cells += '?';
        } else {
            cells += static_cast<char>(c);
        }
    }
    cells.append(panel_columns - column, ' ');
    return cells;
}

// Takes a string piece rather than a char because the bar glyph is three bytes in UTF-8.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Each element is one terminal row without a newline; draw() counts the elements to find its way
// back up. Without colour the three sequences are empty, so the rows hold no escape codes.
std::vector<std::string> render(const PanelLines& lines, bool colour, std::string_view caption) {
    const std::string_view frame_on = colour ? frame_colour : "";
    const std::string_view led_on = colour ? led_colour : "";
    const std::string_view off = colour ? reset_colour : "";
    const auto bar = repeated("\xE2\x94\x80", panel_columns);  // ─
    std::vector<std::string> out;
    out.push_back(fmt::format("{}\xE2\x94\x8C{}\xE2\x94\x90{}", frame_on, bar, off));  // ┌ ┐
    for (const auto& line : lines) {
        const std::string side = fmt::format("{}\xE2\x94\x82{}", frame_on, off);  // │
        out.push_back(fmt::format("{}{}{}{}{}", side, led_on, led_cells(line), off, side));
    }
    out.push_back(fmt::format("{}\xE2\x94\x94{}\xE2\x94\x98{}", frame_on, bar, off));  // └ ┘
    if (!caption.empty()) out.push_back(std::string(caption));
    return out;
}

std::string clock_text() { return fmt::format("{:%H:%M:%S}", fmt::localtime(std::time(nullptr))); }

#ifdef _WIN32

BOOL WINAPI on_console_event(DWORD) {
    // Only sets the flag; returning TRUE keeps the default handler from ending the process on
    // Ctrl-C before run() can restore the cursor.
    stop_requested = true;
    return TRUE;
}

void watch_stop_requests() { SetConsoleCtrlHandler(on_console_event, TRUE); }

// True when standard output is a console that understands ANSI sequences.
bool prepare_terminal() {
    SetConsoleOutputCP(CP_UTF8);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // Fails when output is redirected to a file or pipe, which selects plain drawing.
    if (!GetConsoleMode(out, &mode)) return false;
    return SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

#else

extern "C" void on_stop_signal(int) { stop_requested = true; }

void watch_stop_requests() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

bool prepare_terminal() {
    const char* term = std::getenv("TERM");
    // An unset TERM still counts as capable as long as output is a terminal.
    return isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

#endif

class PanelView {
public:
    PanelView(std::filesystem::path path, bool terminal) : path_(std::move(path)), terminal_(terminal) {}

    int run(bool once) {
        const auto lines = read_panel(path_);
        if (!lines) return fail(1, fmt::format("cannot read {}", platform::path_to_utf8(path_)));
        // A single drawing has no caption, so no time of day appears in it, and no handlers are
        // installed.
        if (once) {
            draw(*lines, "");
            return 0;
        }
        // Must precede hiding the cursor: an interrupt in between would otherwise end the process
        // with the cursor still hidden.
        watch_stop_requests();
        fmt::print("zentavo-sim: panel {}\n", platform::path_to_utf8(path_));
        if (terminal_) fmt::print("\x1b[?25l");
        shown_ = *lines;
        draw(shown_, caption());
        while (!stop_requested) {
            std::this_thread::sleep_for(poll_interval);
            refresh();
        }
        // One last look: the closing page often lands just before the stop request.
        refresh(true);
        if (terminal_) fmt::print("{}\x1b[?25h", reset_colour);
        std::fflush(stdout);
        return 0;
    }

private:
    std::string caption() const {
        return fmt::format(" 4 x {} \xC2\xB7 updated {}{}", panel_columns, clock_text(),
                           terminal_ ? " \xC2\xB7 Ctrl-C quits" : "");
    }

    // A page arrives line by line within a few milliseconds; drawing it once it has held
    // still for one poll shows whole pages instead of every step in between.
    void refresh(bool settled = false) {
        const auto lines = read_panel(path_);
        // A failed read keeps the last drawing and is tried again at the next poll.
        if (!lines || *lines == shown_) return;
        // If polls read A, B, B while something else is shown, A and then B become pending, and
        // the third poll draws B. The final call passes settled to skip this wait.
        if (!settled && *lines != pending_) {
            pending_ = *lines;
            return;
        }
        shown_ = *lines;
        draw(shown_, caption());
    }

    void draw(const PanelLines& lines, std::string_view caption) {
        const auto rows = render(lines, terminal_, caption);
        std::string out;
        // Redraw in place: back to the top of the previous drawing.
        if (terminal_ && drawn_rows_ > 0) out += fmt::format("\r\x1b[{}A", drawn_rows_);
        // Clearing each row first leaves no remains of a longer earlier row.
        for (const auto& row : rows) out += fmt::format("{}{}\n", terminal_ ? "\x1b[2K" : "", row);
        fmt::print("{}", out);
        std::fflush(stdout);
        drawn_rows_ = rows.size();
    }

    std::filesystem::path path_;
    bool terminal_;
    PanelLines shown_;
    PanelLines pending_;
    std::size_t drawn_rows_ = 0;
};

int options_mode(const std::vector<std::string>& args) {
    CLI::App app{"zentavo-sim \xE2\x80\x94 stands in for the panel sender, and shows the simulated 4 x 32 panel"};
    app.footer("Sender form: zentavo-sim HOST VAR TEXT puts TEXT (ASCII, at most 32 bytes, may be empty) on line\n"
               "VAR (1 to 4) of the panel kept in $ZENTAVO_SIM_STATE, or zentavo-panel.txt in the working directory.\n"
               "Exit status 0 on success, 2 for bad arguments, 1 when the state file cannot be updated.");
    app.name("zentavo-sim");
    // The two literals are joined at compile time, so VELMORA_VERSION has to expand to a string
    // literal.
    app.set_version_flag("-V,--version", "zentavo-sim " VELMORA_VERSION);
    bool show = false;
    bool once = false;
    std::string state;
    auto* show_flag = app.add_flag("--show", show,
                                   "Draw the panel in the terminal, refreshed as lines change, "
                                   "until Ctrl-C");
    app.add_option("--state", state, "Panel state file [default: $ZENTAVO_SIM_STATE, else zentavo-panel.txt]")
        ->type_name("FILE");
    // Giving --once without --show is a parse error and ends with status 2.
    app.add_flag("--once", once, "Draw the panel once and exit")->needs(show_flag);
    try {
        app.parse(cli_arguments(args));
    } catch (const CLI::ParseError& e) {
        // app.exit() prints the help, version or error text. Help and version yield 0; the
        // library's various error codes are all folded into 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (!show) return fail(2, "nothing to do: give --show, or HOST VAR TEXT to send a line (see --help)");
    const auto path = state.empty() ? default_state_path() : platform::path_from_utf8(state);
    return PanelView(path, prepare_terminal()).run(once);
}

}  // namespace
}  // namespace velmora::tools

int main(int argc, char** argv) {
    const auto args = velmora::platform::command_line_utf8(argc, argv);
    if (!args) return velmora::tools::fail(2, "the arguments are not valid text (TEXT must be ASCII)");
    // A host never starts with a dash, so a first argument that does is an option.
    if (args->size() >= 2 && (*args)[1].starts_with('-')) return velmora::tools::options_mode(*args);
    // Only the first argument is tested for a dash, so TEXT such as "-5" arrives here untouched by
    // the option parser. A call without arguments also lands here and gets the usage error.
    return velmora::tools::send(*args);
}
