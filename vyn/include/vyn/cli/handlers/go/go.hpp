// `vyn go <id>`: whatever it takes to put the caller in front of an endpoint —
// attach to its live session (offering to take it over from whoever drives
// it), wake it, resume its last session or start a fresh one, then attach.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vyn/store/sessions_log.hpp"
#include "vyn/wire/op_words.hpp"

namespace vyn::store {
struct InfoJson;
}

namespace vyn::cli {

// The facts go decides on, gathered in this order. For a remote or engine-room
// id none of the others is gathered: they are all false.
struct GoFacts {
    bool remote_or_engine_room = false;  // the engine room's id, or an id with "@"
    bool exists = false;                 // its directory is on this node
    bool live = false;                   // the local broker lists a live session for it
    bool controlled = false;             // info.json says so
    bool suspended = false;              // info.json's rest_state is "suspended"
    bool has_previous_session = false;   // sessions.log holds a session to resume
};

enum class GoPlan : std::uint8_t {
    Remote = 0,     // the rc entry, control
    Missing = 1,    // NO_SUCH_ENDPOINT, 2
    Attach = 2,     // attach, control
    OfferTake = 3,  // ask whether to take it over
    Wake = 4,       // wake, then as Resume or Start
    Resume = 5,
    Start = 6,
};

// The first rule that holds; liveness wins over the rest state.
GoPlan go_plan(const GoFacts& facts);

// Whether a session runs, from the broker's answer (none: the list could not
// be read) and else from the record: one that says online and controllable
// has a session the broker did not get to list, and go must not start a
// second one or attach past whoever is at its controls.
bool go_session_live_from(std::optional<bool> listed, const std::optional<store::InfoJson>& record);

// Attaches without the client's own pre-checks; "RC_FAIL:{id}: {error}" and 1
// when that fails.
int go_rc_attach(std::string_view id, wire::AttachIntent mode);

// The newest sessions.log entry whose session id is not a spawn's provisional
// one (exactly 16 hexadecimal characters); none when there is no such entry.
std::optional<store::SessionEntry> last_session_entry(const std::filesystem::path& endpoint_dir);

// Resolves the adapter and working directory as `vyn endpoint start` does and
// brings the session up, resuming the last session when there is one, then
// attaches; the exit code of the bring-up.
int go_start_or_resume(const std::filesystem::path& endpoint_dir, std::string_view id);

int go_command(std::string_view id);

}  // namespace vyn::cli
