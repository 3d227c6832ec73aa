// subnet leave, prune and revoke on temporary homes: the lines, the exit codes,
// and what each store holds afterwards (or that a refusal left every file as
// it was).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "vyn/cli/handlers/subnet/revoke.hpp"
#include "vyn/cli/handlers/subnet/trust_cleanup.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet/rotation_pending.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::trust_cleanup_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each key is 4 + 60 = 64 hex digits. The first two share "ab1" and part at the fourth digit, so
// "ab1" is ambiguous between them while "ab12" means only the first.
const std::string key_x = "ab12" + std::string(60, '1');
const std::string key_y = "ab13" + std::string(60, '2');
const std::string key_z = "cd00" + std::string(60, '3');
// The 123 ms at the end make a lost conversion visible: tombstones carry whole seconds,
// 1700000000, while rotation deadlines keep the milliseconds.
constexpr std::uint64_t t0_ms = 1'700'000'000'123;

std::string slurp(const fs::path& p) {
    // Binary mode keeps the bytes as they are on disk, which the before-and-after comparisons rely
    // on.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file of the home and its bytes: what a refusal must leave alone.
std::map<std::string, std::string> home_files(const fs::path& home) {
    // Keyed by relative path, so comparing two of these maps notices added, removed and renamed
    // files as well as changed bytes. Files ending in .lock are left out, so taking a lock does
    // not count as a change.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home))
        if (e.is_regular_file() && e.path().extension() != ".lock")
            out[fs::relative(e.path(), home).string()] = slurp(e.path());
    return out;
}

// Used both to write rosters and as the expected value after reading them back, so a default
// changed here changes both sides.
store::RosterEntry member(const std::string& key, std::string subnet, std::string label = "") {
    store::RosterEntry e;
    e.pubkey_hex = key;
    e.subnet = std::move(subnet);
    e.label = std::move(label);
    e.last_seen = "1";
    return e;
}

net::registry::Instance instance(const std::string& node) {
    net::registry::Instance i;
    i.node = node;
    i.epoch = 1;
    return i;
}

// One temporary home with helpers that write its stores directly and read them back. `dir` must
// stay declared before `home`, which is initialised from its path.
struct Home {
    test_support::TempDir dir;
    fs::path home = dir.path;
    Home() { fs::create_directories(store::registry_dir_in(home)); }

    // Writes a new store holding exactly these records, so a second call replaces the first one's
    // subnets rather than adding to them.
    void subnets(const std::vector<store::SubnetRecord>& records) {
        store::SubnetStore s;
        s.subnets = records;
        ASSERT_TRUE(store::subnet_store_write(s, store::subnet_path_in(home)));
    }
    // Replaces the whole roster, tombstones included; calling it with an empty list leaves a
    // roster without rows.
    void roster(std::vector<store::RosterEntry> members, std::vector<store::Tombstone> stones = {}) {
        store::RosterStore r;
        r.members = std::move(members);
        r.tombstones = std::move(stones);
        ASSERT_TRUE(store::roster_store_save_at(r, store::roster_path_in(home)));
    }
    // The file is named after the subnet, the same name that the leave tests expect to see
    // removed.
    void registry(const std::string& subnet, const net::registry::SubnetRegistry& reg) {
        ASSERT_TRUE(store::registry_file_write(store::registry_dir_in(home) / (subnet + ".json"),
                                               net::registry::subnet_registry_file_text(reg)));
    }
    store::RosterStore roster_now() const { return store::roster_store_load_at(store::roster_path_in(home)); }
    store::SubnetStore subnets_now() const { return store::subnet_store_read(store::subnet_path_in(home)); }
    // The first call creates the node key and so may write a file. Tests that compare the whole
    // home call this before they take their snapshot.
    std::string own_id() const {
        auto key = store::node_key_load_or_create_at(store::node_key_path_in(home));
        return proto::public_key_hex(key->public_key());
    }
    // The clock is fixed at t0_ms, which makes stamps and deadlines exact. With `elevated` false
    // and no rerun callback, a command can only refuse.
    TrustRun run(bool elevated = true, RerunElevated rerun = {}) const {
        return TrustRun{home, elevated, std::move(rerun), [] { return t0_ms; }};
    }
};

// Builds the record in a scratch store, so it has real seeds without touching any home. With
// `admin` false the admin seed is removed, giving a subnet with nothing to prove at a gate.
store::SubnetRecord record(std::string name, bool admin = true) {
    store::SubnetStore s;
    auto made = store::subnet_store_create(s, name, store::AccessMode::Open);
    if (!admin) made->admin_seed_hex.reset();
    return *made;
}

// Rows are pairs of endpoint and node. Repeating an endpoint adds another instance to it, and a
// labelled node is named by its first four digits, so key_x becomes "box-ab12".
net::registry::SubnetRegistry registry_with(std::initializer_list<std::pair<std::string, std::string>> rows,
                                            std::initializer_list<std::string> labelled) {
    net::registry::SubnetRegistry reg;
    for (const auto& [endpoint, node] : rows)
        reg.by_id[endpoint].push_back(instance(node));
    for (const auto& node : labelled)
        reg.node_labels[node] = {"box-" + node.substr(0, 4), 1};
    return reg;
}

struct Out {
    int code;
    std::string err;
};

template <class F>
Out capture(F&& f) {
    ::testing::internal::CaptureStderr();
    // The command has to finish before the captured text is fetched, hence the separate statement
    // for its exit code.
    const int code = f();
    return {code, ::testing::internal::GetCapturedStderr()};
}

// ---- leave ----

TEST(SubnetLeave, DropsTheSubnetsSeedRosterMarkAndSnapshotOnly) {
    Home h;
    h.subnets({record("lab"), record("ops")});
    // key_x is a member of both subnets and key_z has a tombstone in both, so a leave that matched
    // by key alone, without the subnet, would also damage "ops".
    h.roster({member(key_x, "lab"), member(key_y, "lab"), member(key_x, "ops")},
             {{key_z, "lab", "5"}, {key_z, "ops", "5"}});
    ASSERT_TRUE(store::attachment_store_update_at(store::attachment_store_path_in(h.home), [](auto& a) {
        (void)store::attachment_set_detached(a, "lab", true);
    }));
    h.registry("lab", registry_with({{"e1", key_x}}, {}));
    h.registry("ops", registry_with({{"e1", key_x}}, {}));

    auto left = capture([&] { return subnet_leave_in(h.run(), "lab"); });
    EXPECT_EQ(left.code, 0);
    // The count covers the two member rows of "lab"; its tombstone is dropped as well but not
    // counted.
    EXPECT_EQ(left.err,
              "LEFT:lab (seed removed, 2 roster member(s) dropped). The remaining members still hold the old seed "
              "— rotate it there if this machine must not rejoin.\n");
    const auto subnets = h.subnets_now();
    ASSERT_EQ(subnets.subnets.size(), 1u);
    EXPECT_EQ(subnets.subnets[0].name, "ops");
    const auto roster = h.roster_now();
    EXPECT_THAT(roster.members, ElementsAre(member(key_x, "ops")));
    EXPECT_THAT(roster.tombstones, ElementsAre(store::Tombstone{key_z, "ops", "5"}));
    // The detached mark set above goes along with the subnet.
    EXPECT_FALSE(store::attachment_is_detached(
        store::attachment_store_load_at(store::attachment_store_path_in(h.home)), "lab"));
    EXPECT_FALSE(fs::exists(store::registry_dir_in(h.home) / "lab.json"));
    EXPECT_TRUE(fs::exists(store::registry_dir_in(h.home) / "ops.json"));

    // A subnet without roster rows leaves all the same.
    h.roster({});
    auto bare = capture([&] { return subnet_leave_in(h.run(), "ops"); });
    EXPECT_EQ(bare.code, 0);
    EXPECT_THAT(bare.err, StartsWith("LEFT:ops (seed removed, 0 roster member(s) dropped)."));
}

TEST(SubnetLeave, RefusalsChangeNothing) {
    Home h;
    h.subnets({record("lab")});
    h.roster({member(key_x, "lab")});
    // Taken once the fixture is complete; the refusals that follow are compared with it together.
    const auto before = home_files(h.home);

    // Names are exact.
    auto other_case = capture([&] { return subnet_leave_in(h.run(), "LAB"); });
    EXPECT_EQ(other_case.code, 2);
    EXPECT_EQ(other_case.err, "NO_SUCH_SUBNET:LAB\n");

    auto unelevated = capture([&] { return subnet_leave_in(h.run(false), "lab"); });
    EXPECT_EQ(unelevated.code, 3);
    EXPECT_THAT(unelevated.err,
                StartsWith("ELEVATION_REQUIRED: leaving a subnet mutates this machine's trust material — re-run "
                           "elevated (run as administrator / root)\nre-run elevated:\n  "));

    auto copy_ran = capture([&] {
        // The callback reports that an elevated copy ran and ended with 7. That code is passed on
        // and nothing is printed, and since this fake copy does no work, the unchanged home shows
        // that the calling process did none either.
        return subnet_leave_in(h.run(false, [] { return ElevatedRerun{true, 7}; }), "lab");
    });
    EXPECT_EQ(copy_ran.code, 7);
    EXPECT_EQ(copy_ran.err, "");
    // This comparison must come before the subnet store is overwritten with broken text below.
    EXPECT_EQ(home_files(h.home), before);

    // A store that does not parse is never replaced by one without the subnet.
    std::ofstream(store::subnet_path_in(h.home)) << "{not json";
    auto broken = capture([&] { return subnet_leave_in(h.run(), "lab"); });
    EXPECT_EQ(broken.code, 1);
    EXPECT_THAT(broken.err, StartsWith("LEAVE_FAIL:lab: "));
    EXPECT_EQ(slurp(store::subnet_path_in(h.home)), "{not json");
    // The leave stopped at the unreadable subnet store, before it dropped any roster row.
    EXPECT_EQ(h.roster_now().members.size(), 1u);
}

TEST(SubnetLeave, ARosterThatDoesNotParseIsKeptAndTheHalfDoneLeaveSaid) {
    Home h;
    h.subnets({record("lab")});
    std::ofstream(store::roster_path_in(h.home)) << "[oops";
    h.registry("lab", registry_with({{"e1", key_x}}, {}));

    // The seed is removed before the roster is touched, so a roster failure cannot be reported as
    // if nothing had happened: the exit code is 1 and the message says that the membership is
    // gone.
    auto out = capture([&] { return subnet_leave_in(h.run(), "lab"); });
    EXPECT_EQ(out.code, 1);
    EXPECT_THAT(out.err, StartsWith("LEAVE_ROSTER_FAIL:lab: "));
    EXPECT_THAT(out.err, HasSubstr(" (membership already removed)\n"));
    EXPECT_TRUE(h.subnets_now().subnets.empty());
    // The unreadable text stays as it was; writing an empty roster over it would lose whatever
    // could still be recovered by hand.
    EXPECT_EQ(slurp(store::roster_path_in(h.home)), "[oops");
    // The snapshot went with the seed: no road is left into the subnet.
    EXPECT_FALSE(fs::exists(store::registry_dir_in(h.home) / "lab.json"));
}

TEST(SubnetLeave, AnOldRecordWhoseNameIsNoFileNameNeverReachesOutsideTheRegistry) {
    Home h;
    store::SubnetRecord odd = record("lab");
    // The name is set on the finished record, so subnet_store_create never sees it.
    odd.name = "../victim";
    h.subnets({odd});
    // Joined to the registry directory like an ordinary name, "../victim" plus ".json" would climb
    // one level; this file stands where that would lead.
    const fs::path outside = store::identity_dir_in(h.home) / "victim.json";
    std::ofstream(outside) << "keep";

    auto left = capture([&] { return subnet_leave_in(h.run(), "../victim"); });
    // The leave still succeeds, so a record with such a name can be got rid of.
    EXPECT_EQ(left.code, 0);
    EXPECT_TRUE(h.subnets_now().subnets.empty());
    EXPECT_EQ(slurp(outside), "keep");
}

// ---- matching ----

TEST(RosterSelector, MatchesKeysPrefixesAndLabels) {
    store::RosterStore roster;
    roster.members = {member(key_x, "lab", "alpha"), member(key_y, "lab"), member(key_z, "lab", "AB12"),
                      member(key_x, "ops", "alpha")};
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"AB12", {key_x, key_z}},  // a prefix folded to lower case, and a label in any case
        {"ab1", {key_x, key_y}},
        {key_y, {key_y}},
        {"ALPHA", {key_x}},  // two rows of one key count once
        {"ab14", {}},
        {"", {}},  // every key starts with "": an empty selector names no one
    };
    // The vectors are compared element by element, so the order of the keys counts as well as
    // their number.
    for (const auto& [selector, want] : cases)
        EXPECT_EQ(match_roster_identities(roster, selector), want) << "selector '" << selector << "'";
}

// ---- prune ----

TEST(SubnetPrune, TombstonesEverySubnetAndStripsTheRegistry) {
    Home h;
    h.roster({member(key_x, "lab", "xbox"), member(key_y, "lab"), member(key_x, "ops", "xbox")});
    // key_x is alone on "e1" but shares "e2" with key_y, so the prune has to remove single
    // instances and not whole endpoints.
    h.registry("lab", registry_with({{"e1", key_x}, {"e2", key_x}, {"e2", key_y}}, {key_x, key_y}));
    h.registry("ops", registry_with({{"e9", key_y}}, {}));

    auto pruned = capture([&] { return subnet_prune_in(h.run(), "XBOX"); });
    EXPECT_EQ(pruned.code, 0);
    // The 3 registry rows are key_x on "e1", key_x on "e2" and its node label, all in "lab". The
    // registry of "ops" names only key_y and adds none.
    EXPECT_EQ(pruned.err,
              "PRUNED:ab121111… (2 roster tombstone(s) [lab, ops], 3 registry row(s)). Note: a local tombstone is "
              "not revocation — it does not propagate or rotate the seed (the machine still holds it). Use `vyn "
              "subnet revoke` to revoke fleet-wide and rotate the seed.\n");
    const auto roster = h.roster_now();
    EXPECT_EQ(roster.members.size(), 3u);  // the tombstone retires the rows; they stay
    // 1'700'000'000'123 / 1000 drops the 123 ms and gives "1700000000".
    const std::string stamp = std::to_string(t0_ms / 1000);
    EXPECT_THAT(roster.tombstones, ElementsAre(store::Tombstone{key_x, "lab", stamp},
                                               store::Tombstone{key_x, "ops", stamp}));
    const auto snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(h.home));
    const auto& lab = snapshot.at("lab");
    // An endpoint whose last instance was removed disappears from the map instead of staying with
    // an empty list.
    EXPECT_EQ(lab.by_id.count("e1"), 0u);
    ASSERT_EQ(lab.by_id.at("e2").size(), 1u);
    EXPECT_EQ(lab.by_id.at("e2")[0].node, key_y);
    EXPECT_EQ(lab.node_labels.count(key_x), 0u);
    EXPECT_EQ(lab.node_labels.count(key_y), 1u);
    EXPECT_EQ(snapshot.at("ops").by_id.size(), 1u);

    // Again: the same count of subnets, no new tombstone, nothing left in the registry.
    auto again = capture([&] { return subnet_prune_in(h.run(), key_x); });
    EXPECT_EQ(again.code, 0);
    EXPECT_THAT(again.err, StartsWith("PRUNED:ab121111… (2 roster tombstone(s) [lab, ops], 0 registry row(s))."));
    EXPECT_EQ(h.roster_now().tombstones.size(), 2u);
}

TEST(SubnetPrune, RefusalsWriteNothing) {
    Home h;
    // Called before the snapshot below because it creates the node key file, which would otherwise
    // look like a change made by a refusal.
    const std::string own = h.own_id();
    h.roster({member(key_x, "lab"), member(key_y, "lab"), member(own, "lab", "me")});
    const auto before = home_files(h.home);
    // A prefix of no identity here: the home's own id is drawn at random.
    const std::string absent = own.starts_with("ee") ? "dd" : "ee";

    // Every refusal gives exit code 1 and repeats the selector as it was typed: "AB1" matches in
    // lower case but is printed in capitals.
    const std::vector<std::tuple<std::string, int, std::string>> cases{
        {absent, 1, "NO_MATCH:" + absent + " — no member identity matches (hex, prefix, or label)\n"},
        {"", 1, "NO_MATCH: — no member identity matches (hex, prefix, or label)\n"},
        {"AB1", 1,
         "AMBIGUOUS:AB1 — several identities match: " + key_x + ", " + key_y + " (use a longer prefix)\n"},
        {"ME", 1,
         "OWN_IDENTITY:ME — prune removes OTHER nodes' rows; use `vyn subnet leave` to exit a subnet\n"},
    };
    for (const auto& [selector, code, err] : cases) {
        auto out = capture([&] { return subnet_prune_in(h.run(), selector); });
        EXPECT_EQ(out.code, code) << selector;
        EXPECT_EQ(out.err, err) << selector;
    }
    auto unelevated = capture([&] { return subnet_prune_in(h.run(false), key_x); });
    EXPECT_EQ(unelevated.code, 3);
    EXPECT_THAT(unelevated.err, StartsWith("ELEVATION_REQUIRED: pruning a node's roster rows mutates"));
    // One comparison covers all the cases above, since none of them may write anything.
    EXPECT_EQ(home_files(h.home), before);
}

// ---- revoke ----

// Steps that record what they were asked; `refuse_gate_of` refuses that
// subnet's gate.
struct FakeSteps {
    // Each gate is recorded before it is decided, so a refused one is listed too.
    std::vector<std::string> gates;
    std::vector<std::pair<std::string, store::SubnetSeed>> captures;
    std::string refuse_gate_of;
    // Runs while a key is being captured, which lets a test change the stores at a point between
    // the gates and the first write.
    std::function<void()> during_capture;
    // Each generated key is filled with one byte value that then goes up by one: the first is all
    // 0x40, the second all 0x41. No two keys from one FakeSteps are therefore alike until the byte
    // wraps.
    std::uint8_t next_fill = 0x40;

    // The returned callbacks hold `this`, so the FakeSteps must outlive them. From a gate or a
    // capture, nullopt means go on, while a text is the refusal to print.
    RevokeSteps steps() {
        return RevokeSteps{
            [this](std::string_view subnet, const store::SubnetSeed&) -> std::optional<std::string> {
                gates.emplace_back(subnet);
                if (subnet == refuse_gate_of)
                    return "REVOKE_CANCELLED:" + std::string(subnet) +
                           " — the admin gate was not passed; nothing was changed.";
                return std::nullopt;
            },
            [this](std::string_view subnet, const store::SubnetSeed& key) -> std::optional<std::string> {
                captures.emplace_back(std::string(subnet), key);
                if (during_capture) during_capture();
                return std::nullopt;
            },
            [this] {
                store::SubnetSeed s;
                s.fill(next_fill++);
                return s;
            },
        };
    }
};

// Runs an elevated revoke with a clock of its own, so that a test can place a second revoke later
// in the same window.
int revoke(const Home& h, FakeSteps& fake, std::vector<std::string> targets, bool force = false,
           std::uint64_t now = t0_ms) {
    TrustRun run = h.run();
    run.now_ms = [now] { return now; };
    return subnet_revoke_in(run, fake.steps(), targets, force);
}

TEST(SubnetRevoke, SchedulesTombstonesAndCleansTheRegistry) {
    Home h;
    // The records are deliberately not in name order, and "old" has no admin key. The output and
    // the gates below must come out sorted by name whatever the order here.
    h.subnets({record("ops"), record("lab"), record("old", false)});
    h.roster({member(key_x, "ops", "xbox"), member(key_x, "old", "xbox"), member(key_y, "ops"),
              member(key_x, "lab", "xbox")});
    h.registry("ops", registry_with({{"e1", key_x}, {"e2", key_y}}, {key_x}));

    FakeSteps fake;
    // The key and the label "XBOX" name the same node, so the result counts one. The unmatched
    // "zz" is reported but neither stops the others nor changes the exit code.
    auto out = capture([&] { return revoke(h, fake, {key_x, "XBOX", "zz"}); });
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.err,
              "NO_MATCH:zz — no member identity matches (hex, prefix, or label)\n"
              "REVOKE_NO_ADMIN_KEY:old — this subnet predates the two-key model, so there is no admin authority to "
              "prove or to rotate; proceeding on elevation alone.\n"
              "REVOKED:1 node(s); rotation of BOTH seeds scheduled for [lab, old, ops] within ~1h (revokes in the "
              "window coalesce to one bump; the new admin key you just captured is parked and adopted at the "
              "close). The tombstone already locks them out here, and the daemon pushes it to every member it is "
              "connected to (the others take it when they next connect); benign offliners auto-heal across the "
              "rotation, revoked nodes must re-pair. Use --force-rotate-seed to rotate now.\n");
    // The daemon is asked for a registry pass at once: that pass carries the tombstone out.
    EXPECT_TRUE(std::filesystem::exists(store::advertise_now_path_in(h.home)));
    // One gate and one capture per subnet with an admin key, in name order.
    EXPECT_THAT(fake.gates, ElementsAre("lab", "ops"));
    // "old" gets neither a gate nor a capture: without an admin key there is nothing to prove and
    // nothing to replace.
    ASSERT_EQ(fake.captures.size(), 2u);
    EXPECT_EQ(fake.captures[0].first, "lab");
    EXPECT_EQ(fake.captures[1].first, "ops");

    const auto pending = store::rotation_pending_read(store::rotation_pending_path_in(h.home));
    ASSERT_EQ(pending.subnets.size(), 3u);
    for (const auto& [subnet, entry] : pending.subnets) {
        // All subnets of one revoke share a deadline, counted from the one time the clock gives.
        EXPECT_EQ(entry.deadline_ms, t0_ms + revoke_coalesce_window_ms) << subnet;
        EXPECT_THAT(entry.revokees, ElementsAre(key_x)) << subnet;
    }
    // What is parked must be the key that the operator captured, each under its own subnet.
    EXPECT_EQ(store::rotation_pending_admin_seed(pending, "lab"), fake.captures[0].second);
    EXPECT_EQ(store::rotation_pending_admin_seed(pending, "ops"), fake.captures[1].second);
    // "old" is scheduled all the same, with its revokee but without an admin key to adopt.
    EXPECT_FALSE(pending.subnets.at("old").pending_admin_hex);

    const std::string stamp = std::to_string(t0_ms / 1000);
    EXPECT_THAT(h.roster_now().tombstones,
                ElementsAre(store::Tombstone{key_x, "lab", stamp}, store::Tombstone{key_x, "old", stamp},
                            store::Tombstone{key_x, "ops", stamp}));
    const auto ops = net::registry::roster_snapshot_read(store::registry_dir_in(h.home)).at("ops");
    // Only key_x was on "e1", so the endpoint is gone, while key_y keeps "e2".
    EXPECT_EQ(ops.by_id.count("e1"), 0u);
    EXPECT_EQ(ops.by_id.count("e2"), 1u);
    EXPECT_TRUE(ops.node_labels.empty());
    // Nothing rotates until the window closes.
    EXPECT_EQ(h.subnets_now().subnets[1].epoch, 1u);

    // Ten minutes on: the deadline stays, the parked key is shown again, the revokee joins.
    FakeSteps later;
    // 600'000 ms are ten minutes. key_y is a member of "ops" alone, so only that subnet is asked
    // about again.
    auto second = capture([&] { return revoke(h, later, {key_y}, false, t0_ms + 600'000); });
    EXPECT_EQ(second.code, 0);
    ASSERT_EQ(later.captures.size(), 1u);
    // In the first run captures[1] was the key for "ops". Showing it again matters because a new
    // key would make the one already captured worthless.
    EXPECT_EQ(later.captures[0].second, fake.captures[1].second);
    const auto merged = store::rotation_pending_read(store::rotation_pending_path_in(h.home));
    // The second revoke does not push the deadline to t0_ms + 600'000 plus the window; otherwise a
    // series of revokes could put off the rotation without end.
    EXPECT_EQ(merged.subnets.at("ops").deadline_ms, t0_ms + revoke_coalesce_window_ms);
    EXPECT_THAT(merged.subnets.at("ops").revokees, ElementsAre(key_x, key_y));
}

TEST(SubnetRevoke, ForcedRotatesBothKeysNowAndClearsTheSchedule) {
    Home h;
    // Kept in a variable because the old seeds and epoch are needed for comparison after the store
    // has been rewritten.
    const store::SubnetRecord lab = record("lab");
    h.subnets({lab, record("ops")});
    h.roster({member(key_x, "lab"), member(key_y, "ops")});

    FakeSteps fake;
    auto out = capture([&] { return revoke(h, fake, {key_x}, true); });
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.err,
              "REVOKED:1 node(s); BOTH seeds rotated NOW for [lab] (admin key = the one you just captured). "
              "Revoked nodes are locked out and must re-pair; benign offliners that missed this rotation must "
              "re-pair too (forced rotation skips the re-seed grace).\n");
    const auto subnets = h.subnets_now();
    const auto* rotated = store::subnet_store_find(subnets, "lab");
    ASSERT_NE(rotated, nullptr);
    // The rotation moves the epoch on by exactly one and keeps the former member seed in
    // prev_seed_hex.
    EXPECT_EQ(rotated->epoch, lab.epoch + 1);
    EXPECT_NE(rotated->seed_hex, lab.seed_hex);
    EXPECT_EQ(rotated->prev_seed_hex, lab.seed_hex);
    ASSERT_EQ(fake.captures.size(), 1u);
    // The admin key now in force is the captured one, so the operator's authenticator already
    // holds it.
    EXPECT_EQ(store::subnet_record_admin_seed(*rotated), fake.captures[0].second);
    // key_x is no member of "ops", so that subnet keeps its epoch.
    EXPECT_EQ(store::subnet_store_find(subnets, "ops")->epoch, 1u);
    // A forced rotation is finished at once; an entry left here would have the subnet rotated
    // again when the window closed.
    EXPECT_TRUE(store::rotation_pending_read(store::rotation_pending_path_in(h.home)).subnets.empty());
}

TEST(SubnetRevoke, RefusalsBeforeTheFirstWriteChangeNothing) {
    Home h;
    const std::string own = h.own_id();
    h.subnets({record("lab"), record("ops")});
    h.roster({member(key_x, "lab"), member(key_x, "ops"), member(key_y, "lab"), member(own, "lab", "me")});
    const auto before = home_files(h.home);

    // Esc at the second subnet's gate: the first subnet's capture is dropped.
    FakeSteps cancelled;
    // Subnets are asked in name order, so "lab" passes its gate and has its key captured before
    // "ops" refuses. Nothing may be written until the last subnet has been answered.
    cancelled.refuse_gate_of = "ops";
    auto esc = capture([&] { return revoke(h, cancelled, {key_x}); });
    EXPECT_EQ(esc.code, 1);
    EXPECT_EQ(esc.err, "REVOKE_CANCELLED:ops — the admin gate was not passed; nothing was changed.\n");
    EXPECT_EQ(cancelled.captures.size(), 1u);

    // No target resolves: an ambiguous prefix, this node by its label.
    FakeSteps none;
    // With several targets, each failure gets its own line and the closing NOTHING_REVOKED appears
    // because none is left. No gate is opened for an empty list.
    auto unresolved = capture([&] { return revoke(h, none, {"ab1", "ME"}); });
    EXPECT_EQ(unresolved.code, 1);
    EXPECT_EQ(unresolved.err,
              "AMBIGUOUS:ab1 — several identities match: " + key_x + ", " + key_y +
                  " (use a longer prefix)\n"
                  "OWN_IDENTITY:ME — revoke removes OTHER nodes; use `vyn subnet leave` to exit a subnet\n"
                  "NOTHING_REVOKED — no target resolved to a member identity\n");
    EXPECT_TRUE(none.gates.empty());

    TrustRun unelevated = h.run(false);
    // The revoke helper above runs elevated in every case, so this one calls the command directly.
    // The empty gate list shows that elevation is checked before anyone is asked for a code.
    FakeSteps skipped;
    const std::vector<std::string> targets{key_x};
    auto refused = capture([&] { return subnet_revoke_in(unelevated, skipped.steps(), targets, false); });
    EXPECT_EQ(refused.code, 3);
    EXPECT_THAT(refused.err, StartsWith("ELEVATION_REQUIRED: revoking a node and rotating the seed mutates this "
                                        "machine's trust material — re-run elevated (run as administrator / "
                                        "root)\nre-run elevated:\n  "));
    EXPECT_TRUE(skipped.gates.empty());
    EXPECT_EQ(home_files(h.home), before);
}

TEST(SubnetRevoke, AKeyParkedMeanwhileByAnotherRevokeIsNeverReplacedSilently) {
    Home h;
    h.subnets({record("lab")});
    h.roster({member(key_x, "lab"), member(key_y, "lab")});
    FakeSteps fake;
    // While this revoke captures its key, another one schedules the subnet and parks its own.
    fake.during_capture = [&] {
        store::SubnetSeed theirs;
        // The 0x99 bytes differ from the 0x40 that this revoke's first generated key is made of,
        // so the two parked keys are in real conflict.
        theirs.fill(0x99);
        ASSERT_TRUE(store::rotation_pending_update_at(store::rotation_pending_path_in(h.home), [&](auto& p) {
            const std::vector<std::string> revokees{key_y};
            // The subnet is scheduled first, so that the pending entry exists when the admin key
            // is attached to it.
            store::rotation_schedule(p, "lab", revokees, t0_ms);
            return store::rotation_set_pending_admin(p, "lab", theirs);
        }));
    };
    const auto roster_before = slurp(store::roster_path_in(h.home));
    auto out = capture([&] { return revoke(h, fake, {key_x}); });
    EXPECT_EQ(out.code, 1);
    // The conflict is found when the schedule is updated, which comes before the roster is
    // written, so the command can truthfully say that nothing was changed.
    EXPECT_THAT(out.err, StartsWith("REVOKE_FAIL: rotation schedule: another revoke parked a different admin key "
                                    "for 'lab' meanwhile (nothing was changed)"));
    // Only the other revoke's target is listed: the refused one must not leave its own revokee in
    // an entry whose key it did not capture.
    EXPECT_THAT(store::rotation_pending_read(store::rotation_pending_path_in(h.home)).subnets.at("lab").revokees,
                ElementsAre(key_y));
    EXPECT_EQ(slurp(store::roster_path_in(h.home)), roster_before);
}

TEST(SubnetRevoke, TheAdminGateNeedsATerminal) {
    // The real gate would wait for typed input on a terminal, so the check runs only where
    // standard input is something else.
    if (::isatty(0)) GTEST_SKIP() << "standard input is a terminal here";
    store::SubnetSeed admin{};
    // This calls the real gate, not FakeSteps. Without a terminal it returns a refusal text at
    // once instead of taking a code from a pipe.
    EXPECT_THAT(revoke_admin_gate("lab", admin),
                ::testing::Optional(StartsWith("REVOKE_REQUIRES_ADMIN_PROOF:lab — eviction requires typing")));
}

}  // namespace
}  // namespace vyn::cli::trust_cleanup_test
