#include "vyn/cli/rc/rc_entry.hpp"

namespace vyn::cli {

wire::AttachIntent rc_mode_from_flags(bool view, bool take) {
    if (view) return wire::AttachIntent::Viewer;
    if (take) return wire::AttachIntent::Take;
    return wire::AttachIntent::Control;
}

std::expected<void, std::string> rc_command_prechecked(std::string_view, wire::AttachIntent) {
    return std::unexpected(std::string(rc_not_built_text));
}

std::expected<void, std::string> rc_command(std::string_view, wire::AttachIntent, const std::optional<std::string>&) {
    return std::unexpected(std::string(rc_not_built_text));
}

std::expected<std::optional<std::string>, std::string> rc_prompt_bringup_code(std::string_view) {
    return std::unexpected(std::string(rc_not_built_text));
}

}  // namespace vyn::cli
