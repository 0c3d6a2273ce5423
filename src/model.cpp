/*
 * Interprets order texts and guards the shared snapshot. An order's display name is its first
 * field that is not blank once Unicode white space has been trimmed directly on the UTF-8 bytes.
 * The snapshot's guards hold its lock while they live; a write guard left by an exception sets a
 * poison flag, after which taking either guard panics.
 */
#include "model.hpp"

#include <algorithm>
#include <exception>

#include "panic.hpp"

namespace velmora {

// Matching is exact and case-sensitive, so "Ready" gives Other, as does missing text.
OrderState OrderState::parse(const std::optional<std::string>& text) {
    if (!text) return Other;
    if (*text == "production") return Production;
    if (*text == "ready") return Ready;
    if (*text == "delete") return Deleted;
    return Other;
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the UTF-8 sequence starting with the given lead byte (1 for anything that is
// not a valid multi-byte lead, so malformed text is never skipped past its end).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// The caller must keep i + len within s; continuation bytes are masked but not checked. For E3 80
// 80 the lead contributes 3 << 12 and the others nothing, giving 0x3000.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
        case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        case 4: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
        default: return b(0);
    }
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        // Clamped so that a sequence cut off by the end of the text is not read past it.
        const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(s[begin])), s.size() - begin);
        if (!is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Steps back over at most three continuation bytes to find the lead. A trailing E2 80 89
        // yields a length of 3 and decodes to 0x2009, so all three bytes are cut together.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const std::size_t len = end - start;
        // A length that does not match the lead byte ends the trimming.
        const bool whole = sequence_length(static_cast<unsigned char>(s[start])) == len;
        if (!whole || !is_white_space(decode_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string Order::display_plate() const {
    if (auto p = non_empty(plate)) return std::move(*p);
    if (auto n = non_empty(number)) return std::move(*n);
    // Unlike plate and number, the id is returned untrimmed.
    if (non_empty(id)) return id;
    return "???";
}

SharedSnapshot::ReadGuard::ReadGuard(const SharedSnapshot& owner) : owner_(&owner), lock_(owner.mutex_) {
    // The lock is acquired before the body runs, so the flag is read under it.
    if (owner.poisoned_) panic("snapshot lock poisoned");
}

SharedSnapshot::WriteGuard::WriteGuard(SharedSnapshot& owner)
    : owner_(&owner), lock_(owner.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {
    if (owner.poisoned_) panic("snapshot lock poisoned");
}

// Comparing counts lets a guard be used during unwinding: one exception in flight at entry and one
// at exit does not poison. The body runs before lock_ is destroyed, so the flag is set before the
// lock's release.
SharedSnapshot::WriteGuard::~WriteGuard() {
    // Leaving by an exception may have left the record half-written.
    if (std::uncaught_exceptions() > uncaught_at_entry_) owner_->poisoned_ = true;
}

SharedSnapshot::ReadGuard SharedSnapshot::read() const { return ReadGuard(*this); }

SharedSnapshot::WriteGuard SharedSnapshot::write() { return WriteGuard(*this); }

bool SharedSnapshot::poisoned() const {
    std::shared_lock lock(mutex_);
    return poisoned_;
}

}  // namespace velmora
