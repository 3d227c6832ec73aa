// The engine room: this node's admin seat for node-wide access policy, hosted
// as an ordinary endpoint under the reserved id "engine-room" and described by
// "engine-room.json" in the trust directory. Whether it is online is computed
// afresh from that record and the endpoint's runtime record on every question;
// nothing is cached, so a detached controller closes it at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"

namespace vyn::policy::engineroom {

struct EngineRoom {
    std::string home_subnet;  // the anchor subnet, whose member or admin code brings it up
    std::string adapter;      // the harness adapter bound to it
    std::vector<std::string> advertise_to;  // node ids that may be told it exists
    std::uint64_t provisioned_ms = 0;
    bool operator==(const EngineRoom&) const = default;
};

// ---- The reserved id ----

// True only for the byte-exact "engine-room".
bool is_engine_room_id(std::string_view id);
// The refusal for the reserved id ("'engine-room' is reserved for this node's
// engine room ... Nothing was created."); success for every other id. Applied
// wherever an endpoint is created, started, forked, registered or renamed to
// an id a caller chose.
std::expected<void, std::string> check_not_engine_room_id(std::string_view id);
// The endpoint directory of "engine-room".
store::IoResult<store::Path> engine_room_endpoint_dir();

// ---- The record ----

// The stored form: pretty JSON, keys in field order, `advertise_to` left out
// when empty, `provisioned_ms` always written.
std::expected<EngineRoom, std::string> engine_room_parse(std::string_view text);
std::expected<std::string, std::string> engine_room_render(const EngineRoom& record);

// A missing, unreadable or unparsable file, or one without `home_subnet` or
// `adapter`, is no engine room. Never reports anything.
std::optional<EngineRoom> engine_room_load();
std::optional<EngineRoom> engine_room_load_at(const store::Path& path);

// Writes the whole record under the lock beside it (the folders are made when
// missing). A file that is there but unusable is refused with one line naming
// it and left as it is.
std::expected<void, std::string> engine_room_save_at(const store::Path& path, const EngineRoom& record);

struct Provisioned {
    EngineRoom record;
    bool replaced = false;  // a record was there before
};
// A fresh record (empty `advertise_to`) over whatever was there, in one locked
// update; refuses over an unusable file as the save does.
std::expected<Provisioned, std::string> engine_room_provision(const store::Path& path,
                                                               std::string_view home_subnet,
                                                               std::string_view adapter, std::uint64_t now_ms);
// Deletes "engine-room.json"; a missing file is success.
std::expected<void, std::string> engine_room_remove();
std::expected<void, std::string> engine_room_remove_at(const store::Path& path);

bool engine_room_advertises_to(const EngineRoom& record, std::string_view node_id);

// ---- Online state ----

// True unless the record exists and the endpoint's info.json says `controlled`.
bool engine_room_offline();
// Online and the record lists at least one node to advertise to.
bool engine_room_advertisable();
// Whether the engine room is hidden from a discovery request of that node:
// offline, or the node is not in `advertise_to` (no record: not in it).
bool engine_room_hidden_from(std::string_view node_id);
// The `session_id` of the engine room's info.json; none when the file, the
// field or its text is missing or empty.
std::optional<std::string> engine_room_session_id();

// The broker's bookkeeping of the engine room's controlling connection.
bool engine_room_controller_changed(const std::optional<std::uint64_t>& before,
                                    const std::optional<std::uint64_t>& after);
bool engine_room_not_holder(const std::optional<std::uint64_t>& holder, std::uint64_t connection);

}  // namespace vyn::policy::engineroom
