/*
 * Helpers for replacing the session id in an info record and for wording optional labels; the
 * record changes in memory and saving it is left to the caller.
 */
#include "vyn/cli/api/session_swap.hpp"

#include "vyn/store/info.hpp"

namespace vyn::cli::api {

SwappedSession swap_session_id(store::InfoJson& record, std::string_view new_session_id) {
    SwappedSession swapped{record.session_id, record.cwd, record.adapter};
    record.session_id = std::string(new_session_id);
    return swapped;
}

// Absent labels are skipped: "a", nothing, "b" gives " (+a+b)". With no labels the result is
// empty, without brackets or a leading space.
std::string extras_suffix(const std::vector<std::optional<std::string_view>>& labels) {
    std::string inner;
    for (const auto& label : labels) {
        if (!label) continue;
        inner += '+';
        inner += *label;
    }
    if (inner.empty()) return {};
    return " (" + inner + ")";
}

}  // namespace vyn::cli::api
