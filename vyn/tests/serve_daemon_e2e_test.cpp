// `vyn serve` through the built binary against a real daemon: the verb's
// requests reach the daemon's serve host, which writes the home's serving
// registry under its lock, and its refusals come back as the verb's lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "two_daemons.hpp"
#include "vyn/daemon/serve_host.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/serving/registry.hpp"

namespace vyn::serve_daemon_e2e_test {
namespace {

using test::run_vyn;
using ::testing::HasSubstr;

const std::string no_docs_line =
    "DOCS_PORT_DISCOVERY_FAILED: DOCS_LISTENER_UNAVAILABLE: the running daemon has no bound docs listener\n";

std::vector<store::ServedEntry> registry_entries(const std::filesystem::path& home) {
    auto registry = store::serving_registry_load(store::serving_registry_path_in(home));
    EXPECT_TRUE(registry) << registry.error().text();
    return registry ? registry->entries : std::vector<store::ServedEntry>{};
}

// The entry is registered whether or not the daemon has a docs server to
// name its link; without one the verb says so and exits 1, as it does for any
// change the daemon made before the link could be built.
void expect_added(const test::Run& run, const std::string& name) {
    if (run.exit_code == 0) {
        EXPECT_THAT(run.out, HasSubstr("/f/" + name + " ["));
    } else {
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, no_docs_line);
    }
}

TEST(ServeDaemon, TheVerbsReachTheDaemonsServeHost) {
    test::BinaryHome h;
    h.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
    std::filesystem::create_directories(h.file("one"));
    std::filesystem::create_directories(h.file("two"));
    std::ofstream(h.file("one/b.txt")) << "one";
    std::ofstream(h.file("two/b.txt")) << "two";

    expect_added(run_vyn({"serve", "add", h.file("one/b.txt").string()}), "b.txt");
    expect_added(run_vyn({"serve", "add", h.file("two/b.txt").string(), "--as", "b.txt"}), "b~1.txt");
    auto entries = registry_entries(h.home());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, h.file("one/b.txt").string());
    EXPECT_EQ(entries[0].served_name, "b.txt");
    EXPECT_EQ(entries[1].served_name, "b~1.txt");
    EXPECT_EQ(entries[0].origin, std::nullopt);

    auto removed = run_vyn({"serve", "rm", "b.txt"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "REMOVED: b.txt [" + entries[0].id + "] (source retained)\n");
    auto again = run_vyn({"serve", "rm", "b.txt"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "SERVE_NOT_FOUND: b.txt\n");
    EXPECT_EQ(registry_entries(h.home()).size(), 1u);

    // The LAN listener is not part of this build: every LAN request says so.
    const std::string not_built = std::string(daemon::lan_bootstrap_not_built_text) + "\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"serve", "lan"}, {"serve", "lan", "--bootstrap"}, {"serve", "lan", "--stop"}}) {
        auto lan = run_vyn(args);
        EXPECT_EQ(lan.exit_code, 1) << args.back();
        EXPECT_EQ(lan.err, not_built) << args.back();
    }

    test::stop_daemon(h);
}

}  // namespace
}  // namespace vyn::serve_daemon_e2e_test
