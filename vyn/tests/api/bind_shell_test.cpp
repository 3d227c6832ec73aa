// `api bind-shell` by link token: only the current token of an instance binds
// it, the tunnel follows the adapter, and the owner's activity is handed on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyn/cli/api/bind_shell.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::bind_shell_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Drives run_bind_shell in-process against a temporary root and compares its exit code and error
// text with fixed strings. A test writes the owner's info.json, creates the shell under it, plants
// link.token in the shell's directory and only then calls the verb, because the token is looked up
// among shells on disk. BindShellEnv carries the root, the adapter directory, the clock and the
// activity writer, so the test controls all of them. The struct below keeps the arguments of one
// activity write for checking after the call.
struct Bound {
    std::string owner, shell, token, frame;
};

TEST(BindShell, TheCurrentTokenAloneBindsAndTheOwnersActivityFollows) {
    test_support::TempDir dir;
    proto::StringSink err;
    BindShellEnv env;
    env.err = &err;
    env.root = dir.path / "qavery";
    env.link.adapters = dir.path / "adapters";
    std::vector<Bound> writes;
    // The arguments are views, so each is copied into an owning string before the callback
    // returns. The error it returns must not reach the caller: the bind below still exits with 0
    // and prints one line.
    env.activity_write = [&](std::string_view o, std::string_view s, std::string_view t,
                             std::string_view f) -> std::expected<void, std::string> {
        writes.push_back({std::string(o), std::string(s), std::string(t), std::string(f)});
        return std::unexpected(std::string("no hub"));  // dropped, whatever it says
    };
    env.now_ms = [] { return std::uint64_t{777}; };

    // The owner is an endpoint of this node: only endpoints' shells are looked through.
    fs::create_directories(env.root / "alice");
    ASSERT_TRUE(store::write_atomic(env.root / "alice" / "info.json", "{}"));
    const auto id = store::shell_create(env.root, "alice", "tool", std::nullopt).value();
    const auto perch = env.root / "alice" / "shells" / id;
    const std::string token(32, 'd');
    ASSERT_TRUE(store::write_atomic(perch / "link.token", token));
    ASSERT_TRUE(store::write_atomic(perch / "link.token.retired", std::string(32, 'e')));

    // The first value is the one stored as retired, the others are a short word and no token; the
    // same line answers all three.
    for (const std::string& wrong : {std::string(32, 'e'), std::string("zz"), std::string()}) {
        // The sink accumulates, so it is emptied before each exact comparison.
        err = {};
        EXPECT_EQ(run_bind_shell(wrong, env), 1);
        EXPECT_EQ(err.str(), "BIND_SHELL_REFUSED: no instance holds this link token\n");
    }
    EXPECT_EQ(store::shell_record_read(perch)->status, "offline");
    EXPECT_TRUE(writes.empty());

    err = {};
    EXPECT_EQ(run_bind_shell(token, env), 0);
    // The adapter is not registered: no tunnel to open, and nothing said of it.
    EXPECT_EQ(err.str(), "BOUND_SHELL:tool-0 owner=alice status=online\n");
    EXPECT_EQ(store::shell_record_read(perch)->status, "online");
    // An ASSERT, since the lines below index the first entry.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].owner, "alice");
    EXPECT_EQ(writes[0].shell, "tool-0");
    EXPECT_EQ(writes[0].token, token);
    // No recorded flip: busy, stamped now.
    EXPECT_THAT(writes[0].frame, HasSubstr("777"));
}

TEST(BindShell, ATunnelThatCannotOpenWarnsAndTheBindStands) {
    test_support::TempDir dir;
    proto::StringSink err;
    BindShellEnv env;
    env.err = &err;
    env.root = dir.path / "qavery";
    env.link.adapters = dir.path / "adapters";
    // Here the adapter is registered and its manifest enables a tunnel, so the bind goes on to try
    // opening one.
    const auto adapters = env.link.adapters / "tunneled";
    fs::create_directories(adapters);
    ASSERT_TRUE(store::write_atomic(adapters / "record.toml",
                                    "name = \"tunneled\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = "
                                    "\"/nowhere\"\nregistered_at_ms = 1\nactive = true\n"));
    ASSERT_TRUE(store::write_atomic(adapters / "manifest.toml",
                                    "[adapter]\nname = \"tunneled\"\nkind = \"shell\"\nversion = \"1.0.0\"\n"
                                    "min_vyn_core_version = \"0.70.0\"\n\n[shell]\nspawn = \"sleep 1\"\n\n"
                                    "[shell.tunnel]\nenable = true\n"));
    fs::create_directories(env.root / "alice");
    ASSERT_TRUE(store::write_atomic(env.root / "alice" / "info.json", "{}"));
    const auto id = store::shell_create(env.root, "alice", "tunneled", std::nullopt).value();
    ASSERT_TRUE(store::write_atomic(env.root / "alice" / "shells" / id / "link.token", std::string(32, 'f')));

    // The failed tunnel adds a second line after the bound line and leaves the exit code at 0.
    EXPECT_EQ(run_bind_shell(std::string(32, 'f'), env), 0);
    EXPECT_EQ(err.str(), "BOUND_SHELL:tunneled-0 owner=alice status=online\nSHELL_TUNNEL_WARN:tunneled-0: " +
                             std::string(hubs::tunnel_hub_absent) + "\n");
}

}  // namespace
}  // namespace vyn::cli::api::bind_shell_test
