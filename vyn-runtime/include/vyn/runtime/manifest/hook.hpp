#pragma once
// One `[hooks.<event>]` table: the `vyn api` command a harness hook runs, keyed
// in the manifest by the harness's own event name.

#include <string>
#include <vector>

#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Hook {
    std::string fires;               // the command line the harness runs, as written
    std::vector<std::string> reads;  // the fields of the hook's standard input it maps
    bool can_inject = false;         // false: the sentinel and relay fallback serve this event

    friend bool operator==(const Hook&, const Hook&) = default;
};

// `fires` is required, in both forms.
Read<Hook> read_hook(const Value& v);

}  // namespace vyn::runtime::manifest
