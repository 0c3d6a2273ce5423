// The streaming feed decoder against the plain one that builds a Boost.JSON document first:
// on every input both give the same orders, or both fail in the same way (the same JSON
// error, or the same mismatch text). The plain decoder recurses once per level, so it gets
// a depth limit far above what an input of libFuzzer's length can reach; inputs it still
// rejects as too deep are only checked to decode without a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/feed.hpp"
#include "feed_reference.hpp"

namespace {

using namespace velmora;

constexpr std::size_t reference_depth = 2000;

// Boost.JSON's own conversion of long decimals may be a few steps off the correctly rounded
// double that the streaming decoder gives (the unit tests check that one exactly).
bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    if (*a == *b) return true;
    // Boost.JSON reads a zero with a huge exponent ("0e400") as zero times infinity.
    if (std::isnan(*b)) return *a == 0;
    return std::fabs(*a - *b) <= 1e-14 * std::fmax(std::fabs(*a), std::fabs(*b));
}

bool same_order(const Order& a, const Order& b) {
    return a.id == b.id && a.plate == b.plate && a.number == b.number && a.state == b.state &&
           same_number(a.until_finished_s, b.until_finished_s);
}

// The text up to the found value, which may differ in a long decimal's last digits.
std::string_view error_kind(const std::string& text) {
    const std::size_t found = text.find(", found the number ");
    return std::string_view(text).substr(0, found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const Result<Feed> streamed = decode_feed(text);
    const Result<Feed> plain = reference::decode_feed_dom(text, reference_depth);
    if (!plain.ok() && plain.error().full_text().find("too deep") != std::string::npos) return 0;

    if (!plain.ok()) {
        FUZZ_CHECK(!streamed.ok(), "accepted what the plain decoder rejects: " + plain.error().full_text());
        const std::string a = streamed.error().full_text();
        const std::string b = plain.error().full_text();
        FUZZ_CHECK(error_kind(a) == error_kind(b), a + "\n  plain: " + b);
        return 0;
    }
    FUZZ_CHECK(streamed.ok(), "rejected what the plain decoder accepts: " + streamed.error().full_text());
    FUZZ_CHECK(streamed->plant_running == plain->plant_running, "plant flags differ");
    FUZZ_CHECK(streamed->orders.size() == plain->orders.size(),
               std::to_string(streamed->orders.size()) + " orders, plain " + std::to_string(plain->orders.size()));
    for (std::size_t i = 0; i < plain->orders.size(); ++i) {
        FUZZ_CHECK(same_order(streamed->orders[i], plain->orders[i]), "order " + std::to_string(i) + " differs");
    }
    return 0;
}
