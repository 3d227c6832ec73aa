#pragma once
// One `[env.<VAR>]` entry, keyed in the manifest by the variable's name: a
// variable set in the adapter's spawned processes, or captured from them.

#include <optional>
#include <string>

#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct EnvVar {
    EnvDirection direction = EnvDirection::Inject;  // no default when read
    // `inject`: the value set, a `{key}` template (validation requires it).
    // `read`: the value used when nothing was captured.
    std::optional<std::string> value;
    std::optional<std::string> channel;  // a self-hosting harness's injection channel

    friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// `direction` is required, in both forms.
Read<EnvVar> read_env_var(const Value& v);

}  // namespace vyn::runtime::manifest
