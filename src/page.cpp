/*
 * Turns a snapshot of the vehicle queue into one complete HTML page that reloads itself.
 * render_index first reads the snapshot into a display model through make_index_template, then
 * compose_page appends fixed markup and values to a single string in document order. Times, row
 * classes and status texts are decided in the first step. Escaping happens in the second, as text
 * is appended, so the model holds raw text.
 */
#include "page.hpp"

#include <fmt/format.h>

#include <utility>

namespace velmora {

namespace {

constexpr std::string_view head_start =
    "<!DOCTYPE html>\n"
    "<html lang=\"cs\">\n"
    "  <head>\n"
    "    <meta charset=\"utf-8\">\n"
    "    <meta http-equiv=\"refresh\" content=\"";

constexpr std::string_view head_rest =
    "\">\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "    <title>Fronta vozidel</title>\n"
    "    <style>\n"
    "      :root { color-scheme: light dark; }\n"
    "      body {\n"
    "          font-family: sans-serif;\n"
    "          background: light-dark(#fff, #111);\n"
    "          color: light-dark(#111, #eee);\n"
    "          margin: 0;\n"
    "          padding: 1em;\n"
    "      }\n"
    "      h1 { font-size: 1.6em; margin: 0 0 0.5em 0; }\n"
    "      table { border-collapse: collapse; width: 100%; max-width: 40em; font-size: 1.5em; }\n"
    "      td { text-align: left; padding: 0.4em 0.6em; border-bottom: 1px solid light-dark(#ddd, #333); }\n"
    "      .pos { width: 3em; color: light-dark(#777, #888); }\n"
    "      .eta { text-align: right; color: light-dark(#070, #9f9); }\n"
    "      .production td { background: light-dark(#e4f2e4, #1d2b1d); }\n"
    "      .ready td { background: light-dark(#f2f2e0, #2b2a1d); }\n"
    "      .status { margin-top: 1em; font-size: 0.85em; color: light-dark(#777, #888); }\n"
    "      .error { color: light-dark(#c00, #f99); font-weight: bold; }\n"
    "      .ok { color: light-dark(#070, #9f9); }\n"
    "      .big { font-size: 2.2em; font-weight: bold; text-align: center; padding: 1em; }\n"
    "    </style>\n"
    "  </head>\n"
    "  <body>\n"
    "    <h1>Fronta vozidel</h1>\n"
    "\n"
    "    ";

// Pin the byte lengths of the fixed markup: adding or dropping a character in either piece stops
// the build until its count is changed too.
static_assert(head_start.size() == 109);
static_assert(head_rest.size() == 1197);

constexpr std::string_view ok_span = "<span class=\"ok\">OK</span>";
constexpr std::string_view error_span = "<span class=\"error\">CHYBA</span>";

void append_decimal(std::string& out, std::uint64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

void append_rows(std::string& out, const std::vector<RowView>& rows) {
    out += "\n    <table>\n      <tbody>\n        ";
    for (const RowView& row : rows) {
        out += "\n        <tr";
        // A row without a class gets a bare opening tag instead of an empty class attribute.
        if (!row.row_class.empty()) {
            out += " class=\"";
            append_escaped(out, row.row_class);
            out += "\"";
        }
        out += ">\n          <td class=\"pos\">";
        append_decimal(out, row.position);
        out += "</td>\n          <td>";
        append_escaped(out, row.plate);
        out += "</td>\n          <td class=\"eta\">";
        append_escaped(out, row.eta);
        out += "</td>\n        </tr>\n        ";
    }
    out += "\n      </tbody>\n    </table>\n    ";
}

void append_queue_block(std::string& out, const IndexTemplate& page) {
    // Tested before the rows, so bad data shows the banner even when rows are present, and the
    // empty-queue message appears only with good data.
    if (!page.data_ok) {
        out += "\n    <div class=\"big error\">";
        append_escaped(out, page.banner);
        out += "</div>\n    ";
    } else if (page.rows.empty()) {
        out += "\n    <div class=\"big\">žádná vozidla</div>\n    ";
    } else {
        append_rows(out, page.rows);
    }
}

void append_health(std::string& out, bool ok, std::string_view error) {
    out += ok ? ok_span : error_span;
    out += "\n        ";
    // Depends on the text alone, not on ok: an OK with a non-empty error shows both, and a CHYBA
    // with an empty one stands without parentheses.
    if (!error.empty()) {
        out += "(";
        append_escaped(out, error);
        out += ")";
    }
}

}  // namespace

// Positions count from 1, so a pause marks only the head of the queue. It replaces whatever eta
// held, even an unknown or empty time.
std::string eta_or_pause(bool paused, std::size_t position, std::string eta) {
    if (paused && position == 1) return "PAUZA";
    return eta;
}

std::string page_eta_text(std::optional<std::uint32_t> eta_min) {
    if (!eta_min) return "???";
    if (*eta_min == 0) return {};
    return fmt::format("{} min", *eta_min);
}

RowView make_row_view(const CueRow& row, bool paused) {
    RowView view;
    view.plate = row.plate;
    view.eta = eta_or_pause(paused, row.position, page_eta_text(row.eta_min));
    switch (row.state) {
        case OrderState::Production: view.row_class = "production"; break;
        case OrderState::Ready: view.row_class = "ready"; break;
        // Other states get no class, which append_rows takes as a plain row.
        default: view.row_class = {}; break;
    }
    view.position = row.position;
    return view;
}

// Zero-pads each field to a fixed width: month 3 becomes 03 and hour 7 becomes 07.
std::string format_updated(const LocalDateTime& when) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", when.year, when.month, when.day, when.hour, when.minute,
                       when.second);
}

// Works in one pass over the input, so the ampersand of an inserted reference is not escaped
// again: A&B becomes A&#38;B. Both quote characters are covered, which lets append_rows use it
// inside an attribute. Bytes of multi-byte UTF-8 characters never match these ASCII cases and pass
// through unchanged.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '"': out += "&#34;"; break;
            case '&': out += "&#38;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&#60;"; break;
            case '>': out += "&#62;"; break;
            default: out += c; break;
        }
    }
}

IndexTemplate make_index_template(const Snapshot& snapshot) {
    IndexTemplate page;
    page.updated = snapshot.updated ? format_updated(*snapshot.updated) : "never";
    const bool paused = snapshot.paused();
    page.rows.reserve(snapshot.rows.size());
    for (const CueRow& row : snapshot.rows) page.rows.push_back(make_row_view(row, paused));
    page.data_ok = snapshot.data_ok;
    page.panel_ok = snapshot.panel_ok;
    // A missing error becomes empty text, which append_health shows as no message at all.
    page.data_error = snapshot.data_error.value_or("");
    page.panel_error = snapshot.panel_error.value_or("");
    return page;
}

std::string compose_page(const IndexTemplate& page) {
    std::string out;
    out.reserve(page_reserve_bytes);
    out += head_start;
    // The number completes the content attribute that head_start leaves open and head_rest closes,
    // so nothing may come between these three appends.
    append_decimal(out, page.refresh_secs);
    out += head_rest;
    append_queue_block(out, page);
    out += "\n\n    <div class=\"status\">\n      <div>Aktualizováno: ";
    append_escaped(out, page.updated);
    out += "</div>\n      <div>\n        Data:\n        ";
    append_health(out, page.data_ok, page.data_error);
    out += "\n      </div>\n      <div>\n        Panel:\n        ";
    append_health(out, page.panel_ok, page.panel_error);
    out += "\n      </div>\n    </div>\n  </body>\n</html>";
    return out;
}

std::string render_index(const SharedSnapshot& snapshot) {
    // The guard lives only inside the lambda, so the page text is built after it is gone. The
    // model must therefore hold nothing that points into the snapshot.
    IndexTemplate page = [&] {
        const auto guard = snapshot.read();
        return make_index_template(*guard);
    }();
    return compose_page(page);
}

}  // namespace velmora
