// The `--json` view records of `vyn whoami` and `vyn how-to`. Field tables in
// groups/root_view.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/core/json_view.hpp"

namespace vyn::cli {

// Every field but `id` is left out when absent, so a session without an
// endpoint prints the object {"id": null}.
struct WhoamiJson {
    std::optional<std::string> id;           // null
    std::optional<std::string> state;        // left out when absent
    std::optional<bool> ready;               // left out when absent
    std::optional<bool> alive;               // left out when absent
    std::optional<bool> unbound;             // left out when absent
    std::optional<std::string> description;  // left out when absent
};

// The raw topic or index text, without the text view's styling.
struct HowToJson {
    std::optional<std::string> topic;  // null when none was asked
    std::vector<std::string> topics;   // every topic without one; empty with one
    std::string body;
};

// groups/root_view.cpp
JsonDoc json_view_document(const WhoamiJson&);
JsonDoc json_view_document(const HowToJson&);
int print_json_view(const WhoamiJson&);
int print_json_view(const HowToJson&);

}  // namespace vyn::cli
