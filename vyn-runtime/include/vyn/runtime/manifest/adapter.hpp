#pragma once
// `[adapter]`: the manifest's header and compatibility gate, readable before
// anything else of an adapter is used. Names and versions are kept exactly as
// written; whether they are blank, and the core-version gate, are checked on
// the finished manifest.

#include <optional>
#include <string>
#include <vector>

#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Adapter {
    std::string name;  // the registry key and the name in every message about the adapter
    AdapterKind kind = AdapterKind::Harness;
    std::string version;
    std::string min_vyn_core_version;              // the lowest core version the adapter tolerates
    std::vector<std::string> hostable_types;       // endpoint types it can host, e.g. "LiveAgent"
    std::optional<std::string> shortcut_basename;  // launcher shortcuts `<basename>-<id>`; none: "vyn"
    std::optional<std::string> web_short_path;     // a served-name alias of the adapter's `web/` root
    std::optional<std::string> docs_dir;           // adapter-relative documentation directory
    // Executable basenames of the harness this adapter hosts agents in, as
    // written; resolution normalises both sides when it matches them.
    std::vector<std::string> host_binaries;

    friend bool operator==(const Adapter&, const Adapter&) = default;
};

// What an absent `kind` gives.
constexpr AdapterKind default_adapter_kind() {
    return AdapterKind::Harness;
}

// `name`, `version` and `min_vyn_core_version` are required; in the array form
// `kind` stands second, so one element fails at position 2.
Read<Adapter> read_adapter(const Value& v);

}  // namespace vyn::runtime::manifest
