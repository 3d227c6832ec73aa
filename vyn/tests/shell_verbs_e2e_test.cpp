// The shell verbs of the built binary beside a running daemon: spawn a shell,
// let its program bind by its link token, list it, send it a line, tear it
// down, and the program is gone with its record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::shell_verbs_e2e_test {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using ::testing::HasSubstr;
using ::testing::Not;

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(ShellVerbsE2e, SpawnBindListSendTeardown) {
    test::BinaryHome h;
    auto start = test::start_node();
    ASSERT_EQ(start.exit_code, 0) << start.err;
    const auto adapters = store::adapters_dir_in(h.home());
    write_text(adapters / "tool" / "record.toml",
               "name = \"tool\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"/nowhere\"\n"
               "registered_at_ms = 1\nactive = true\n");
    write_text(adapters / "tool" / "manifest.toml",
               "[adapter]\nname = \"tool\"\nkind = \"shell\"\nversion = \"1.0.0\"\nmin_vyn_core_version = "
               "\"0.70.0\"\n\n[shell]\nspawn = \"sleep 120\"\nbroadcast = \"subnet\"\n");

    // The owner is an endpoint of this node (a bind looks only through endpoints' shells).
    write_text(store::endpoint_root_dir_in(h.home()) / "o1" / "info.json", "{}");

    auto spawned = run_vyn({"shell", "spawn", "tool", "--owner", "o1", "--alias", "box"});
    ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(spawned.err, m, std::regex("SHELL_SPAWNED:tool-0 owner=o1 pid=([0-9]+) "
                                                              "status=offline \\(online at bind\\)")))
        << spawned.err;
    const auto pid = static_cast<std::uint32_t>(std::stoul(m[1]));
    EXPECT_TRUE(sys::pid_alive(pid));
    const auto perch = store::endpoint_root_dir_in(h.home()) / "o1" / "shells" / "tool-0";
    const auto token = hubs::shell_link_token_read(perch);
    ASSERT_TRUE(token);
    EXPECT_THAT(spawned.err + spawned.out, Not(HasSubstr(*token)));

    auto listed = run_vyn({"shell", "list", "--owner", "o1"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "box \u2192 tool-0 (tool), offline\ninstantiable shell adapters (vyn shell spawn <adapter>):\n"
              "  tool (broadcast=subnet)\n");

    auto bound = run_vyn({"api", "bind-shell", "--link", *token});
    EXPECT_EQ(bound.exit_code, 0) << bound.err;
    EXPECT_THAT(bound.err, HasSubstr("BOUND_SHELL:tool-0 owner=o1 status=online\n"));
    EXPECT_EQ(bound.out, "");
    listed = run_vyn({"shell", "list", "--owner", "o1"});
    EXPECT_THAT(listed.out, HasSubstr("box \u2192 tool-0 (tool), online\n"));

    auto sent = run_vyn({"shell", "send", "box", "hello there", "--owner", "o1"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.err, "SHELL_SPOOLED:tool-0 text (relay drain: api poll --link)\n");
    auto rows = store::spool_peek_pending(perch);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    auto body = hubs::link_unstamp(hubs::link_key_derive(*token), (*rows)[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, hubs::shellchan_render_text("o1", "hello there"));

    auto torn = run_vyn({"shell", "teardown", "box", "--owner", "o1"});
    EXPECT_EQ(torn.exit_code, 0) << torn.err;
    EXPECT_THAT(torn.err, HasSubstr("SHELL_TORNDOWN:tool-0 (slot + alias freed)\n"));
    EXPECT_FALSE(fs::exists(perch));
    EXPECT_TRUE(test_support::eventually([&] { return !sys::pid_alive(pid); }, std::chrono::seconds(20)));

    // The token of a torn-down shell binds nothing.
    auto rebound = run_vyn({"api", "bind-shell", "--link", *token});
    EXPECT_EQ(rebound.exit_code, 1);
    EXPECT_THAT(rebound.err, HasSubstr("BIND_SHELL_REFUSED: no instance holds this link token\n"));
    (void)run_vyn({"node", "stop"});
}

}  // namespace
}  // namespace vyn::shell_verbs_e2e_test
