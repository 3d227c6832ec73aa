#pragma once
// `[shell.sensory]`: the payload types a shell may emit to its owner's live
// session, never spooled. The mirror of `[shell.drive]`.

#include <string>
#include <vector>

#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Sensory {
    std::vector<std::string> types;  // in the order written

    friend bool operator==(const Sensory&, const Sensory&) = default;
};

// What an absent `sensory` gives: no types.
inline Sensory default_sensory() {
    return Sensory{};
}

// No key is required; in the array form element 0 is the whole list.
Read<Sensory> read_sensory(const Value& v);

}  // namespace vyn::runtime::manifest
