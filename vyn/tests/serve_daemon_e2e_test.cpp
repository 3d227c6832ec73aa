// `vyn serve` through the built binary against a real daemon: the verb's
// requests reach the daemon's serve host, which writes the home's serving
// registry under its lock and names each entry's link on the daemon's docs
// server, and its refusals come back as the verb's lines; the LAN listener
// stays down for a binary that is no verified, applied release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "two_daemons.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/serving/registry.hpp"

namespace vyn::serve_daemon_e2e_test {
namespace {

using test::run_vyn;
using ::testing::HasSubstr;

std::vector<store::ServedEntry> registry_entries(const std::filesystem::path& home) {
    auto registry = store::serving_registry_load(store::serving_registry_path_in(home));
    EXPECT_TRUE(registry) << registry.error().text();
    return registry ? registry->entries : std::vector<store::ServedEntry>{};
}

// The entry's link is on the daemon's own docs server.
void expect_added(const test::Run& run, const std::string& name, std::uint16_t docs_port) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(":" + std::to_string(docs_port) + "/"));
    EXPECT_THAT(run.out, HasSubstr("/f/" + name + " ["));
}

TEST(ServeDaemon, TheVerbsReachTheDaemonsServeHost) {
    test::BinaryHome h;
    h.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
    std::filesystem::create_directories(h.file("one"));
    std::filesystem::create_directories(h.file("two"));
    std::ofstream(h.file("one/b.txt")) << "one";
    std::ofstream(h.file("two/b.txt")) << "two";

    // The daemon's docs URL names the port it bound (the test picks none).
    auto docs = run_vyn({"docs", "url"});
    ASSERT_EQ(docs.exit_code, 0) << docs.err;
    ASSERT_THAT(docs.out, ::testing::StartsWith("http://localhost:"));
    const auto docs_port = static_cast<std::uint16_t>(std::stoul(docs.out.substr(17)));
    ASSERT_NE(docs_port, 0);

    expect_added(run_vyn({"serve", "add", h.file("one/b.txt").string()}), "b.txt", docs_port);
    expect_added(run_vyn({"serve", "add", h.file("two/b.txt").string(), "--as", "b.txt"}), "b~1.txt", docs_port);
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

    // A test build is no signed release: the listener refuses to start, and
    // status and stop find none running.
    auto started = run_vyn({"serve", "lan", "--bootstrap"});
    EXPECT_EQ(started.exit_code, 1);
    EXPECT_THAT(started.err, ::testing::StartsWith("LAN_BOOTSTRAP_REFUSED:unsigned-exe"));
    auto status = run_vyn({"serve", "lan"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "LAN_BOOTSTRAP_NOT_UP\n");
    auto stopped = run_vyn({"serve", "lan", "--stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_THAT(stopped.out, ::testing::StartsWith("LAN_BOOTSTRAP_NOT_UP\n"));

    test::stop_daemon(h);
}

}  // namespace
}  // namespace vyn::serve_daemon_e2e_test
