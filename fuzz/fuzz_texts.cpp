// Texts from outside on their way to the places an operator reads: a Location through the
// stream client's header reading and the redirect's resolution, any bytes in every text of the
// snapshot, and a panel line on its way to the sender. /health is JSON that a strict parser
// reads, each text as its lossy decoding; the service status is one line of valid UTF-8 within
// its bound; the status page of texts that came in that way is valid UTF-8; a line handed to
// the sender carries no character that ends an argument, and a batch file's line takes it.
//
// Input: a control byte, then the texts one after another (FuzzedDataProvider's random-length
// strings): a Location, the data error, the panel error, a plate and four panel lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "core/cue.hpp"
#include "core/health.hpp"
#include "core/redirect.hpp"
#include "core/status_page.hpp"
#include "core/utf8.hpp"
#include "io/panel.hpp"
#include "io/stream_response_header.hpp"
#include "platform/windows_quoting.hpp"

namespace {

using namespace velmora;

constexpr std::size_t service_status_max_bytes = std::string_view("no data: ; panel failing: ").size() +
                                                 2 * (service_status_reason_max_bytes + 3);

void check_redirect(const std::string& location_bytes) {
    const std::string location = header_text(boost::beast::string_view(location_bytes));
    FUZZ_CHECK(utf8::is_valid(location), location_bytes);
    const auto next = resolve_redirect("http://127.0.0.1:7779/stream", location);
    if (!next) {
        FUZZ_CHECK(utf8::is_valid(next.error().full_text()), next.error().full_text());
        return;
    }
    for (const char c : *next) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, *next);
    FUZZ_CHECK(boost::urls::parse_uri(*next).has_value(), *next);
}

void check_health(const Snapshot& snapshot) {
    const std::string body = compose_health(make_health(snapshot), 1);
    boost::json::error_code ec;
    const boost::json::value health = boost::json::parse(body, ec);
    FUZZ_CHECK(!ec, ec.message() + ": " + body);
    FUZZ_CHECK(health.at("data_error").as_string() == utf8::decode_lossy(*snapshot.data_error), body);
    FUZZ_CHECK(health.at("panel_error").as_string() == utf8::decode_lossy(*snapshot.panel_error), body);
    for (std::size_t i = 0; i < panel_page_lines; ++i) {
        FUZZ_CHECK(health.at("panel_lines").at(i).as_string() == utf8::decode_lossy((*snapshot.panel_lines)[i]), body);
    }
}

void check_service_status(const Snapshot& snapshot) {
    const std::string status = service_status(snapshot);
    FUZZ_CHECK(utf8::is_valid(status), status);
    FUZZ_CHECK(status.size() <= service_status_max_bytes, status);
    for (std::string_view rest = status; !rest.empty();) {
        const auto next = utf8::next_sequence(rest);
        const char32_t c = next.code_point;
        FUZZ_CHECK(c >= 0x20 && !(c >= 0x7F && c <= 0x9F), status);
        rest.remove_prefix(next.length);
    }
}

void check_sendable(const std::string& line, bool through_cmd) {
    const std::string sent = sendable_line(line, through_cmd);
    FUZZ_CHECK(sent.size() == line.size(), line);
    FUZZ_CHECK(sent.find('\0') == std::string::npos, line);
    if (!through_cmd) return;
    const std::vector<std::string> args{"panel:100", "1", sent};
    const auto batch = platform::windows_quoting::batch_command_line(std::string_view("C:\\zentavo.bat"), args);
    FUZZ_CHECK(std::holds_alternative<std::string>(batch), line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto control = input.ConsumeIntegral<std::uint8_t>();
    const std::string location = input.ConsumeRandomLengthString(512);
    Snapshot snapshot;
    snapshot.data_ok = (control & 1) != 0;
    snapshot.panel_ok = (control & 2) != 0;
    snapshot.data_error = input.ConsumeRandomLengthString(1024);
    snapshot.panel_error = input.ConsumeRandomLengthString(1024);
    const std::string plate = input.ConsumeRandomLengthString(64);
    PanelPage lines;
    for (auto& line : lines) line = input.ConsumeRandomLengthString(64);
    snapshot.panel_lines = lines;
    snapshot.rows.push_back(CueRow{.position = 1, .plate = plate, .eta_min = 3, .state = OrderState::Ready});

    check_redirect(location);
    check_health(snapshot);
    check_service_status(snapshot);
    for (const auto& line : lines) check_sendable(line, (control & 4) != 0);

    // What the page is given has come in through its entry: an error text made valid UTF-8, a
    // plate transliterated from the feed's (valid) text.
    Snapshot entered = snapshot;
    entered.data_error = utf8::decode_lossy(*snapshot.data_error);
    entered.panel_error = utf8::decode_lossy(*snapshot.panel_error);
    entered.rows[0].plate = transliterate(utf8::decode_lossy(plate));
    const std::string page = compose_status_page(make_index_template(entered));
    FUZZ_CHECK(utf8::is_valid(page), page);
    return 0;
}
