/*
 * Turns the process's arguments into a Cli whose settings stay empty where no flag was given, or
 * into a CliExit after writing the help, version or error text itself. One list of declared
 * options drives the help text, the pre-check of the arguments, the registration with CLI11 and
 * the reading of the results. Arguments pass a UTF-8 check, then prepare_arguments, then CLI11,
 * which stores plain strings; the settings' own types are applied last. The steps share positions
 * in that list, so its order must match the order in which for_each_setting visits the settings.
 */
#include "app/cli.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/port.hpp"
#include "core/utf8.hpp"
#include "platform/text.hpp"

namespace velmora {

namespace {

constexpr std::string_view about_text = "velmora \xE2\x80\x94 LED queue display driver for the concrete plant";

// The names are views, so the texts behind them must outlive the list; help is a string of its own
// because it is formatted for each setting.
struct DeclaredOption {
    std::string_view short_name;  // empty when there is none
    std::string_view long_name;
    std::string_view value_name;
    std::string help;
};

// The configuration file's own option first, then one per setting; help lists them in this order.
std::vector<DeclaredOption> declared_options() {
    std::vector<DeclaredOption> declared = {
        {"-c", "--config", "FILE",
         "Path to the hjson config file; omit to search the known locations (`velmora.hjson`, `../conf/`, "
         "`/ostrel/conf/`)"},
    };
    for_each_setting([&](const auto& setting) {
        // The help text is not a compile-time constant here, hence fmt::runtime; a placeholder in
        // it receives the setting's fallback, and a malformed one throws while the program runs.
        const std::string help = fmt::format(fmt::runtime(setting.help), setting.fallback);
        declared.push_back({"", setting.flag, setting.value_name, help});
    });
    return declared;
}

std::string usage_line(std::string_view program) { return fmt::format("Usage: {} [OPTIONS]", program); }

// Builds the left column first, since the padding needs the widest entry. "-c, --config <FILE>"
// makes the width at least 19, so "-h, --help" with its 10 characters gets 9 or more spaces before
// the two that separate the columns.
std::string help_text(std::string_view program) {
    struct Row {
        std::string left;
        // Views the strings in declared, which therefore must stay alive and unchanged until the
        // text is built.
        std::string_view help;
    };
    const auto declared = declared_options();
    std::vector<Row> rows;
    for (const auto& declared_option : declared) {
        // Four spaces take the place of "-c, ", so that the long names line up.
        const std::string names = declared_option.short_name.empty()
                                      ? fmt::format("    {}", declared_option.long_name)
                                      : fmt::format("{}, {}", declared_option.short_name, declared_option.long_name);
        rows.push_back({fmt::format("{} <{}>", names, declared_option.value_name), declared_option.help});
    }
    rows.push_back({"-h, --help", "Print help"});
    rows.push_back({"-V, --version", "Print version"});

    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.left.size());
    std::string text = fmt::format("{}\n\n{}\n\nOptions:\n", about_text, usage_line(program));
    for (const auto& row : rows) text += fmt::format("  {:<{}}  {}\n", row.left, width, row.help);
    return text;
}

// Keeps the last path component, so "/usr/bin/velmora" gives "velmora"; the fixed name serves when
// there is no first argument, or it is empty or ends in a separator.
std::string program_name(const std::vector<std::string>& args) {
    if (args.empty() || args.front().empty()) return "velmora";
    const auto name = platform::path_to_utf8(platform::path_from_utf8(args.front()).filename());
    return name.empty() ? std::string("velmora") : name;
}

// Matches whole names only, and returns a pointer into declared that holds as long as the vector
// is not changed. Without the check for an empty short name, an empty argument would match the
// first option that has none.
const DeclaredOption* find_declared(const std::vector<DeclaredOption>& declared, std::string_view name) {
    for (const auto& declared_option : declared) {
        if (name == declared_option.long_name ||
            (!declared_option.short_name.empty() && name == declared_option.short_name))
            return &declared_option;
    }
    return nullptr;
}

std::string option_label(const DeclaredOption& declared_option) {
    return fmt::format("{} <{}>", declared_option.long_name, declared_option.value_name);
}

// Two things CLI11 gets wrong are settled before it sees the arguments: "--opt=" with nothing
// after the sign is an empty value (CLI11 refuses it), and an option directly followed by
// another option has no value (CLI11 would take "--help" or "--port" as the value). A value
// that starts with '-' can still be given as "--opt=-value".
std::variant<std::vector<std::string>, std::string> prepare_arguments(const std::vector<std::string>& args,
                                                                      const std::vector<DeclaredOption>& declared) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // From here on nothing is an option, so the rest is copied unexamined, the marker
        // included.
        if (arg == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        const auto equals = arg.find('=');
        // For "--port=" the sign is at 6 and the size is 7, so it becomes "--port" and an empty
        // string. "--config=a=" has its first sign at 8 of 11 characters and passes through whole.
        if (arg.starts_with("--") && equals == arg.size() - 1 && find_declared(declared, arg.substr(0, equals))) {
            out.push_back(arg.substr(0, equals));
            out.emplace_back();
            continue;
        }
        out.push_back(arg);
        const DeclaredOption* declared_option = find_declared(declared, arg);
        if (declared_option == nullptr) continue;
        // A lone "-" counts as a value, but "--port -1" is refused here. "--port=-1" matches no
        // declared name as a whole and goes on to CLI11 in one piece.
        if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1].starts_with("-"))) {
            return fmt::format("a value is required for '{}'", option_label(*declared_option));
        }
        out.push_back(args[++i]);
    }
    return out;
}

// A flag's text as its setting's value; the error message when it is not one.
std::optional<std::string> take_value(const std::string& text, std::optional<std::string>& field, std::string_view) {
    field = text;
    return std::nullopt;
}

std::optional<std::string> take_value(const std::string& text, std::optional<std::uint16_t>& field,
                                      std::string_view label) {
    field = parse_port(text);
    // Tests whether a number is there, not whether it is nonzero, so port 0 is not mistaken for a
    // failure.
    if (field) return std::nullopt;
    return fmt::format("invalid value '{}' for '{}': expected a decimal integer from 0 to {}", text, label, max_port);
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += fmt::format("{}'{}'", text.empty() ? "" : ", ", item);
    return text;
}

CliExit usage_error(std::ostream& err, std::string_view message, std::string_view program) {
    err << "error: " << message << "\n\n" << usage_line(program) << "\n\nFor more information, try '--help'.\n";
    return CliExit{2};
}

}  // namespace

std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                              std::ostream& err) {
    const std::string program = program_name(args);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!utf8::is_valid(args[i])) {
            // Names the argument by position, with 0 for the program name, rather than echoing
            // bytes that are not valid text.
            return usage_error(err, fmt::format("argument {} is not valid text", i), program);
        }
    }
    const auto declared = declared_options();
    auto prepared = prepare_arguments(args, declared);
    if (auto* message = std::get_if<std::string>(&prepared)) return usage_error(err, *message, program);

    CLI::App app(std::string(about_text), program);
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(), "Print version");
    // Sized in full beforehand: CLI11 keeps a reference to each element, which would dangle if the
    // vector grew.
    std::vector<std::string> values(declared.size());
    std::vector<CLI::Option*> options;
    for (std::size_t i = 0; i < declared.size(); ++i) {
        const auto& declared_option = declared[i];
        const std::string names = declared_option.short_name.empty()
                                      ? std::string(declared_option.long_name)
                                      : fmt::format("{},{}", declared_option.short_name, declared_option.long_name);
        CLI::Option* option = app.add_option(names, values[i], declared_option.help);
        option->type_name(std::string(declared_option.value_name));
        option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        options.push_back(option);
    }

    // CLI11 wants the arguments in reverse order, without the program name.
    auto& reversed = std::get<std::vector<std::string>>(prepared);
    // Dropped before the reversal, while the program name is still at the front.
    if (!reversed.empty()) reversed.erase(reversed.begin());
    std::reverse(reversed.begin(), reversed.end());
    try {
        // CLI11's help, version and extras exceptions all derive from ParseError, so the general
        // handler must come last. Values are still plain strings at this point, so "--port abc
        // --help" prints the help instead of complaining about the port.
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << help_text(program);
        return CliExit{0};
    } catch (const CLI::CallForVersion&) {
        out << "velmora " << version_text << "\n";
        return CliExit{0};
    } catch (const CLI::ExtrasError&) {
        const auto extras = app.remaining();
        return usage_error(err,
                           fmt::format("unexpected argument{} {}", extras.size() == 1 ? "" : "s", quoted_list(extras)),
                           program);
    } catch (const CLI::ParseError& error) {
        // A repeated option is recognised by its count: "--port 1 --port 2" leaves 2. If several
        // are repeated, the first in declaration order is named.
        for (std::size_t i = 0; i < declared.size(); ++i) {
            if (options[i]->count() > 1) {
                return usage_error(err, fmt::format("'{}' was given more than once", option_label(declared[i])),
                                   program);
            }
        }
        return usage_error(err, error.what(), program);
    }

    // Goes by the count, not the text, so "--config=" yields an empty string while an absent
    // option yields nullopt.
    const auto given = [&](std::size_t i) -> std::optional<std::string> {
        if (options[i]->count() == 0) return std::nullopt;
        return values[i];
    };
    Cli cli;
    cli.config = given(0);  // declared first
    // Position 0 is the config file, so the first setting is at 1, as in declared_options.
    std::size_t option = 1;
    std::optional<std::string> invalid;
    for_each_setting([&](const auto& setting) {
        // Advances before the early return below; otherwise a flag that was not given would shift
        // the settings after it onto the wrong values.
        const std::size_t index = option++;
        const auto text = given(index);
        // The walk cannot be broken off, so later settings are skipped once one has failed; the
        // error reported is the first in declaration order, not in command line order.
        if (!text || invalid) return;
        invalid = take_value(*text, setting.field(cli.settings), option_label(declared[index]));
    });
    if (invalid) return usage_error(err, *invalid, program);
    return cli;
}

std::variant<Cli, CliExit> parse_process_command_line(int argc, char** argv) {
    auto args = platform::command_line_utf8(argc, argv);
    if (!args) {
        std::vector<std::string> name_only;
        // The converted arguments are not available here, so the name comes from the raw argv[0]
        // if that is valid UTF-8; otherwise the empty list makes program_name fall back to its
        // fixed name.
        if (argc > 0 && argv[0] != nullptr && utf8::is_valid(argv[0])) name_only.emplace_back(argv[0]);
        return usage_error(std::cerr, "an argument is not valid text", program_name(name_only));
    }
    return parse_command_line(*args, std::cout, std::cerr);
}

}  // namespace velmora
