// The daemon's drive hub: per hosted shell (owner and shell id) one pending
// drive frame, one activity frame and one attach frame, each kept with the
// token its writer presented. A take hands each value over once, and only to
// the same token; a newer write of a kind replaces the older one. The hub
// lives in the daemon's memory only and serves the drive socket, which also
// carries the shell launch exchange (handed to the launch route).
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vyn/hubs/drivehub/drive_client.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::hubs {

struct DriveSlot {
    std::string token;
    std::string payload;
};

struct DriveTable {
    std::mutex mu;
    std::map<std::string, DriveSlot, std::less<>> slots;
};

struct DriveHub {
    DriveTable frames;
    DriveTable activity;
    DriveTable attach;
    std::atomic<std::size_t> connections{0};
};

std::shared_ptr<DriveHub> drive_hub_new();

// "<owner>/<shell_id>".
std::string drive_key(std::string_view owner, std::string_view shell_id);

void drive_slot_put(DriveTable& table, std::string_view owner, std::string_view shell_id, std::string_view token,
                    std::string_view payload);
DriveResult drive_slot_take(DriveHub& hub, std::string_view owner, std::string_view shell_id,
                            std::string_view token);
void drive_slots_clear(DriveHub& hub, std::string_view owner, std::string_view shell_id);

// What the hub reaches outside itself.
struct DriveHubRoutes {
    // The shell launch exchange: takes the decoded envelope and the
    // connection, and answers on it. Without it a launch request is closed
    // unanswered, which its client reports as an unanswered launch.
    std::function<void(const wire::Envelope& request, const wire::Stream& conn)> shell_launch;
    // The unknown-op line; standard error when empty.
    std::function<void(std::string_view line)> emit;
};

// The next connection of a hub's listener.
std::expected<wire::Stream, wire::IoError> listener_accept(wire::Listener& listener);

// Serves one connection until its first failed read, failed decoding,
// failed reply or unknown kind.
void drive_conn_serve(const wire::Stream& conn, DriveHub& hub, const DriveHubRoutes& routes);
// Accepts on `listener` until accepting fails, one thread per connection
// (at most `proto::limits::hub_connections` at once; one past it is closed).
void drive_hub_accept_loop(wire::Listener& listener, std::shared_ptr<DriveHub> hub, DriveHubRoutes routes);
// Listens on the socket name and serves; returns when the listener cannot be
// made or accepting fails.
void drive_hub_serve(std::string_view socket, std::shared_ptr<DriveHub> hub, DriveHubRoutes routes);

}  // namespace vyn::hubs
