// The picker's state machine as values: screens and their way back, cursors,
// the options a row offers and the outcome each builds, the create flow with
// its id check and anchor subnet, the visible list with its groups and
// filter, and what a purge leaves in the list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picker_fixtures.hpp"
#include "vyn/cli/picker/model.hpp"

namespace vyn::cli::picker::model_test {
namespace {

using namespace testing_rows;
using O = EndpointOption;
using S = PickerScreen;

std::vector<std::string> visible_ids(const PickerModel& model) {
    std::vector<std::string> ids;
    for (std::size_t i : visible_rows(model))
        ids.push_back(model.rows[i].id);
    return ids;
}

PickerOutcome run(std::string adapter, std::string id, RunMode mode) {
    PickerOutcome out;
    out.kind = PickerOutcome::Kind::Run;
    out.adapter = std::move(adapter);
    out.id = std::move(id);
    out.mode = mode;
    return out;
}

PickerOutcome rc(std::string id, std::uint8_t mode) {
    PickerOutcome out;
    out.kind = PickerOutcome::Kind::Rc;
    out.id = std::move(id);
    out.rc_mode = mode;
    return out;
}

TEST(PickerModel, BackLeadsOneScreenUpAndLeavesOnlyFromTheKindMenu) {
    const std::vector<std::pair<S, S>> cases = {
        {S::AdapterPick, S::KindMenu}, {S::EndpointList, S::KindMenu}, {S::IdEntry, S::AdapterPick},
        {S::AnchorSubnet, S::IdEntry}, {S::Options, S::EndpointList},  {S::PurgeConfirm, S::EndpointList},
        {S::ProjectPick, S::Options},  {S::SessionPick, S::Options},   {S::ChangeAdapter, S::Options},
    };
    for (const auto& [from, to] : cases) {
        PickerModel model = list_model({local_row("a")});
        model.screen = from;
        EXPECT_FALSE(back(model)) << static_cast<int>(from);
        EXPECT_EQ(model.screen, to) << static_cast<int>(from);
    }
    PickerModel model = list_model({});
    model.screen = S::KindMenu;
    EXPECT_TRUE(back(model));
    EXPECT_EQ(model.screen, S::KindMenu);
}

TEST(PickerModel, CursorsStopAtBothEnds) {
    EXPECT_EQ(move_cursor(0, 3, -1), 0u);
    EXPECT_EQ(move_cursor(2, 3, 1), 2u);
    EXPECT_EQ(move_cursor(1, 3, 1), 2u);
    EXPECT_EQ(move_cursor(5, 0, 1), 0u);
    EXPECT_EQ(move_cursor(7, 3, -1), 2u);  // a cursor past a list that shrank comes back into it
}

TEST(PickerModel, OptionsFollowTheRowsStateAndPlace) {
    auto with_priors = local_row("a");
    with_priors.prior_sessions = {prior("s1")};
    auto controlled_remote = remote_row("b", "n (12345678\u2026)", "n1");
    controlled_remote.controller = "m (87654321\u2026)";
    auto controlled_local = local_row("c", EndpointLiveness::Online);
    controlled_local.controller = "m (87654321\u2026)";
    struct Case {
        const char* what;
        EndpointRow row;
        std::vector<O> want;
    };
    const std::vector<Case> cases = {
        {"local offline with history",
         with_priors,
         {O::StartNow, O::ResumeFromHistory, O::ChangeHarnessAdapter, O::ForkEndpoint, O::SetShortcut}},
        {"local offline, no history",
         local_row("a"),
         {O::StartNow, O::ChangeHarnessAdapter, O::ForkEndpoint, O::SetShortcut}},
        {"remote suspended",
         remote_row("b", "n", "n1", EndpointLiveness::Suspended),
         {O::WakeNow, O::InstantiateLocally, O::ForkEndpoint, O::SetShortcut}},
        {"remote controlled elsewhere",
         controlled_remote,
         {O::ViewNow, O::TakeControl, O::InstantiateLocally, O::ForkEndpoint, O::SetShortcut}},
        {"local controlled elsewhere",
         controlled_local,
         {O::ViewNow, O::TakeControl, O::ForkEndpoint, O::SetShortcut}},
        {"local online, free",
         local_row("a", EndpointLiveness::Online),
         {O::AttachNow, O::ViewNow, O::ForkEndpoint, O::SetShortcut}},
    };
    for (const auto& c : cases) {
        PickerModel model = list_model({c.row}, c.row.is_local ? GroupMode::Here : GroupMode::Subnets);
        EXPECT_EQ(endpoint_options(model), c.want) << c.what;
    }
    EXPECT_TRUE(endpoint_options(list_model({})).empty());
}

TEST(PickerModel, EachOptionBuildsItsOutcome) {
    PickerModel online = list_model({local_row("a", EndpointLiveness::Online)});
    PickerModel offline = list_model({local_row("a")});
    auto remote = remote_row("r", "n", "n1", EndpointLiveness::Suspended);
    PickerModel suspended = list_model({remote}, GroupMode::Subnets);

    EXPECT_EQ(option_outcome(online, O::AttachNow), rc("a", 1));
    EXPECT_EQ(option_outcome(online, O::ViewNow), rc("a", 0));
    EXPECT_EQ(option_outcome(online, O::TakeControl), rc("a", 2));
    EXPECT_EQ(option_outcome(offline, O::StartNow), run("testh", "a", RunMode::Attach));
    EXPECT_EQ(option_outcome(offline, O::ViewNow), run("testh", "a", RunMode::View));
    EXPECT_EQ(option_outcome(offline, O::TakeControl), rc("a", 2));
    PickerOutcome wake;
    wake.kind = PickerOutcome::Kind::Wake;
    wake.id = "r";
    wake.node_id = "n1";
    EXPECT_EQ(option_outcome(suspended, O::WakeNow), wake);
    PickerOutcome shortcut;
    shortcut.kind = PickerOutcome::Kind::Shortcut;
    shortcut.adapter = "testh";
    shortcut.id = "a";
    EXPECT_EQ(option_outcome(offline, O::SetShortcut), shortcut);
    EXPECT_EQ(option_outcome(offline, O::ForkEndpoint), std::nullopt);
    EXPECT_EQ(option_outcome(list_model({}), O::StartNow), std::nullopt);

    EXPECT_EQ(alternative_start(offline), run("testh", "a", RunMode::Headless));
    EXPECT_EQ(alternative_start(online), std::nullopt);
}

TEST(PickerModel, CreateFlowChecksTheIdAndAsksForAnAnchorOnlyAmongSeveral) {
    PickerModel model = list_model({local_row("a")});
    start_create(model, false);
    EXPECT_EQ(model.screen, S::AdapterPick);
    adapter_move(model, 2);  // the "testh:fast" profile
    adapter_confirm(model);
    EXPECT_EQ(model.screen, S::IdEntry);
    EXPECT_EQ(id_confirm(model), std::nullopt);  // nothing typed
    for (char32_t c : std::u32string(U"n!"))
        id_push(model, c);
    ASSERT_TRUE(model.id_error.has_value());
    EXPECT_NE(model.id_error->find("'!'"), std::string::npos) << *model.id_error;
    EXPECT_EQ(id_confirm(model), std::nullopt);
    id_pop(model);
    id_push(model, U'\u65e5');  // a CJK ideograph passes the rule
    EXPECT_FALSE(model.id_error.has_value()) << model.id_error.value_or("");

    model.subnets = {"lab"};
    PickerOutcome one = run("testh:fast", "n\u65e5", RunMode::Attach);
    EXPECT_EQ(id_confirm(model), one);

    model.subnets = {"lab", "home"};
    EXPECT_EQ(id_confirm(model), std::nullopt);
    EXPECT_EQ(model.screen, S::AnchorSubnet);
    subnet_move(model, 1);
    PickerOutcome anchored = one;
    anchored.subnet = "home";
    EXPECT_EQ(finish_create(model), anchored);

    // The engine room's id is reserved.
    model.id_input.clear();
    for (char c : std::string("engine-room"))
        id_push(model, static_cast<char32_t>(c));
    EXPECT_TRUE(model.id_error.has_value());
    EXPECT_EQ(finish_create(model), std::nullopt);

    // Instantiating a remote row locally starts with its id filled in.
    PickerModel remote = list_model({remote_row("far", "n", "n1")}, GroupMode::Subnets);
    start_create(remote, true);
    EXPECT_EQ(remote.id_input, "far");
    EXPECT_FALSE(remote.id_error.has_value());
}

TEST(PickerModel, PresetsOpenOnTheAdapterList) {
    std::vector<AdapterChoice> adapters{
        {"a", std::nullopt, false}, {"b", std::nullopt, false}, {"b", "p", true}};
    auto preset = model_new("proj", adapters, {local_row("x")}, std::string("b:p"), std::nullopt, {});
    EXPECT_EQ(preset.screen, S::AdapterPick);
    EXPECT_EQ(preset.adapter_cursor, 2u);
    auto by_name = model_new("proj", adapters, {local_row("x")}, std::string("b"), std::nullopt, {});
    EXPECT_EQ(by_name.adapter_cursor, 1u);
    auto id_only = model_new("proj", adapters, {local_row("x")}, std::nullopt, std::string("x2"), {});
    EXPECT_EQ(id_only.screen, S::AdapterPick);
    EXPECT_EQ(id_only.id_input, "x2");
    EXPECT_EQ(model_new("proj", adapters, {}, std::nullopt, std::nullopt, {}).screen, S::AdapterPick);
    EXPECT_EQ(model_new("proj", adapters, {local_row("x")}, std::nullopt, std::nullopt, {}).screen,
              S::EndpointList);
}

TEST(PickerModel, VisibleListGroupsSortsAndFilters) {
    auto in_project = local_row("zeta");
    in_project.project_ids = {"proj"};
    auto other_project = local_row("alpha");
    other_project.project_ids = {"projx"};
    PickerModel model = list_model({in_project, remote_row("m2", "bbb", "n2"), other_project,
                                    remote_row("m1", "bbb", "n2"), remote_row("a9", "aaa", "n1")},
                                   GroupMode::Project);
    EXPECT_EQ(visible_ids(model), (std::vector<std::string>{"zeta"}));
    group_step(model, 1);
    EXPECT_EQ(model.group_mode, GroupMode::Here);
    EXPECT_EQ(visible_ids(model), (std::vector<std::string>{"alpha", "zeta"}));
    group_step(model, 1);
    EXPECT_EQ(visible_ids(model), (std::vector<std::string>{"a9", "m1", "m2"}));
    model.list_cursor = 2;
    group_step(model, 1);
    EXPECT_EQ(model.group_mode, GroupMode::Project);
    EXPECT_EQ(model.list_cursor, 0u);
    group_step(model, -1);
    EXPECT_EQ(model.group_mode, GroupMode::Subnets);

    // Best match first; ties keep the sorted order; no match, no rows.
    PickerModel named =
        list_model({local_row("xmxain"), local_row("main"), local_row("mainly"), local_row("dev")});
    for (char32_t c : std::u32string(U"main"))
        filter_push(named, c);
    EXPECT_EQ(visible_ids(named), (std::vector<std::string>{"main", "mainly", "xmxain"}));
    named.filter = "\uff2d\uff21";  // full-width "MA": normalised and case-folded
    EXPECT_EQ(visible_ids(named).size(), 3u);
    named.filter = "zz";
    EXPECT_TRUE(visible_ids(named).empty());
    EXPECT_EQ(selected_row(named), nullptr);
    filter_pop(named);
    filter_pop(named);
    EXPECT_EQ(visible_ids(named), (std::vector<std::string>{"dev", "main", "mainly", "xmxain"}));
}

TEST(PickerModel, APurgeRemovesThisNodesRowsOfTheIdOnly) {
    auto here_in_registry = remote_row("main", "me (aaaaaaaa\u2026)", "self-id");
    auto elsewhere = remote_row("main", "other (bbbbbbbb\u2026)", "other-id");
    PickerModel model = list_model({local_row("dev"), local_row("main"), here_in_registry, elsewhere});
    model.this_node_id = "self-id";
    model.list_cursor = 1;
    remove_rows(model, "main");
    ASSERT_EQ(model.rows.size(), 2u);
    EXPECT_EQ(model.rows[0].id, "dev");
    EXPECT_EQ(model.rows[1].node_id, "other-id");
    EXPECT_EQ(model.list_cursor, 0u);  // clamped onto the row that is left
    remove_rows(model, "dev");
    EXPECT_TRUE(visible_rows(model).empty());
    EXPECT_EQ(model.list_cursor, 0u);
}

TEST(PickerModel, PurgeGuardLetsOnlyOfflineLocalRowsThrough) {
    PickerModel remote =
        list_model({remote_row("r", "n", "n1", EndpointLiveness::Suspended)}, GroupMode::Subnets);
    purge_request(remote);
    EXPECT_EQ(remote.status_line, "! purge: local endpoints only (node-local records)");
    EXPECT_EQ(remote.screen, S::EndpointList);
    PickerModel online = list_model({local_row("a", EndpointLiveness::Online)});
    purge_request(online);
    EXPECT_EQ(online.status_line, "! purge: offline only \u2014 stop it first");
    EXPECT_FALSE(can_purge_selected(online));
    PickerModel offline = list_model({local_row("a")});
    EXPECT_TRUE(can_purge_selected(offline));
    purge_request(offline);
    EXPECT_EQ(offline.screen, S::PurgeConfirm);
    EXPECT_FALSE(offline.status_line.has_value());
    PickerOutcome purge;
    purge.kind = PickerOutcome::Kind::Purge;
    purge.id = "a";
    EXPECT_EQ(purge_confirm(offline), purge);
}

TEST(PickerModel, ProjectChoiceAndItsItems) {
    auto here_only = local_row("a");
    here_only.projects = {{"p1", "/work/proj", "proj"}};
    PickerModel model = list_model({here_only});
    EXPECT_FALSE(enter_project_choice(model));
    EXPECT_EQ(model.screen, S::EndpointList);
    EXPECT_EQ(project_items(model), (std::vector<ProjectItem>{{"proj (CURRENT DIR)", "/work/proj"}}));

    auto two = local_row("b");
    two.projects = {{"p1", "/src/one/app", "app"}, {"p2", "/src/two/app", "app"}, {"p3", "", "docs"}};
    PickerModel several = list_model({two});
    several.screen = S::Options;
    EXPECT_FALSE(hidden_keys_allowed(several));  // StartNow needs a project choice first
    EXPECT_TRUE(enter_project_choice(several));
    EXPECT_EQ(several.screen, S::ProjectPick);
    EXPECT_EQ(project_items(several), (std::vector<ProjectItem>{{"app (one)", "/src/one/app"},
                                                                {"CURRENT DIR --> proj", "/work/proj"},
                                                                {"app (two)", "/src/two/app"},
                                                                {"docs", ""}}));
    project_move(several, 1);
    PickerOutcome here = run("testh", "b", RunMode::Headless);
    here.cwd = "/work/proj";
    EXPECT_EQ(project_confirm(several, true), here);
    project_move(several, 5);
    EXPECT_EQ(project_confirm(several, false),
              run("testh", "b", RunMode::Attach));  // no directory, none passed
    EXPECT_TRUE(hidden_keys_allowed(several));

    PickerModel plain = list_model({local_row("c")});
    plain.screen = S::Options;
    EXPECT_TRUE(hidden_keys_allowed(plain));
    options_move(plain, 1);  // ChangeHarnessAdapter
    EXPECT_FALSE(hidden_keys_allowed(plain));
}

TEST(PickerModel, ResumeTakesTheSessionsAdapterAndDirectory) {
    auto row = local_row("a");
    row.prior_sessions = {prior("s-new", "other", "/w/x"), prior("s-old")};
    PickerModel model = list_model({row});
    enter_resume(model);
    EXPECT_EQ(model.screen, S::SessionPick);
    PickerOutcome newest = run("other", "a", RunMode::Attach);
    newest.resume_session_id = "s-new";
    newest.set_adapter = "other";
    newest.cwd = "/w/x";
    EXPECT_EQ(resume_confirm(model, false), newest);
    resume_move(model, 1);
    PickerOutcome oldest = run("testh", "a", RunMode::Headless);
    oldest.resume_session_id = "s-old";
    EXPECT_EQ(resume_confirm(model, true), oldest);
    resume_move(model, 1);  // stays on the last one
    EXPECT_EQ(model.resume_cursor, 1u);
}

TEST(PickerModel, AdapterChangeStartsOnTheRowsAdapter) {
    PickerModel model = list_model({local_row("a")});
    model.screen = S::Options;
    enter_change_adapter(model);
    EXPECT_EQ(model.screen, S::ChangeAdapter);
    EXPECT_EQ(model.adapter_cursor, 1u);
    adapter_move(model, 1);
    PickerOutcome change;
    change.kind = PickerOutcome::Kind::AdapterChange;
    change.id = "a";
    change.adapter = "testh:fast";
    EXPECT_EQ(adapter_change_confirm(model), change);
    apply_adapter(model, "testh:fast");
    EXPECT_EQ(model.screen, S::Options);
    EXPECT_EQ(model.rows[0].adapter, "testh:fast");

    auto unknown = local_row("b");
    unknown.adapter = "(unknown adapter)";
    PickerModel other = list_model({unknown});
    other.adapter_cursor = 2;
    enter_change_adapter(other);
    EXPECT_EQ(other.adapter_cursor, 0u);
}

}  // namespace
}  // namespace vyn::cli::picker::model_test
