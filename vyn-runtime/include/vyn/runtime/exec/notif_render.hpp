#pragma once
// The native rendering of a notification (a desktop toast, say): the "notif"
// role of the adapters behind an endpoint's hosted shells, run detached with
// the notification's template variables. The notification delivery reaches
// it through its render hook.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/exec/runtime_error.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::runtime {

class RoleRunner;

// "notif_id", "notif_from", "notif_subnet", "notif_body": the row's raw texts.
TemplateVars notif_template_vars(const store::NotifRow& row);

// Starts the runner's "notif" role with the row's variables.
std::expected<void, RuntimeError> notif_shell_render_one(const RoleRunner& runner, const store::NotifRow& row);

// For each active registered adapter, in registry order, whose name is among
// `adapters` and whose manifest declares `[session.notif]`: renders the row.
// A failure costs that adapter only, with one NOTIF_SHELL_RENDER_DROP line.
// The number that ran.
std::size_t notif_render_adapters(const std::filesystem::path& adapters_dir, const std::vector<std::string>& adapters,
                                  const store::NotifRow& row);

}  // namespace vyn::runtime
