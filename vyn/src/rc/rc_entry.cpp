#include "vyn/cli/rc/rc_entry.hpp"

namespace vyn::cli {

wire::AttachIntent rc_intent_from_flags(bool view, bool take) {
    if (view) return wire::AttachIntent::Viewer;
    if (take) return wire::AttachIntent::Take;
    return wire::AttachIntent::Control;
}

std::expected<void, std::string> rc_command_prechecked(std::string_view, wire::AttachIntent) {
    return std::unexpected(std::string(rc_not_built_text));
}

}  // namespace vyn::cli
