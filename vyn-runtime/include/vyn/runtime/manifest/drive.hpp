#pragma once
// `[shell.drive]`: the payload types an owner may push to a shell, each held in
// a latest-wins slot and never spooled.

#include <string>
#include <vector>

#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Drive {
    std::vector<std::string> types;

    friend bool operator==(const Drive&, const Drive&) = default;
};

// What an absent `drive` gives: no types.
inline Drive default_drive() {
    return Drive{};
}

// No key is required; in the array form element 0 is the whole list.
Read<Drive> read_drive(const Value& v);

}  // namespace vyn::runtime::manifest
