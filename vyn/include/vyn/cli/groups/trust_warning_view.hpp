// The `--json` view record of `vyn endpoint trust-warning show`. Field table
// in groups/trust_warning_view.cpp.
#pragma once

#include <string>

#include "vyn/cli/core/json_view.hpp"

namespace vyn::cli {

struct TrustWarningJson {
    std::string owner;
    bool overridden = false;  // the owner has a custom advisory
    std::string advisory;     // the custom advisory, else the default
    // The whole warning as a stranger's message would carry it, for the
    // placeholder peer "<the peer who reached you>".
    std::string sample;
};

// groups/trust_warning_view.cpp
JsonDoc json_view_document(const TrustWarningJson&);
int print_json_view(const TrustWarningJson&);

}  // namespace vyn::cli
