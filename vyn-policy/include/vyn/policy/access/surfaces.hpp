// The surfaces access governs: the table of the ten live ones, the retired
// names that stored rules may still carry, and the texts built from them (the
// control-surface glossary of the command line's help, the load warning about
// a retired name). Used by the access store, its evaluation and the help pages.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::policy::access {

struct SurfaceInfo {
    std::string_view name;
    std::string_view description;
    bool binds_single_sender = false;  // a grant binds the one sender it names (else the whole machine)
    bool on_by_default = false;        // a blanket mode does not govern it
};

// The ten surfaces, in table order.
const std::array<SurfaceInfo, 10>& surface_table();
std::vector<std::string_view> surface_names();

// Looked up ignoring ASCII case.
std::optional<SurfaceInfo> surface_table_find(std::string_view name);
bool surface_on_by_default(std::string_view name);        // false for a name not in the table
bool surface_binds_single_sender(std::string_view name);  // false for a name not in the table
std::optional<SurfaceInfo> surface_retired_find(std::string_view name);

// "  MSG — direct messages (a grant binds the single sender)\n", one line per surface.
std::string surface_control_lines();
// "Control surfaces:\n" followed by surface_control_lines().
std::string surface_control_text();
// "ACCESS_SURFACE_RETIRED XFER — a stored rule or mode entry names this surface, ..."
std::string surface_retired_warning(const SurfaceInfo& retired);

// Whether two names are equal when ASCII letters are compared without case.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace vyn::policy::access
