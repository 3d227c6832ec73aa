// Empowerments: the subnets one controller seat (one harness session, by its
// session id) may set the control-surface modes of. Earned with a subnet's
// admin code, they last one seat: the engine room's controller detaching or
// being taken drops them, and empowering one seat wipes every other seat's.
// Each seat's record is "sessions/<seat key>/empowerments.json".
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vyn/store/home.hpp"

namespace vyn::policy::empower {

struct Empowerments {
    std::vector<std::string> subnets;  // in the order granted
    bool operator==(const Empowerments&) const = default;
};

// The outcome of carrying a seat's empowerments to another seat.
struct CarryNothing {
    bool operator==(const CarryNothing&) const = default;
};
struct CarryCarried {
    std::vector<std::string> subnets;
    bool neutralised = false;  // the old file could not be deleted and was emptied instead
    bool operator==(const CarryCarried&) const = default;
};
struct CarrySaveFailed {
    std::string error;  // the old file was cleared; the empowerments are lost
    bool operator==(const CarrySaveFailed&) const = default;
};
struct CarryClearFailed {
    store::Path path;  // the old file, neither deleted nor emptied; nothing was written
    std::string error;
    bool operator==(const CarryClearFailed&) const = default;
};
using EmpowerCarry = std::variant<CarryNothing, CarryCarried, CarrySaveFailed, CarryClearFailed>;

// The stored form: pretty JSON, `subnets` always written.
std::expected<Empowerments, std::string> empowerments_parse(std::string_view text);
std::expected<std::string, std::string> empowerments_render(const Empowerments& record);

// A missing, unreadable or unparsable file is no empowerment. Never fails.
Empowerments empowerments_load(std::string_view seat_id);
Empowerments empowerments_load_at(const store::Path& path);
// Writes the record under the lock beside it (the seat folder is made when
// missing); refuses, naming the file, over a file that is there but unusable.
std::expected<void, std::string> empowerments_save(std::string_view seat_id, const Empowerments& record);
std::expected<void, std::string> empowerments_save_at(const store::Path& path, const Empowerments& record);

void empowerments_add(Empowerments& record, std::string_view subnet);
bool empowerments_has(const Empowerments& record, std::string_view subnet);

// Load, add and save as one locked update; the file is written even when the
// subnet was already listed.
std::expected<void, std::string> empower_seat(std::string_view seat_id, std::string_view subnet);
// Deletes the seat's file; a missing file is success.
std::expected<void, std::string> empowerments_revoke(std::string_view seat_id);
// Deletes the file of every other seat folder under `sessions`; how many went.
std::size_t empowerments_revoke_others(std::string_view seat_id);
// For the engine room only: revokes its current seat's empowerments.
std::expected<void, std::string> engine_room_drop_authority(std::string_view endpoint_id);

// Runs `removal` on the path; when it fails for a reason other than a missing
// file, writes an empty record over the path instead. Returns whether it had
// to (neutralised), or why even that failed.
using Removal = std::function<std::error_code(const store::Path&)>;
std::expected<bool, std::string> empowerments_clear_at(const store::Path& path, const Removal& removal);
// Moves the empowerments of one session id to the seat of another.
EmpowerCarry empowerments_carry(std::string_view from_seat, std::string_view to_seat);
EmpowerCarry empowerments_carry_with(std::string_view from_seat, std::string_view to_seat,
                                     const Removal& removal);

// "empowered for {subnet} via admin bring-up — this seat may set ..."
std::string empowerment_line(std::string_view subnet);

}  // namespace vyn::policy::empower
