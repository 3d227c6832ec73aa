#include "vyn/broker/session/typed_once.hpp"

#include <algorithm>
#include <span>

#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/sha256.hpp"

namespace vyn::broker {

namespace {

bool advisory(std::string_view name) {
    return std::ranges::find(proto::advisory_attr_names, name) != std::end(proto::advisory_attr_names);
}

// Each field with its length before it, so no two messages' fields run together alike.
void digest_field(proto::Sha256& digest, std::string_view field) {
    const std::uint64_t size = field.size();
    std::uint8_t head[8];
    for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(size >> (8 * i));
    digest.update(std::span<const std::uint8_t>(head, sizeof head));
    digest.update(field);
}

std::string key_of(std::string_view endpoint, std::string_view id) {
    std::string key(endpoint);
    key += '\0';
    key += id;
    return key;
}

}  // namespace

TypedOnce::TypedOnce() : TypedOnce(proto::limits::typed_once_ids) {}

TypedOnce::TypedOnce(std::size_t remembered) : remembered_(remembered) {}

TypedOnce::Look TypedOnce::claim(std::string_view endpoint, std::string_view id, std::optional<std::int64_t> row,
                                 Clock::time_point until) {
    const std::string key = key_of(endpoint, id);
    std::unique_lock hold(mu_);
    for (;;) {
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            entries_.emplace(key, Entry{});
            return {Seen::Fresh, 0};
        }
        Entry& entry = it->second;
        switch (entry.state) {
            case State::Typed:
                return {Seen::Typed, 0};
            case State::Held:
                if (row && *row == entry.row) {
                    entry.state = State::Typing;
                    return {Seen::Fresh, 0};
                }
                return {Seen::Held, entry.row};
            case State::Typing:
                // The other request's verdict comes within its own answer's
                // bound; this one waits no longer than its own.
                if (cv_.wait_until(hold, until) == std::cv_status::timeout) {
                    auto again = entries_.find(key);
                    if (again != entries_.end() && again->second.state == State::Typing) return {Seen::Busy, 0};
                }
                break;
        }
    }
}

void TypedOnce::settle(const std::string& key, State state, std::int64_t row) {
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(key, Entry{}).first;
    it->second.state = state;
    it->second.row = row;
    it->second.settled = ++turn_;
    order_.emplace_back(key, turn_);
    while (order_.size() > remembered_) {
        auto [oldest, at] = std::move(order_.front());
        order_.pop_front();
        auto old = entries_.find(oldest);
        if (old != entries_.end() && old->second.state != State::Typing && old->second.settled == at)
            entries_.erase(old);
    }
}

void TypedOnce::typed(std::string_view endpoint, std::string_view id) {
    {
        std::lock_guard hold(mu_);
        settle(key_of(endpoint, id), State::Typed, 0);
    }
    cv_.notify_all();
}

void TypedOnce::held(std::string_view endpoint, std::string_view id, std::int64_t row) {
    {
        std::lock_guard hold(mu_);
        settle(key_of(endpoint, id), State::Held, row);
    }
    cv_.notify_all();
}

void TypedOnce::released(std::string_view endpoint, std::string_view id) {
    {
        std::lock_guard hold(mu_);
        auto it = entries_.find(key_of(endpoint, id));
        // Only a claim being typed is let go: a request that never got one
        // has nothing here to release.
        if (it != entries_.end() && it->second.state == State::Typing) entries_.erase(it);
    }
    cv_.notify_all();
}

std::size_t TypedOnce::remembered_now() const {
    std::lock_guard hold(mu_);
    return entries_.size();
}

std::optional<std::string> typed_once_id(std::string_view message) {
    auto key = typed_once_key(message);
    if (!key) return std::nullopt;
    return std::move(key->id);
}

std::optional<std::size_t> typed_once_id_overlong(std::string_view message) {
    auto event = proto::parse_event(message);
    if (!event) return std::nullopt;
    auto id = proto::event_attr(*event, "msg-id");
    if (!id || id->size() <= proto::limits::typed_once_id_bytes) return std::nullopt;
    return id->size();
}

std::optional<TypedOnceKey> typed_once_key(std::string_view message) {
    auto event = proto::parse_event(message);
    if (!event) return std::nullopt;
    auto id = proto::event_attr(*event, "msg-id");
    if (!id || id->empty() || id->size() > proto::limits::typed_once_id_bytes) return std::nullopt;
    proto::Sha256 digest;
    digest_field(digest, event->kind.value_or(""));
    digest_field(digest, proto::event_from_attr(*event).value_or(""));
    // The first "from" names the sender (a second is dropped before the
    // message is shown); "type" is the kind, given already.
    for (const auto& [name, value] : event->attrs) {
        if (advisory(name) || name == "from" || name == "type") continue;
        digest_field(digest, name);
        digest_field(digest, value);
    }
    digest_field(digest, event->body);
    const auto sum = digest.finish();
    TypedOnceKey out{*id, *id};
    out.key += '\0';
    out.key.append(reinterpret_cast<const char*>(sum.data()), sum.size());
    return out;
}

}  // namespace vyn::broker
