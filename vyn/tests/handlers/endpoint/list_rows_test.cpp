// The endpoint listing's rows: which are kept, their order, and the records
// filled from local perches, the calling session and the registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyn/cli/handlers/endpoint/list_rows.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::list_rows_test {
namespace {

// The state text and the corrupt flag are set together, but the status is free. That lets a test
// give a corrupt row a status which would otherwise place or hide it.
EndpointListRow row(std::string id, EndpointRowStatus status, bool corrupt = false) {
    EndpointListRow r;
    r.id = std::move(id);
    r.state = corrupt ? "corrupt" : "-";
    r.description = "-";
    r.corrupt = corrupt;
    r.status = status;
    return r;
}

std::vector<std::string> ids(const std::vector<EndpointListRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.id);
    return out;
}

TEST(ListRowOrder, RankThenIdCorruptLastAndSuspendedHiddenUnlessShowAll) {
    // The corrupt row is given the suspended status on purpose: if the filter looked at the status
    // alone, it would vanish from the default listing.
    const std::vector<EndpointListRow> rows = {
        row("beta", status_online), row("alpha", status_online),   row("corrupt", status_suspended, true),
        row("off", status_offline), row("susp", status_suspended), row("unb", status_unbound),
    };
    const auto all = filter_and_sort_rows(rows, true);
    // alpha and beta share a status, so the id settles their order; the corrupt row comes after
    // even the offline one.
    EXPECT_EQ(ids(all.rows), (std::vector<std::string>{"alpha", "beta", "unb", "susp", "off", "corrupt"}));
    EXPECT_EQ(all.hidden, 0u);

    const auto shown = filter_and_sort_rows(rows, false);
    EXPECT_EQ(ids(shown.rows), (std::vector<std::string>{"alpha", "beta", "unb", "off", "corrupt"}));
    // Only "susp" is counted as hidden. The corrupt row stays visible, since a broken record is
    // something the user has to see.
    EXPECT_EQ(shown.hidden, 1u);
}

TEST(ListRowOrder, RanksFollowTheStatusOrder) {
    // Online first, then harness-only, controlled, unbound, suspended, offline.
    const std::vector<EndpointListRow> rows = {
        row("a", status_offline),    row("b", status_suspended),    row("c", status_unbound),
        row("d", status_controlled), row("e", status_harness_only), row("f", status_online),
    };
    // The ids run against the ranks, so sorting by id would give a to f. The exact reverse proves
    // that the rank is compared first.
    EXPECT_EQ(ids(filter_and_sort_rows(rows, true).rows),
              (std::vector<std::string>{"f", "e", "d", "c", "b", "a"}));
    // The corrupt flag overrides the online status and gives a rank far behind the others. An
    // unknown status value such as 9 gets rank 5 and so still sorts ahead of a corrupt row.
    EXPECT_EQ(endpoint_row_rank(row("x", status_online, true)), 255);
    EXPECT_EQ(endpoint_row_rank(row("x", 9)), 5);
    // Ids compare byte by byte: upper case before lower, ASCII before CJK.
    EXPECT_EQ(ids(filter_and_sort_rows(std::vector{row("b", 2), row("\u4e2d", 2), row("B", 2)}, false).rows),
              (std::vector<std::string>{"B", "b", "\u4e2d"}));
}

TEST(ListRowFilter, WorkersOnlyWithTheFlag) {
    // Only the exact text "worker" is dropped. A missing state, another letter case or a trailing
    // blank keeps the row, so an unexpected state is shown and not silently lost.
    EXPECT_TRUE(keep_row(false, std::nullopt));
    EXPECT_TRUE(keep_row(false, "live_agent"));
    EXPECT_TRUE(keep_row(false, "Worker"));
    EXPECT_TRUE(keep_row(false, "worker "));
    EXPECT_FALSE(keep_row(false, "worker"));
    EXPECT_TRUE(keep_row(true, "worker"));
}

TEST(SelfPin, WithoutALocalPerchOrRecord) {
    const SelfPinJson pin = fill_self_pin("ep1", std::nullopt, std::nullopt);
    EXPECT_EQ(pin.id, "ep1");
    // The fields that come from the perch row stay empty, which is different from false: nothing
    // is known about readiness or life without a perch. unbound is a plain bool and falls back to
    // false.
    EXPECT_EQ(pin.status, std::nullopt);
    EXPECT_EQ(pin.ready, std::nullopt);
    EXPECT_EQ(pin.alive, std::nullopt);
    EXPECT_FALSE(pin.unbound);
    // The document is printed and parsed again, so the checks apply to what a reader of the output
    // gets. An unknown ready or alive is written as null, while an absent host_error leaves its
    // key out.
    const auto doc = nlohmann::json::parse(json_view_document(pin).dump());
    EXPECT_TRUE(doc.at("ready").is_null());
    EXPECT_TRUE(doc.at("alive").is_null());
    EXPECT_EQ(doc.at("unbound"), false);
    EXPECT_FALSE(doc.contains("host_error"));
    EXPECT_EQ(self_session_text(std::nullopt), "(no local perch)");
}

TEST(SelfPin, FromThePerchRowAndItsRecord) {
    // The values are positional: id, state, address, ready, alive, unbound. Ready and alive differ
    // on purpose, so that swapping them would fail the test.
    const msg::LocalRosterRow perch{"ep1", "live_agent", "127.0.0.1:4000", true, false, true};
    store::InfoJson info = store::info_json_new("ep1", "t0", 1, "s1", "live_agent");
    info.resources = "reviews code";
    // This error and info.host_error below are separate fields, and both must reach the pin
    // without one replacing the other.
    info.psyche_host_error = store::PsycheHostError{"spawn failed", "2026-12-01T10:00:00Z", 1, {}};
    info.psyche_role_absent = store::PsycheRoleAbsent{"psyche", "2026-12-01T09:00:00Z"};
    info.translation_fault = "bad key map";
    info.host_error = "pty gone";
    const SelfPinJson pin = fill_self_pin("ep1", perch, info, "/w/drop");
    EXPECT_EQ(pin.status, "live_agent");
    EXPECT_EQ(pin.ready, true);
    EXPECT_EQ(pin.alive, false);
    EXPECT_TRUE(pin.unbound);
    EXPECT_EQ(pin.description, "reviews code");
    EXPECT_EQ(pin.psyche_host_error, "spawn failed (1 attempt; 2026-12-01T10:00:00Z)");
    EXPECT_EQ(pin.psyche_role_absent,
              "no [session.psyche] role declared \u2014 psyche turns skipped (since 2026-12-01T09:00:00Z)");
    EXPECT_EQ(pin.translation_fault, "bad key map");
    EXPECT_EQ(pin.host_error, "pty gone");
    EXPECT_EQ(pin.drop_dir, "/w/drop");
    EXPECT_EQ(self_session_text(perch), "live_agent  ready=true alive=false  UNBOUND");
    // The UNBOUND word is added only for an unbound perch; a bound one gets nothing in its place,
    // not even trailing blanks.
    EXPECT_EQ(self_session_text(msg::LocalRosterRow{"ep1", "worker", std::nullopt, false, true, false}),
              "worker  ready=false alive=true");
}

TEST(SelfPin, AttemptWordFollowsTheCount) {
    // Only a count of exactly 1 takes the singular, so zero reads "0 attempts".
    for (const auto& [attempts, word] : std::vector<std::pair<std::uint32_t, std::string>>{
             {0, "0 attempts"}, {1, "1 attempt"}, {2, "2 attempts"}})
        EXPECT_EQ(psyche_host_error_text(store::PsycheHostError{"x", "ts", attempts, {}}),
                  "x (" + word + "; ts)");
}

// Only the id is set and the other members keep their defaults, which is enough for tests that
// look at which project was chosen.
store::EndpointProject bare_project(std::string id) {
    store::EndpointProject p;
    p.project_id = std::move(id);
    return p;
}

// A temporary perch tree for one test. tmp must stay declared before root, which is built from its
// path.
struct PerchRoot {
    test_support::TempDir tmp;
    store::Path root = tmp.path / "qavery";

    // Passing no record makes a perch directory without info.json, which is how the tests get a
    // perch whose record is missing. The directory is returned so that a caller can put further
    // files in it.
    store::Path perch(const std::string& id, std::optional<store::InfoJson> info) const {
        // The lookup is dereferenced unchecked, so the id has to satisfy the id rule; a name like
        // "bad.name" cannot be made this way.
        const store::Path dir = *store::endpoint_dir_in(root, id);
        std::filesystem::create_directories(dir);
        if (info) {
            // EXPECT and not ASSERT, because a failing ASSERT returns without a value and does not
            // compile in a function that returns one.
            EXPECT_TRUE(store::info_write_locked(dir, *info));
        }
        return dir;
    }
};

TEST(SelfPin, AttemptsCountedByTheRecordsWriter) {
    PerchRoot h;
    const auto dir = h.perch("ep1", store::info_json_new("ep1", "t0", 1, "s1", "live_agent"));
    // The count is kept by the store and not passed in: the first call records 1 attempt, and the
    // same error reported again below raises it to 2.
    ASSERT_TRUE(store::info_set_psyche_host_error(dir, "turn timed out", {{"timeout", "turn timed out"}}));
    auto pin = fill_self_pin("ep1", std::nullopt, store::info_read(dir));
    ASSERT_TRUE(pin.psyche_host_error);
    // Only the start is compared, since the rest of the text holds a time that this test does not
    // choose.
    EXPECT_TRUE(pin.psyche_host_error->starts_with("turn timed out (1 attempt; ")) << *pin.psyche_host_error;
    ASSERT_TRUE(store::info_set_psyche_host_error(dir, "turn timed out", {{"timeout", "turn timed out"}}));
    // The record has to be read from disk again; the earlier pin was filled from the first read
    // and does not follow later writes.
    pin = fill_self_pin("ep1", std::nullopt, store::info_read(dir));
    EXPECT_TRUE(pin.psyche_host_error->starts_with("turn timed out (2 attempts; ")) << *pin.psyche_host_error;
}

TEST(LocalPerch, FieldsFromTheRowTheRecordTheIndexAndTheMarker) {
    PerchRoot h;
    store::InfoJson info = store::info_json_new("a", "t0", 1, "s1", "live_agent");
    info.host_error = "resume failed";
    info.adapter = "claude";
    const auto dir_a = h.perch("a", info);
    // The marker file is what makes "a" idle. "b" gets none and so counts as busy, and "u" gets
    // one that must be ignored because it is unbound.
    std::ofstream(dir_a / ".idle").put('\n');
    h.perch("b", std::nullopt);  // info.json missing
    std::ofstream(h.perch("u", std::nullopt) / ".idle").put('\n');

    store::ProjectIndex index;
    index.endpoints["a"] = bare_project("proj-a");
    const store::ProjectIndexRead read = index;
    // The sources keep the address of read, so read must outlive them. The lookup turns the
    // record's adapter into a directory, here "claude" into "/drop/claude", and gives nothing when
    // the record names no adapter.
    ListingSources sources{h.root, &read, [](const store::InfoJson& i) -> std::optional<std::string> {
                               return i.adapter ? std::optional<std::string>("/drop/" + *i.adapter)
                                                : std::nullopt;
                           }};

    // The roster row supplies state, address and the three flags, the index the project, the
    // marker the activity, and the record the error and the adapter.
    const auto a = fill_local_perch({"a", "live_agent", "127.0.0.1:1", true, true, false}, sources);
    EXPECT_EQ(a.id, "a");
    EXPECT_EQ(a.state, "live_agent");
    EXPECT_EQ(a.address, "127.0.0.1:1");
    EXPECT_TRUE(a.ready && a.alive && !a.unbound);
    EXPECT_EQ(a.project, "proj-a");
    EXPECT_EQ(a.activity, "idle");
    EXPECT_EQ(a.host_error, "resume failed");
    EXPECT_EQ(a.drop_dir, "/drop/claude");

    // No record: every field drawn from it is absent, never an error.
    const auto b = fill_local_perch({"b", "worker", std::nullopt, false, true, false}, sources);
    EXPECT_EQ(b.project, std::nullopt);
    EXPECT_EQ(b.activity, "busy");
    EXPECT_EQ(b.host_error, std::nullopt);
    EXPECT_EQ(b.drop_dir, std::nullopt);

    // What the walk saw of the marker is taken as it is, not looked for again.
    msg::LocalRosterRow seen{"a", "live_agent", std::nullopt, true, true, false};
    // The marker of "a" is still on disk, and the first fill of "a" found it and said idle. A
    // value already present in the row wins over it.
    seen.idle = false;
    EXPECT_EQ(fill_local_perch(seen, sources).activity, "busy");

    // An unbound perch is not asked about its marker.
    const auto u = fill_local_perch({"u", "live_agent", std::nullopt, false, false, true}, sources);
    EXPECT_EQ(u.activity, std::nullopt);

    // A corrupt perch named by a directory the id rule refuses still fills.
    const auto c = fill_local_perch({"bad.name", "corrupt", std::nullopt, false, false, false}, sources);
    EXPECT_EQ(c.state, "corrupt");
    EXPECT_EQ(c.activity, "busy");
    EXPECT_EQ(c.host_error, std::nullopt);
}

TEST(LocalRowFor, HandsTheRecordAndProjectToTheBuilder) {
    PerchRoot h;
    store::InfoJson info = store::info_json_new("a", "t0", 1, "s1", "live_agent");
    info.resources = "blurb";
    h.perch("a", info);
    h.perch("b", std::nullopt);
    const auto dir_c = h.perch("c", std::nullopt);
    // A record that cannot be parsed must reach the builder as no record at all, just as the
    // missing one of "b" does.
    std::ofstream(dir_c / "info.json") << "{not json";
    store::ProjectIndex index;
    index.endpoints["a"] = bare_project("p");
    const store::ProjectIndexRead read = index;
    // The drop directory lookup is left empty, since a table row is built from the record and the
    // project alone.
    const ListingSources sources{h.root, &read, {}};

    std::vector<std::string> seen;
    // The builder notes what it was handed. It writes "?" for a record without a description and
    // "none" for no record, so the two cases cannot be confused.
    const LocalRowBuilder build = [&](const msg::LocalRosterRow& entry,
                                      const std::optional<store::InfoJson>& rec,
                                      const std::optional<ProjectChoice>& project) {
        seen.push_back(entry.id + ":" + (rec ? rec->resources.value_or("?") : "none") + ":" +
                       (project ? project->id : "none"));
        EndpointListRow out;
        out.id = entry.id;
        return out;
    };
    // The row made by the builder comes back to the caller, which the returned id shows.
    EXPECT_EQ(local_row_for({"a", "live_agent", std::nullopt, true, true, false}, sources, build).id, "a");
    local_row_for({"b", "x", std::nullopt, false, false, false}, sources, build);
    local_row_for({"c", "corrupt", std::nullopt, false, false, false}, sources, build);
    // One note per call also shows that the builder runs exactly once for each perch, even where
    // both record and project are missing.
    EXPECT_EQ(seen, (std::vector<std::string>{"a:blurb:p", "b:none:none", "c:none:none"}));
}

TEST(LocalPresenceSeed, ListeningWhenAliveOrUnbound) {
    using net::wire::Presence;
    EXPECT_EQ(local_presence_seed({"a", "s", std::nullopt, false, true, false}),
              (std::pair<std::string, Presence>{"a", Presence::Listening}));
    EXPECT_EQ(local_presence_seed({"b", "s", std::nullopt, false, false, true}).second, Presence::Listening);
    // This perch is ready but neither alive nor unbound. Readiness alone does not make it
    // listening, and the seed is unknown, not offline.
    EXPECT_EQ(local_presence_seed({"c", "s", std::nullopt, true, false, false}).second, Presence::Unknown);
    // No value means that nobody asked, which is kept apart from an answer that came back unknown.
    EXPECT_EQ(unlisted_presence_word(std::nullopt), "not asked");
    EXPECT_EQ(unlisted_presence_word(Presence::Busy), "busy");
}

// The optional fields stay empty, so a test sets only what it is about.
net::registry::RegistryEndpointRow reg_row(std::string id, std::string node,
                                           net::registry::Status status = net::registry::Status::Active) {
    net::registry::RegistryEndpointRow r;
    r.endpoint_id = std::move(id);
    r.node = std::move(node);
    r.status = status;
    return r;
}

TEST(RemoteRow, TableRowOfAnotherNodesEndpoint) {
    auto reg = reg_row("ep", std::string(64, 'b'));
    const auto bare = remote_endpoint_row(reg);
    // With nothing optional set, the state and the description show "-" and the project is empty.
    // An active registry row counts as online.
    EXPECT_EQ(bare, (EndpointListRow{"ep", "-", "-", std::nullopt, false, status_online}));

    reg.endpoint_type = "live_agent";
    reg.harness_only = true;
    reg.resources = "docs";
    reg.recent_projects = {"p1", "p2"};
    const auto full = remote_endpoint_row(reg);
    EXPECT_EQ(full.state, "live_agent");
    EXPECT_EQ(full.description, "docs");
    ASSERT_TRUE(full.project);
    // Several recent projects may be registered, but only the first one is shown.
    EXPECT_EQ(full.project->id, "p1");
    EXPECT_FALSE(full.corrupt);
    EXPECT_EQ(full.status, status_harness_only);

    // harness_only is still set from above, so this shows that a controller outranks it. Suspended
    // then outranks both, as neither flag is cleared.
    reg.controller_node = std::string(64, 'c');
    EXPECT_EQ(remote_endpoint_row(reg).status, status_controlled);
    reg.status = net::registry::Status::Suspended;
    EXPECT_EQ(remote_endpoint_row(reg).status, status_suspended);
}

TEST(RemoteRow, JsonStatusIsThisListingsAnswerElseTheRegistrys) {
    auto reg = reg_row("ep", "n1", net::registry::Status::Dormant);
    reg.label = "Lab";
    reg.resources = "docs";
    reg.endpoint_type = "live_agent";
    reg.recent_projects = {"p1", "p2"};
    // Only n2 has answered, so the row on n1 must fall back to the registry's own word.
    const PresenceAnswers answers = {{"n2", net::wire::Presence::Busy}};
    const auto unanswered = fill_remote_row(reg, answers);
    EXPECT_EQ(unanswered.id, "ep");
    EXPECT_EQ(unanswered.node, "n1");
    EXPECT_EQ(unanswered.node_label, "Lab");
    EXPECT_EQ(unanswered.status, "Dormant");
    EXPECT_EQ(unanswered.resources, "docs");
    EXPECT_EQ(unanswered.endpoint_type, "live_agent");
    EXPECT_EQ(unanswered.project, "p1");

    reg.node = "n2";
    // The same row moved to the node that answered now takes the live word. The lower case "busy"
    // is a presence word, while "Dormant" above is the registry's status name.
    EXPECT_EQ(fill_remote_row(reg, answers).status, "busy");
    reg.recent_projects.clear();
    // The project is the first of the recent ones, so an empty list must give no value and must
    // not be read from.
    EXPECT_EQ(fill_remote_row(reg, answers).project, std::nullopt);
}

TEST(SubnetHideFlags, InNameOrderFalseForAnUnknownName) {
    store::SubnetStore subnets;
    auto record = [](std::string name, bool hide) {
        store::SubnetRecord r;
        r.name = std::move(name);
        r.hide_new_endpoints = hide;
        return r;
    };
    // The name "lab" is stored twice with different flags. The first record wins, so the expected
    // answer is true.
    subnets.subnets = {record("lab", true), record("home", false), record("lab", false)};
    const std::vector<std::string> names = {"home", "gone", "lab"};
    // The result follows the order of the names asked for, not that of the store, and a name
    // without a record still gets its place.
    EXPECT_EQ(subnet_hide_flags(names, subnets),
              (std::vector<std::pair<std::string, bool>>{{"home", false}, {"gone", false}, {"lab", true}}));
}

TEST(HiddenInSubnet, OverrideThenNewThenDefault) {
    // Each endpoint exercises one level: "a" has an override for lab, "c" has a default of its
    // own, and "b" has neither and depends on the subnet's setting.
    store::VisibilityView view;
    view.local_ids = std::set<std::string>{"a", "b", "c"};
    view.hide_new = {{"lab", true}, {"home", false}};
    view.store.overrides["a"]["lab"] = false;
    view.store.default_hide["c"] = true;
    EXPECT_FALSE(is_hidden_in_subnet(view, "lab", "a"));  // its override shows it
    EXPECT_TRUE(is_hidden_in_subnet(view, "lab", "b"));   // new endpoints hidden in lab
    EXPECT_FALSE(is_hidden_in_subnet(view, "home", "b"));
    // The subnet's false does not mean "show": it only leaves the decision to the endpoint's own
    // default, which hides "c".
    EXPECT_TRUE(is_hidden_in_subnet(view, "home", "c"));  // its own default
}

TEST(RemoteGroups, ByNodeWithoutThisNodeRowsSortedById) {
    const std::string self(64, 'a');
    const std::string n1(64, '1');
    const std::string n2(64, '2');
    auto z = reg_row("z", n2);
    auto y = reg_row("y", n2);
    // A label made of blanks must not become the heading, although "y" comes before the row with
    // the usable one.
    y.label = "  ";
    auto b = reg_row("b", n2);
    b.label = "Lab";
    auto later = reg_row("a", n2);
    later.label = "Other";
    // Rows and nodes are handed over unsorted: z comes before a, and n1 comes after n2. Both
    // orders in the result are therefore the function's own work.
    const std::vector<net::registry::RegistryEndpointRow> rows = {reg_row("mine", self), z, y, b, later,
                                                                  reg_row("x", n1)};
    const auto groups = remote_groups(self, rows);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].node, n1);
    // Without a label the heading is the shortened node id alone.
    EXPECT_EQ(groups[0].heading, "11111111\u2026");
    // The label is chosen in input order, before sorting. "b" comes before "a" in the input, so
    // "Lab" wins although "a" is the first row of the finished group.
    EXPECT_EQ(groups[1].heading, "Lab (22222222\u2026)");  // the first label that is not blank
    std::vector<std::string> got;
    for (const auto& r : groups[1].rows)
        got.push_back(r.endpoint_id);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "y", "z"}));
    // A node whose only rows are its own gives no group at all, not an empty one.
    EXPECT_TRUE(remote_groups(self, std::vector{reg_row("only-mine", self)}).empty());
}

}  // namespace
}  // namespace vyn::cli::list_rows_test
