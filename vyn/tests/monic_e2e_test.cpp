// A recipient's monics reach the EVENT header of a live message, through the
// built binary in a temporary home.
#include <signal.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/monic/monic_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn {
namespace {

using test::run_vyn_with;
using test::spawn_vyn;
using test::wait_vyn;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(MonicDelivery, AFiringMonicRidesOnTheEventHeader) {
    test::BinaryHome h;
    h.keep_access_policy();
    auto store = store::context_store_open(store::tracked_dir_in(h.home()));
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store::monic_write(*store, "bob", "deploy", {{store::TriggerKind::Content, "deploy", false}},
                                   "check the release notes", 5, store::MonicOrigin::Manual));

    pid_t bob = spawn_vyn({"ready", "bob"}, h.file("bob.out"), h.file("bob.err"), "/dev/null");
    ASSERT_GT(bob, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            (void)wait_vyn(pid);
        }
    } reap{bob};
    ASSERT_TRUE(eventually([&] { return read_file(h.file("bob.err")) == "READY:bob\n"; }, 20s))
        << read_file(h.file("bob.err"));

    auto sent = run_vyn_with("deploy now", {"send", "bob", "--from", "alice"});
    EXPECT_EQ(sent.err, "SENT:bob\n");
    ASSERT_TRUE(
        eventually([&] { return read_file(h.file("bob.out")).find("</EVENT>") != std::string::npos; }, 10s));
    const std::string out = read_file(h.file("bob.out"));
    EXPECT_THAT(out, HasSubstr("mnemonics-json=\""));
    EXPECT_THAT(out, HasSubstr("check the release notes"));
    EXPECT_THAT(out, HasSubstr(">deploy now</EVENT>"));
}

}  // namespace
}  // namespace vyn
