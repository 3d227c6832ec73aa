#include "vyn/cli/picker/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vyn/cli/model/project_labels.hpp"
#include "vyn/cli/picker/fuzzy.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::cli::picker {

namespace {

constexpr std::string_view shortcut_fallback_basename = "vyn";

void model_revalidate(PickerModel& model) {
    if (auto valid = proto::validate_endpoint_id(model.id_input); !valid) {
        model.id_error = valid.error().text();
        return;
    }
    if (auto reserved = policy::engineroom::check_not_engine_room_id(model.id_input); !reserved) {
        model.id_error = reserved.error();
        return;
    }
    model.id_error.reset();
}

void pop_last_char(std::string& text) {
    if (text.empty()) return;
    std::size_t pos = text.size() - 1;
    while (pos > 0 && !proto::is_char_boundary(text, pos))
        --pos;
    text.erase(pos);
}

// The last component of a directory text; the whole text when it has none.
std::string model_dir_last_component(std::string_view dir) {
    std::string_view trimmed = dir;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\'))
        trimmed.remove_suffix(1);
    const auto cut = trimmed.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    return last.empty() ? std::string(dir) : std::string(last);
}

bool row_online(const EndpointRow& row) {
    return row.liveness == EndpointLiveness::Online;
}

PickerOutcome run_outcome(const EndpointRow& row, RunMode mode) {
    PickerOutcome out;
    out.kind = PickerOutcome::Kind::Run;
    out.adapter = row.adapter;
    out.id = row.id;
    out.mode = mode;
    return out;
}

PickerOutcome rc_outcome(const EndpointRow& row, std::uint8_t mode) {
    PickerOutcome out;
    out.kind = PickerOutcome::Kind::Rc;
    out.id = row.id;
    out.rc_mode = mode;
    return out;
}

PickerOutcome shortcut_outcome(const EndpointRow& row) {
    PickerOutcome out;
    out.kind = PickerOutcome::Kind::Shortcut;
    out.adapter = row.adapter;
    out.id = row.id;
    return out;
}

}  // namespace

PickerOutcome quit_outcome() {
    return PickerOutcome{};
}

PickerModel model_new(std::string project_id, std::vector<AdapterChoice> adapters,
                      std::vector<EndpointRow> rows, const std::optional<std::string>& preset_adapter,
                      const std::optional<std::string>& preset_id, std::vector<std::string> subnets) {
    PickerModel model;
    model.project_label = project_id;
    model.project_id = std::move(project_id);
    model.adapters = std::move(adapters);
    model.rows = std::move(rows);
    model.subnets = std::move(subnets);
    model.id_input = preset_id.value_or("");
    if (preset_adapter)
        for (std::size_t i = 0; i < model.adapters.size(); ++i)
            if (model.adapters[i].option_text() == *preset_adapter ||
                model.adapters[i].adapter == *preset_adapter) {
                model.adapter_cursor = i;
                break;
            }
    model.screen = preset_adapter || preset_id || model.rows.empty() ? PickerScreen::AdapterPick
                                                                     : PickerScreen::EndpointList;
    return model;
}

std::vector<std::size_t> visible_rows(const PickerModel& model) {
    std::vector<std::size_t> listed;
    for (std::size_t i = 0; i < model.rows.size(); ++i)
        if (row_in_group(model.rows[i], model.group_mode, model.project_id)) listed.push_back(i);
    std::ranges::stable_sort(
        listed, [&](std::size_t a, std::size_t b) { return compare_rows(model.rows[a], model.rows[b]); });
    if (model.filter.empty()) return listed;
    const std::u32string pattern = fuzzy_fold(model.filter);
    std::vector<std::pair<int, std::size_t>> scored;
    for (std::size_t i : listed)
        if (auto score = fuzzy_score(pattern, fuzzy_fold(model.rows[i].id))) scored.emplace_back(*score, i);
    std::ranges::stable_sort(scored, [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::size_t> out;
    out.reserve(scored.size());
    for (const auto& [score, i] : scored)
        out.push_back(i);
    return out;
}

const EndpointRow* selected_row(const PickerModel& model) {
    const auto shown = visible_rows(model);
    if (model.list_cursor >= shown.size()) return nullptr;
    return &model.rows[shown[model.list_cursor]];
}

EndpointRow* selected_row_mut(PickerModel& model) {
    return const_cast<EndpointRow*>(selected_row(model));
}

const AdapterChoice* selected_adapter_choice(const PickerModel& model) {
    return model.adapter_cursor < model.adapters.size() ? &model.adapters[model.adapter_cursor] : nullptr;
}

const PriorSession* selected_prior_session(const PickerModel& model) {
    const EndpointRow* row = selected_row(model);
    if (!row || model.resume_cursor >= row->prior_sessions.size()) return nullptr;
    return &row->prior_sessions[model.resume_cursor];
}

bool can_purge_selected(const PickerModel& model) {
    const EndpointRow* row = selected_row(model);
    return row && row->is_local && !row_online(*row);
}

std::vector<ProjectItem> project_items(const PickerModel& model) {
    std::vector<ProjectItem> items;
    const EndpointRow* row = selected_row(model);
    if (!row || row->projects.empty()) return items;
    const auto labels = project_choice_labels(row->projects);
    const std::string& here = model.current_dir;
    auto item_of = [&](std::size_t i) {
        const ProjectChoice& project = row->projects[i];
        if (!here.empty() && project.dir == here)
            return ProjectItem{fmt::format("{} (CURRENT DIR)", labels[i]), project.dir};
        return ProjectItem{labels[i], project.dir};
    };
    items.push_back(item_of(0));
    const bool here_listed =
        std::ranges::any_of(row->projects, [&](const ProjectChoice& project) { return project.dir == here; });
    if (!here.empty() && !here_listed)
        items.push_back(ProjectItem{fmt::format("CURRENT DIR --> {}", model_dir_last_component(here)), here});
    for (std::size_t i = 1; i < row->projects.size(); ++i)
        items.push_back(item_of(i));
    return items;
}

std::vector<EndpointOption> endpoint_options(const PickerModel& model) {
    std::vector<EndpointOption> options;
    const EndpointRow* row = selected_row(model);
    if (!row) return options;
    const bool down = !row_online(*row);
    using O = EndpointOption;
    if (!down && row->controller) {
        options = {O::ViewNow, O::TakeControl};
    } else if (down && !row->is_local) {
        options = {O::WakeNow};
    } else if (down) {
        options = {O::StartNow};
    } else {
        options = {O::AttachNow, O::ViewNow};
    }
    if (down && row->is_local && !row->prior_sessions.empty()) options.push_back(O::ResumeFromHistory);
    if (down && row->is_local) options.push_back(O::ChangeHarnessAdapter);
    if (!row->is_local) options.push_back(O::InstantiateLocally);
    options.push_back(O::ForkEndpoint);
    options.push_back(O::SetShortcut);
    return options;
}

EndpointOption current_option(const PickerModel& model) {
    const auto options = endpoint_options(model);
    return model.options_cursor < options.size() ? options[model.options_cursor] : EndpointOption::None;
}

std::string shortcut_basename_of(const PickerModel& model, std::string_view adapter) {
    if (auto it = model.shortcut_basenames.find(adapter); it != model.shortcut_basenames.end())
        return it->second;
    return std::string(shortcut_fallback_basename);
}

std::size_t move_cursor(std::size_t cursor, std::size_t length, int step) {
    if (length == 0) return 0;
    const long long moved = static_cast<long long>(cursor) + step;
    return static_cast<std::size_t>(std::clamp<long long>(moved, 0, static_cast<long long>(length) - 1));
}

void kind_move(PickerModel& model, int step) {
    model.kind_cursor = move_cursor(model.kind_cursor, 2, step);
}

void list_move(PickerModel& model, int step) {
    model.list_cursor = move_cursor(model.list_cursor, visible_rows(model).size(), step);
}

void adapter_move(PickerModel& model, int step) {
    model.adapter_cursor = move_cursor(model.adapter_cursor, model.adapters.size(), step);
}

void options_move(PickerModel& model, int step) {
    model.options_cursor = move_cursor(model.options_cursor, endpoint_options(model).size(), step);
}

void resume_move(PickerModel& model, int step) {
    const EndpointRow* row = selected_row(model);
    model.resume_cursor = move_cursor(model.resume_cursor, row ? row->prior_sessions.size() : 0, step);
}

void project_move(PickerModel& model, int step) {
    model.project_cursor = move_cursor(model.project_cursor, project_items(model).size(), step);
}

void subnet_move(PickerModel& model, int step) {
    model.subnet_cursor = move_cursor(model.subnet_cursor, model.subnets.size(), step);
}

void kind_confirm(PickerModel& model) {
    if (model.kind_cursor == 1) {
        model.screen = PickerScreen::EndpointList;
        model.list_cursor = 0;
    } else {
        model.screen = PickerScreen::AdapterPick;
    }
}

void start_create(PickerModel& model, bool prefill) {
    const EndpointRow* row = selected_row(model);
    model.id_input = prefill && row ? row->id : std::string();
    model_revalidate(model);
    model.adapter_cursor = 0;
    model.screen = PickerScreen::AdapterPick;
}

void adapter_confirm(PickerModel& model) {
    if (selected_adapter_choice(model)) model.screen = PickerScreen::IdEntry;
}

void id_push(PickerModel& model, char32_t ch) {
    proto::utf8_append(model.id_input, ch);
    model_revalidate(model);
}

void id_pop(PickerModel& model) {
    pop_last_char(model.id_input);
    model_revalidate(model);
}

std::optional<PickerOutcome> id_confirm(PickerModel& model) {
    if (model.id_input.empty() || model.id_error) return std::nullopt;
    if (model.subnets.size() < 2) return finish_create(model);
    model.screen = PickerScreen::AnchorSubnet;
    model.subnet_cursor = 0;
    return std::nullopt;
}

std::optional<PickerOutcome> finish_create(const PickerModel& model) {
    const AdapterChoice* choice = selected_adapter_choice(model);
    if (model.id_input.empty() || model.id_error || !choice) return std::nullopt;
    PickerOutcome out;
    out.kind = PickerOutcome::Kind::Run;
    out.adapter = choice->option_text();
    out.id = model.id_input;
    if (model.subnets.size() >= 2 && model.subnet_cursor < model.subnets.size())
        out.subnet = model.subnets[model.subnet_cursor];
    out.mode = RunMode::Attach;
    return out;
}

void list_confirm(PickerModel& model) {
    if (!selected_row(model)) return;
    model.screen = PickerScreen::Options;
    model.options_cursor = 0;
}

void filter_on(PickerModel& model) {
    model.filter_active = true;
}

void filter_off(PickerModel& model) {
    model.filter_active = false;
}

void filter_push(PickerModel& model, char32_t ch) {
    proto::utf8_append(model.filter, ch);
    model.list_cursor = 0;
}

void filter_pop(PickerModel& model) {
    pop_last_char(model.filter);
    model.list_cursor = 0;
}

void group_step(PickerModel& model, int step) {
    model.group_mode = group_mode_step(model.group_mode, step);
    model.list_cursor = 0;
}

void purge_request(PickerModel& model) {
    const EndpointRow* row = selected_row(model);
    if (!row) return;
    if (!row->is_local) {
        model.status_line = "! purge: local endpoints only (node-local records)";
        return;
    }
    if (row_online(*row)) {
        model.status_line = "! purge: offline only \u2014 stop it first";
        return;
    }
    model.screen = PickerScreen::PurgeConfirm;
}

std::optional<PickerOutcome> purge_confirm(const PickerModel& model) {
    const EndpointRow* row = selected_row(model);
    if (!row) return std::nullopt;
    PickerOutcome out;
    out.kind = PickerOutcome::Kind::Purge;
    out.id = row->id;
    return out;
}

void remove_rows(PickerModel& model, std::string_view id) {
    // What a purge removed: this node's endpoint, as a local row and as this
    // node's instance in the registry. Another node's endpoint of the same
    // name is untouched.
    std::erase_if(model.rows, [&](const EndpointRow& row) {
        return row.id == id &&
               (row.is_local || (!model.this_node_id.empty() && row.node_id == model.this_node_id));
    });
    const std::size_t shown = visible_rows(model).size();
    model.list_cursor = shown == 0 ? 0 : std::min(model.list_cursor, shown - 1);
}

void enter_resume(PickerModel& model) {
    model.screen = PickerScreen::SessionPick;
    model.resume_cursor = 0;
}

bool enter_project_choice(PickerModel& model) {
    const EndpointRow* row = selected_row(model);
    if (!row || !project_choice_needed(model.current_dir, row->projects)) return false;
    model.screen = PickerScreen::ProjectPick;
    model.project_cursor = 0;
    return true;
}

void enter_change_adapter(PickerModel& model) {
    model.adapter_cursor = 0;
    if (const EndpointRow* row = selected_row(model))
        for (std::size_t i = 0; i < model.adapters.size(); ++i)
            if (model.adapters[i].option_text() == row->adapter ||
                model.adapters[i].adapter == row->adapter) {
                model.adapter_cursor = i;
                break;
            }
    model.screen = PickerScreen::ChangeAdapter;
}

void apply_adapter(PickerModel& model, std::string_view adapter) {
    if (EndpointRow* row = selected_row_mut(model)) row->adapter = std::string(adapter);
    model.screen = PickerScreen::Options;
}

void adapter_change_failed(PickerModel& model) {
    model.screen = PickerScreen::Options;
}

bool back(PickerModel& model) {
    using S = PickerScreen;
    switch (model.screen) {
        case S::KindMenu:
            return true;
        case S::AdapterPick:
        case S::EndpointList:
            model.screen = S::KindMenu;
            break;
        case S::IdEntry:
            model.screen = S::AdapterPick;
            break;
        case S::AnchorSubnet:
            model.screen = S::IdEntry;
            break;
        case S::Options:
        case S::PurgeConfirm:
            model.screen = S::EndpointList;
            break;
        case S::ProjectPick:
        case S::SessionPick:
        case S::ChangeAdapter:
            model.screen = S::Options;
            break;
    }
    return false;
}

std::optional<PickerOutcome> option_outcome(const PickerModel& model, EndpointOption option) {
    const EndpointRow* row = selected_row(model);
    if (!row) return std::nullopt;
    const bool online = row_online(*row);
    using O = EndpointOption;
    switch (option) {
        case O::AttachNow:
        case O::StartNow:
            return online ? rc_outcome(*row, 1) : run_outcome(*row, RunMode::Attach);
        case O::ViewNow:
            return online ? rc_outcome(*row, 0) : run_outcome(*row, RunMode::View);
        case O::TakeControl:
            return rc_outcome(*row, 2);
        case O::WakeNow: {
            PickerOutcome out;
            out.kind = PickerOutcome::Kind::Wake;
            out.id = row->id;
            out.node_id = row->node_id;
            return out;
        }
        case O::SetShortcut:
            return shortcut_outcome(*row);
        default:
            return std::nullopt;
    }
}

std::optional<PickerOutcome> alternative_start(const PickerModel& model) {
    const EndpointRow* row = selected_row(model);
    if (!row || row_online(*row)) return std::nullopt;
    return run_outcome(*row, RunMode::Headless);
}

std::optional<PickerOutcome> project_confirm(const PickerModel& model, bool alternative) {
    const EndpointRow* row = selected_row(model);
    const auto items = project_items(model);
    if (!row || model.project_cursor >= items.size()) return std::nullopt;
    PickerOutcome out = run_outcome(*row, alternative ? RunMode::Headless : RunMode::Attach);
    const std::string& dir = items[model.project_cursor].dir;
    if (!dir.empty()) out.cwd = dir;
    return out;
}

std::optional<PickerOutcome> project_shortcut(const PickerModel& model) {
    const EndpointRow* row = selected_row(model);
    if (!row) return std::nullopt;
    return shortcut_outcome(*row);
}

std::optional<PickerOutcome> resume_shortcut(const PickerModel& model) {
    const EndpointRow* row = selected_row(model);
    if (!row || !selected_prior_session(model)) return std::nullopt;
    return shortcut_outcome(*row);
}

std::optional<PickerOutcome> resume_confirm(const PickerModel& model, bool alternative) {
    const EndpointRow* row = selected_row(model);
    const PriorSession* session = selected_prior_session(model);
    if (!row || !session) return std::nullopt;
    PickerOutcome out;
    out.kind = PickerOutcome::Kind::Run;
    out.adapter = session->adapter.value_or(row->adapter);
    out.id = row->id;
    out.resume_session_id = session->session_id;
    out.set_adapter = session->adapter;
    out.cwd = session->cwd;
    out.mode = alternative ? RunMode::Headless : RunMode::Attach;
    return out;
}

std::optional<PickerOutcome> adapter_change_confirm(const PickerModel& model) {
    const EndpointRow* row = selected_row(model);
    const AdapterChoice* choice = selected_adapter_choice(model);
    if (!row || !choice) return std::nullopt;
    PickerOutcome out;
    out.kind = PickerOutcome::Kind::AdapterChange;
    out.id = row->id;
    out.adapter = choice->option_text();
    return out;
}

bool hidden_keys_allowed(const PickerModel& model) {
    switch (model.screen) {
        case PickerScreen::Options: {
            const EndpointRow* row = selected_row(model);
            return row && current_option(model) == EndpointOption::StartNow &&
                   !project_choice_needed(model.current_dir, row->projects);
        }
        case PickerScreen::ProjectPick:
            return !project_items(model).empty();
        case PickerScreen::SessionPick: {
            const EndpointRow* row = selected_row(model);
            return row && !row->prior_sessions.empty();
        }
        default:
            return false;
    }
}

}  // namespace vyn::cli::picker
