#include "vyn/store/deadline/deadline_anchor.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "vyn/proto/sha256.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

constexpr std::size_t deadline_record_max_bytes = 4096;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

bool is_uuid_text(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::optional<DeadlineAnchor> read_stored_anchor(const Path& path) {
    auto text = sys::read_file_bounded(path, deadline_record_max_bytes);
    if (!text) return std::nullopt;
    auto doc = parse_stored_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto anchor = doc->find("anchor_ms");
    auto interval = doc->find("interval_ms");
    if (anchor == doc->end() || !anchor->is_number_unsigned()) return std::nullopt;
    if (interval == doc->end() || !interval->is_number_unsigned()) return std::nullopt;
    return DeadlineAnchor{anchor->get<std::uint64_t>(), interval->get<std::uint64_t>()};
}

}  // namespace

std::string deadline_anchor_key(std::string_view id) {
    if (is_uuid_text(id) || check_endpoint_id(id)) return std::string(id);
    return proto::sha256_hex(id);
}

Path deadline_anchor_path(const Path& home, std::string_view id) {
    return home / ("deadline-" + deadline_anchor_key(id) + ".json");
}

IoResult<DeadlineAnchor> deadline_anchor_open_in(const Path& home, std::string_view id,
                                                 std::uint64_t interval_ms, AnchorMode mode,
                                                 std::uint64_t now_ms) {
    const Path path = deadline_anchor_path(home, id);
    DeadlineAnchor anchor{now_ms, interval_ms == 0 ? default_anchor_interval_ms : interval_ms};
    if (mode == AnchorMode::Resume) {
        if (auto stored = read_stored_anchor(path)) anchor.anchor_ms = stored->anchor_ms;
    }
    nlohmann::json doc = {{"anchor_ms", anchor.anchor_ms}, {"interval_ms", anchor.interval_ms}};
    if (auto made = create_private_dirs(home); !made) return std::unexpected(made.error());
    if (auto written = write_atomic(path, doc.dump()); !written) return std::unexpected(written.error());
    return anchor;
}

IoResult<DeadlineAnchor> deadline_anchor_open(std::string_view id, std::uint64_t interval_ms, AnchorMode mode,
                                              std::uint64_t now_ms) {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return deadline_anchor_open_in(*home, id, interval_ms, mode, now_ms);
}

std::uint64_t deadline_first_at_or_after(const DeadlineAnchor& anchor, std::uint64_t t) {
    if (t <= anchor.anchor_ms) return anchor.anchor_ms;
    const std::uint64_t interval = std::max<std::uint64_t>(anchor.interval_ms, 1);
    const std::uint64_t since = t - anchor.anchor_ms;
    const std::uint64_t steps = since / interval + (since % interval != 0 ? 1 : 0);
    if (steps > (u64_max - anchor.anchor_ms) / interval) return u64_max;
    return anchor.anchor_ms + steps * interval;
}

std::uint64_t deadline_next_after(const DeadlineAnchor& anchor, std::uint64_t a, std::uint64_t b) {
    const std::uint64_t later = std::max(a, b);
    if (later == u64_max) return u64_max;
    return deadline_first_at_or_after(anchor, later + 1);
}

}  // namespace vyn::store
