// The configuration file. A file that loads resolves to a Config whose text form reads back
// to the same values, and which, written out again as Hjson, loads as the same settings.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "check.hpp"
#include "core/config.hpp"
#include "core/port.hpp"
#include "core/utf8.hpp"
#include "io/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// One file per fuzzing process, rewritten for every input.
class ScratchFile {
public:
    // mkstemp creates the file and replaces the X's in the string itself, so the pattern must be a
    // writable buffer and is the real path only after the call. The descriptor is closed at once
    // because write() reopens the file by path.
    ScratchFile() {
        std::string pattern = (fs::temp_directory_path() / "velmora-fuzz-config-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        ::close(fd);
        path_ = pattern;
    }
    ~ScratchFile() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove(path_, ec);
    }

    const fs::path& write(std::string_view content) const {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // a caller can open the path. Truncation keeps the tail of a longer earlier input out of a
        // shorter one.
        std::ofstream(path_, std::ios::binary | std::ios::trunc)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
        return path_;
    }

private:
    fs::path path_;
};

const ScratchFile& scratch() {
    // Created at the first input and reused by the later ones.
    static const ScratchFile file;
    return file;
}

void append_escaped(std::string& out, char32_t cp) {
    // Six hex digits can spell values up to FFFFFF, beyond Unicode; the bound keeps those and the
    // surrogates away from append_code_point.
    if (cp < 0x800) {
        utf8::append_code_point(out, cp);
    } else {
        out += '?';  // to_text escapes only C0, DEL and C1
    }
}

// Reads back the form to_text writes; none when the text is not in that form.
class TextForm {
public:
    // Keeps a view, so the text must outlive the reader.
    explicit TextForm(std::string_view text) : text_(text) {}

    // Good for one call per object, since the position is not reset. Settings must appear in the
    // order for_each_setting visits them.
    std::optional<Config> read() {
        Config config;
        bool read = literal("Config { ");
        bool first = true;
        for_each_setting([&](const auto& setting) {
            // The visit has no early exit: after the first mismatch, read stays false and
            // short-circuiting stops further consumption. The type of the field picks the value()
            // overload.
            read = read && (first || literal(", ")) && literal(setting.key) && literal(": ") &&
                   value(setting.field(config));
            first = false;
        });
        // Text left over after the closing brace is a failure too.
        if (!read || !literal(" }") || at_ != text_.size()) return std::nullopt;
        return config;
    }

private:
    // Advances only on a match. Near the end substr returns a shorter piece, which compares
    // unequal, so no separate length check is needed.
    bool literal(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }

    bool value(std::uint16_t& out) {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        // The scan takes the whole run of digits; whether an empty or too large number is a port
        // is left to parse_port.
        const auto port = parse_port(text_.substr(start, at_ - start));
        if (port) out = *port;
        return port.has_value();
    }

    bool value(std::string& out) { return quoted(out); }

    // Appends to out instead of replacing it, so the field must start empty. Running out of text
    // before the closing quote is a failure.
    bool quoted(std::string& out) {
        if (!literal("\"")) return false;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return false;
            switch (text_[at_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 'u': {
                if (!literal("{")) return false;
                const std::size_t close = text_.find('}', at_);
                if (close == std::string_view::npos || close == at_ || close - at_ > 6) return false;
                const std::string digits(text_.substr(at_, close - at_));
                append_escaped(out, static_cast<char32_t>(std::stoul(digits, nullptr, 16)));
                at_ = close + 1;
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// No raw C0, DEL or C1 control: the text goes into log lines.
bool free_of_controls(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
        // In UTF-8 a C1 control is C2 followed by 80 to 9F. The lead byte has to be tested as
        // well, since other characters use the same continuation bytes; C2 A0, a no-break space,
        // passes.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return false;
        }
    }
    return true;
}

std::string quoted_json(const std::optional<std::string>& text) {
    if (!text) return "null";
    // serialize adds the quotes and escapes, so text such as null or 12 stays a string when the
    // file is read again.
    return boost::json::serialize(boost::json::string_view(text->data(), text->size()));
}

std::string as_hjson_value(const std::optional<std::string>& text) { return quoted_json(text); }
std::string as_hjson_value(const std::optional<std::uint16_t>& port) {
    return port ? std::to_string(*port) : std::string("null");
}

// Every key written, an absent one as null.
std::string as_hjson(const FileConfig& file) {
    std::string out = "# written back\n";
    for_each_setting(
        [&](const auto& setting) { out += fmt::format("{}: {}\n", setting.key, as_hjson_value(setting.field(file))); });
    return out;
}

// Sets every field, so the file written from it leaves no setting absent.
FileConfig as_file(const Config& config) {
    FileConfig file;
    for_each_setting([&](const auto& setting) { setting.field(file) = setting.field(config); });
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ScratchFile& file = scratch();
    const fs::path& path = file.write(fuzz::as_text(data, size));
    const auto loaded = load_file_config(path);
    if (!loaded.ok()) {
        // The chain runs from the outer message to its cause: the first entry must name the failed
        // step, and at least one more must say why.
        const std::string& outer = loaded.error().chain().front();
        FUZZ_CHECK(outer.starts_with("cannot parse config file ") || outer.starts_with("cannot read config file "),
                   loaded.error().full_text());
        FUZZ_CHECK(loaded.error().chain().size() >= 2, "no cause: " + loaded.error().full_text());
        return 0;
    }

    // The first argument is empty here and in the last check, so the two resolved configs can
    // differ only through what the file holds.
    const Config config = Config::resolve({}, *loaded);
    const std::string text = to_text(config);
    // Validity is checked first because free_of_controls recognises C1 controls by their
    // well-formed two-byte encoding.
    FUZZ_CHECK(utf8::is_valid(text), text);
    FUZZ_CHECK(free_of_controls(text), text);
    const auto read_back = TextForm(text).read();
    FUZZ_CHECK(read_back.has_value(), "text form not readable: " + text);
    FUZZ_CHECK(*read_back == config, "text form reads as " + to_text(*read_back) + ", not " + text);

    // The keys as they were, absent ones written as null.
    const std::string same_keys = as_hjson(*loaded);
    // Overwrites the fuzzer's input at the same path. Equality with the first load requires that
    // an explicit null loads like a missing key.
    const auto reloaded = load_file_config(file.write(same_keys));
    FUZZ_CHECK(reloaded.ok(), reloaded.error().full_text() + "\n" + same_keys);
    FUZZ_CHECK(*reloaded == *loaded, "rewritten file loads differently:\n" + same_keys);

    // Every resolved value written out.
    const std::string resolved = as_hjson(as_file(config));
    const auto from_resolved = load_file_config(file.write(resolved));
    FUZZ_CHECK(from_resolved.ok(), from_resolved.error().full_text() + "\n" + resolved);
    // Compares resolved configs, not file settings: the first file may have left keys out, while
    // this one names them all.
    FUZZ_CHECK(Config::resolve({}, *from_resolved) == config, "resolved values load differently:\n" + resolved);
    return 0;
}
