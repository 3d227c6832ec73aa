// `picker_run`: load, set the terminal up, loop, put the terminal back, then
// carry out the choice on the normal screen, where the session bring-up, the
// remote-control client and every diagnostic print as they always do.
#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "vyn/cli/picker/picker.hpp"
#include "vyn/cli/picker/shortcut.hpp"
#include "vyn/cli/rc/rc_entry.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"

namespace vyn::cli {

namespace picker {

namespace {

// Ids and adapter names can come from other nodes' registries: shown with
// their control characters neutralised.
std::string shown(std::string_view text) {
    return daemon::lifecycle::listing_safe_text(text);
}

wire::AttachIntent rc_intent(std::uint8_t mode) {
    switch (mode) {
        case 0:
            return wire::AttachIntent::Viewer;
        case 2:
            return wire::AttachIntent::Take;
        default:
            return wire::AttachIntent::Control;
    }
}

std::string picker_cwd_text() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace

std::optional<int> picker_apply_adapter_override(std::string_view id, std::string_view adapter) {
    auto dir = store::endpoint_dir(id);
    if (dir)
        if (auto info = store::info_read(*dir); info && info->adapter && *info->adapter == adapter)
            return std::nullopt;
    auto adapters = store::adapters_dir();
    std::string why;
    if (!adapters)
        why = adapters.error().text();
    else if (auto loaded = runtime::registry::registry_load_option(*adapters, adapter); !loaded)
        why = loaded.error().text();
    if (!why.empty()) {
        proto::emit_line(
            fmt::format("RESUME_ADAPTER_UNREGISTERED:{}: the recorded session adapter '{}' is not an "
                        "active registered adapter on this node ({}; vyn adapter add)",
                        shown(id), shown(adapter), why));
        return 1;
    }
    if (auto failed = endpoint_set_adapter(id, adapter)) {
        proto::emit_line(fmt::format("RESUME_ADAPTER_STAMP_FAIL:{}: {}", shown(id), *failed));
        return 1;
    }
    return std::nullopt;
}

int picker_dispatch(const PickerOutcome& outcome, const PickerCommands& commands) {
    using Kind = PickerOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Run: {
            if (outcome.set_adapter)
                if (auto stopped = picker_apply_adapter_override(outcome.id, *outcome.set_adapter))
                    return *stopped;
            return commands.run_session(outcome);
        }
        case Kind::Rc: {
            auto ran = rc_command(outcome.id, rc_intent(outcome.rc_mode), std::nullopt);
            if (ran) return 0;
            proto::emit_line(fmt::format("RC_FAIL:{}: {}", shown(outcome.id), ran.error()));
            return 1;
        }
        case Kind::Wake:
            return commands.wake_remote(outcome.id, outcome.node_id);
        default:
            return 0;
    }
}

}  // namespace picker

int picker_run(const std::optional<std::string>& adapter_preset, const std::optional<std::string>& id_preset,
               const picker::PickerCommands& commands) {
    using namespace picker;
    const CurrentProject project = current_project();
    auto adapters = load_adapter_choices();
    const NodeLabels labels = load_node_labels();
    const std::optional<std::string> this_node = load_this_node_id();
    auto rows = load_picker_rows_with(labels, this_node);
    auto subnets = load_anchor_subnets();

    PickerModel model = model_new(project.id, std::move(adapters), std::move(rows), adapter_preset, id_preset,
                                  std::move(subnets));
    if (!project.display.empty()) model.project_label = project.display;
    model.current_dir = picker_cwd_text();
    model.node_display = this_node_display_for(this_node, labels);
    model.this_node_id = this_node.value_or("");
    const PickerActions actions = default_picker_actions(commands.purge);
    std::set<std::string, std::less<>> adapters_used;
    for (const auto& row : model.rows)
        adapters_used.insert(row.adapter);
    for (const auto& adapter : adapters_used)
        model.shortcut_basenames.emplace(adapter, actions.shortcut_basename(adapter));

    auto terminal = picker_terminal_setup();
    if (!terminal) {
        proto::emit_line(fmt::format("PICKER_TTY_FAIL: {}", terminal.error().message()));
        return 1;
    }
    std::vector<std::string> later;
    auto outcome = picker_event_loop(**terminal, model, actions, later);
    picker_terminal_restore(*terminal);
    for (const auto& line : later)
        proto::emit_line(line);
    if (!outcome) {
        proto::emit_line(fmt::format("PICKER_FAIL: {}", outcome.error().message()));
        return 1;
    }
    return picker_dispatch(*outcome, commands);
}

}  // namespace vyn::cli
