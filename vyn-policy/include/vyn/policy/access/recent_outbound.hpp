// "recent-outbound.json" in the trust directory: which endpoint of this node
// last contacted which node, and when. It is the memory behind the reply pass
// of inbound admission (an answer to what an endpoint itself sent gets through),
// so it lives beside the access policy that reads it. Several processes note
// contacts, so every change is a locked update; loads take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/locked_update.hpp"

namespace vyn::policy::access {

struct OutboundRow {
    std::string endpoint;
    std::string node;
    std::uint64_t ts_ms = 0;  // the latest contact, ms since the Unix epoch
    bool operator==(const OutboundRow&) const = default;
};

struct RecentOutbound {
    std::vector<OutboundRow> rows;
    bool operator==(const RecentOutbound&) const = default;
};

// The most rows the record keeps: the oldest contacts give way.
inline constexpr std::size_t recent_outbound_max_rows = 512;

// The stored form: compact JSON, no line break at the end.
const store::WholeFileFormat<RecentOutbound>& recent_outbound_format();

// Any failure (missing, unreadable, unparsable) reads as the empty record.
RecentOutbound recent_outbound_load();
RecentOutbound recent_outbound_load_at(const store::Path& path);

// Writes the whole record under its lock; refuses (writing nothing) over a file
// that is there but unusable.
std::expected<void, std::string> recent_outbound_save(const RecentOutbound& record);
std::expected<void, std::string> recent_outbound_save_at(const RecentOutbound& record,
                                                         const store::Path& path);

// Load, change and save under the lock. `change` returns whether to save.
std::expected<void, std::string> recent_outbound_update(const std::function<bool(RecentOutbound&)>& change);
std::expected<void, std::string> recent_outbound_update_at(
    const store::Path& path, const std::function<bool(RecentOutbound&)>& change);

// Drops rows older than the window, refreshes or appends the (endpoint, node)
// row at now_ms, then keeps the newest recent_outbound_max_rows. A row dated
// after now_ms has age 0.
void recent_outbound_record(std::vector<OutboundRow>& rows, std::string_view endpoint, std::string_view node,
                            std::uint64_t now_ms, std::uint64_t window_ms);
// Whether the endpoint contacted the node within the window.
bool recent_outbound_seen(const std::vector<OutboundRow>& rows, std::string_view endpoint,
                          std::string_view node, std::uint64_t now_ms, std::uint64_t window_ms);

}  // namespace vyn::policy::access
