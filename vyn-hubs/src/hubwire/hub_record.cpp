#include "vyn/hubs/hubwire/hub_record.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "vyn/proto/limits.hpp"
#include "vyn/sys/tcp_loopback.hpp"

namespace vyn::hubs {

std::expected<HubRecord, std::string> HubRecord::open(const proto::Json& payload, std::string_view name,
                                                      std::size_t required, std::size_t total) {
    if (payload.is_object()) return HubRecord(payload);
    if (payload.is_array()) {
        const auto size = payload.size();
        if (size < required || size > total)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct {} with {} elements", size, name, required));
        return HubRecord(payload);
    }
    return std::unexpected(fmt::format("invalid type, expected struct {}", name));
}

const proto::Json* HubRecord::value(std::size_t index, std::string_view key) const {
    if (payload_->is_array()) {
        if (index >= payload_->size()) return nullptr;
        return &(*payload_)[index];
    }
    auto found = payload_->find(key);
    if (found == payload_->end()) return nullptr;
    return &*found;
}

std::expected<std::string, std::string> HubRecord::text(std::size_t index, std::string_view key) const {
    const auto* v = value(index, key);
    if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
    return v->get<std::string>();
}

std::expected<std::uint64_t, std::string> HubRecord::number(std::size_t index, std::string_view key) const {
    const auto* v = value(index, key);
    if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_number_unsigned())
        return std::unexpected(fmt::format("invalid type for `{}`, expected u64", key));
    return v->get<std::uint64_t>();
}

std::expected<std::optional<std::string>, std::string> HubRecord::text_opt(std::size_t index,
                                                                           std::string_view key) const {
    const auto* v = value(index, key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
    return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<bool>, std::string> HubRecord::flag_opt(std::size_t index, std::string_view key) const {
    const auto* v = value(index, key);
    if (!v || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean()) return std::unexpected(fmt::format("invalid type for `{}`, expected a boolean", key));
    return std::optional<bool>(v->get<bool>());
}

void hub_request_settle(const wire::Stream& conn) {
    sys::socket_shutdown_write(conn.raw_handle());
    const auto until = std::chrono::steady_clock::now() + proto::limits::hub_idle_wait;
    std::array<std::byte, 512> sink{};
    // Nothing is expected back; whatever comes before the end is dropped.
    for (;;) {
        auto got = conn.socket().read_some(sink, until);
        if (!got || *got == 0) return;
    }
}

}  // namespace vyn::hubs
