#pragma once
// One entry of `[shell.capabilities]`: an op a shell adapter offers, the names
// of its arguments, and the approval gate of each use.

#include <optional>
#include <string>
#include <vector>

#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct ShellCapability {
    std::vector<std::string> args;
    ShellApproval require_approval = ShellApproval::None;
    std::optional<std::string> class_key;  // a grant-qualifier class

    friend bool operator==(const ShellCapability&, const ShellCapability&) = default;
};

// What an absent `require_approval` gives, for a shell and for each capability.
constexpr ShellApproval default_shell_approval() {
    return ShellApproval::None;
}

// No key is required; in the array form missing elements take their defaults.
Read<ShellCapability> read_shell_capability(const Value& v);

}  // namespace vyn::runtime::manifest
