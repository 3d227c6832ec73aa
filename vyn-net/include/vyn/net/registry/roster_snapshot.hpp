// The command line's copy of the subnet registries: it never asks the daemon
// which endpoints live where, it reads the files the registry host keeps in
// `<identity>/registry`, one `<subnet>.json` each. A missing or damaged file
// never stops a command; it only makes the snapshot smaller. Each step leaves
// a stage trace while the stage-wait trace is switched on.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "vyn/net/registry/registry_records.hpp"

namespace vyn::net::registry {

// Subnet name (the file's stem) to its registry, in byte order of the name.
using RosterSnapshot = std::map<std::string, SubnetRegistry>;

// Reads every `<subnet>.json` directly in `dir` (exact, case-sensitive
// extension; a stem that is not UTF-8 is skipped). No failure result: an
// unlistable directory gives an empty snapshot, an unreadable or unparsable
// file is left out. Writes nothing but its traces.
RosterSnapshot roster_snapshot_read(const std::filesystem::path& dir);

}  // namespace vyn::net::registry
