// Where a wake or suspend of a bare id lands, over a home of the test's own:
// the local transition when this node holds the endpoint, else the registry
// snapshot's instances on other nodes, read only when the local side says the
// endpoint is not hosted here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "vyn/cli/handlers/endpoint/rest_route.hpp"
#include "vyn/cli/handlers/endpoint/rest_words.hpp"
#include "vyn/cli/handlers/endpoint/wake_suspend.hpp"
#include "vyn/cli/wansend/remote_call.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::rest_route_test {
namespace {

namespace fs = std::filesystem;
using daemon::lifecycle::RestEvent;
using daemon::lifecycle::RestState;
using net::registry::Status;
using K = RouteOutcome::Kind;

// Covers a rest change from the choice of a node to the line shown to the user. The fixture writes
// info records and registry files into a home on disk, and route() finds them without being given
// a path, so the files must be in place before each call. The router's answer is a kind plus the
// nodes, shift, text or error that go with it. The report test builds its call outcomes by hand
// instead of taking them from the router, and the word test needs no home at all.
const std::string node_a(64, 'a'), node_b(64, 'b'), node_c(64, 'c');

// One registry row to write: the node, the state it advertises and the label that messages show,
// as in ep9@box-b.
struct Held {
    std::string node;
    Status status;
    std::string label;
};

class RestRoute : public ::testing::Test {
  protected:
    test::BinaryHome h;

    // Writes a subnet's file from scratch: opening the stream truncates it, so a second call for
    // the same subnet replaces the earlier rows, while another subnet name adds a file beside it.
    // The table test depends on the replacement to reuse lab for each case. Each instance gets
    // epoch 1, so no row outranks another by age.
    void registry(const std::string& subnet, const std::string& id, const std::vector<Held>& held) {
        net::registry::SubnetRegistry reg;
        for (const auto& [node, status, label] : held) {
            net::registry::Instance instance;
            instance.node = node;
            instance.status = status;
            instance.epoch = 1;
            instance.node_label = label;
            reg.by_id[id].push_back(instance);
        }
        const auto dir = store::registry_dir_in(h.home());
        fs::create_directories(dir);
        std::ofstream(dir / (subnet + ".json")) << net::registry::subnet_registry_file_text(reg);
    }
    // Leaves rest_state as info_json_new made it; the first suspend below shows that this counts
    // as Active.
    void hosted(const std::string& id) {
        const auto dir = store::endpoint_root_dir_in(h.home()) / id;
        fs::create_directories(dir);
        auto record = store::info_json_new(id, "2026-01-01T00:00:00Z", 1, "s-" + id, "live_agent");
        record.status = "online";
        ASSERT_TRUE(store::info_write_locked(dir, record));
    }
    // The file is there but does not parse, which has to be told apart from an endpoint that is
    // not here.
    void damaged(const std::string& id) {
        const auto dir = store::endpoint_root_dir_in(h.home()) / id;
        fs::create_directories(dir);
        std::ofstream(dir / "info.json") << "{not json";
    }
    // Fallback is on unless a test turns it off; without it a bare id that is not hosted here ends
    // in the local error.
    static RouteOutcome route(const RestEvent& event, const std::string& id, bool fallback = true) {
        return route_rest_transition(event, {}, fallback, id);
    }
};

TEST_F(RestRoute, AHostedEndpointChangesHereAndTheRegistryIsNeverAsked) {
    hosted("ep1");
    // A lone instance on another node gives Remote in the later tests, so a Local result here
    // shows that this row did not decide.
    registry("lab", "ep1", {{node_b, Status::Active, "box-b"}});
    auto first = route(RestEvent::suspend(), "ep1");
    ASSERT_EQ(first.kind, K::Local) << first.error;
    ASSERT_TRUE(first.shift);
    EXPECT_EQ(first.shift->from, RestState::Active);
    EXPECT_EQ(first.shift->to, RestState::Suspended);
    // The change is read back from disk: the outcome's shift alone would not show that it was
    // stored.
    EXPECT_EQ(store::info_read(store::endpoint_root_dir_in(h.home()) / "ep1")->rest_state, "suspended");
    auto again = route(RestEvent::suspend(), "ep1");
    EXPECT_EQ(again.kind, K::Local);
    // A repeated suspend is still Local, but the shift is empty because the state did not change.
    // A caller has to look at shift, not at kind, to tell the two apart.
    EXPECT_FALSE(again.shift);
    auto woke = route(RestEvent::wake(), "ep1");
    ASSERT_TRUE(woke.shift);
    EXPECT_EQ(woke.shift->to, RestState::Active);
}

TEST_F(RestRoute, ADamagedRecordHereFailsLocallyInsteadOfActingOnAnotherNode) {
    damaged("ep1");
    // The row offers a ready target on purpose. If the damaged record were taken for "not hosted
    // here", the suspend would land on node b's instance of the same id.
    registry("lab", "ep1", {{node_b, Status::Active, "box-b"}});
    auto out = route(RestEvent::suspend(), "ep1");
    EXPECT_EQ(out.kind, K::LocalFailed);
    EXPECT_NE(out.error.find("info.json"), std::string::npos) << out.error;
    EXPECT_TRUE(out.nodes.empty());
}

TEST_F(RestRoute, WithoutFallbackOrARemoteArmNothingLeavesTheNode) {
    registry("lab", "ep9", {{node_b, Status::Active, "box-b"}});
    auto off = route(RestEvent::suspend(), "ep9", /*fallback=*/false);
    EXPECT_EQ(off.kind, K::LocalFailed);
    EXPECT_NE(off.error.find("is not hosted on this node"), std::string::npos) << off.error;
    // Fallback is on and node b holds an active instance, so the event itself decides: shift and
    // detach cannot be asked of another node.
    EXPECT_EQ(route(RestEvent::shift(), "ep9").kind, K::NoRemoteArm);
    EXPECT_EQ(route(RestEvent::detach(), "ep9").kind, K::NoRemoteArm);
}

TEST_F(RestRoute, TheRegistryPicksTheNodeToAsk) {
    struct Case {
        const char* what;
        RestEvent event;
        std::vector<Held> held;
        K kind;
        std::vector<std::string> nodes;
        // Holds the joined labels for AlreadyThere and the question to the user for Ambiguous; it
        // stays empty for the other kinds in the table.
        std::string text;
    };
    // A suspend passes over instances that are already suspended: with b suspended and c active it
    // goes to c. Two active ones leave nothing to choose by, so the outcome is Ambiguous, and two
    // suspended ones give AlreadyThere with both labels. A wake is different: one active instance
    // is enough for AlreadyThere, even with a suspended one beside it, and only the active node is
    // named.
    const std::vector<Case> cases{
        {"the only instance, dormant elsewhere, takes the suspend",
         RestEvent::suspend(),
         {{node_b, Status::Dormant, "box-b"}},
         K::Remote,
         {node_b},
         ""},
        {"a wake active on one node and suspended on another is already awake there",
         RestEvent::wake(),
         {{node_b, Status::Active, "box-b"}, {node_c, Status::Suspended, "box-c"}},
         K::AlreadyThere,
         {node_b},
         "box-b"},
        {"a suspend with one node still active goes there",
         RestEvent::suspend(),
         {{node_b, Status::Suspended, "box-b"}, {node_c, Status::Active, "box-c"}},
         K::Remote,
         {node_c},
         ""},
        {"a suspend with both active is ambiguous",
         RestEvent::suspend(),
         {{node_b, Status::Active, "box-b"}, {node_c, Status::Active, "box-c"}},
         K::Ambiguous,
         {node_b, node_c},
         "several nodes hold 'ep9' \u2014 pick one: ep9@box-b, ep9@box-c"},
        {"a suspend with both suspended names both",
         RestEvent::suspend(),
         {{node_b, Status::Suspended, "box-b"}, {node_c, Status::Suspended, "box\x1b[2Jc"}},
         K::AlreadyThere,
         {node_b, node_c},
         "box-b, box\uFFFD[2Jc"},
        {"offline instances do not count", RestEvent::wake(), {{node_b, Status::Offline, "box-b"}}, K::NoInstance, {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry("lab", "ep9", c.held);
        auto out = route(c.event, "ep9");
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(out.nodes, c.nodes);
        // The label with an escape byte must come out with U+FFFD in its place, while the harmless
        // rest, [2Jc, is kept as it was.
        EXPECT_EQ(out.text, c.text);
    }
}

TEST_F(RestRoute, OnlyOtherNodesInSubnetsThatShowTheEndpointAreCandidates) {
    // The node's own id comes from its key file, so the key must exist before a row can name this
    // node. The length check keeps the empty result of a failed lookup from being used as the id.
    const auto key = store::node_key_path_in(h.home());
    ASSERT_TRUE(store::node_key_load_or_create_at(key));
    const std::string own = store::local_node_id_or_empty_at(key);
    ASSERT_EQ(own.size(), 64u);
    // This node's own stale row, and a newer row of node b in a second subnet.
    registry("lab", "ep9", {{own, Status::Active, "me"}, {node_b, Status::Active, "box-b"}});
    // Two rows are active, but the own one is left out. If it counted, the outcome would be
    // Ambiguous, as in the table above.
    EXPECT_EQ(route(RestEvent::suspend(), "ep9").kind, K::Remote);
    registry("ops", "ep9", {{node_b, Status::Suspended, "box-b"}});
    {
        // ops's row has the same epoch: the subnet that sorts first keeps it.
        auto out = route(RestEvent::suspend(), "ep9");
        // Shows which row of node b won: lab's Active makes the suspend Remote, whereas ops's
        // Suspended would have given AlreadyThere.
        EXPECT_EQ(out.kind, K::Remote);
        EXPECT_EQ(out.nodes, std::vector<std::string>{node_b});
    }
    // Three rows over two files shrink to one: the own row is dropped and node b's two rows are
    // merged.
    EXPECT_EQ(hosting_instances("ep9").size(), 1u);
    EXPECT_TRUE(hosting_instances("nobody").empty());
    EXPECT_EQ(route(RestEvent::wake(), "nobody").kind, K::NoInstance);
}

TEST(RestWords, EventsAndStates) {
    EXPECT_EQ(rest_event_word(rest_event_suspend), "suspend");
    EXPECT_EQ(rest_event_word(rest_event_wake), "wake");
    // An unknown code has no word, yet its target state is still awake. The state alone therefore
    // cannot tell an unknown code from a wake; the word can.
    for (unsigned other : {0u, 1u, 3u, 5u}) {
        EXPECT_FALSE(rest_event_word(other)) << other;
        EXPECT_EQ(rest_target_state(other), rest_state_awake) << other;
    }
    EXPECT_EQ(rest_target_state(rest_event_suspend), rest_state_suspended);
    EXPECT_EQ(rest_target_state(rest_event_wake), rest_state_awake);
    // The codes are the rest machine's event kinds and the registry's states.
    EXPECT_EQ(static_cast<unsigned>(RestEvent::suspend().kind), rest_event_suspend);
    EXPECT_EQ(static_cast<unsigned>(RestEvent::wake().kind), rest_event_wake);
    EXPECT_EQ(static_cast<std::uint8_t>(Status::Offline), rest_state_offline);
    EXPECT_EQ(rest_state_word(rest_state_dormant), "dormant");
    EXPECT_FALSE(rest_state_word(4));
}

TEST(RestEdgeReport, EachAnswerIsOneLineAndAPeersTextCannotDriveTheTerminal) {
    using O = wansend::RestCallOutcome;
    // Puts detail into both the payload and the outcome. The payload copy has to come first, since
    // the move after it leaves the parameter without a dependable value.
    auto outcome = [](O::Kind kind, std::string node, std::string detail = {}, std::string text = {}) {
        O out;
        out.kind = kind;
        out.node = std::move(node);
        out.payload.detail = detail;
        out.detail = std::move(detail);
        out.text = std::move(text);
        return out;
    };
    struct Case {
        O out;
        int code;
        std::string line;
    };
    // Done and NoEdge exit with 0, the other kinds with 1. The word passed in heads the Done line
    // and is extended to _REFUSED or _FAIL, while NO_EDGE, AMBIGUOUS and NO_ENDPOINT stand without
    // it. Failed names the node that answered; Error gives just its text. A newline inside a
    // peer's detail becomes U+FFFD, so "disk\nfull" cannot start a second line.
    const std::vector<Case> cases{
        {outcome(O::Kind::Done, "nodeb", "Active->Suspended"), 0, "SUSPENDED:ep9@nodeb (Active->Suspended) at nodeb"},
        {outcome(O::Kind::Done, "nodeb", "Active\x1b[2J->x"), 0, "SUSPENDED:ep9@nodeb (Active\uFFFD[2J->x) at nodeb"},
        {outcome(O::Kind::NoEdge, "nodeb"), 0, "NO_EDGE:ep9@nodeb (already in the target state) at nodeb"},
        {outcome(O::Kind::Refused, "nodeb"), 1,
         "SUSPENDED_REFUSED:ep9@nodeb: nodeb closed the stream without a reply (access gate)"},
        {outcome(O::Kind::Failed, "nodeb", "persist rest state: disk\nfull"), 1,
         "SUSPENDED_FAIL:ep9@nodeb at nodeb: persist rest state: disk\uFFFDfull"},
        {outcome(O::Kind::Ambiguous, "", "", "several nodes hold 'ep9' \u2014 pick one: ep9@a, ep9@b"), 1,
         "AMBIGUOUS:ep9@nodeb \u2014 several nodes hold 'ep9' \u2014 pick one: ep9@a, ep9@b"},
        {outcome(O::Kind::NotRemote, ""), 1, "NO_ENDPOINT:ep9@nodeb: no routable remote instance in any visible subnet"},
        {outcome(O::Kind::Error, "", "", "dial: timed out"), 1, "SUSPENDED_FAIL:ep9@nodeb: dial: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        proto::StringSink err;
        // ep9@nodeb is the target as the user named it; the node after "at" comes from the
        // outcome.
        EXPECT_EQ(rest_edge_remote_report(c.out, "ep9@nodeb", "SUSPENDED", err), c.code);
        EXPECT_EQ(err.str(), c.line + "\n");
    }
}

}  // namespace
}  // namespace vyn::cli::rest_route_test
