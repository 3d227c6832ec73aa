/*
 * Draws one frame of the picker from a const PickerModel into a tui::Buffer and keeps no state
 * between frames. picker_render chooses a renderer by model.screen; that renderer splits the area,
 * draws titled blocks and, on most screens, gives the bottom row to a footer. Menus share
 * render_menu, and the three screens that act on a selected endpoint share render_confirm_screen.
 * The cursors in the model are plain indices, so the texts built here must keep the order of the
 * lists those cursors walk.
 */
#include "vyn/cli/picker/view.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <vector>

#include "vyn/cli/picker/shortcut.hpp"
#include "vyn/cli/tui/widgets.hpp"

namespace vyn::cli::picker {

namespace {

using tui::Line;
using tui::NamedColor;
using tui::Rect;
using tui::Span;
using tui::Style;

const Style accent_style = tui::fg(NamedColor::Cyan, tui::mod_bold);
const Style hint_style = tui::fg(NamedColor::DarkGray);
const Style group_style = tui::fg(NamedColor::DarkGray, tui::mod_dim);
const Style status_message_style = tui::fg(NamedColor::Yellow);
const Style error_style = tui::fg(NamedColor::Red);
// No colour is set here, only bold, so strong text does not impose a colour of its own.
const Style strong_style = Style{std::nullopt, tui::mod_bold};

// Two characters, matching the two-space indent of unselected entries, so that a text stays in its
// column when the cursor moves onto it.
constexpr std::string_view selected_marker = "\u276f ";

constexpr std::string_view hint_endpoint_list =
    "\u2190\u2192 category \u00b7 \u2191\u2193 item \u00b7 enter confirm \u00b7 esc back \u00b7 / filter "
    "\u00b7 n new";
constexpr std::string_view hint_options = "\u2191\u2193 option \u00b7 enter confirm \u00b7 esc back";
constexpr std::string_view hint_project_pick = "\u2191\u2193 project \u00b7 enter start \u00b7 esc back";
constexpr std::string_view hint_session_pick = "\u2191\u2193 session \u00b7 enter resume \u00b7 esc back";
constexpr std::string_view hint_change_adapter =
    "\u2191\u2193 adapter \u00b7 enter apply + back to confirm \u00b7 esc cancel";
constexpr std::string_view hint_anchor_subnet =
    "select anchor subnet \u00b7 \u2191\u2193 move \u00b7 Enter select \u00b7 Esc back";
constexpr std::string_view hint_purge_confirm = "enter purge \u00b7 esc back";
// Both suffixes begin with the separator because footer_hint appends them straight to a finished
// hint.
constexpr std::string_view purge_hint_suffix = " \u00b7 x purge";
constexpr std::string_view headless_hint_suffix = " \u00b7 h headless \u00b7 s shortcut";

Line spans_line(std::vector<Span> spans, Style style = {}) {
    return Line{std::move(spans), style};
}

Span status_badge_span(EndpointRowStatus code) {
    return Span{std::string(status_glyph(code)), Style{status_color(code), 0}};
}

// A menu: the entry under the cursor marked and in the accent style, the
// others indented; one plain placeholder, unselected, for an empty list.
void render_menu(std::string_view title, const std::vector<std::string>& texts, std::size_t cursor,
                 std::string_view placeholder, Rect area, tui::Buffer& buf) {
    const Rect inside = tui::render_block(title, area, buf);
    std::vector<Line> entries;
    std::optional<std::size_t> selected;
    if (texts.empty()) {
        entries.push_back(tui::plain_line(std::string(placeholder)));
    } else {
        entries.reserve(texts.size());
        // Entries and texts share the same indices in this loop, which is why cursor can serve as
        // the selected entry below. A list with heading lines cannot rely on that;
        // render_endpoint_entries records the entry index instead.
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i == cursor)
                entries.push_back(spans_line(
                    {Span{std::string(selected_marker), accent_style}, Span{texts[i], accent_style}}));
            else
                entries.push_back(tui::plain_line(fmt::format("  {}", texts[i])));
        }
        // A cursor past the end marks no entry and leaves selected empty, so render_list is never
        // handed an index outside the list.
        if (cursor < texts.size()) selected = cursor;
    }
    tui::render_list(entries, selected, inside, buf);
}

// Names the screens on which a status message may replace the key hint. AdapterPick, ChangeAdapter
// and AnchorSubnet draw a footer too, but keep their hint; KindMenu and IdEntry draw none.
bool footer_takes_status(PickerScreen screen) {
    switch (screen) {
        case PickerScreen::EndpointList:
        case PickerScreen::Options:
        case PickerScreen::ProjectPick:
        case PickerScreen::SessionPick:
        case PickerScreen::PurgeConfirm:
            return true;
        default:
            return false;
    }
}

// Fills a single row: the model's status line if there is one and the screen accepts it, otherwise
// the key hint. On the endpoint list this is not called while the filter line holds the bottom
// row, so a status message does not appear then.
void render_footer(const PickerModel& model, Rect area, tui::Buffer& buf) {
    if (area.empty()) return;
    Line line;
    if (footer_takes_status(model.screen) && model.status_line)
        line = tui::plain_line(*model.status_line, status_message_style);
    else
        line = tui::plain_line(footer_hint(model), hint_style);
    tui::render_line(line, area.x, area.y, area.width, buf);
}

// Gives one text per adapter, in the model's order, so that adapter_cursor points at the same
// position in both lists. A profile row is drawn as a branch: adapter "a" with profile "b" becomes
// "└─ a:b". Both conditions are needed, since the flag alone does not prove that there is a
// profile to dereference.
std::vector<std::string> adapter_texts(const PickerModel& model) {
    std::vector<std::string> texts;
    texts.reserve(model.adapters.size());
    for (const auto& choice : model.adapters)
        texts.push_back(choice.is_profile && choice.profile
                            ? fmt::format("\u2514\u2500 {}:{}", choice.adapter, *choice.profile)
                            : choice.adapter);
    return texts;
}

// Display names from projects win; project_ids are used only when projects is empty, and the two
// are never mixed. Two projects shown as "x" and "y" give "x, y", and a row with neither list
// filled gives "(none)".
std::string project_names(const EndpointRow& row) {
    std::vector<std::string> names;
    if (!row.projects.empty())
        for (const auto& project : row.projects)
            names.push_back(project.display);
    else
        names = row.project_ids;
    if (names.empty()) return "(none)";
    return fmt::format("{}", fmt::join(names, ", "));
}

// The unbound status is tested before liveness, so an unbound endpoint reads "unbound" even if its
// liveness says Online. Offline leaves the switch for the final return, which also answers for a
// value outside the enum.
std::string_view row_state_word(const EndpointRow& row) {
    if (endpoint_row_status(row) == status_unbound) return "unbound";
    switch (row.liveness) {
        case EndpointLiveness::Online:
            return "online";
        case EndpointLiveness::Suspended:
            return "suspended";
        case EndpointLiveness::Offline:
            break;
    }
    return "offline";
}

// Says who is driving an online endpoint and how many are viewing; the text is empty for one that
// is not online. With controller "bob" and two viewers it gives "controlled by bob (+2 viewing)";
// with no controller and nothing controlled, only "(+2 viewing)", or an empty string at zero
// viewers.
std::string control_text(const EndpointRow& row) {
    if (row.liveness != EndpointLiveness::Online) return {};
    const std::uint32_t n = row.viewer_count;
    const std::string viewing = n > 0 ? fmt::format("(+{} viewing)", n) : std::string();
    auto with_viewers = [&](std::string text) { return n > 0 ? fmt::format("{} {}", text, viewing) : text; };
    // This test must come before the one on controller: a row driven from here reads "controlled
    // locally" even when a controller name is also set. A controlled row without a name is taken
    // as local as well.
    if (row.driven_here || (!row.controller && row.controlled)) return with_viewers("controlled locally");
    if (row.controller) return with_viewers(fmt::format("controlled by {}", *row.controller));
    return viewing;
}

// The order of these two texts is fixed by kind_cursor: 0 marks "Create new" and 1 marks "Pick
// existing". The list is never empty, so the placeholder is not used.
void render_kind_menu(const PickerModel& model, Rect area, tui::Buffer& buf) {
    render_menu("What kind of endpoint?", {"Create new", "Pick existing"}, model.kind_cursor, "", area, buf);
}

// Serves both AdapterPick and ChangeAdapter. The caller passes the title, while the footer tells
// the two apart through model.screen. The split keeps one row for that footer and leaves the rest
// to the menu.
void render_adapter_list(const PickerModel& model, std::string_view title, Rect area, tui::Buffer& buf) {
    const std::array constraints{tui::min_length(1), tui::length(1)};
    const auto parts = tui::split(area, tui::Direction::Vertical, constraints);
    render_menu(title, adapter_texts(model), model.adapter_cursor,
                "(no harness adapters registered \u2014 `vyn adapter list`)", parts[0], buf);
    render_footer(model, parts[1], buf);
}

void render_id_entry(const PickerModel& model, Rect area, tui::Buffer& buf) {
    // There may be no selected adapter; the title is then built with an empty name instead of
    // dereferencing null.
    const AdapterChoice* choice = selected_adapter_choice(model);
    const std::string adapter = choice ? choice->option_text() : std::string();
    const Rect inside = tui::render_block(fmt::format("New {} endpoint", adapter), area, buf);
    std::vector<Line> lines;
    lines.push_back(tui::plain_line("Enter an endpoint id. Alphanumeric + hyphen + underscore only."));
    lines.push_back(Line{});
    // The underscore is a drawn input cursor and not part of id_input. render_filter_line uses the
    // same device.
    lines.push_back(spans_line({Span{"id: ", {}}, Span{model.id_input + "_", strong_style}}));
    // The blank line and the error are added only when id_error is set, below the input, so the
    // lines above do not move when an error appears.
    if (model.id_error) {
        lines.push_back(Line{});
        lines.push_back(tui::plain_line(fmt::format("invalid: {}", *model.id_error), error_style));
    }
    tui::render_paragraph(lines, false, inside, buf);
}

void render_anchor_subnet(const PickerModel& model, Rect area, tui::Buffer& buf) {
    const std::array constraints{tui::min_length(1), tui::length(1)};
    const auto parts = tui::split(area, tui::Direction::Vertical, constraints);
    render_menu(fmt::format("Anchor subnet for {}:", model.id_input), model.subnets, model.subnet_cursor, "",
                parts[0], buf);
    render_footer(model, parts[1], buf);
}

// Draws the three group modes in one row as "[ a | b | c ]", with the current mode in the accent
// style and the others in the hint style. The separator goes before each tab but the first.
void render_tabs(const PickerModel& model, Rect area, tui::Buffer& buf) {
    Line line;
    line.spans.push_back(Span{"[ ", {}});
    constexpr std::array modes{GroupMode::Project, GroupMode::Here, GroupMode::Subnets};
    for (std::size_t i = 0; i < modes.size(); ++i) {
        if (i > 0) line.spans.push_back(Span{" | ", {}});
        line.spans.push_back(Span{group_header(modes[i], model.project_label, model.node_display),
                                  modes[i] == model.group_mode ? accent_style : hint_style});
    }
    line.spans.push_back(Span{" ]", {}});
    tui::render_line(line, area.x, area.y, area.width, buf);
}

// Lists the visible endpoints under a heading per node. list_cursor counts endpoints only, while
// render_list counts lines, headings included, so the two numbers differ and the loop has to
// translate between them.
void render_endpoint_entries(const PickerModel& model, Rect area, tui::Buffer& buf) {
    const Rect inside = tui::render_block("Available endpoints:", area, buf);
    // Holds indices into model.rows, not rows, and list_cursor is a position within this list.
    // Reading a row therefore takes two steps: position to shown, then shown to model.rows.
    const auto shown = visible_rows(model);
    std::vector<Line> entries;
    std::optional<std::size_t> selected;
    if (shown.empty()) {
        entries.push_back(tui::plain_line("no endpoints \u2014 press n to create"));
        tui::render_list(entries, std::nullopt, inside, buf);
        return;
    }
    const std::string* previous_group = nullptr;
    for (std::size_t position = 0; position < shown.size(); ++position) {
        const EndpointRow& row = model.rows[shown[position]];
        // A heading is drawn when the node key differs from that of the row just before, so rows
        // of one node share a heading only while they stay adjacent. The subnets line under it is
        // taken from the first visible row of the group.
        if (!previous_group || *previous_group != row.node_sort_key) {
            entries.push_back(tui::plain_line(row.node_sort_key, group_style));
            if (!row.subnets.empty())
                entries.push_back(tui::plain_line(
                    fmt::format("  \u2514\u2500 {}", fmt::join(row.subnets, ", ")), group_style));
        }
        // Points into model.rows, which the const model keeps unchanged during the render, so the
        // pointer outlives this iteration.
        previous_group = &row.node_sort_key;
        const bool under_cursor = position == model.list_cursor;
        const std::string marker = under_cursor ? std::string(selected_marker) : std::string("  ");
        // Must be read before the push below, while entries.size() is still the index this line
        // will get. With the cursor at 0 and a first group that has subnets, the heading is entry
        // 0, the subnets are entry 1, and selected becomes 2.
        if (under_cursor) selected = entries.size();
        entries.push_back(spans_line({Span{marker, accent_style}, status_badge_span(endpoint_row_status(row)),
                                      Span{fmt::format(" {}", row.id), {}}},
                                     under_cursor ? accent_style : Style{}));
    }
    tui::render_list(entries, selected, inside, buf);
}

// The block is drawn before the row is looked up, so the right half keeps its frame when nothing
// is selected. render_selection_header does it the other way round and draws nothing at all.
void render_details(const PickerModel& model, Rect area, tui::Buffer& buf) {
    const Rect inside = tui::render_block("Description", area, buf);
    const EndpointRow* row = selected_row(model);
    if (!row) return;
    const EndpointRowStatus code = endpoint_row_status(*row);
    std::vector<Line> lines;
    lines.push_back(
        spans_line({Span{"status: ", hint_style},
                    Span{std::string(status_label(code)), Style{status_color(code), tui::mod_bold}}}));
    lines.push_back(spans_line({Span{"harness: ", hint_style}, Span{row->adapter, {}}}));
    lines.push_back(spans_line({Span{"project history: ", hint_style}, Span{project_names(*row), {}}}));
    lines.push_back(Line{});
    // The text under "Description" comes from the row's resources field; an empty one is replaced
    // so that the pane does not look unfinished.
    lines.push_back(
        tui::plain_line(row->resources.empty() ? std::string("(no description)") : row->resources));
    tui::render_paragraph(lines, true, inside, buf);
}

void render_filter_line(const PickerModel& model, Rect area, tui::Buffer& buf) {
    const Line line =
        spans_line({Span{"/", tui::fg(NamedColor::Cyan)}, Span{model.filter, {}}, Span{"_", strong_style}});
    tui::render_line(line, area.x, area.y, area.width, buf);
}

// Stacks a row of tabs, a body and a bottom row. The body is cut into equal halves, the list on
// the left and the details of the selected row on the right.
void render_endpoint_list(const PickerModel& model, Rect area, tui::Buffer& buf) {
    const std::array rows{tui::length(1), tui::min_length(1), tui::length(1)};
    const auto parts = tui::split(area, tui::Direction::Vertical, rows);
    render_tabs(model, parts[0], buf);
    const std::array halves{tui::percentage(50), tui::percentage(50)};
    const auto body = tui::split(parts[1], tui::Direction::Horizontal, halves);
    render_endpoint_entries(model, body[0], buf);
    render_details(model, body[1], buf);
    // The filter line stays after typing has ended for as long as the filter has text, so the user
    // can see why rows are hidden. The key hint returns once the filter is both inactive and
    // empty.
    if (model.filter_active || !model.filter.empty())
        render_filter_line(model, parts[2], buf);
    else
        render_footer(model, parts[2], buf);
}

void render_selection_header(const PickerModel& model, Rect area, tui::Buffer& buf) {
    const EndpointRow* row = selected_row(model);
    if (!row) return;
    const Rect inside = tui::render_block("Confirm selection", area, buf);
    const EndpointRowStatus code = endpoint_row_status(*row);
    std::vector<Line> lines;
    lines.push_back(tui::plain_line(row->id, strong_style));
    // A local endpoint shows the word LOCAL in place of its node label, as in "online • LOCAL"
    // after the badge.
    lines.push_back(spans_line(
        {status_badge_span(code), Span{fmt::format(" {} \u2022 {}", row_state_word(*row),
                                                   row->is_local ? std::string("LOCAL") : row->node_label),
                                       {}}}));
    // Pushed even when control_text is empty: the blank line keeps the adapter and history lines
    // in the same place for every endpoint.
    lines.push_back(tui::plain_line(control_text(*row)));
    lines.push_back(tui::plain_line(row->adapter));
    lines.push_back(tui::plain_line(fmt::format("Project history: {}", project_names(*row))));
    tui::render_paragraph(lines, false, inside, buf);
}

// The selection header over a menu and the footer: Options, ProjectPick and SessionPick.
void render_confirm_screen(const PickerModel& model, std::string_view title,
                           const std::vector<std::string>& texts, std::size_t cursor,
                           std::string_view placeholder, Rect area, tui::Buffer& buf) {
    // The header gets seven rows: its five lines plus two for the block around them. A line added
    // to render_selection_header needs this number raised too. The rows stay reserved when no
    // endpoint is selected, so the menu does not jump up.
    const std::array rows{tui::length(7), tui::min_length(1), tui::length(1)};
    const auto parts = tui::split(area, tui::Direction::Vertical, rows);
    render_selection_header(model, parts[0], buf);
    render_menu(title, texts, cursor, placeholder, parts[1], buf);
    render_footer(model, parts[2], buf);
}

// Labels follow the order of endpoint_options, which options_cursor indexes. An option dropped or
// reordered here would put the marker on a different option from the one the cursor stands for.
void render_options(const PickerModel& model, Rect area, tui::Buffer& buf) {
    std::vector<std::string> texts;
    for (EndpointOption option : endpoint_options(model))
        texts.push_back(option_label(model, option));
    render_confirm_screen(model, "Options", texts, model.options_cursor, "", area, buf);
}

void render_project_pick(const PickerModel& model, Rect area, tui::Buffer& buf) {
    std::vector<std::string> texts;
    for (auto& item : project_items(model))
        texts.push_back(std::move(item.label));
    render_confirm_screen(model, "Choose project:", texts, model.project_cursor, "(no project history)", area,
                          buf);
}

// With no selected row the list stays empty and the menu shows the same placeholder as for an
// endpoint without prior sessions.
void render_session_pick(const PickerModel& model, Rect area, tui::Buffer& buf) {
    std::vector<std::string> texts;
    if (const EndpointRow* row = selected_row(model))
        for (const auto& session : row->prior_sessions)
            texts.push_back(prior_session_line(session));
    render_confirm_screen(model, "Resume from a prior session:", texts, model.resume_cursor,
                          "(no prior sessions in the ledger)", area, buf);
}

// Only draws the question; nothing is removed here. The id appears both in the question and in the
// warning, so the user can check which endpoint is meant before pressing enter.
void render_purge_confirm(const PickerModel& model, Rect area, tui::Buffer& buf) {
    const std::array constraints{tui::min_length(1), tui::length(1)};
    const auto parts = tui::split(area, tui::Direction::Vertical, constraints);
    const Rect inside = tui::render_block("Purge endpoint", parts[0], buf);
    const EndpointRow* row = selected_row(model);
    const std::string id = row ? row->id : std::string();
    std::vector<Line> lines;
    lines.push_back(spans_line({Span{"Purge ", {}}, Span{id, strong_style}, Span{"?", {}}}));
    lines.push_back(Line{});
    lines.push_back(
        tui::plain_line(fmt::format("This removes EVERY node-local record for '{}' \u2014 perch, session "
                                    "history, visibility rows. Irreversible.",
                                    id)));
    tui::render_paragraph(lines, true, inside, buf);
    render_footer(model, parts[1], buf);
}

}  // namespace

// Shared by the list badge, the header badge and the status label in the details pane, so one
// status has the same colour in all three. Codes not named here fall to dark gray.
tui::Color status_color(EndpointRowStatus code) {
    switch (code) {
        case status_online:
            return tui::Color::of(NamedColor::Green);
        case status_harness_only:
            return tui::Color::rgb(255, 176, 0);
        case status_controlled:
            return tui::Color::of(NamedColor::Blue);
        case status_unbound:
            return tui::Color::of(NamedColor::Red);
        default:
            return tui::Color::of(NamedColor::DarkGray);
    }
}

// The fixed part of each label, independent of the model. None and values outside the enum give an
// empty text. The fork and shortcut labels end in an arrow, since their target is known only to
// option_label.
std::string_view option_label_base(EndpointOption option) {
    switch (option) {
        case EndpointOption::AttachNow:
            return "Attach now";
        case EndpointOption::StartNow:
            return "Start now";
        case EndpointOption::ViewNow:
            return "View now (read-only)";
        case EndpointOption::TakeControl:
            return "Kick controller and take control";
        case EndpointOption::ResumeFromHistory:
            return "Resume from history";
        case EndpointOption::WakeNow:
            return "Wake now";
        case EndpointOption::ChangeHarnessAdapter:
            return "Change harness adapter";
        case EndpointOption::InstantiateLocally:
            return "Instantiate locally";
        case EndpointOption::ForkEndpoint:
            return "Fork endpoint here -->";
        case EndpointOption::SetShortcut:
            return "Set shortcut here -->";
        case EndpointOption::None:
            break;
    }
    return "";
}

// Adds the target to the two labels that need the model. In directory "/w" the fork label ends in
// "--> /w" and the shortcut label in "--> /w/" plus the file name, which is built from the
// selected row's adapter and id. Without a selected row the file name is left empty.
std::string option_label(const PickerModel& model, EndpointOption option) {
    if (option == EndpointOption::ForkEndpoint)
        return fmt::format("Fork endpoint here --> {}", model.current_dir);
    if (option == EndpointOption::SetShortcut) {
        const EndpointRow* row = selected_row(model);
        const std::string file =
            row ? shortcut_file_name(shortcut_basename_of(model, row->adapter), row->id) : std::string();
        return fmt::format("Set shortcut here --> {}/{}", model.current_dir, file);
    }
    return std::string(option_label_base(option));
}

// Returns the key help for the current screen, with extra keys added only when the model allows
// them. KindMenu and IdEntry give an empty string, as they have no footer.
std::string footer_hint(const PickerModel& model) {
    switch (model.screen) {
        case PickerScreen::EndpointList: {
            std::string hint(hint_endpoint_list);
            if (can_purge_selected(model)) hint += purge_hint_suffix;
            return hint;
        }
        case PickerScreen::AdapterPick:
            // Shares the endpoint list's hint but not its purge suffix, which depends on a
            // selected endpoint.
            return std::string(hint_endpoint_list);
        case PickerScreen::Options:
        case PickerScreen::ProjectPick:
        case PickerScreen::SessionPick: {
            std::string hint(model.screen == PickerScreen::Options       ? hint_options
                             : model.screen == PickerScreen::ProjectPick ? hint_project_pick
                                                                         : hint_session_pick);
            if (hidden_keys_allowed(model)) hint += headless_hint_suffix;
            return hint;
        }
        case PickerScreen::ChangeAdapter:
            return std::string(hint_change_adapter);
        case PickerScreen::AnchorSubnet:
            return std::string(hint_anchor_subnet);
        case PickerScreen::PurgeConfirm:
            return std::string(hint_purge_confirm);
        case PickerScreen::KindMenu:
        case PickerScreen::IdEntry:
            break;
    }
    return {};
}

// Each case returns, and there is no default, so a screen value outside the enum leaves the frame
// as it was. A new screen needs a case here as well as in footer_hint.
void picker_render(const PickerModel& model, tui::Buffer& frame) {
    const Rect area = frame.area();
    switch (model.screen) {
        case PickerScreen::KindMenu:
            return render_kind_menu(model, area, frame);
        case PickerScreen::AdapterPick:
            return render_adapter_list(model, "Choose your harness adapter for this endpoint:", area, frame);
        case PickerScreen::ChangeAdapter:
            return render_adapter_list(model, "Change harness adapter (applies to this endpoint):", area,
                                       frame);
        case PickerScreen::IdEntry:
            return render_id_entry(model, area, frame);
        case PickerScreen::AnchorSubnet:
            return render_anchor_subnet(model, area, frame);
        case PickerScreen::EndpointList:
            return render_endpoint_list(model, area, frame);
        case PickerScreen::Options:
            return render_options(model, area, frame);
        case PickerScreen::ProjectPick:
            return render_project_pick(model, area, frame);
        case PickerScreen::SessionPick:
            return render_session_pick(model, area, frame);
        case PickerScreen::PurgeConfirm:
            return render_purge_confirm(model, area, frame);
    }
}

}  // namespace vyn::cli::picker
