#include "vyn/broker/attach_observer.hpp"
#include "vyn/broker/session/endpoint_stamp.hpp"
#include "vyn/broker/session/session_state.hpp"

#include <fmt/format.h>

#include <map>

#include "vyn/policy/empower/empowerments.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"

namespace vyn::broker {

std::shared_ptr<EndpointLock> endpoint_lock_for(std::string_view endpoint) {
    static std::mutex registry_mu;
    static std::map<std::string, std::shared_ptr<EndpointLock>, std::less<>> registry;
    std::lock_guard lock(registry_mu);
    auto it = registry.find(endpoint);
    if (it == registry.end()) it = registry.emplace(std::string(endpoint), std::make_shared<EndpointLock>()).first;
    return it->second;
}

StampChanges stamp_changes(const std::optional<std::string>& recorded_by, bool recorded_controlled,
                           std::uint32_t recorded_viewers, const std::optional<std::string>& new_by,
                           bool new_controlled, std::uint32_t new_viewers) {
    return StampChanges{recorded_by != new_by || recorded_controlled != new_controlled,
                        recorded_viewers != new_viewers};
}

bool endpoint_record_stamp(std::string_view endpoint, const std::optional<std::string>& driven_by,
                           bool controlled, std::uint32_t viewers, std::uint64_t generation,
                           const LineSink& sink, std::uint64_t order) {
    if (endpoint.empty()) return false;
    auto held = endpoint_lock_for(endpoint);
    std::lock_guard lock(held->mu);
    if (held->generation.load() != generation) {
        sink_line(sink, fmt::format("STAMP_STALE_SKIP:{}: pre-reap sessions snapshot refused (stamp gen advanced)",
                                    endpoint));
        return false;
    }
    // A later snapshot was written first: this one would put back what it no longer says.
    if (order != 0) {
        if (order < held->written_order) return false;
        held->written_order = order;
    }
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return false;
    const StampFacts wanted{driven_by, controlled, viewers};
    // Taken before the read: a write after it gives the next stamp another one.
    const auto before = sys::file_stamp(store::info_json_in(*dir));
    if (before && held->known && held->known->first == *before && held->known->second == wanted) return true;
    held->known.reset();
    auto info = store::info_read(*dir);
    if (!info) return false;
    const auto changed = stamp_changes(info->driven_by, info->controlled, info->viewer_count.value_or(0),
                                       driven_by, controlled, viewers);
    if (!changed.driver && !changed.viewers) {
        if (before) held->known.emplace(*before, wanted);
        return true;
    }
    attach_observer_poke();
    if (changed.driver) {
        (void)store::info_set_driven_by(*dir, driven_by);
        (void)store::info_set_controlled(*dir, controlled);
        if (!controlled) {
            if (auto dropped = policy::empower::engine_room_drop_authority(endpoint); !dropped)
                sink_line(sink, fmt::format("ENGINE_ROOM_AUTHORITY_UNDROPPED:{}: {}", endpoint, dropped.error()));
        }
    }
    if (changed.viewers) (void)store::info_set_viewer_count(*dir, viewers);
    return true;
}

std::optional<RecordStamp> record_stamp_of(const SessionState& state, std::string_view endpoint) {
    if (endpoint.empty()) return std::nullopt;
    const auto lock = endpoint_lock_for(endpoint);
    RecordStamp stamp{std::string(endpoint), {}, lock->generation.load(), lock->next_order.fetch_add(1) + 1};
    if (state.controller) stamp.facts.driven_by = state.controller->by;
    stamp.facts.controlled = state.controller.has_value();
    stamp.facts.viewers = static_cast<std::uint32_t>(state.viewers.size());
    return stamp;
}

bool endpoint_record_stamp(const RecordStamp& stamp, const LineSink& sink) {
    return endpoint_record_stamp(stamp.endpoint, stamp.facts.driven_by, stamp.facts.controlled, stamp.facts.viewers,
                                 stamp.generation, sink, stamp.order);
}

}  // namespace vyn::broker
