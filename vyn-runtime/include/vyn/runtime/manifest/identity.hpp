#pragma once
// `[identity]`: how the harness's own session id is obtained.

#include <optional>
#include <string>

#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Identity {
    SessionIdSource session_id_source = SessionIdSource::PostSpawn;
    std::optional<std::string> parent_ancestor_name;  // the process-tree anchor when no id is available

    friend bool operator==(const Identity&, const Identity&) = default;
};

// `session_id_source` is required, in both forms.
Read<Identity> read_identity(const Value& v);

}  // namespace vyn::runtime::manifest
