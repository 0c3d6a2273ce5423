#include "core/status_page.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <utility>

#include "core/html_template.hpp"

namespace velmora {

namespace {

// A little more than the page's fixed text, so that a page without rows needs no second
// allocation; rows grow it.
constexpr std::size_t page_reserve_bytes = 1769;

// The page, with a slot for each value it shows. The queue block has three forms, and the
// health notes show only when there is an error text; those are the templates below. The
// blank lines and the indentation around the slots belong to the page.
constexpr std::string_view page_text = R"(<!DOCTYPE html>
<html lang="cs">
  <head>
    <meta charset="utf-8">
    <meta http-equiv="refresh" content="{{refresh_secs}}">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Fronta vozidel</title>
    <style>
      :root { color-scheme: light dark; }
      body {
          font-family: sans-serif;
          background: light-dark(#fff, #111);
          color: light-dark(#111, #eee);
          margin: 0;
          padding: 1em;
      }
      h1 { font-size: 1.6em; margin: 0 0 0.5em 0; }
      table { border-collapse: collapse; width: 100%; max-width: 40em; font-size: 1.5em; }
      td { text-align: left; padding: 0.4em 0.6em; border-bottom: 1px solid light-dark(#ddd, #333); }
      .pos { width: 3em; color: light-dark(#777, #888); }
      .eta { text-align: right; color: light-dark(#070, #9f9); }
      .production td { background: light-dark(#e4f2e4, #1d2b1d); }
      .ready td { background: light-dark(#f2f2e0, #2b2a1d); }
      .status { margin-top: 1em; font-size: 0.85em; color: light-dark(#777, #888); }
      .error { color: light-dark(#c00, #f99); font-weight: bold; }
      .ok { color: light-dark(#070, #9f9); }
      .big { font-size: 2.2em; font-weight: bold; text-align: center; padding: 1em; }
    </style>
  </head>
  <body>
    <h1>Fronta vozidel</h1>

    {{queue}}

    <div class="status">
      <div>Aktualizováno: {{updated}}</div>
      <div>
        Data:
        {{data_health}}
        {{data_note}}
      </div>
      <div>
        Panel:
        {{panel_health}}
        {{panel_note}}
      </div>
    </div>
  </body>
</html>)";

// The slots' names, in the order of their enumerators.
enum class PageSlot : std::uint8_t { refresh_secs, queue, updated, data_health, data_note, panel_health, panel_note };
constexpr std::array<std::string_view, 7> page_slots = {"refresh_secs", "queue",        "updated",   "data_health",
                                                        "data_note",    "panel_health", "panel_note"};
constexpr auto page_template = html::parse<PageSlot, page_text>(page_slots);

// The queue block while the data is not OK, whatever rows are stored.
constexpr std::string_view banner_text = R"(
    <div class="big error">{{banner}}</div>
    )";
constexpr auto banner_template = html::parse_single<banner_text>("banner");

// The queue block while the data is OK and the queue empty.
constexpr std::string_view no_vehicles_text = R"(
    <div class="big">žádná vozidla</div>
    )";

constexpr std::string_view table_text = R"(
    <table>
      <tbody>
        {{rows}}
      </tbody>
    </table>
    )";
constexpr auto table_template = html::parse_single<table_text>("rows");

constexpr std::string_view row_text = R"(
        <tr{{class_attribute}}>
          <td class="pos">{{position}}</td>
          <td>{{plate}}</td>
          <td class="eta">{{eta}}</td>
        </tr>
        )";
enum class RowSlot : std::uint8_t { class_attribute, position, plate, eta };
constexpr std::array<std::string_view, 4> row_slots = {"class_attribute", "position", "plate", "eta"};
constexpr auto row_template = html::parse<RowSlot, row_text>(row_slots);

// Only a row with a class has the attribute: a bare <tr> otherwise.
constexpr std::string_view class_attribute_text = R"( class="{{row_class}}")";
constexpr auto class_attribute_template = html::parse_single<class_attribute_text>("row_class");

constexpr std::string_view ok_text = R"(<span class="ok">OK</span>)";
constexpr std::string_view failing_text = R"(<span class="error">CHYBA</span>)";

// Shown whenever an error text is stored, OK or not.
constexpr std::string_view note_text = "({{error}})";
constexpr auto note_template = html::parse_single<note_text>("error");

// The page's text goes straight into its string: it is composed once per version of the
// snapshot, not per request, so plain appends are fast enough (bench/page_bench.cpp).
class Append {
public:
    explicit Append(std::string& out) : out_(out) {}
    void text(std::string_view piece) { out_.append(piece); }
    void escaped(std::string_view value) { html::append_escaped(out_, value); }
    void decimal(std::uint64_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }

private:
    std::string& out_;
};

template <class Out>
void put_row(Out& out, const RowView& row) {
    html::write<row_template>(out, [&](auto slot) {
        switch (slot()) {
        case RowSlot::class_attribute:
            if (!row.row_class.empty()) {
                html::write<class_attribute_template>(out, [&](auto) { out.escaped(row.row_class); });
            }
            break;
        case RowSlot::position: out.decimal(row.position); break;
        case RowSlot::plate: out.escaped(row.plate); break;
        case RowSlot::eta: out.escaped(row.eta); break;
        }
    });
}

template <class Out>
void put_queue(Out& out, const IndexTemplate& page) {
    if (!page.data_ok) {
        html::write<banner_template>(out, [&](auto) { out.escaped(page.banner); });
    } else if (page.rows.empty()) {
        out.text(no_vehicles_text);
    } else {
        html::write<table_template>(out, [&](auto) {
            for (const RowView& row : page.rows) put_row(out, row);
        });
    }
}

template <class Out>
void put_note(Out& out, std::string_view error) {
    if (!error.empty()) html::write<note_template>(out, [&](auto) { out.escaped(error); });
}

template <class Out>
void put_page(Out& out, const IndexTemplate& page) {
    html::write<page_template>(out, [&](auto slot) {
        switch (slot()) {
        case PageSlot::refresh_secs: out.decimal(page.refresh_secs); break;
        case PageSlot::queue: put_queue(out, page); break;
        case PageSlot::updated: out.escaped(page.updated); break;
        case PageSlot::data_health: out.text(page.data_ok ? ok_text : failing_text); break;
        case PageSlot::data_note: put_note(out, page.data_error); break;
        case PageSlot::panel_health: out.text(page.panel_ok ? ok_text : failing_text); break;
        case PageSlot::panel_note: put_note(out, page.panel_error); break;
        }
    });
}

}  // namespace

std::string status_page_eta_text(std::optional<std::uint32_t> eta_min) {
    if (!eta_min) return "???";
    if (*eta_min == 0) return {};
    return fmt::format("{} min", *eta_min);
}

RowView make_row_view(const CueRow& row, bool paused) {
    RowView view;
    view.plate = row.plate;
    view.eta = eta_or_pause(paused, row.position, status_page_eta_text(row.eta_min));
    switch (row.state) {
    case OrderState::Production: view.row_class = "production"; break;
    case OrderState::Ready: view.row_class = "ready"; break;
    default: view.row_class = {}; break;
    }
    view.position = row.position;
    return view;
}

std::string format_updated(const LocalDateTime& when) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", when.year, when.month, when.day, when.hour, when.minute,
                       when.second);
}

IndexTemplate make_index_template(const Snapshot& snapshot) {
    IndexTemplate page;
    page.updated = snapshot.updated ? format_updated(*snapshot.updated) : "never";
    const bool paused = snapshot.paused();
    page.rows.reserve(snapshot.rows.size());
    for (const CueRow& row : snapshot.rows) page.rows.push_back(make_row_view(row, paused));
    page.data_ok = snapshot.data_ok;
    page.panel_ok = snapshot.panel_ok;
    page.data_error = snapshot.data_error.value_or("");
    page.panel_error = snapshot.panel_error.value_or("");
    return page;
}

std::string compose_status_page(const IndexTemplate& page) {
    std::string out;
    out.reserve(page_reserve_bytes);
    Append append(out);
    put_page(append, page);
    return out;
}

std::string render_index(const SharedSnapshot& snapshot) {
    IndexTemplate page = [&] {
        const auto guard = snapshot.read();
        return make_index_template(*guard);
    }();
    return compose_status_page(page);
}

std::shared_ptr<const std::string> StatusPageCache::page() {
    std::uint64_t version = 0;
    std::optional<IndexTemplate> content;
    {
        const auto guard = snapshot_->read();
        if (page_ && guard.version() == version_) return page_;
        version = guard.version();
        content = make_index_template(*guard);
    }
    // The version is taken on only with its page, so that a failed composition cannot leave an
    // older page standing for a newer version.
    page_ = std::make_shared<const std::string>(compose_status_page(*content));
    version_ = version;
    return page_;
}

}  // namespace velmora
