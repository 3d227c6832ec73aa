// subnet join against a broker played by the test: each failed ceremony's
// line, the join itself, and the refusals that need no daemon at all.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "../../binary_home.hpp"
#include "../../run_binary.hpp"
#include "vyn/cli/handlers/subnet/join.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/transport.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::cli::subnet_join_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Printed {
    int code;
    std::string out, err;
};

// Accepts one client and answers its one request with `reply`; hands back the
// request it saw.
class OneReplyBroker {
  public:
    OneReplyBroker(const fs::path& socket, proto::Json reply) : path_(socket.string()) {
        auto listener = wire::transport_listen(path_);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
        thread_ = std::thread([this, reply = std::move(reply)] {
            auto conn = listener_->accept();
            if (!conn) return;
            if (!wire::recv_hello(*conn, wire::Role::Brain)) return;
            auto request =
                wire::read_frame(*conn, std::chrono::steady_clock::now() + std::chrono::seconds(5));
            if (!request) return;
            seen_ = *request;
            (void)wire::write_frame(*conn, wire::envelope_new("pair-joined", reply));
            (void)wire::read_frame(*conn, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        });
    }
    ~OneReplyBroker() {
        if (thread_.joinable()) thread_.join();
    }
    const std::string& path() const { return path_; }
    std::optional<wire::Envelope> seen() {
        if (thread_.joinable()) thread_.join();
        return seen_;
    }

  private:
    std::string path_;
    std::optional<wire::Listener> listener_;
    std::thread thread_;
    std::optional<wire::Envelope> seen_;
};

struct JoinHome {
    test_support::TempDir dir;
    fs::path home = dir.path / "home";
    int daemon_calls = 0;
    JoinHome() { fs::create_directories(store::identity_dir_in(home)); }

    JoinRun run(std::optional<std::string> socket) {
        return {home, true, [] { return std::uint64_t{59}; },
                [this](const fs::path&) {
                    ++daemon_calls;
                    return DaemonOnline{};
                },
                [socket]() -> std::expected<wire::BrokerClient, wire::IoError> {
                    if (!socket)
                        return std::unexpected(wire::IoError{wire::IoError::Kind::NotFound, "no broker", {}});
                    return wire::broker_connect(*socket, wire::now_unix_ms());
                }};
    }
    Printed join(std::optional<std::string> socket, std::optional<std::string_view> name,
                 std::optional<std::string_view> code, bool elevated = true) {
        JoinRun r = run(std::move(socket));
        r.elevated = elevated;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int exit = subnet_join_in(r, name, code, false);
        std::string out = ::testing::internal::GetCapturedStdout();
        return {exit, out, ::testing::internal::GetCapturedStderr()};
    }
};

TEST(SubnetJoin, EachFailedCeremonyHasItsLineAndExitsOne) {
    struct Case {
        proto::Json reply;
        std::string line;
        bool found = true;  // a member answered: no word on what the search went without
    };
    const std::vector<Case> cases = {
        {{{"ok", false}, {"class", "wrong-code"}, {"detail", "x"}},
         "JOIN_FAIL:lab: wrong code — read the CURRENT code off the member machine (`vyn subnet show-code`) "
         "and "
         "retry\n"},
        {{{"ok", false}, {"class", "expired-code"}, {"detail", "x"}},
         "JOIN_FAIL:lab: expired code — that code's 30-second step has passed; read the CURRENT code off the "
         "member machine (`vyn subnet show-code`) and retry\n"},
        {{{"ok", false}, {"class", "rate-limited"}, {"retry_after_secs", 40}, {"detail", ""}},
         "JOIN_RATE_LIMITED:lab: too many failed attempts — retry in 40s\n"},
        {{{"ok", false}, {"class", "rate-limited"}, {"detail", ""}},
         "JOIN_BUSY:lab: the member is mid-ceremony with another machine — retry in a moment\n"},
        {{{"ok", false}, {"class", "no-seed-holder"}, {"detail", "75s"}},
         "NO_SEED_HOLDER:lab: no member answered the rendezvous.\n- Is a member machine online (its vyn "
         "daemon "
         "running)?\n- Same subnet name on both sides? (names are exact)\n- Are both clocks within ±30s? "
         "(the "
         "rendezvous derives from the time)\ndetail: 75s\n",
         false},
        {{{"ok", false}, {"class", "clock-skew"}, {"detail", ""}},
         "JOIN_FAIL:lab: the member rejected this machine's clock — sync time (within ±30s) and retry\n"},
        {{{"ok", false}, {"class", "unknown-subnet"}, {"detail", ""}},
         "JOIN_FAIL:lab: the answering machine holds no subnet by that name\n"},
        {{{"ok", false}, {"class", "other"}, {"detail", "connect failed: no address to dial for ab"}},
         "JOIN_FAIL:lab: connect failed: no address to dial for ab\n", false},
        {{{"ok", false}, {"detail", "no class"}}, "JOIN_FAIL:lab: no class\n", false},
    };
    // The home's daemon.json names no relay and no lookup.
    const std::string without =
        "this search went without:\n"
        "- `lookup_bootstrap` is empty in daemon.json: a member on another network is not looked up\n"
        "- no relay is configured (`relay_urls` in daemon.json): a member behind a NAT is not reached through "
        "one\n";
    for (const auto& c : cases) {
        JoinHome h;
        OneReplyBroker broker(h.dir.path / "broker.sock", c.reply);
        auto printed = h.join(broker.path(), "lab", "123456");
        EXPECT_EQ(printed.code, 1) << c.line;
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(printed.err, "Searching for a \"lab\" member (LAN)…\n" + c.line + (c.found ? "" : without));
        // With --code exactly one attempt, and the code is only on the wire.
        auto seen = broker.seen();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->kind, "pair-join");
        EXPECT_EQ(seen->payload.at("code"), "123456");
        EXPECT_EQ(seen->payload.at("subnet"), "lab");
    }
}

// The search line names what the join searches by, as daemon.json and the
// environment set it up, and a member not found is reported with what the
// search went without, each naming the setting.
TEST(SubnetJoin, TheSearchNamesWhatItUsesAndAFailureWhatItWentWithout) {
    const std::string lan_off = "- LAN discovery is off (VYN_NET_LOCAL_DISCOVERY=off): a member on this network is "
                                "not found on it\n",
                      no_lookup = "- `lookup_bootstrap` is empty in daemon.json: a member on another network is "
                                  "not looked up\n",
                      relay_off = "- the relay is off (`\"relay\": \"disabled\"` in daemon.json): a member behind a "
                                  "NAT is not reached through one\n",
                      no_relay = "- no relay is configured (`relay_urls` in daemon.json): a member behind a NAT is "
                                 "not reached through one\n";
    const struct {
        const char* config;  // daemon.json; none: no file
        bool lan;
        std::string means, without;
    } cases[] = {
        {nullptr, true, "LAN", no_lookup + no_relay},
        {R"({"relay_urls": ["turn:198.18.0.1:3478"]})", true, "LAN + relay", no_lookup},
        {R"({"relay_urls": ["turn:198.18.0.1:3478"], "lookup_bootstrap": ["198.18.0.1:6881"]})", true,
         "LAN + relay + lookup", ""},
        {R"({"relay": "disabled", "relay_urls": ["turn:198.18.0.1:3478"], "lookup_bootstrap": ["198.18.0.1:6881"]})",
         true, "LAN + lookup", relay_off},
        {R"({"relay_urls": ["not-a-relay"], "lookup_bootstrap": ["198.18.0.1:6881"]})", true, "LAN + lookup",
         no_relay},
        {R"({"relay_urls": ["turn:198.18.0.1:3478"], "lookup_bootstrap": ["198.18.0.1:6881"]})", false,
         "relay + lookup", lan_off},
    };
    for (const auto& c : cases) {
        JoinHome h;
        if (c.config) std::ofstream(h.home / "daemon.json") << c.config;
        if (!c.lan) ::setenv("VYN_NET_LOCAL_DISCOVERY", "off", 1);
        OneReplyBroker broker(h.dir.path / "broker.sock",
                              {{"ok", false}, {"class", "no-seed-holder"}, {"detail", "meet probe timed out"}});
        auto printed = h.join(broker.path(), "lab", "123456");
        ::unsetenv("VYN_NET_LOCAL_DISCOVERY");
        EXPECT_EQ(printed.code, 1) << c.means;
        EXPECT_TRUE(
            printed.err.starts_with("Searching for a \"lab\" member (" + c.means + ")…\nNO_SEED_HOLDER:lab: "))
            << printed.err;
        const std::string tail = "detail: meet probe timed out\n" +
                                 (c.without.empty() ? std::string() : "this search went without:\n" + c.without);
        EXPECT_TRUE(printed.err.ends_with(tail)) << c.means << ":\n" << printed.err;
    }
}

// With nothing to search by, the join ends at once with the settings to
// change, and no search is asked of the daemon.
TEST(SubnetJoin, ASearchWithNothingToSearchByEndsAtOnce) {
    for (const bool code : {true, false}) {
        JoinHome h;
        std::ofstream(h.home / "daemon.json") << R"({"relay": "disabled"})";
        ::setenv("VYN_NET_LOCAL_DISCOVERY", "off", 1);
        OneReplyBroker broker(h.dir.path / "broker.sock", {{"ok", true}, {"detail", "Pinned"}});
        auto printed = h.join(broker.path(), "lab", code ? std::optional<std::string_view>("123456") : std::nullopt);
        ::unsetenv("VYN_NET_LOCAL_DISCOVERY");
        EXPECT_EQ(printed.code, 1);
        EXPECT_EQ(printed.err,
                  "Searching for a \"lab\" member (no LAN, relay or lookup)…\n"
                  "NO_SEED_HOLDER:lab: nothing to search by — LAN discovery, the relay and the address lookup are "
                  "all off\n"
                  "this search went without:\n"
                  "- LAN discovery is off (VYN_NET_LOCAL_DISCOVERY=off): a member on this network is not found on "
                  "it\n"
                  "- `lookup_bootstrap` is empty in daemon.json: a member on another network is not looked up\n"
                  "- the relay is off (`\"relay\": \"disabled\"` in daemon.json): a member behind a NAT is not "
                  "reached through one\n");
        EXPECT_FALSE(broker.seen().has_value());
    }
}

TEST(SubnetJoin, SuccessPrintsJoinedAndTheTrustLine) {
    JoinHome h;
    OneReplyBroker broker(h.dir.path / "broker.sock", {{"ok", true}, {"detail", "Pinned"}});
    auto printed = h.join(broker.path(), "lab", "123456");
    EXPECT_EQ(printed.code, 0);
    EXPECT_EQ(printed.out, "JOINED SUBNET: lab\n");
    EXPECT_THAT(printed.err, HasSubstr("now recognize and trust each other.\n"));
    EXPECT_THAT(printed.err, HasSubstr("Machines in \"lab\" will see each other shortly"));
    EXPECT_EQ(h.daemon_calls, 1);
}

TEST(SubnetJoin, RefusalsBeforeAnyDaemonOrBroker) {
    struct Case {
        std::optional<std::string_view> name, code;
        bool elevated;
        int exit;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"lab", std::nullopt, true, 0, "ALREADY_MEMBER:lab — this machine already holds the subnet\n"},
        // The code's value is in no line, the re-run hint included.
        {"lab", "987654", false, 3,
         "ELEVATION_REQUIRED: joining a subnet enrolls this machine into its trust fabric — re-run elevated "
         "(run "
         "as administrator / root)\nre-run elevated:\n  sudo env VYN_HOME="},
        {std::nullopt, "987654", true, 2,
         "USAGE: a subnet name is required — `vyn subnet join <name>` (or run interactively)\n"},
        {"../etc", "987654", true, 2, "INVALID_SUBNET_NAME: '../etc'"},
        // A code that is not six digits is looked at after the steps before
        // the daemon, in their order, and before the daemon.
        {"lab", "98765x", false, 3, "ELEVATION_REQUIRED: "},
        {std::nullopt, "98765x", true, 2,
         "USAGE: a subnet name is required — `vyn subnet join <name>` (or run interactively)\n"},
        {"../etc", "98765x", true, 2, "INVALID_SUBNET_NAME: '../etc'"},
        {"lab", "98765x", true, 0, "ALREADY_MEMBER:lab — this machine already holds the subnet\n"},
        {"ops", "98765x", true, 2,
         "USAGE: a subnet code is the 6 digits a member shows now (`vyn subnet show-code` on it) — the code "
         "given is not 6 digits\n"},
    };
    for (const auto& c : cases) {
        JoinHome h;
        std::ofstream(store::subnet_path_in(h.home))
            << R"({"subnets":[{"name":"lab","seed_hex":"00","epoch":1,"created":"5"}]})";
        auto printed = h.join(std::nullopt, c.name, c.code, c.elevated);
        EXPECT_EQ(printed.code, c.exit) << c.err;
        EXPECT_THAT(printed.err, ::testing::StartsWith(c.err));
        EXPECT_THAT(printed.err, Not(HasSubstr("987654")));
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(h.daemon_calls, 0) << c.err;
    }
}

// A code that is not six digits can never match: the built binary, elevated,
// refuses it at once without starting a daemon or repeating it. Unelevated,
// elevation is asked for first, as for any code given on the line.
TEST(SubnetJoin, TheBinaryRefusesACodeThatIsNotSixDigits) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_FORCE_UNELEVATED");
    test::BinaryHome h;
    // No display: the elevation refusal must not reach for pkexec or a terminal window.
    test_support::ScopedEnv display("DISPLAY", nullptr);
    test_support::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    {
        test_support::ScopedEnv unelevated("VYN_TEST_FORCE_UNELEVATED", "1");
        for (const std::string code : {"12", " 123456\n"}) {
            auto refused = test::run_vyn({"subnet", "join", "lab", "--code", code});
            EXPECT_EQ(refused.exit_code, 3) << refused.err;
            EXPECT_THAT(refused.err, ::testing::StartsWith("ELEVATION_REQUIRED: "));
            EXPECT_FALSE(fs::exists(h.home() / "daemon.pid")) << code;
        }
    }
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated run needs root";
    for (const std::string code : {"12", "abcdef", "1234567", "12345x", "123 456", ""}) {
        auto refused = test::run_vyn({"subnet", "join", "lab", "--code", code});
        EXPECT_EQ(refused.exit_code, 2) << code << "\n" << refused.err;
        EXPECT_EQ(refused.err,
                  "USAGE: a subnet code is the 6 digits a member shows now (`vyn subnet show-code` on it) — the "
                  "code given is not 6 digits\n")
            << code;
        EXPECT_FALSE(fs::exists(h.home() / "daemon.pid")) << code;
    }
}

TEST(SubnetJoin, DaemonAndBrokerFailuresEndWithOne) {
    JoinHome h;
    auto printed = h.join(std::nullopt, "lab", "123456");
    EXPECT_EQ(printed.code, 1);
    EXPECT_EQ(printed.err, "BROKER_CONNECT_FAIL: no broker\n");
}

}  // namespace
}  // namespace vyn::cli::subnet_join_test
