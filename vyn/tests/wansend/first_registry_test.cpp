// A send from a machine that joined a moment ago waits for the first
// registries its members send it, instead of telling of a listening endpoint
// that it is not listening; a subnet whose members were heard from, or that
// was joined long ago, never waits.
#include "vyn/cli/wansend/first_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::wansend::first_registry_test {
namespace {

namespace reg = net::registry;
using namespace std::chrono_literals;

// Checks when a send holds back for the first registries, first by a table over the deciding
// function, then by timed runs over a home on disk. The table hands subnets_unheard its snapshot,
// roster, heard stamps and join times directly. The timed tests build a JoinedHome, and in two of
// them a second thread writes the member's registry file while first_registry_wait_in runs. Its
// result has two layers: no value means there was nothing to wait for, an empty list means the
// members were heard, and names are the subnets still silent at the bound.
const std::string own(64, 'a'), member(64, 'b'), other(64, 'c');
// Clock of the table alone, in seconds; JoinedHome stamps its subnet from the real clock, because
// first_registry_wait_in is given no time.
constexpr std::uint64_t now_s = 1'800'000'000;

store::RosterStore roster_of(std::vector<std::pair<std::string, std::string>> members) {
    store::RosterStore r;
    for (auto& [key, subnet] : members) {
        store::RosterEntry e;
        e.pubkey_hex = key;
        e.subnet = subnet;
        r.members.push_back(std::move(e));
    }
    return r;
}

// The node decides whose registry counts as heard, the id whether a target is found, so the tests
// can vary the two apart.
RosterSnapshot rows_on(const std::string& subnet, const std::string& node, const std::string& id = "bob") {
    RosterSnapshot s;
    reg::Instance row;
    row.node = node;
    s[subnet].by_id[id].push_back(std::move(row));
    return s;
}

TEST(FirstRegistry, ASubnetIsUnheardWhileAMemberJoinedMomentsAgoWasNeverHeardFrom) {
    struct Case {
        const char* what;
        store::RosterStore roster;
        RosterSnapshot snapshot;
        std::map<std::string, std::uint64_t> heard;
        std::map<std::string, std::uint64_t> joined;
        std::vector<std::string> unheard;
    };
    const std::map<std::string, std::uint64_t> just{{"lab", now_s - 1}};
    // The revoked member stays in the member list beside its tombstone, so the case shows that the
    // tombstone outweighs the entry.
    auto tombstoned = roster_of({{own, "lab"}, {member, "lab"}});
    tombstoned.tombstones.push_back(store::Tombstone{member, "lab", "1"});
    const auto two = roster_of({{own, "lab"}, {member, "lab"}, {other, "lab"}});
    // With two other members, rows from one leave "lab" unheard, as the other has neither a row
    // nor a heard stamp. The stamp 5 lies far before the join and still counts: having been heard
    // at all is enough. A join 1 s ago waits, one 61 s ago does not.
    const std::vector<Case> cases{
        {"just joined: a member listed, nothing of it", roster_of({{own, "lab"}, {member, "lab"}}), {}, {}, just,
         {"lab"}},
        {"only this node's own rows", roster_of({{own, "lab"}, {member, "lab"}}), rows_on("lab", own), {}, just,
         {"lab"}},
        {"the member's rows came", roster_of({{own, "lab"}, {member, "lab"}}), rows_on("lab", member), {}, just, {}},
        {"the member was heard", roster_of({{own, "lab"}, {member, "lab"}}), {}, {{member, 5}}, just, {}},
        {"one member's rows came, the other's not yet", two, rows_on("lab", member), {}, just, {"lab"}},
        {"alone in its subnet", roster_of({{own, "lab"}}), {}, {}, just, {}},
        {"its only other member revoked", tombstoned, {}, {}, just, {}},
        {"joined long ago: a member away for good waits no one",
         roster_of({{own, "lab"}, {member, "lab"}}), {}, {}, {{"lab", now_s - 61}}, {}},
        {"a second subnet just joined, the first heard",
         roster_of({{own, "lab"}, {member, "lab"}, {other, "work"}}), rows_on("lab", member), {},
         {{"lab", now_s - 1}, {"work", now_s - 1}}, {"work"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subnets_unheard(c.snapshot, c.roster, c.heard, c.joined, now_s, own), c.unheard) << c.what;
}

struct JoinedHome {
    test_support::TempDir home;
    // Initialised from home.path, so it must stay declared after home.
    std::filesystem::path dir = store::registry_dir_in(home.path);
    explicit JoinedHome(std::uint64_t joined_ago = 1) {
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and a
        // constructor cannot do that.
        EXPECT_TRUE(store::roster_store_save_at(roster_of({{own, "lab"}, {member, "lab"}}),
                                                store::roster_path_in(home.path)));
        store::SubnetStore held;
        store::SubnetRecord lab;
        lab.name = "lab";
        // Whole seconds as text. The cast keeps the subtraction signed; with 120 the subnet was
        // joined two minutes ago.
        lab.created = std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() -
            static_cast<std::int64_t>(joined_ago));
        held.subnets.push_back(std::move(lab));
        EXPECT_TRUE(store::subnet_store_write(held, store::subnet_path_in(home.path)));
    }
    void member_sends(const std::string& id) const {
        std::filesystem::create_directories(dir);
        (void)store::registry_file_write(dir / "lab.json",
                                         reg::subnet_registry_file_text(rows_on("lab", member, id)["lab"]));
    }
};

// The id is captured by value because the predicate outlives the argument. The contains check
// comes first, as at() throws while "lab" has no registry.
auto routes(const std::string& id) {
    return [id](const RosterSnapshot& s) { return s.contains("lab") && s.at("lab").by_id.contains(id); };
}

TEST(FirstRegistry, AWaitEndsAsTheMembersRegistryBringsTheTarget) {
    // Declared before the thread, so the jthread joins before the home is removed.
    JoinedHome h;
    std::jthread sends([&] {
        std::this_thread::sleep_for(150ms);
        h.member_sends("bob");
    });
    const auto start = std::chrono::steady_clock::now();
    auto unheard = first_registry_wait_in(h.home.path, own, {}, routes("bob"), 5s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(unheard);
    EXPECT_TRUE(unheard->empty());
    // Less than the 150 ms sleep, because the clock starts after the thread does.
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 3s) << "woken by the arrival, not by the bound";
}

TEST(FirstRegistry, ARegistryWithoutTheTargetEndsTheWaitOnceEveryMemberWasHeard) {
    JoinedHome h;
    std::jthread sends([&] {
        std::this_thread::sleep_for(150ms);
        h.member_sends("carl");
    });
    const auto start = std::chrono::steady_clock::now();
    // The predicate never holds for "carl", so hearing the member is what ends this wait.
    auto unheard = first_registry_wait_in(h.home.path, own, {}, routes("bob"), 5s);
    ASSERT_TRUE(unheard);
    EXPECT_TRUE(unheard->empty()) << "the member was heard: bob is not there";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(FirstRegistry, AMemberThatSendsNothingCostsTheBoundAndIsNamed) {
    JoinedHome h;
    auto unheard = first_registry_wait_in(h.home.path, own, {}, routes("bob"), 200ms);
    ASSERT_TRUE(unheard);
    EXPECT_EQ(*unheard, std::vector<std::string>{"lab"});
    const auto line = first_registry_warning("bob", *unheard);
    EXPECT_NE(line.find("'lab'"), std::string::npos) << line;
    EXPECT_NE(line.find("bob may be listening"), std::string::npos) << line;
}

TEST(FirstRegistry, ASubnetHeardFromOrJoinedLongAgoNeverWaits) {
    {
        JoinedHome h;
        std::filesystem::create_directories(h.dir);
        ASSERT_TRUE(store::registry_file_write(store::heard_meta_path(h.dir), "{\"" + member + "\": 5}"));
        EXPECT_FALSE(first_registry_wait_in(h.home.path, own, {}, routes("bob"), 5s));
    }
    {
        // Nothing was heard and bob has no route here, so the age of the join alone rules out the
        // wait.
        JoinedHome h(120);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(first_registry_wait_in(h.home.path, own, {}, routes("bob"), 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}

}  // namespace
}  // namespace vyn::cli::wansend::first_registry_test
