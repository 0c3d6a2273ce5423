#include "core/panel_view.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "core/html_template.hpp"
#include "core/status_page.hpp"

namespace velmora {

namespace {

// The fixed text and four lines of cells, about 3.8 KB, with room for a short error text;
// a longer one grows it.
constexpr std::size_t view_reserve_bytes = 4096;

// The panel is amber on black whatever the browser's colour scheme, as the one in the yard
// is. One cell is --cell wide and everything else is measured in cells, so that the drawing
// fills the width of a phone or of a wall display alike: 32 cells, their gaps, the frame's
// padding and border come to 37.5 cells, and the height caps the size on a wide, low window.
// Each cell's background is a dim grid of dots, the unlit LEDs; a character lights it.
constexpr std::string_view page_text = R"(<!DOCTYPE html>
<html lang="cs">
  <head>
    <meta charset="utf-8">
    <meta http-equiv="refresh" content="{{refresh_secs}}">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Panel</title>
    <style>
      :root { color-scheme: dark; --cell: min(calc(96vw / 37.5), 9vh); }
      html { background: #000; }
      body { margin: 0; padding: 2vw; color: #ffb000; font-family: monospace; }
      .panel {
          display: grid;
          gap: calc(var(--cell) * 0.3);
          width: max-content;
          margin: 0 auto;
          padding: calc(var(--cell) * 0.6);
          background: #080500;
          border: calc(var(--cell) * 0.15) solid #2a2a2a;
          border-radius: calc(var(--cell) * 0.3);
      }
      .line { display: grid; grid-template-columns: repeat(32, var(--cell)); gap: calc(var(--cell) * 0.12); }
      .line span {
          height: calc(var(--cell) * 1.5);
          font-size: calc(var(--cell) * 1.3);
          line-height: calc(var(--cell) * 1.5);
          font-weight: bold;
          text-align: center;
          white-space: pre;
          overflow: hidden;
          background: #140c00 radial-gradient(circle, #2e1d00 38%, transparent 42%) 0 0 / 20% 12.5%;
          text-shadow: 0 0 0.15em #ff9000, 0 0 0.4em #ff6000;
      }
      .status {
          width: max-content;
          max-width: 100%;
          margin: calc(var(--cell) * 0.8) auto 0;
          font-family: sans-serif;
          font-size: max(0.9em, calc(var(--cell) * 0.55));
          color: #c08400;
      }
      .ok { color: #ffb000; }
      .error { color: #ff5533; font-weight: bold; }
    </style>
  </head>
  <body>
    <div class="panel">
{{lines}}    </div>
    <div class="status">
      <div>Odesláno: {{pushed}}</div>
      <div>Panel: {{panel_health}}{{panel_note}}</div>
      <div>Strana: {{page}}</div>
    </div>
  </body>
</html>)";

enum class PageSlot : std::uint8_t { refresh_secs, lines, pushed, panel_health, panel_note, page };
constexpr std::array<std::string_view, 6> page_slots = {"refresh_secs", "lines",      "pushed",
                                                        "panel_health", "panel_note", "page"};
constexpr auto page_template = html::parse<PageSlot, page_text>(page_slots);

constexpr std::string_view line_open = "      <div class=\"line\">";
constexpr std::string_view line_close = "</div>\n";
constexpr std::string_view cell_open = "<span>";
constexpr std::string_view cell_close = "</span>";

// As the status page shows the panel's health.
constexpr std::string_view ok_text = R"(<span class="ok">OK</span>)";
constexpr std::string_view failing_text = R"(<span class="error">CHYBA</span>)";

constexpr std::string_view control_mark = "\xC2\xB7";  // U+00B7 MIDDLE DOT
constexpr std::string_view no_page = "\xE2\x80\x93";   // U+2013 EN DASH

// Every printable ASCII character as a text of its own, so that a cell is always a view.
constexpr std::array<char, 0x7F - 0x20> printable = [] {
    std::array<char, 0x7F - 0x20> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(0x20 + i);
    return out;
}();

class Append {
public:
    explicit Append(std::string& out) : out_(out) {}
    void text(std::string_view piece) { out_.append(piece); }
    void escaped(std::string_view value) { html::append_escaped(out_, value); }
    void decimal(std::uint64_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }

private:
    std::string& out_;
};

void put_line(Append& out, std::string_view line) {
    out.text(line_open);
    for (std::size_t column = 0; column < panel_view_columns; ++column) {
        out.text(cell_open);
        out.text(column < line.size() ? panel_cell(line[column]) : " ");
        out.text(cell_close);
    }
    out.text(line_close);
}

void put_page(Append& out, const PanelViewContent& view) {
    html::write<page_template>(out, [&](auto slot) {
        switch (slot()) {
        case PageSlot::refresh_secs: out.decimal(panel_view_refresh_secs); break;
        case PageSlot::lines:
            for (const std::string& line : view.lines) put_line(out, line);
            break;
        case PageSlot::pushed: out.escaped(view.pushed); break;
        case PageSlot::panel_health: out.text(view.panel_ok ? ok_text : failing_text); break;
        case PageSlot::panel_note:
            if (!view.panel_error.empty()) {
                out.text(" (");
                out.escaped(view.panel_error);
                out.text(")");
            }
            break;
        case PageSlot::page:
            if (view.place) {
                out.decimal(view.place->number);
                out.text(" z ");
                out.decimal(view.place->count);
            } else {
                out.text(no_page);
            }
            break;
        }
    });
}

}  // namespace

PanelViewContent make_panel_view(const Snapshot& snapshot) {
    const PanelShown& shown = snapshot.panel_shown;
    PanelViewContent view;
    view.lines = shown.lines;
    view.pushed = shown.pushed ? format_updated(*shown.pushed) : "never";
    view.place = shown.place;
    view.panel_ok = snapshot.panel_ok;
    view.panel_error = snapshot.panel_error.value_or("");
    return view;
}

std::string_view panel_cell(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    if (b < 0x20 || b == 0x7F) return control_mark;
    if (b >= 0x80) return "?";
    const std::string_view reference = html::reference_for(byte);
    if (!reference.empty()) return reference;
    return {&printable[b - 0x20], 1};
}

std::string compose_panel_view(const PanelViewContent& view) {
    std::string out;
    out.reserve(view_reserve_bytes);
    Append append(out);
    put_page(append, view);
    return out;
}

std::shared_ptr<const std::string> PanelViewCache::page() {
    std::uint64_t version = 0;
    PanelViewContent content;
    {
        const auto guard = snapshot_->read();
        if (page_ && guard.version() == version_) return page_;
        version = guard.version();
        content = make_panel_view(*guard);
    }
    if (page_ && content == content_) {
        version_ = version;
        return page_;
    }
    // The version and content are taken on only with their view, so that a failed composition
    // cannot leave an older view standing for newer content.
    page_ = std::make_shared<const std::string>(compose_panel_view(content));
    content_ = std::move(content);
    version_ = version;
    ++compositions_;
    return page_;
}

}  // namespace velmora
