/*
 * Defines the fixed table of access surfaces and answers questions about them by name, ignoring
 * ASCII case. Retired surfaces sit in a second table with its own lookup, so a retired name is not
 * found among the live ones and can be reported separately. The name list and the help text are
 * generated from the live table, so they follow its contents and order.
 */
#include "vyn/policy/access/surfaces.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vyn::policy::access {

namespace {

// Rows are filled by position and end in two booleans, so swapping those compiles and silently
// changes behaviour. The size 10 is repeated in the return type of surface_table() and must change
// along with it.
constexpr std::array<SurfaceInfo, 10> surfaces{{
    {"MSG", "direct messages", true, false},
    {"RC_VIEW", "read-only terminal viewing", false, false},
    {"RC_ATTACH", "interactive terminal control", false, false},
    {"DIGEST", "cross-node digest pull", false, false},
    {"WAKE", "waking a resting endpoint", false, false},
    {"SUSPEND", "suspending a running endpoint", false, false},
    {"SHELL_LINK", "driving a linked shell", false, false},
    {"DISCOVER", "being found: resolve, advertise, and the resources blurb", false, true},
    {"WEB", "reading served resources over HTTP", false, true},
    {"FORK", "forking this endpoint, mind and all", false, false},
}};

// Stored rules may still name these; they govern nothing.
constexpr std::array<SurfaceInfo, 1> retired_surfaces{{
    {"XFER",
     "file transfer — retired with the WAN transfer family (ADR-0060); the pull-model attachment "
     "supersedes it, and cross-node reads of served content are governed by WEB",
     false, false},
}};

// Templated on the size so that both tables share one lookup. It returns a copy of the first
// matching row, or nullopt.
template <std::size_t N>
std::optional<SurfaceInfo> find_in(const std::array<SurfaceInfo, N>& table, std::string_view name) {
    for (const auto& row : table)
        if (ascii_iequal(row.name, name)) return row;
    return std::nullopt;
}

// Maps only A to Z and leaves other bytes alone, so the result does not depend on the process
// locale.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Lengths must match too: "web" equals "WEB", but "WE" does not.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

const std::array<SurfaceInfo, 10>& surface_table() {
    return surfaces;
}

// The views point into the static table, so they stay valid after the returned vector is gone.
std::vector<std::string_view> surface_names() {
    std::vector<std::string_view> names;
    names.reserve(surfaces.size());
    for (const auto& row : surfaces)
        names.push_back(row.name);
    return names;
}

std::optional<SurfaceInfo> surface_table_find(std::string_view name) {
    return find_in(surfaces, name);
}

// An unknown or retired name gives false, the same answer as a live surface whose flag is off. Use
// surface_table_find() where that difference matters.
bool surface_on_by_default(std::string_view name) {
    auto row = surface_table_find(name);
    return row && row->on_by_default;
}

bool surface_binds_single_sender(std::string_view name) {
    auto row = surface_table_find(name);
    return row && row->binds_single_sender;
}

std::optional<SurfaceInfo> surface_retired_find(std::string_view name) {
    return find_in(retired_surfaces, name);
}

std::string surface_control_lines() {
    std::string out;
    for (const auto& row : surfaces)
        out += fmt::format(
            "  {} — {} ({})\n", row.name, row.description,
            row.binds_single_sender ? "a grant binds the single sender" : "a grant admits the whole machine");
    return out;
}

std::string surface_control_text() {
    return "Control surfaces:\n" + surface_control_lines();
}

// Only builds the message; the stored entry is not touched. The description is placed in
// mid-sentence and followed by a full stop, so a retired row's text should not end with its own.
std::string surface_retired_warning(const SurfaceInfo& retired) {
    return fmt::format(
        "ACCESS_SURFACE_RETIRED {} — a stored rule or mode entry names this surface, which no longer exists: "
        "{}. The entry is KEPT and governs nothing (a retired id is legal exactly as an unminted one is). "
        "Remove it when you are ready (`vyn endpoint access remove ...`).",
        retired.name, retired.description);
}

}  // namespace vyn::policy::access
