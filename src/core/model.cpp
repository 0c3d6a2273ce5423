#include "core/model.hpp"

#include <exception>

#include "core/fault.hpp"
#include "core/utf8.hpp"

namespace velmora {

OrderState OrderState::parse(const std::optional<std::string>& text) {
    if (!text) return Other;
    if (*text == "production") return Production;
    if (*text == "ready") return Ready;
    if (*text == "delete") return Deleted;
    return Other;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = utf8::trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string Order::display_plate() const {
    if (auto p = non_empty(plate)) return std::move(*p);
    if (auto n = non_empty(number)) return std::move(*n);
    if (non_empty(id)) return id;
    return "???";
}

void PanelShown::record(const PanelPage& page, std::size_t sent, std::optional<PagePlace> from,
                        const LocalDateTime& when) {
    for (std::size_t i = 0; i < sent && i < lines.size(); ++i) lines[i] = page[i];
    pushed = when;
    place = from;
}

SharedSnapshot::ReadGuard::ReadGuard(const SharedSnapshot& owner) : owner_(&owner), lock_(owner.mutex_) {
    if (owner.poisoned_) panic("snapshot lock poisoned");
}

SharedSnapshot::WriteGuard::WriteGuard(SharedSnapshot& owner)
    : owner_(&owner), lock_(owner.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {
    if (owner.poisoned_) panic("snapshot lock poisoned");
    // Whether or not the writer changes anything: a version that moves too often only costs
    // a reader some work again, one that stays put would leave it with stale data.
    ++owner.version_;
}

SharedSnapshot::WriteGuard::~WriteGuard() {
    // Leaving by an exception may have left the record half-written.
    if (std::uncaught_exceptions() > uncaught_at_entry_) {
        owner_->poisoned_ = true;
        return;
    }
    const SnapshotWatch& watch = owner_->watch_;
    if (!watch) return;
    // A report lost to a failed allocation is no reason to end the writer, nor the process.
    try {
        std::string digest = watch.digest(owner_->snapshot_);
        if (digest == owner_->last_digest_) return;
        owner_->last_digest_ = digest;
        const std::uint64_t order = owner_->version_;
        lock_.unlock();
        watch.changed(order, digest);
    } catch (...) {
    }
}

SharedSnapshot::ReadGuard SharedSnapshot::read() const { return ReadGuard(*this); }

SharedSnapshot::WriteGuard SharedSnapshot::write() { return WriteGuard(*this); }

bool SharedSnapshot::poisoned() const {
    std::shared_lock lock(mutex_);
    return poisoned_;
}

}  // namespace velmora
