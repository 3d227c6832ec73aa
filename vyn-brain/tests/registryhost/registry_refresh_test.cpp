/*
 * Checks how a node turns its own endpoint directories into registry rows and labels, and how node
 * labels and endpoint ids are looked up in the files. The first tests call the helpers for status
 * and recent projects on plain values. The refresh tests then run registry_refresh_local on a
 * host: it returns the records to advertise and puts the same rows into the host's registries and
 * files. Successive refreshes build on each other through the epoch counter, the rows already held
 * and, where one is passed, a RefreshKeep. The lookup tests open no host and read just what lies
 * in the home.
 */
#include "vyn/brain/registryhost/registry_refresh.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "registry_host_fixture.hpp"
#include "vyn/net/registry/registry_lookup.hpp"
#include "vyn/store/home_subnet.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/project/project_identity.hpp"
#include "vyn/store/project/project_index.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::brain::registryhost {
namespace {

namespace reg = net::registry;
using fixture::HostHome;
using fixture::kOther;
using fixture::kPeer;
using fixture::kSelf;
using fixture::row_of;
using reg::Status;

using Records = std::vector<net::replicate::RegistryFeedRecord>;

// Keeps the order of the records and passes over labels and rows of other subnets. The status is
// not looked at, so an offline row counts as an update too.
std::vector<std::string> updates_of(const Records& records, std::string_view subnet) {
    std::vector<std::string> out;
    for (const auto& record : records)
        if (const auto* u = std::get_if<net::replicate::RegistryUpdate>(&record); u && u->subnet == subnet)
            out.push_back(u->endpoint_id);
    return out;
}

// While online, the exact words "dormant" and "suspended" decide; another value, "Dormant" with a
// capital included, or none at all means active, and unbound changes nothing. When not online, the
// unbound case comes out dormant and the other suspended, not offline: that status is left for
// endpoints whose directory is gone.
TEST(LocalEndpointStatus, FollowsLivenessRestStateAndUnbound) {
    struct Case {
        bool online;
        std::optional<std::string_view> rest;
        bool unbound;
        Status status;
    };
    for (const auto& c : std::vector<Case>{
             {true, std::nullopt, false, Status::Active},
             {true, "active", true, Status::Active},
             {true, "dormant", false, Status::Dormant},
             {true, "suspended", true, Status::Suspended},
             {true, "Dormant", false, Status::Active},
             {false, "active", true, Status::Dormant},
             {false, std::nullopt, false, Status::Suspended},
         })
        EXPECT_EQ(local_endpoint_status(c.online, c.rest, c.unbound), c.status)
            << c.online << " " << c.rest.value_or("-") << " " << c.unbound;
}

// The log runs from oldest to newest, so the walk starts at its end: user2, then r8 through its
// sub directory, then r7 down to r2. That makes eight, and r1 and r0 are not reached. The two home
// entries and the one without a directory are passed over and take up no place.
TEST(RecentProjects, NewestFirstDistinctAtMostEightAndNothingFromTheHome) {
    std::vector<store::SessionEntry> entries;
    const auto session = [&](std::optional<std::string> cwd) {
        store::SessionEntry e;
        e.cwd = std::move(cwd);
        entries.push_back(e);
    };
    for (int i = 0; i < 9; ++i)
        session("/work/r" + std::to_string(i));
    session("/work/r8");      // the same directory again: one lookup
    session("/work/r8/sub");  // another directory of the same repository: one entry
    session(std::nullopt);
    session("/Home/User");       // the home itself
    session("\\HOME\\USER\\x");  // below it, written otherwise
    session("/home/user2");      // beside it, not inside
    std::map<std::string, int> lookups;
    // The home is given with a trailing slash, which must not spoil the comparison with
    // "/Home/User".
    const auto ids = recent_projects_select(entries, "/home/user/", [&](const std::filesystem::path& dir) {
        ++lookups[dir.string()];
        std::string d = dir.string();
        if (d == "/home/user2") return std::string("user2");
        // Stands in for a repository lookup: a sub directory answers with the id of its parent, so
        // r8 is found twice under different paths.
        if (d.ends_with("/sub")) d.resize(d.size() - 4);
        return d.substr(6);  // "r<n>"
    });
    EXPECT_EQ(ids, (std::vector<std::string>{"user2", "r8", "r7", "r6", "r5", "r4", "r3", "r2"}));
    // Each directory is asked about at most once, even though /work/r8 is in the log twice.
    for (const auto& [dir, n] : lookups)
        EXPECT_EQ(n, 1) << dir;
    EXPECT_FALSE(lookups.contains("/Home/User"));
    EXPECT_FALSE(lookups.contains("/work/r1"));  // the walk stopped at eight
}

// A refresh of every row takes a directory's project from the node's project
// index, which its writer keeps current; a directory the index does not know
// is derived (git, else its name), once however many endpoints ran there.
TEST(RecentProjects, ARefreshTakesTheIndexedProjectOfADirectory) {
    test_support::TempDir tmp;
    const auto home = tmp.path / "home";
    const auto known = tmp.path / "known-dir";
    const auto unknown = tmp.path / "unknown-dir";
    std::filesystem::create_directories(known);
    std::filesystem::create_directories(unknown);
    store::ProjectIndex index;
    // The index is keyed by cwd_key of the directory, not by the raw path, so an entry has to be
    // stored under the same key to be found.
    index.cwds[store::cwd_key(known)] = store::CwdProject{"indexed-project", "Indexed"};
    ASSERT_TRUE(store::project_index_write(store::project_index_path_in(home), index));
    const auto project_id = project_ids_for_refresh(home);
    // The id comes from the index and not from the directory's name, which would have given
    // something else.
    EXPECT_EQ(project_id(known), "indexed-project");
    EXPECT_EQ(project_id(unknown), store::project_id_for_dir(unknown));
    EXPECT_EQ(project_id(unknown), project_id(unknown));
    // Without an index every directory is derived.
    EXPECT_EQ(project_ids_for_refresh(tmp.path / "no-home")(known), store::project_id_for_dir(known));
}

// One entry lies below the home and the other is the home itself, each in a different spelling.
// The lookup answers "x" for whatever reaches it, so an empty result shows that neither entry did.
TEST(RecentProjects, HomeMatchIsCaseAndSlashBlind) {
    std::vector<store::SessionEntry> entries(2);
    entries[0].cwd = "C:\\Users\\Me\\proj";
    entries[1].cwd = "c:/users/me";
    const auto ids = recent_projects_select(entries, "C:/USERS/ME",
                                            [](const std::filesystem::path&) { return std::string("x"); });
    EXPECT_TRUE(ids.empty());
}

class RegistryRefresh : public ::testing::Test {
  protected:
    // Two subnets, so an endpoint normally yields two rows. The roster is empty on purpose: a
    // node's own rows do not depend on its being listed there.
    void SetUp() override {
        h.subnets({"a", "b"});
        h.roster({});
    }
    HostHome h;
};

// Two endpoints in two subnets give four rows, followed by one label per subnet: six records. The
// rows go endpoint by endpoint: alpha in a, alpha in b, beta in a, beta in b. The fixed indexes
// below rely on that order.
TEST_F(RegistryRefresh, RowsPerSubnetLabelsAndFreshEpochs) {
    h.endpoint("alpha", "live_agent", [](store::InfoJson& r) {
        r.resources = "gpu";
        r.controlled = true;
        r.adapter = "claude";
        r.last_active_ms = 42;
    });
    h.endpoint("beta");
    auto host = h.open();
    // The hook supplies a fallback: alpha keeps the "gpu" from its own record, while beta, which
    // has none, gets the blurb.
    host->hooks.resources_blurb = [] { return std::optional<std::string>("blurb"); };
    const auto records = registry_refresh_local(*host, h.endpoint_root());
    EXPECT_EQ(updates_of(records, "a"), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(updates_of(records, "b"), (std::vector<std::string>{"alpha", "beta"}));
    ASSERT_EQ(records.size(), 6u);
    const auto& label = std::get<net::replicate::NodeLabelUpdate>(records[4]);
    EXPECT_EQ(label.subnet, "a");
    EXPECT_EQ(label.label, "lab-pc");

    const auto& alpha = std::get<net::replicate::RegistryUpdate>(records[0]).instance;
    EXPECT_EQ(alpha.node, kSelf);
    EXPECT_EQ(alpha.status, Status::Active);
    EXPECT_EQ(alpha.resources, "gpu");
    EXPECT_EQ(alpha.controller_node, kSelf);
    EXPECT_TRUE(alpha.harness_only);
    EXPECT_TRUE(alpha.controlled);
    EXPECT_EQ(alpha.endpoint_type, "live_agent");
    EXPECT_EQ(alpha.adapter, "claude");
    EXPECT_EQ(alpha.last_active_ms, 42u);
    EXPECT_EQ(alpha.machine_id, std::string(64, 'f'));
    const auto& beta = std::get<net::replicate::RegistryUpdate>(records[2]).instance;
    EXPECT_EQ(beta.resources, "blurb");
    EXPECT_FALSE(beta.harness_only);

    // Every row and label took its own epoch, in order.
    std::vector<std::uint64_t> epochs;
    for (const auto& record : records)
        std::visit(
            [&](const auto& r) {
                // Rows carry their epoch inside the instance and labels directly; testing for the
                // member lets one visitor serve both.
                if constexpr (requires { r.instance; })
                    epochs.push_back(r.instance.epoch);
                else
                    epochs.push_back(r.epoch);
            },
            record);
    // Sorted and without equal neighbours together mean strictly rising.
    EXPECT_TRUE(std::is_sorted(epochs.begin(), epochs.end()));
    EXPECT_EQ(std::adjacent_find(epochs.begin(), epochs.end()), epochs.end());
    // The row on disk and the advertised one must share an epoch, or this node and its peers would
    // disagree on which version is current.
    EXPECT_EQ(h.registry_on_disk("b").by_id.at("beta").at(0).epoch,
              std::get<net::replicate::RegistryUpdate>(records[3]).instance.epoch);

    // The next pass supersedes this one.
    const auto again = registry_refresh_local(*host, h.endpoint_root());
    // Compared with the last epoch of the first pass, labels included, so even the first new row
    // outranks everything sent before.
    EXPECT_GT(std::get<net::replicate::RegistryUpdate>(again[0]).instance.epoch, epochs.back());
}

TEST_F(RegistryRefresh, AHiddenEndpointHasNoRowInThatSubnetOnly) {
    h.endpoint("alpha");
    store::VisibilityStore visibility;
    // In the overrides, true means hidden, here for alpha in b alone.
    visibility.overrides["alpha"]["b"] = true;
    ASSERT_TRUE(store::visibility_save_at(visibility, store::visibility_path_in(h.home)));
    auto host = h.open();
    const auto records = registry_refresh_local(*host, h.endpoint_root());
    EXPECT_EQ(updates_of(records, "a"), std::vector<std::string>{"alpha"});
    EXPECT_TRUE(updates_of(records, "b").empty());
    EXPECT_FALSE(host->registries.at("b").by_id.contains("alpha"));
    // Hiding an endpoint does not hide the node: its label still goes to b.
    EXPECT_TRUE(host->registries.at("b").node_labels.contains(kSelf));
}

// The first refresh puts alpha's rows into the registries. When the directory is gone, the second
// finds rows of this node without an endpoint and advertises them as offline, which tells peers
// more than silence would.
TEST_F(RegistryRefresh, ARemovedEndpointIsHealedOfflineOncePerSubnet) {
    const auto dir = h.endpoint("alpha");
    auto host = h.open();
    (void)registry_refresh_local(*host, h.endpoint_root());
    std::filesystem::remove_all(dir);

    const auto healed = registry_refresh_local(*host, h.endpoint_root());
    EXPECT_EQ(updates_of(healed, "a"), std::vector<std::string>{"alpha"});
    EXPECT_EQ(updates_of(healed, "b"), std::vector<std::string>{"alpha"});
    EXPECT_EQ(std::get<net::replicate::RegistryUpdate>(healed[0]).instance.status, Status::Offline);
    EXPECT_EQ(h.lines->with("ROSTER_GHOST_HEAL:"),
              (std::vector<std::string>{"ROSTER_GHOST_HEAL:a: erased perch advertised offline",
                                        "ROSTER_GHOST_HEAL:b: erased perch advertised offline"}));
    EXPECT_EQ(h.registry_on_disk("a").by_id.at("alpha").at(0).status, Status::Offline);

    // The rows held are offline by now, so nothing is left to heal: no further record and no
    // further line beyond the first two.
    const auto later = registry_refresh_local(*host, h.endpoint_root());
    EXPECT_TRUE(updates_of(later, "a").empty());
    EXPECT_EQ(h.lines->with("ROSTER_GHOST_HEAL:").size(), 2u);
}

// Kept from one refresh to the next, a record and a sessions log nobody
// touched are not read again, yet a refresh after either changed advertises
// the change, as one without the keep does.
TEST_F(RegistryRefresh, AKeptRefreshReadsOnlyWhatChangedAndAdvertisesItAll) {
    const auto dir = h.endpoint("alpha");
    h.endpoint("beta");
    // Both records stand a while before the refreshes, as the kept records
    // trust only a stamp older than the clock's tick.
    const auto settled = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             (std::chrono::system_clock::now() - std::chrono::seconds(10)).time_since_epoch())
                             .count();
    // Moves the stamps ten seconds back. A record written a moment ago could change again within
    // the same tick, so it would be read again and the count of reads below would not hold still.
    for (const char* id : {"alpha", "beta"})
        ASSERT_TRUE(sys::touch_at(h.endpoint_root() / id / "info.json", settled));
    store::SessionEntry booted;  // a log kept from the first refresh, with no project yet
    booted.session_id = "s-alpha";
    ASSERT_TRUE(store::sessions_log_append(dir, booted));
    auto host = h.open();
    RefreshKeep keep;
    // Returns the first row of that id, whichever subnet it belongs to. A missing row is reported
    // as a failure and answered with an empty instance, so the checks that follow still run.
    const auto row_in = [](const Records& records, std::string_view id) {
        for (const auto& record : records)
            if (const auto* u = std::get_if<net::replicate::RegistryUpdate>(&record); u && u->endpoint_id == id)
                return u->instance;
        ADD_FAILURE() << "no row of " << id;
        return reg::Instance{};
    };
    auto first = registry_refresh_local(*host, h.endpoint_root(), &keep);
    EXPECT_EQ(row_in(first, "alpha").status, Status::Active);
    EXPECT_TRUE(row_in(first, "alpha").recent_projects.empty());
    const auto reads = keep.records.reads();
    // Guards the comparison after the next refresh: had nothing gone through the keep, 0 == 0
    // would pass and prove nothing.
    EXPECT_GT(reads, 0u) << "the refresh did not read through what it keeps";

    auto again = registry_refresh_local(*host, h.endpoint_root(), &keep);
    EXPECT_EQ(keep.records.reads(), reads) << "a refresh read a record nobody rewrote";
    EXPECT_EQ(row_in(again, "alpha").status, Status::Active);

    // The record says dormant now, and a session ran in a project directory.
    h.endpoint("alpha", "ready_agent", [](store::InfoJson& r) { r.rest_state = "dormant"; });
    test_support::TempDir elsewhere;  // outside the home, whose directories name no project
    const auto project = elsewhere.path / "work-dir";
    std::filesystem::create_directories(project);
    store::SessionEntry session;
    session.session_id = "s-alpha-2";
    session.cwd = project.string();
    // The log was kept from the first refresh without a project, so the new project appears only
    // if the change to the log is noticed.
    ASSERT_TRUE(store::sessions_log_append(dir, session));
    const auto changed = registry_refresh_local(*host, h.endpoint_root(), &keep);
    EXPECT_EQ(row_in(changed, "alpha").status, Status::Dormant);
    EXPECT_EQ(row_in(changed, "alpha").recent_projects, std::vector<std::string>{store::project_id_for_dir(project)});
    // Beta was not touched and must still be advertised from what was kept.
    EXPECT_EQ(row_in(changed, "beta").status, Status::Active);
    // A refresh without the keep reads everything anew and serves as the measure for the kept one.
    const auto plain = registry_refresh_local(*host, h.endpoint_root());
    EXPECT_EQ(row_in(plain, "alpha").recent_projects, row_in(changed, "alpha").recent_projects);

    // A removed endpoint leaves nothing kept behind.
    std::filesystem::remove_all(dir);
    (void)registry_refresh_local(*host, h.endpoint_root(), &keep);
    // The kept logs are keyed by endpoint directory, so entries of removed endpoints would pile up
    // if the refresh did not drop them.
    EXPECT_FALSE(keep.logs.contains(dir));
}

// An offline row is enough to hold an id: the peer's row in a blocks alpha there. In b nobody else
// has the id, so it is advertised as usual. The file has to be written before the host opens,
// since that is when it is loaded.
TEST_F(RegistryRefresh, AnIdHeldByAnotherNodeCollides) {
    reg::SubnetRegistry a;
    (void)reg::registry_apply_instance(a, "alpha", row_of(kPeer, Status::Offline, 7));
    h.registry_file("a", a);
    h.endpoint("alpha");
    auto host = h.open();
    const auto records = registry_refresh_local(*host, h.endpoint_root());
    EXPECT_TRUE(updates_of(records, "a").empty());
    EXPECT_EQ(updates_of(records, "b"), std::vector<std::string>{"alpha"});
    EXPECT_EQ(
        h.lines->with("REGISTRY_COLLISION:"),
        std::vector<std::string>{"REGISTRY_COLLISION:a:endpoint id 'alpha' already exists in this subnet on "
                                 "node(s): " +
                                 kPeer});
}

TEST_F(RegistryRefresh, TheEngineRoomAndUnlabelledNodesAdvertiseLess) {
    h.endpoint("engine-room");
    // Without a computer name there is no label to send, and the engine room is not advertised
    // unless its hook says so, which leaves no records at all.
    auto host = h.open(kSelf, std::nullopt);
    auto records = registry_refresh_local(*host, h.endpoint_root());
    EXPECT_TRUE(records.empty());
    // The hook is asked during the refresh, so the same open host follows the change.
    host->hooks.engine_room_discoverable = [] { return true; };
    records = registry_refresh_local(*host, h.endpoint_root());
    EXPECT_EQ(updates_of(records, "a"), std::vector<std::string>{"engine-room"});
}

// The visibility scan: on a node with one subnet a homeless endpoint is given
// it as its home and its sync list, and the row follows in the same refresh;
// the list reaches the store on disk without undoing a change made there
// meanwhile by another process.
TEST_F(RegistryRefresh, TheScanHomesAHomelessEndpointAndKeepsWhatTheStoreGainedMeanwhile) {
    // Replaces the two subnets from SetUp; with two of them it would be unclear which one is a
    // homeless endpoint's home.
    h.subnets({"solo"});
    h.endpoint("stray");
    h.endpoint("homed", "ready_agent", [](store::InfoJson& r) { r.home_subnet = "solo"; });
    const auto path = store::visibility_path_in(h.home);
    auto host = h.open();
    ASSERT_FALSE(host->hooks.scan_endpoint_infos);  // the refresh's own scan
    // Runs the real adoption and then changes the store on disk before returning, so the refresh
    // holds a copy that is already out of date. Saving that copy whole would lose the list of
    // "other"; merging just the seeded lists keeps both.
    host->hooks.scan_endpoint_infos = [&](const std::filesystem::path& root, const store::SubnetStore& subnets,
                                          store::VisibilityStore& visibility) {
        auto seeded = store::adopt_homeless_endpoints(root, subnets, visibility);
        // Another process saves its own change while the scan runs.
        EXPECT_TRUE(store::visibility_update_at(
            path, [](store::VisibilityStore& v) { store::visibility_set_sync_list(v, "other", {"solo"}); }));
        return seeded;
    };
    const auto records = registry_refresh_local(*host, h.endpoint_root());
    EXPECT_EQ(store::info_read(h.endpoint_root() / "stray")->home_subnet, "solo");
    const auto on_disk = store::visibility_load_at(path);
    EXPECT_EQ(store::visibility_sync_list(on_disk, "stray"), (std::vector<std::string>{"solo"}));
    EXPECT_EQ(store::visibility_sync_list(on_disk, "other"), (std::vector<std::string>{"solo"}));
    // A homed endpoint is not the scan's: its list stays as it was (none).
    EXPECT_EQ(store::visibility_sync_list(on_disk, "homed"), std::nullopt);

    // Without a hook the refresh adopts by itself, and writes only what it seeded.
    host->hooks.scan_endpoint_infos = {};
    h.endpoint("late");
    // With the store gone, the file written next shows exactly what this pass seeded: late, but
    // not stray, which got its home in the earlier refresh.
    std::filesystem::remove(path);
    (void)registry_refresh_local(*host, h.endpoint_root());
    EXPECT_EQ(store::info_read(h.endpoint_root() / "late")->home_subnet, "solo");
    EXPECT_EQ(store::visibility_sync_list(store::visibility_load_at(path), "late"),
              (std::vector<std::string>{"solo"}));
    EXPECT_EQ(store::visibility_sync_list(store::visibility_load_at(path), "stray"), std::nullopt);
    // These records are from the first refresh, before late existed. Stray is among them although
    // it had no home when that refresh began.
    EXPECT_EQ(updates_of(records, "solo"), (std::vector<std::string>{"homed", "stray"}));
}

// ---- File lookups ----

TEST(RegistryLookup, LabelsPreferTheRegistryAndTheFirstSubnet) {
    // Labels come from a subnet's registry first and from the roster for nodes the registry does
    // not name. In a the registry calls the peer "alpha", so "label-b" finds nobody, while the
    // other node is still found by its roster label.
    HostHome h;
    h.subnets({"a", "b"});
    // Roster labels are "label-<first letter of the node>".
    h.roster({{kPeer, "a"}, {kOther, "a"}, {kOther, "b"}, {kSelf, "b"}});
    reg::SubnetRegistry a;
    (void)reg::registry_apply_node_label(a, kPeer, "alpha", 1);
    h.registry_file("a", a);
    // A registry file that does not parse must not take the subnet out of the lookup; its roster
    // labels still serve.
    vyn::testing::write_text(h.registry_dir() / "b.json", "not json");
    struct Case {
        const char* name;
        std::optional<std::string> node;
    };
    for (const auto& c : std::vector<Case>{
             {"alpha", kPeer},
             {"label-b", std::nullopt},  // its registry label hides its roster label
             {"ALPHA", kPeer},           // a link's lower-cased label finds its node
             {"Label-C", kOther},
             {"label-c", kOther},
             {"label-a", kSelf},  // b does not parse: roster labels only
             {"", std::nullopt},
         })
        EXPECT_EQ(reg::registry_resolve_node_label(h.home, c.name), c.node) << c.name;
}

// A label equal byte for byte wins over an earlier one equal only without case.
TEST(RegistryLookup, AnExactLabelWinsOverAnEarlierOneOfOtherCase) {
    // Subnet a comes first and holds "Studio", b holds "studio". An exact spelling finds its own
    // node in either subnet. "STUDIO" matches neither exactly, so the first match without regard
    // to case wins, which is the one in a.
    HostHome h;
    h.subnets({"a", "b"});
    h.roster({{kPeer, "a"}, {kOther, "b"}});
    reg::SubnetRegistry a;
    (void)reg::registry_apply_node_label(a, kPeer, "Studio", 1);
    h.registry_file("a", a);
    reg::SubnetRegistry b;
    (void)reg::registry_apply_node_label(b, kOther, "studio", 1);
    h.registry_file("b", b);
    EXPECT_EQ(reg::registry_resolve_node_label(h.home, "studio"), kOther);
    EXPECT_EQ(reg::registry_resolve_node_label(h.home, "Studio"), kPeer);
    EXPECT_EQ(reg::registry_resolve_node_label(h.home, "STUDIO"), kPeer);
}

// The subnets are stored as b, a, so b is asked first: the order of the store counts, not that of
// the names. Within b the first row wins even though it is offline and the second is active.
TEST(RegistryLookup, TheEndpointsNodeIsTheFirstRowOfTheFirstSubnet) {
    HostHome h;
    h.subnets({"b", "a"});
    reg::SubnetRegistry a;
    (void)reg::registry_apply_instance(a, "ep", row_of(kPeer, Status::Active, 1));
    reg::SubnetRegistry b;
    (void)reg::registry_apply_instance(b, "ep", row_of(kOther, Status::Offline, 1));
    (void)reg::registry_apply_instance(b, "ep", row_of(kPeer, Status::Active, 1));
    h.registry_file("a", a);
    h.registry_file("b", b);
    EXPECT_EQ(reg::registry_endpoint_node(h.home, "ep"), kOther);
    EXPECT_EQ(reg::registry_endpoint_node(h.home, "none"), std::nullopt);
    // Without b's file the search moves on to a, where the peer holds the id.
    std::filesystem::remove(h.registry_dir() / "b.json");
    EXPECT_EQ(reg::registry_endpoint_node(h.home, "ep"), kPeer);
    // A home that does not exist yields no node and no error.
    EXPECT_EQ(reg::registry_endpoint_node(h.home / "elsewhere", "ep"), std::nullopt);
}

}  // namespace
}  // namespace vyn::brain::registryhost
