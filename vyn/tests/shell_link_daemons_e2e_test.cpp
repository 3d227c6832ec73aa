// A shell link between two daemons of the built binary on loopback, both in
// subnet "lab": A's broker client dials B and relinks an offline shell of
// B's endpoint bob; B's dispatch loop hands the stream to the link server,
// which launches the shell's binary. A deny rule for A's node on SHELL_LINK
// makes B close the stream with no reply and log the refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "two_daemons.hpp"
#include "vyn/net/xnode/shell_link.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::shell_link_daemons_e2e_test {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// bob on B with one offline shell of a registered shell adapter; its name.
std::string bob_with_shell(const fs::path& home) {
    const auto root = store::endpoint_root_dir_in(home);
    write_text(root / "bob" / "info.json", "{}");
    const auto adapters = store::adapters_dir_in(home);
    write_text(adapters / "tool" / "record.toml",
               "name = \"tool\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\n"
               "registered_at_ms = 1\nactive = true\n");
    write_text(adapters / "tool" / "manifest.toml",
               "[adapter]\nname = \"tool\"\nkind = \"shell\"\nversion = \"1.0.0\"\nmin_vyn_core_version = "
               "\"0.70.0\"\n\n[shell]\nspawn = \"sleep 60\"\n");
    auto name = store::shell_create(root, "bob", "tool", std::nullopt);
    EXPECT_TRUE(name);
    return name.value_or("");
}

std::expected<net::xnode::LinkClientOutcome, wire::IoError> relink(const fs::path& a_home, const fs::path& b_home,
                                                                   const std::string& shell) {
    auto a = test::client_of(a_home);
    auto b = test::client_of(b_home);
    const auto b_status = test::enabled_status(b);
    test::enabled_status(a);
    EXPECT_TRUE(test::net_consumers_up(a_home)) << test::logs_of(a_home);
    EXPECT_TRUE(test::net_consumers_up(b_home)) << test::logs_of(b_home);
    auto dialed = wire::broker_net_dial(a, b_status.addr);
    EXPECT_TRUE(dialed) << dialed.error().text();
    if (!dialed) return std::unexpected(dialed.error());
    return net::xnode::shell_link_request(a, net::xnode::Peer::of(*dialed),
                                          net::shelllink::ShellLinkRequest{"bob", shell, "relink", {}, "op-1"});
}

std::string outcome_text(const std::expected<net::xnode::LinkClientOutcome, wire::IoError>& got) {
    if (!got) return "error: " + got.error().text();
    switch (got->kind) {
        case net::xnode::LinkClientOutcome::Kind::Ok:
            return "Ok: " + got->detail;
        case net::xnode::LinkClientOutcome::Kind::NoShell:
            return "NoShell";
        case net::xnode::LinkClientOutcome::Kind::Failed:
            return "Failed: " + got->detail;
        case net::xnode::LinkClientOutcome::Kind::NoReply:
            break;
    }
    return "NoReply";
}

TEST(ShellLinkDaemons, ARelinkLaunchesTheShellAndADenyRuleGetsNoReply) {
    test_support::ScopedEnv ntp("VYN_NTP_SERVER", "off");
    test::BinaryHome a;
    a.keep_access_policy();
    test::join_lab(a.home());
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a));
    const auto a_id = store::local_node_id_or_empty_at(store::node_key_path_in(a.home()));
    ASSERT_EQ(a_id.size(), 64u);
    {
        test::BinaryHome b;  // its environment holds from here on
        b.keep_access_policy();
        test::join_lab(b.home());
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b));
        const auto shell = bob_with_shell(b.home());
        const auto shell_dir = store::endpoint_root_dir_in(b.home()) / "bob" / "shells" / shell;

        auto relinked = relink(a.home(), b.home(), shell);
        const auto launch = store::shell_process_identity(shell_dir);
        ASSERT_TRUE(launch) << outcome_text(relinked) << "\n" << test::logs_of(b.home());
        EXPECT_EQ(outcome_text(relinked), fmt::format("Ok: relinked {} pid={} (online at bind)", shell, launch->pid));

        // A deny rule on bob for A's node: the stream ends with no reply.
        write_text(store::access_path_in(b.home()),
                   fmt::format(R"({{"version":2,"endpoints":[{{"endpoint":"bob","rules":[{{"subject":{{"kind":"node",)"
                               R"("node":"{}"}},"surfaces":["SHELL_LINK"],"decision":"deny"}}]}}]}})",
                               a_id));
        auto refused = relink(a.home(), b.home(), shell);
        EXPECT_EQ(outcome_text(refused), "NoReply");
        EXPECT_TRUE(eventually(
            [&] {
                return test::logs_of(b.home()).find("ACCESS_REFUSED SHELL_LINK to bob from " + a_id +
                                                    " (tier EndpointRule(") != std::string::npos;
            },
            10s))
            << test::logs_of(b.home());

        if (launch && launch->pid > 0) sys::kill_process_tree(launch->pid);
        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::shell_link_daemons_e2e_test
