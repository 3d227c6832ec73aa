// The live role of an endpoint: what its seat is for. The engine room's is the
// seat text, built into the program and the same on every node (how node-tier
// access policy works and the discipline that binds the seat); every other
// endpoint's is its "live-role.md" in the tracked context folder. Read by
// `vyn endpoint role` and the live context of long-running agents.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "vyn/policy/access/surfaces.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::policy::engineroom {

// Built from the surface table at the first call, by exactly one thread, and
// the same text for the life of the process.
const std::string& engine_room_seat_text();

// The lines after the control surfaces, naming the surfaces on by default
// (a blanket closed posture does not reach them), ended by an empty line.
std::string on_by_default_paragraph(std::span<const access::SurfaceInfo> rows);

// The seat text for the byte-exact "engine-room", with no file read; else the
// whole of `<root>/agents/<id>/live-role.md`. An id that breaks the endpoint-id
// rule is refused (invalid_argument, `endpoint id "<id>" refused: <why>`)
// before any path is built; a missing or unreadable file is its I/O error.
store::IoResult<std::string> read_live_role(const store::Path& root, std::string_view id);

}  // namespace vyn::policy::engineroom
