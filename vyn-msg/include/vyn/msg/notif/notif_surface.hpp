#pragma once
// Surfacing: the notifications waiting undismissed in notifs.db, shown to one
// endpoint at a moment it can take them (its harness starting up, its rest
// state turning active). A row surfaces at most once per endpoint, and after it
// surfaced anywhere the others wait out the re-surface interval.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/msg/notif/notif_post.hpp"

namespace vyn::msg {

// The interval both callers use: one hour.
inline constexpr std::uint64_t notif_resurface_interval_ms = 3'600'000;

struct SurfaceOutcome {
    enum class Kind {
        Surfaced,            // handed to the endpoint now (delivery)
        AlreadySeen,         // the endpoint is in the row's seen set
        Throttled,           // the row surfaced somewhere less than the interval ago
        NotInAudience,       // the endpoint is hidden in the row's subnet
        AddressedElsewhere,  // the row is meant for another endpoint
    } kind = Kind::Surfaced;
    std::string notif_id;
    NotifDelivery delivery;  // Surfaced only
    bool operator==(const SurfaceOutcome&) const = default;
};

// Walks the audience's subnets in order: sweeps the expired rows, then
// examines the active ones by creation time. A store failure ends the call.
NotifOutcome<std::vector<SurfaceOutcome>> notif_surface_pending(store::Database& db, std::string_view endpoint_id,
                                                                const NotifAudience& audience,
                                                                const std::filesystem::path& endpoint_root,
                                                                std::uint64_t now_ms, std::uint64_t interval_ms,
                                                                const NotifHooks& hooks);

}  // namespace vyn::msg
