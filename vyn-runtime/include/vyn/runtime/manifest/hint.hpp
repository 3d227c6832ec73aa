#pragma once
// One `[[hints]]` entry: a keyword hint shown at most once per session. The
// manifest keeps the entries in the order written: the first match wins.

#include <string>
#include <vector>

#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Hint {
    std::vector<std::string> keywords;  // literal, case-blind substrings, or patterns with `regex`
    std::string text;                   // surfaced to the agent when a keyword matches
    bool regex = false;

    friend bool operator==(const Hint&, const Hint&) = default;
};

// `text` is required; in the array form it stands second.
Read<Hint> read_hint(const Value& v);

}  // namespace vyn::runtime::manifest
