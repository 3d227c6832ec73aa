// The seal verbs of the built binary against this build's daemon. A mint for
// a minter with no hosted session is refused by the broker; a hosted `cat`
// session whose controller (this test) hosts the ceremony mints for `vyn seal
// mint` and for `vyn send --seal` once the right time code is entered, and
// mints nothing when the operator presses Esc. The read verbs answer from the
// stores alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <variant>

#include "two_daemons.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/dispatchresults/dispatch_results.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/seal/seal_store.hpp"
#include "vyn/wire/seal_records.hpp"
#include "vyn/wire/spawn_records.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::test::seal_verbs_e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Every wait here is long: the daemon shares a loaded machine.
constexpr auto patience = 120s;

// `id`'s record, anchored in "lab"; its directory.
std::filesystem::path write_anchored_record(const BinaryHome& home, const std::string& id) {
    const auto dir = *store::endpoint_dir_in(store::endpoint_root_dir_in(home.home()), id);
    std::filesystem::create_directories(dir);
    auto info = store::info_json_new(id, "1", 1, "s", "agent");
    info.home_subnet = "lab";
    std::ofstream(store::info_json_in(dir)) << *store::info_json_text(info);
    return dir;
}

bool lab_registry_lists(const std::filesystem::path& home, const std::string& endpoint) {
    const auto file = store::registry_dir_path_in(home) / "lab.json";
    auto registry = net::registry::subnet_registry_from_text(test_support::read_file(file));
    return registry && registry->by_id.contains(endpoint);
}

// The connection of the operator's terminal on a hosted session: it controls
// the session, declared that it hosts the ceremony overlay, and enters codes.
class OverlayHost {
  public:
    OverlayHost(const std::filesystem::path& home, std::uint64_t session)
        : client_(client_of(home)), seed_(lab_seed()) {
        wire::SubscribeReq req;
        req.session_id = session;
        req.intent = wire::AttachIntent::Control;
        req.seal_ceremony = true;
        EXPECT_TRUE(wire::broker_subscribe_as(client_, req));
        auto subscribed = next<wire::SubscribedReply>();
        EXPECT_TRUE(subscribed && subscribed->outcome.kind == wire::SubscribeOutcome::Kind::Controller);
    }

    // The next message of type T, skipping the session's output and the rest.
    template <class T>
    std::optional<T> next() {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            auto msg = wire::brain_event_loop(client_, deadline);
            if (!msg) {
                ADD_FAILURE() << msg.error().text();
                return std::nullopt;
            }
            if (auto* hit = std::get_if<T>(&*msg)) return std::move(*hit);
        }
    }

    // The code the operator reads off the authenticator app now.
    std::string right_code() const {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        return net::totp_code_at(seed_, static_cast<std::uint64_t>(secs));
    }
    // `code` absent: Esc.
    void answer(std::uint64_t ceremony, std::optional<std::string> code) {
        wire::SealCeremonyCodeReq req;
        req.ceremony_id = ceremony;
        req.code = std::move(code);
        EXPECT_TRUE(wire::broker_seal_ceremony_code(client_, req));
    }

  private:
    static store::SubnetSeed lab_seed() {
        const auto subnets = store::subnet_store_load();
        const auto* lab = store::subnet_store_find(subnets, "lab");
        if (!lab) return {};
        return store::subnet_record_seed(*lab).value_or(store::SubnetSeed{});
    }

    wire::BrokerClient client_;
    store::SubnetSeed seed_;
};

// A requester still waiting on a ceremony when a check fails waits on the
// daemon for good: declared after its future, this ends the daemon first.
struct EndsDaemonOnFailure {
    const BinaryHome& home;
    ~EndsDaemonOnFailure() {
        if (!::testing::Test::HasFailure()) return;
        if (auto pid = home.daemon_pid()) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
};

// `vyn ready bob` in the background, ended with the test.
struct ReadyPerch {
    pid_t pid = -1;
    ~ReadyPerch() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        (void)wait_vyn(pid);
    }
};

TEST(SealVerbsE2e, AMintForAMinterWithNoHostedSessionIsRefusedByTheDaemon) {
    BinaryHome home;
    home.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(join_lab(home.home()));
    // alice's record names her anchor subnet, which binds without a registry.
    const auto dir = write_anchored_record(home, "alice");

    ASSERT_EQ(start_node().exit_code, 0);
    const std::string no_surface =
        "SEAL_NO_CEREMONY_SURFACE: no live session hosts 'alice' on this node, so there is no viewport to "
        "run the "
        "ceremony on. Have the operator attach (`vyn rc alice`) and retry.\n";
    auto minted = run_vyn_with("the decision\n", {"seal", "mint", "--minter", "alice"});
    EXPECT_EQ(minted.exit_code, 1);
    EXPECT_EQ(minted.out, "");
    EXPECT_EQ(minted.err, no_surface);

    auto shortform = run_vyn_with("the decision", {"seal", "mint", "--minter", "alice", "--from-shortform"});
    EXPECT_EQ(shortform.exit_code, 1);
    EXPECT_EQ(shortform.err, no_surface);
    const auto results = store::dispatch_results_read(dir);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().from, "alice");
    EXPECT_EQ(results.front().status, store::DispatchStatus::seal_refused("refused"));
    EXPECT_TRUE(store::seal_store_read(store::seals_path_in(home.home())).records.empty());

    // A bad minter never reaches the daemon nor any endpoint's files.
    auto bad = run_vyn_with("x", {"seal", "mint", "--minter", "../alice", "--from-shortform"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_THAT(bad.err, ::testing::StartsWith("INVALID_ID:../alice: "));
    EXPECT_EQ(store::dispatch_results_read(dir).size(), 1u);

    // The read verbs: a record written here, verified with echo's line feed.
    store::SealStore seals;
    store::SealRecord record{
        "k3m9x2pq7d", store::seal_content_hash("ship it"), "lab:alice@abcdef01", 0, "totp", std::nullopt};
    seals.records.push_back(record);
    std::filesystem::create_directories(store::trust_dir_in(home.home()));
    ASSERT_TRUE(store::seal_store_write(seals, store::trust_dir_in(home.home()) / "seals.json"));
    auto bound = run_vyn_with("ship it\n", {"api", "seal", "verify", "k3m9x2pq7d"});
    EXPECT_EQ(bound.exit_code, 0) << bound.err;
    EXPECT_THAT(bound.out,
                ::testing::StartsWith("SEAL_BOUND:k3m9x2pq7d\nminter: lab:alice@abcdef01\nminted_at: "));
    auto described = run_vyn({"api", "seal", "describe", "k3m9x2pq7d"});
    EXPECT_EQ(described.exit_code, 0) << described.err;
    EXPECT_THAT(described.out, HasSubstr("ceremony_kind: totp\n"));
    auto unknown = run_vyn({"api", "seal", "describe", "k3m9x2pq7e"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_THAT(unknown.err, HasSubstr("SEAL_UNKNOWN_TOKEN:k3m9x2pq7e: no seal record on this node\n"));

    // A damaged store is an empty one, and is left as it is.
    std::ofstream(store::trust_dir_in(home.home()) / "seals.json") << "{\"records\": [";
    auto damaged = run_vyn({"api", "seal", "describe", "k3m9x2pq7d"});
    EXPECT_EQ(damaged.exit_code, 1);
    EXPECT_THAT(damaged.err, HasSubstr("SEAL_UNKNOWN_TOKEN:k3m9x2pq7d: no seal record on this node\n"));
    EXPECT_EQ(test_support::read_file(store::trust_dir_in(home.home()) / "seals.json"), "{\"records\": [");

    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
}

TEST(SealVerbsE2e, TheOperatorsCodeMintsForMintAndSealedSendAndEscMintsNothing) {
    BinaryHome home;
    home.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(join_lab(home.home()));
    write_anchored_record(home, "e1");
    // Short pump periods, so bob reaches lab's registry within the test's patience.
    ASSERT_NO_FATAL_FAILURE(start_daemon(
        home, R"({"relay": "disabled", "registry_pump_period_ms": 500, "notif_pump_period_ms": 500})"));

    // e1: a hosted `cat` session, anchored in lab, its controller hosting the overlay.
    auto spawner = client_of(home.home());
    wire::SpawnReq cat;
    cat.program = "cat";
    cat.rows = 24;
    cat.cols = 80;
    cat.endpoint = "e1";
    auto spawned = wire::broker_spawn(spawner, cat);
    ASSERT_TRUE(spawned) << spawned.error().text();
    OverlayHost overlay(home.home(), spawned->session_id);
    ASSERT_FALSE(::testing::Test::HasFailure()) << logs_of(home.home());

    const auto node = store::node_key_load();
    ASSERT_TRUE(node);
    const std::string minter = "lab:e1@" + proto::public_key_hex(node->public_key()).substr(0, 8);
    const auto seals = [&] { return store::seal_store_read(store::seals_path_in(home.home())).records; };

    // `vyn seal mint`: the overlay shows the trimmed text; the right code prints the token alone.
    {
        auto minting = std::async(std::launch::async, [] {
            return run_vyn_with("ship it", {"seal", "mint", "--minter", "e1"});
        });
        const EndsDaemonOnFailure ends{home};
        auto open = overlay.next<wire::SealCeremonyOpenEvent>();
        ASSERT_TRUE(open);
        EXPECT_EQ(open->session_id, spawned->session_id);
        EXPECT_EQ(proto::b64_decode(open->content_b64).value_or(""), "ship it");
        EXPECT_EQ(open->subnet, "lab");
        EXPECT_FALSE(open->destination);
        overlay.answer(open->ceremony_id, overlay.right_code());
        auto result = overlay.next<wire::SealCeremonyResultEvent>();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, "admitted") << result->detail;
        const auto minted = minting.get();
        EXPECT_EQ(minted.exit_code, 0) << minted.err;
        EXPECT_EQ(minted.err, "");
        const auto records = seals();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(minted.out, records[0].token + "\n");
        EXPECT_EQ(records[0].ceremony_kind, "totp");
        EXPECT_EQ(records[0].minter, minter);
        EXPECT_EQ(records[0].content_hash, store::seal_content_hash("ship it"));
        EXPECT_EQ(result->detail, "seal " + records[0].token + " minted by " + minter + ".");
    }

    // `vyn send bob --seal` from e1 to bob, a ready perch that shares lab.
    {
        const auto out = home.file("bob.out"), err = home.file("bob.err");
        ReadyPerch bob{spawn_vyn({"ready", "bob"}, out.string(), err.string())};
        ASSERT_GT(bob.pid, 0);
        ASSERT_TRUE(
            test_support::eventually([&] { return test_support::read_file(err) == "READY:bob\n"; }, patience))
            << test_support::read_file(err);
        ASSERT_TRUE(
            test_support::eventually([&] { return lab_registry_lists(home.home(), "bob"); }, patience))
            << logs_of(home.home());

        std::future<vyn::test::Run> sending;
        const EndsDaemonOnFailure ends{home};
        {
            test_support::ScopedEnv as_e1("VYN_ENDPOINT_ID", "e1");
            sending = std::async(std::launch::async, [] {
                return run_vyn_with("the decision", {"send", "bob", "--seal"});
            });
            auto open = overlay.next<wire::SealCeremonyOpenEvent>();
            ASSERT_TRUE(open);
            EXPECT_EQ(open->destination, "bob");
            EXPECT_EQ(open->subnet, "lab");
            EXPECT_EQ(proto::b64_decode(open->content_b64).value_or(""), "the decision");
            overlay.answer(open->ceremony_id, overlay.right_code());
            auto result = overlay.next<wire::SealCeremonyResultEvent>();
            ASSERT_TRUE(result);
            EXPECT_EQ(result->outcome, "admitted") << result->detail;
            sending.wait();
        }
        const auto sent = sending.get();
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        const auto records = seals();
        ASSERT_EQ(records.size(), 2u);
        const std::string& token = records[1].token;
        EXPECT_EQ(records[1].content_hash, store::seal_content_hash("the decision"));
        EXPECT_THAT(sent.err, ::testing::EndsWith(" seal=" + token + "\n"));
        EXPECT_TRUE(test_support::eventually(
            [&] { return test_support::read_file(out).find("seal=\"" + token + "\"") != std::string::npos; },
            patience))
            << test_support::read_file(out);
    }

    // Esc at the overlay: nothing minted, nothing counted.
    {
        auto minting = std::async(std::launch::async, [] {
            return run_vyn_with("never mind", {"seal", "mint", "--minter", "e1"});
        });
        const EndsDaemonOnFailure ends{home};
        auto open = overlay.next<wire::SealCeremonyOpenEvent>();
        ASSERT_TRUE(open);
        overlay.answer(open->ceremony_id, std::nullopt);
        const auto cancelled = minting.get();
        EXPECT_EQ(cancelled.exit_code, 1);
        EXPECT_EQ(cancelled.out, "");
        EXPECT_EQ(cancelled.err,
                  "the operator cancelled the seal ceremony at the overlay \u2014 nothing was minted, and no "
                  "attempt "
                  "was counted.\n");
        EXPECT_EQ(seals().size(), 2u);
    }

    stop_daemon(home, true);
}

}  // namespace
}  // namespace vyn::test::seal_verbs_e2e
