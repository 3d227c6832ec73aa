// A hosted endpoint's road as a new user walks it, through the built binary on
// a fresh home and a real daemon: a ring to a bound, idle hosted endpoint is
// typed into it as a send is, and its reply ends the ring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "hosted_home.hpp"
#include "run_binary.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"

namespace vyn::hosted_road_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostedHome;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

TEST(HostedRoadE2e, ARingToAnIdleHostedEndpointIsTypedAndItsReplyEndsTheRing) {
    HostedHome h;
    h.keep_access_policy();
    const auto out = h.file("session.out");
    test::hosted_adapter(h.file("testh"), out);
    ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(h.home()), h.file("testh"), 1));
    auto node = test::start_node();
    ASSERT_EQ(node.exit_code, 0) << node.err;
    ASSERT_TRUE(h.bring_up("ep1"));
    ASSERT_TRUE(eventually([&] { return fs::exists(h.dir("ep1") / ".idle"); }, 30s))
        << read_file(out.string() + ".hook");

    auto ring = std::async(std::launch::async, [] {
        return test::run_vyn_with("ping from the ring\n", {"ring", "ep1", "--from", "alice", "--timeout", "30s"});
    });
    const bool typed =
        eventually([&] { return read_file(out).find("ping from the ring") != std::string::npos; }, 20s);
    EXPECT_TRUE(typed) << read_file(out) << h.log();
    if (typed) {
        auto reply = test::run_vyn_with("pong\n", {"send", "alice", "--from", "ep1"});
        EXPECT_EQ(reply.exit_code, 0) << reply.err;
    }
    auto rang = ring.get();
    EXPECT_EQ(rang.exit_code, 0) << rang.err;
    EXPECT_THAT(rang.out, HasSubstr("pong"));
    EXPECT_THAT(rang.err, ::testing::Not(HasSubstr("QUEUED_NO_REPLY")));
}

}  // namespace vyn::hosted_road_e2e_test
