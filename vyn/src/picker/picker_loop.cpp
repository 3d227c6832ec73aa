#include "vyn/cli/picker/picker_loop.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "vyn/cli/core/elevation.hpp"
#include "vyn/cli/picker/shortcut.hpp"
#include "vyn/cli/picker/view.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"

namespace vyn::cli::picker {

namespace {

using tui::KeyCode;

bool is_char(const tui::KeyEvent& key, char32_t ch) {
    return key.code == KeyCode::Char && key.ch == ch;
}

int vertical_step(const tui::KeyEvent& key) {
    if (key.code == KeyCode::Up) return -1;
    if (key.code == KeyCode::Down) return 1;
    return 0;
}

std::optional<PickerOutcome> go_back(PickerModel& model) {
    if (back(model)) return quit_outcome();
    return std::nullopt;
}

std::optional<PickerOutcome> options_enter(PickerModel& model) {
    using O = EndpointOption;
    const EndpointOption option = current_option(model);
    switch (option) {
        case O::StartNow:
            if (enter_project_choice(model)) return std::nullopt;
            return option_outcome(model, option);
        case O::ResumeFromHistory:
            enter_resume(model);
            return std::nullopt;
        case O::ChangeHarnessAdapter:
            enter_change_adapter(model);
            return std::nullopt;
        case O::InstantiateLocally:
            start_create(model, true);
            return std::nullopt;
        case O::ForkEndpoint:
            start_create(model, false);
            return std::nullopt;
        case O::None:
            return std::nullopt;
        default:
            return option_outcome(model, option);
    }
}

std::optional<PickerOutcome> endpoint_list_key(PickerModel& model, const tui::KeyEvent& key) {
    if (const int step = vertical_step(key); step != 0) {
        list_move(model, step);
        return std::nullopt;
    }
    if (model.filter_active) {
        if (key.code == KeyCode::Char)
            filter_push(model, key.ch);
        else if (key.code == KeyCode::Enter)
            filter_off(model);
        return std::nullopt;
    }
    if (key.code == KeyCode::Left)
        group_step(model, -1);
    else if (key.code == KeyCode::Right)
        group_step(model, 1);
    else if (is_char(key, U'/'))
        filter_on(model);
    else if (is_char(key, U'n'))
        start_create(model, false);
    else if (is_char(key, U'x'))
        purge_request(model);
    else if (key.code == KeyCode::Enter)
        list_confirm(model);
    return std::nullopt;
}

std::optional<PickerOutcome> screen_key(PickerModel& model, const tui::KeyEvent& key) {
    const int step = vertical_step(key);
    const bool enter = key.code == KeyCode::Enter;
    switch (model.screen) {
        case PickerScreen::KindMenu:
            if (step != 0) kind_move(model, step);
            if (enter) kind_confirm(model);
            return std::nullopt;
        case PickerScreen::AdapterPick:
            if (step != 0) adapter_move(model, step);
            if (enter) adapter_confirm(model);
            return std::nullopt;
        case PickerScreen::IdEntry:
            if (key.code == KeyCode::Char) id_push(model, key.ch);
            if (enter) return id_confirm(model);
            return std::nullopt;
        case PickerScreen::AnchorSubnet:
            if (step != 0) subnet_move(model, step);
            if (enter) return finish_create(model);
            return std::nullopt;
        case PickerScreen::EndpointList:
            return endpoint_list_key(model, key);
        case PickerScreen::Options:
            if (step != 0) options_move(model, step);
            if (enter) return options_enter(model);
            if (is_char(key, U'h') && hidden_keys_allowed(model)) return alternative_start(model);
            if (is_char(key, U's') && hidden_keys_allowed(model))
                return option_outcome(model, EndpointOption::SetShortcut);
            return std::nullopt;
        case PickerScreen::ProjectPick:
            if (step != 0) project_move(model, step);
            if (enter) return project_confirm(model, false);
            if (is_char(key, U'h') && hidden_keys_allowed(model)) return project_confirm(model, true);
            if (is_char(key, U's') && hidden_keys_allowed(model)) return project_shortcut(model);
            return std::nullopt;
        case PickerScreen::SessionPick:
            if (step != 0) resume_move(model, step);
            if (enter) return resume_confirm(model, false);
            if (is_char(key, U'h') && hidden_keys_allowed(model)) return resume_confirm(model, true);
            if (is_char(key, U's') && hidden_keys_allowed(model)) return resume_shortcut(model);
            return std::nullopt;
        case PickerScreen::ChangeAdapter:
            if (step != 0) adapter_move(model, step);
            if (enter) return adapter_change_confirm(model);
            return std::nullopt;
        case PickerScreen::PurgeConfirm:
            if (enter) return purge_confirm(model);
            return std::nullopt;
    }
    return std::nullopt;
}

std::string current_dir_or_dot() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

}  // namespace

std::optional<PickerOutcome> picker_handle_key(PickerModel& model, const tui::KeyEvent& key) {
    const bool filtering = model.screen == PickerScreen::EndpointList && model.filter_active;
    if (key.code == KeyCode::Esc) {
        if (filtering) {
            filter_off(model);
            return std::nullopt;
        }
        return go_back(model);
    }
    if (key.code == KeyCode::Backspace) {
        if (model.screen == PickerScreen::IdEntry) {
            id_pop(model);
            return std::nullopt;
        }
        if (filtering) {
            filter_pop(model);
            return std::nullopt;
        }
        return go_back(model);
    }
    return screen_key(model, key);
}

std::expected<PickerOutcome, std::error_code> picker_event_loop(PickerTerminal& terminal, PickerModel& model,
                                                                const PickerActions& actions,
                                                                std::vector<std::string>& later) {
    using Kind = PickerOutcome::Kind;
    for (;;) {
        if (auto drawn = terminal.draw([&](tui::Buffer& frame) { picker_render(model, frame); }); !drawn)
            return std::unexpected(drawn.error());
        auto event = terminal.next_event();
        if (!event) return std::unexpected(event.error());
        if (event->kind != TermEvent::Kind::Key || event->key.kind != tui::KeyKind::Press) continue;
        if (event->key.ctrl && is_char(event->key, U'c')) return quit_outcome();
        model.status_line.reset();
        auto outcome = picker_handle_key(model, event->key);
        if (!outcome) continue;
        switch (outcome->kind) {
            case Kind::Shortcut:
                model.status_line = actions.write_shortcut(outcome->adapter, outcome->id);
                break;
            case Kind::AdapterChange:
                if (auto failed = actions.set_adapter(outcome->id, outcome->adapter)) {
                    adapter_change_failed(model);
                    model.status_line = fmt::format("! adapter change failed: {}", *failed);
                } else {
                    apply_adapter(model, outcome->adapter);
                    model.shortcut_basenames.try_emplace(outcome->adapter,
                                                         actions.shortcut_basename(outcome->adapter));
                    model.status_line = fmt::format("\u2713 harness adapter set: {}", outcome->adapter);
                }
                break;
            case Kind::Purge: {
                const PurgeOutcome purged = actions.purge(outcome->id);
                later.insert(later.end(), purged.notes.begin(), purged.notes.end());
                if (purged.result == PurgeResult::Purged) {
                    remove_rows(model, outcome->id);
                    model.status_line = fmt::format("PURGED:{}", outcome->id);
                } else {
                    model.status_line = purge_outcome_text(purged);
                }
                model.screen = PickerScreen::EndpointList;
                (void)terminal.clear();
                break;
            }
            case Kind::Run:
            case Kind::Rc:
            case Kind::Wake:
            case Kind::Quit:
                return *outcome;
        }
    }
}

std::string picker_write_shortcut(std::string_view adapter, std::string_view id) {
    const std::string basename = resolve_shortcut_basename(adapter);
    return shortcut_outcome_text(write_endpoint_shortcut(current_dir_or_dot(), basename, id));
}

std::optional<std::string> endpoint_set_adapter(std::string_view id, std::string_view adapter) {
    auto dir = store::endpoint_dir(id);
    if (!dir) return dir.error().text();
    auto updated =
        store::info_update_locked(*dir, [&](store::InfoJson& info) { info.adapter = std::string(adapter); });
    if (!updated) return updated.error().text();
    return std::nullopt;
}

std::string purge_outcome_text(const PurgeOutcome& outcome) {
    switch (outcome.result) {
        case PurgeResult::Purged:
            return "PURGED";
        case PurgeResult::OwnEndpoint:
            return "! purge refused: this session's own endpoint";
        case PurgeResult::Online:
            return "! purge refused: endpoint is online";
        case PurgeResult::StopFailed:
            if (outcome.root_pid)
                return fmt::format("! purge refused: session still running (root pid {})", *outcome.root_pid);
            return "! purge refused: session still running";
        case PurgeResult::Aborted:
            return "! purge aborted";
        case PurgeResult::TreeRemoveFailed:
            return fmt::format("! purge failed: {}", outcome.error);
        case PurgeResult::Reset:
            return "engine room RESET (binding cleared)";
        case PurgeResult::ElevationRequired:
            break;
    }
    return "! engine-room reset refused: run it elevated";
}

PickerActions default_picker_actions(PurgeRoutine purge) {
    PickerActions actions;
    actions.write_shortcut = [](std::string_view adapter, std::string_view id) {
        return picker_write_shortcut(adapter, id);
    };
    actions.set_adapter = [](std::string_view id, std::string_view adapter) {
        return endpoint_set_adapter(id, adapter);
    };
    actions.purge = [purge = std::move(purge)](std::string_view id) {
        // A corrupt perch is listed under its directory's name, which the
        // purge routine must not be handed unchecked.
        if (auto valid = proto::validate_endpoint_id(id); !valid) {
            PurgeOutcome refused;
            refused.result = PurgeResult::TreeRemoveFailed;
            refused.error = valid.error().text();
            return refused;
        }
        return purge(id);
    };
    actions.shortcut_basename = [](std::string_view adapter) { return resolve_shortcut_basename(adapter); };
    return actions;
}

}  // namespace vyn::cli::picker
