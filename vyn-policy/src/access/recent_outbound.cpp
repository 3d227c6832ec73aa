/*
 * Keeps a capped list of time-stamped endpoint and node pairs, persisted as one JSON document, and
 * answers whether a pair was recorded within a given window. Recording and lookup work purely on a
 * row vector and take the time as an argument. The load, save and update functions move the record
 * to and from disk, and those without a path first resolve the default one. Loading falls back to
 * an empty record, while writing returns the failure as text.
 */
#include "vyn/policy/access/recent_outbound.hpp"

#include <algorithm>
#include <utility>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

template <>
struct vyn::proto::Codec<vyn::policy::access::OutboundRow> {
    using R = vyn::policy::access::OutboundRow;
    static constexpr auto fields = std::tuple{
        field("endpoint", &R::endpoint, always, required),
        field("node", &R::node, always, required),
        field("ts_ms", &R::ts_ms, always, required),
    };
};

template <>
struct vyn::proto::Codec<vyn::policy::access::RecentOutbound> {
    using R = vyn::policy::access::RecentOutbound;
    static constexpr auto fields = std::tuple{
        field("rows", &R::rows, always, default_empty),
    };
};

namespace vyn::policy::access {

namespace {

std::expected<RecentOutbound, std::string> parse_outbound(std::string_view text) {
    auto doc = store::parse_stored_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    auto record = proto::decode_record<RecentOutbound>(*doc);
    if (!record) return std::unexpected(record.error().text());
    return std::move(*record);
}

std::expected<std::string, std::string> render_outbound(const RecentOutbound& record) {
    // nlohmann's dump() throws when a string is not valid UTF-8; catching it here turns a bad
    // endpoint or node name into an ordinary error result.
    try {
        return proto::encode_record(record).dump();
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

constexpr store::WholeFileFormat<RecentOutbound> outbound_format{
    .parse = parse_outbound, .render = render_outbound, .missing = nullptr, .durable = false};

// A stamp ahead of now_ms counts as age 0. Without that check the unsigned subtraction would wrap:
// now 1000 and stamp 1005 would give an enormous age, and a clock stepping back would expire fresh
// rows.
std::uint64_t age_ms(const OutboundRow& row, std::uint64_t now_ms) {
    return row.ts_ms > now_ms ? 0 : now_ms - row.ts_ms;
}

}  // namespace

const store::WholeFileFormat<RecentOutbound>& recent_outbound_format() {
    return outbound_format;
}

// An unreadable document and one that fails to parse both yield an empty record, so the caller
// cannot tell either from a list with no rows.
RecentOutbound recent_outbound_load_at(const store::Path& path) {
    auto text = store::read_document(path);
    if (!text) return {};
    return parse_outbound(*text).value_or(RecentOutbound{});
}

RecentOutbound recent_outbound_load() {
    auto path = store::recent_outbound_path();
    if (!path) return {};
    return recent_outbound_load_at(*path);
}

std::expected<void, std::string> recent_outbound_save_at(const RecentOutbound& record,
                                                         const store::Path& path) {
    return store::with_error_text(store::locked_save(path, outbound_format, record));
}

std::expected<void, std::string> recent_outbound_save(const RecentOutbound& record) {
    auto path = store::recent_outbound_path();
    if (!path) return std::unexpected(path.error().text());
    return recent_outbound_save_at(record, *path);
}

// Prefer this to a load followed by a save: those are two separate steps, and a write by another
// process between them would be overwritten.
std::expected<void, std::string> recent_outbound_update_at(
    const store::Path& path, const std::function<bool(RecentOutbound&)>& change) {
    return store::with_error_text(store::locked_update(path, outbound_format, change));
}

std::expected<void, std::string> recent_outbound_update(const std::function<bool(RecentOutbound&)>& change) {
    auto path = store::recent_outbound_path();
    if (!path) return std::unexpected(path.error().text());
    return recent_outbound_update_at(*path, change);
}

// Expired rows go first, then the pair is refreshed in place or appended, so recording a known
// pair again does not add a second row. The window is inclusive: with now 5000 and window 1000, a
// row stamped 4000 stays and one stamped 3999 is erased.
void recent_outbound_record(std::vector<OutboundRow>& rows, std::string_view endpoint, std::string_view node,
                            std::uint64_t now_ms, std::uint64_t window_ms) {
    std::erase_if(rows, [&](const OutboundRow& row) { return age_ms(row, now_ms) > window_ms; });
    auto same = std::ranges::find_if(
        rows, [&](const OutboundRow& row) { return row.endpoint == endpoint && row.node == node; });
    if (same != rows.end())
        same->ts_ms = now_ms;
    else
        rows.push_back(OutboundRow{std::string(endpoint), std::string(node), now_ms});
    if (rows.size() > recent_outbound_max_rows) {
        // Ascending by stamp puts the oldest rows in front, so erasing all but the last
        // recent_outbound_max_rows drops those. Below the cap the rows are never reordered.
        std::ranges::stable_sort(rows, {}, &OutboundRow::ts_ms);
        rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(recent_outbound_max_rows));
    }
}

// Applies the same inclusive window as recording but erases nothing, so an expired row still in
// the vector does not count as seen. Names must match byte for byte.
bool recent_outbound_seen(const std::vector<OutboundRow>& rows, std::string_view endpoint,
                          std::string_view node, std::uint64_t now_ms, std::uint64_t window_ms) {
    return std::ranges::any_of(rows, [&](const OutboundRow& row) {
        return row.endpoint == endpoint && row.node == node && age_ms(row, now_ms) <= window_ms;
    });
}

}  // namespace vyn::policy::access
