/*
 * Checks the notification hooks against a temporary home. A registry written to disk must load
 * back as one short entry per instance, grouped by file name and then by id, and an answer that
 * fits no knock sent from here must get the ignored reply. The second test points VYN_HOME at its
 * own directory, since that call is given no home.
 */
#include "vyn/net/notif/notif_hooks.hpp"

#include <gtest/gtest.h>

#include "vyn/net/answermsg/answermsg.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net::notif {
namespace {

TEST(NotifHooks, RegistryFilesReduceToWhatRoutingReads) {
    test_support::TempDir home;
    registry::SubnetRegistry lab;
    registry::Instance live;
    live.node = std::string(64, 'b');
    live.last_active_ms = 42;
    registry::Instance gone;
    gone.node = std::string(64, 'c');
    gone.status = registry::Status::Offline;
    // Both instances share one id, so the view must keep two entries in this order; the offline
    // one has no activity time and reads as nullopt, not 0.
    lab.by_id["r"] = {live, gone};
    const auto dir = store::registry_dir_path_in(home.path);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(store::registry_file_write(dir / "lab.json", registry::subnet_registry_file_text(lab)));

    const auto view = notif_hooks_in(home.path).load_registries();
    ASSERT_TRUE(view.contains("lab"));
    EXPECT_EQ(view.at("lab").at("r"),
              (std::vector<msg::NotifInstance>{{live.node, false, 42}, {gone.node, true, std::nullopt}}));
}

TEST(NotifHooks, AnswerIntakeRepliesWithTheVerdictWord) {
    test_support::TempDir home;
    test_support::ScopedEnv env{"VYN_HOME", home.path.c_str()};
    auto odd = wire::answer_record_new("k-1", "them", true);
    // Only the outcome word is spoiled, so an unknown word must be answered as ignored.
    odd.outcome = "maybe";
    EXPECT_EQ(knock_answer_apply(odd, std::string(64, 'b')), wire::answer_reply_ignored());
    // No knock of that id was sent from here: nothing applies.
    EXPECT_EQ(knock_answer_apply(wire::answer_record_new("k-1", "them", false), std::string(64, 'b')),
              wire::answer_reply_ignored());
}

}  // namespace
}  // namespace vyn::net::notif
