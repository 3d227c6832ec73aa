// The picker as a state machine over what its loader found: the screens, the
// cursor of every list, the typed id and filter, the options offered for an
// endpoint, and the outcome that ends a run (or that the loop acts on and
// goes on). The model does no input or output; the key handling calls its
// operations and the view reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/model/endpoint_row.hpp"
#include "vyn/cli/model/picker_data.hpp"

namespace vyn::cli::picker {

enum class PickerScreen : std::uint8_t {
    KindMenu = 0,
    AdapterPick = 1,
    IdEntry = 2,
    AnchorSubnet = 3,
    EndpointList = 4,
    Options = 5,
    ProjectPick = 6,
    SessionPick = 7,
    ChangeAdapter = 8,
    PurgeConfirm = 9,
};

enum class EndpointOption : std::uint8_t {
    AttachNow = 0,
    StartNow = 1,
    ViewNow = 2,
    TakeControl = 3,
    ResumeFromHistory = 4,
    WakeNow = 5,
    ChangeHarnessAdapter = 6,
    InstantiateLocally = 7,
    ForkEndpoint = 8,
    SetShortcut = 9,
    None = 10,
};

// How a Run brings the session up: start and return, start and attach as
// controller, start and attach read-only.
enum class RunMode : std::uint8_t { Headless = 0, Attach = 1, View = 2 };

struct PickerOutcome {
    enum class Kind : std::uint8_t { Run, Rc, Shortcut, AdapterChange, Wake, Purge, Quit } kind = Kind::Quit;
    std::string adapter{};  // Run, Shortcut, AdapterChange: an adapter option
    std::string id{};
    std::optional<std::string> resume_session_id{};  // Run
    std::optional<std::string> set_adapter{};        // Run
    std::optional<std::string> cwd{};                // Run
    std::optional<std::string> subnet{};             // Run
    RunMode mode = RunMode::Attach;                  // Run
    std::uint8_t rc_mode = 1;                        // Rc: 0 view, 1 control, 2 take
    std::string node_id{};                           // Wake
    bool operator==(const PickerOutcome&) const = default;
};

PickerOutcome quit_outcome();

// One entry of the project choice: its label and the directory to start in.
struct ProjectItem {
    std::string label;
    std::string dir;
    bool operator==(const ProjectItem&) const = default;
};

struct PickerModel {
    std::string project_id;
    std::string project_label;
    std::string node_display;
    std::string current_dir;
    std::vector<AdapterChoice> adapters;
    std::string id_input;
    std::vector<EndpointRow> rows;
    std::string filter;
    std::vector<std::string> subnets;
    std::optional<std::string> id_error;
    std::optional<std::string> status_line;
    std::size_t kind_cursor = 0;
    std::size_t adapter_cursor = 0;
    std::size_t list_cursor = 0;
    std::size_t options_cursor = 0;
    std::size_t resume_cursor = 0;
    std::size_t project_cursor = 0;
    std::size_t subnet_cursor = 0;
    bool filter_active = false;
    GroupMode group_mode = GroupMode::Project;
    PickerScreen screen = PickerScreen::EndpointList;
    // This node's id (empty when unknown): a purge removes its rows of the
    // endpoint, not another node's endpoint of the same name.
    std::string this_node_id;
    // The shortcut base name of each adapter option the rows use, for the
    // options' labels; a missing one reads as "vyn".
    std::map<std::string, std::string, std::less<>> shortcut_basenames;
};

PickerModel model_new(std::string project_id, std::vector<AdapterChoice> adapters,
                      std::vector<EndpointRow> rows, const std::optional<std::string>& preset_adapter,
                      const std::optional<std::string>& preset_id, std::vector<std::string> subnets);

// Selection.
std::vector<std::size_t> visible_rows(const PickerModel& model);
const EndpointRow* selected_row(const PickerModel& model);
EndpointRow* selected_row_mut(PickerModel& model);
const AdapterChoice* selected_adapter_choice(const PickerModel& model);
const PriorSession* selected_prior_session(const PickerModel& model);
bool can_purge_selected(const PickerModel& model);
std::vector<ProjectItem> project_items(const PickerModel& model);
std::vector<EndpointOption> endpoint_options(const PickerModel& model);
EndpointOption current_option(const PickerModel& model);
std::string shortcut_basename_of(const PickerModel& model, std::string_view adapter);

// Cursors: clamped into the list, 0 for an empty one.
std::size_t move_cursor(std::size_t cursor, std::size_t length, int step);
void kind_move(PickerModel& model, int step);
void list_move(PickerModel& model, int step);
void adapter_move(PickerModel& model, int step);
void options_move(PickerModel& model, int step);
void resume_move(PickerModel& model, int step);
void project_move(PickerModel& model, int step);
void subnet_move(PickerModel& model, int step);

// Screens.
void kind_confirm(PickerModel& model);
void start_create(PickerModel& model, bool prefill);
void adapter_confirm(PickerModel& model);
void id_push(PickerModel& model, char32_t ch);
void id_pop(PickerModel& model);
std::optional<PickerOutcome> id_confirm(PickerModel& model);
std::optional<PickerOutcome> finish_create(const PickerModel& model);
void list_confirm(PickerModel& model);
void filter_on(PickerModel& model);
void filter_off(PickerModel& model);
void filter_push(PickerModel& model, char32_t ch);
void filter_pop(PickerModel& model);
void group_step(PickerModel& model, int step);
void purge_request(PickerModel& model);
std::optional<PickerOutcome> purge_confirm(const PickerModel& model);
void remove_rows(PickerModel& model, std::string_view id);
void enter_resume(PickerModel& model);
bool enter_project_choice(PickerModel& model);
void enter_change_adapter(PickerModel& model);
void apply_adapter(PickerModel& model, std::string_view adapter);
void adapter_change_failed(PickerModel& model);
// True on KindMenu: the picker is to be left (nothing changes).
bool back(PickerModel& model);

// Outcomes.
std::optional<PickerOutcome> option_outcome(const PickerModel& model, EndpointOption option);
std::optional<PickerOutcome> alternative_start(const PickerModel& model);
std::optional<PickerOutcome> project_confirm(const PickerModel& model, bool alternative);
std::optional<PickerOutcome> project_shortcut(const PickerModel& model);
std::optional<PickerOutcome> resume_shortcut(const PickerModel& model);
std::optional<PickerOutcome> resume_confirm(const PickerModel& model, bool alternative);
std::optional<PickerOutcome> adapter_change_confirm(const PickerModel& model);
bool hidden_keys_allowed(const PickerModel& model);

}  // namespace vyn::cli::picker
