// Psyche custody, "psyche-custody.json" in a psyche endpoint's directory: the
// harness session id the brain's lifecycle minted for the psyche's own
// session. The lifecycle writes, reads and clears it; the api verbs look it up
// from the other side (whose psyche holds this session id?) so that no real
// endpoint binds to, re-pins to or rotates to a psyche's session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

// A random (version 4) UUID in its 36-character lower-case text form.
std::string psyche_session_id_new();

// The recorded session id, trimmed of white space; none when the file is
// missing, unreadable, not such a record, or the id is blank.
std::optional<std::string> psyche_custody_read(const Path& endpoint_dir);
// Creates the directory and writes the record durably (compact JSON).
IoResult<void> psyche_custody_write(const Path& endpoint_dir, std::string_view session_id);
// Deletes the record; one that is not there counts as deleted.
IoResult<void> psyche_custody_clear(const Path& endpoint_dir);

// The id of the psyche whose custody holds exactly this session id: each
// <root>/<endpoint>/nested/<psyche> is read (custody files of top-level
// endpoints are not looked at); the first match in listing order wins and
// directories that cannot be listed are passed over.
std::optional<std::string> psyche_custody_holder(const Path& endpoint_root, std::string_view session_id);

}  // namespace vyn::store
