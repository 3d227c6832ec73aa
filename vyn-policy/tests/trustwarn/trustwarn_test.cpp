/*
 * Pins three things: the exact text of the trust warning, the stored override that replaces its
 * advisory line, and the markers that keep the warning from repeating. The text tests call a pure
 * formatter with a sender and an optional advisory. The override and marker tests each work in a
 * temporary home of their own, so they share no state and can run in any order. Within a marker
 * test the order counts: asking whether a warning is due records nothing, and only the separate
 * mark call silences later ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "../trust_test_support.hpp"
#include "vyn/policy/trustwarn/trustwarn.hpp"
#include "vyn/store/home.hpp"

namespace vyn::policy::trustwarn::trustwarn_test {
namespace {

using test_support::TempDir;

// Ends with its own line feed, so the advisory follows directly as the next line of the block.
const std::string kHead =
    "TRUST WARNING — this message is from mallory, who reached you through an access rule rather than "
    "through "
    "anything you decided about them. You hold no note about them.\n";
// The id lands in two places, as a bare shell word after --target and inside JSON within single
// quotes, so a quote or blank in it would change the command.
const std::string kMalloryClose =
    "Once you have decided what they are to you, record it and this warning stops: printf '%s' \"<what they "
    "are "
    "to you>\" | vyn endpoint monic add --target mallory --triggers "
    "'[{\"kind\":\"sender\",\"pattern\":\"mallory\",\"regex\":false}]'\n";

TEST(TrustWarningBlock, GoldenBlocks) {
    EXPECT_EQ(trust_warning_block(SenderEndpoint{"mallory"}, std::nullopt),
              kHead + std::string(default_advisory) + "\n" + kMalloryClose);
    // Counted in bytes, so any edit to the default wording has to update this number too.
    EXPECT_EQ(default_advisory.size(), 323u);
    EXPECT_EQ(trust_warning_block(SenderEndpoint{"mallory"}, std::string_view("be careful")),
              kHead + "be careful\n" + kMalloryClose);
    // A node sender gets no command to record a note, since there is no proven endpoint to put
    // after --target.
    EXPECT_EQ(
        trust_warning_block(SenderNode{"n1"}, std::nullopt),
        "TRUST WARNING — this message is from an unnamed sender on node n1, who reached you through an "
        "access rule rather than through anything you decided about them. You hold no note about them.\n" +
            std::string(default_advisory) +
            "\nTheir sender could not be proven, so there is nobody to record a note about — this warning "
            "stands until they reach you from a daemon that stamps its senders. To stop hearing from node n1 "
            "at all, remove the rule that admits it (`vyn endpoint access`).\n");
}

TEST(TrustWarningBlock, APeersIdNeverBecomesShellTextOrExtraLines) {
    auto block = trust_warning_block(SenderEndpoint{"x';rm -rf ~\n#"}, std::nullopt);
    // The sentence still shows the id, but its line feed becomes "?", which keeps the head on one
    // line.
    EXPECT_NE(block.find("from x';rm -rf ~?#, who"), std::string::npos) << block;
    EXPECT_NE(block.find("record it and this warning stops: vyn endpoint monic add --help\n"),
              std::string::npos);
    EXPECT_EQ(block.find("--target x'"), std::string::npos);
    // The preview placeholder reads as the real command would.
    auto preview = trust_warning_block(SenderEndpoint{std::string(preview_peer)}, std::nullopt);
    // The placeholder holds blanks and angle brackets, yet it is kept in the command instead of
    // falling back to --help as the id above does.
    EXPECT_NE(preview.find("--target <the peer who reached you> --triggers"), std::string::npos) << preview;
}

TEST(TrustWarningOverride, CheckTextBounds) {
    auto empty = trust_warning_check_text("   ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(),
              "an override must say something — to go back to the default advisory, withdraw it with `vyn "
              "endpoint trust-warning reset`");
    // "é" takes two bytes in UTF-8, so this text is 4000 bytes but 2000 characters; a limit
    // counted in bytes would refuse it.
    std::string at_limit;
    for (int i = 0; i < 2000; ++i)
        at_limit += "é";
    // With the blank and the line feed the input is 2002 characters, and it passes because
    // trimming comes before counting.
    auto ok = trust_warning_check_text(" " + at_limit + "\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, at_limit);
    auto over = trust_warning_check_text(at_limit + "é");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().count, 2001u);
    // rfind with position 0 matches only at the start, so the wording after the dash is left open.
    EXPECT_EQ(over.error().text().rfind("override is 2001 characters, over the 2000-character limit — ", 0),
              0u)
        << over.error().text();
}

TEST(TrustWarningOverride, SetStoresTrimmedTextAndResetWithdrawsIt) {
    TempDir home;
    EXPECT_EQ(trust_warning_override(home.path, "a1"), std::nullopt);
    ASSERT_TRUE(trust_warning_set(home.path, "a1", " be careful \n"));
    auto file = trust_warning_override_path_in(home.path, "a1");
    // The file holds the trimmed text plus one line feed, which the reader takes off again.
    EXPECT_EQ(test_support::read_file(file), "be careful\n");
    // mode_of gives 0 when stat fails, so a missing file fails here as well.
    EXPECT_EQ(testing::mode_of(file) & 0777, 0600u);
    EXPECT_EQ(trust_warning_override(home.path, "a1"), "be careful");

    // A refused text leaves the stored one as it was.
    EXPECT_FALSE(trust_warning_set(home.path, "a1", " \t\n"));
    EXPECT_EQ(test_support::read_file(file), "be careful\n");

    EXPECT_EQ(trust_warning_reset(home.path, "a1"), true);
    // Withdrawing twice is no error: the result tells whether there was an override to remove.
    EXPECT_EQ(trust_warning_reset(home.path, "a1"), false);
    EXPECT_EQ(trust_warning_override(home.path, "a1"), std::nullopt);

    // A blank file reads as the default.
    ASSERT_TRUE(trust_warning_set(home.path, "a1", "x"));
    { std::ofstream(file) << "  \n"; }
    EXPECT_EQ(trust_warning_override(home.path, "a1"), std::nullopt);
}

TEST(TrustWarningOverride, AnInvalidOwnerNeverNamesAPath) {
    TempDir home;
    // Besides the path forms, "a.b" is refused for its dot alone, as the endpoint-id rule admits
    // no dots.
    for (std::string owner : {"../escape", "", "a/b", "a.b"}) {
        auto set = trust_warning_set(home.path, owner, "text");
        ASSERT_FALSE(set) << owner;
        EXPECT_FALSE(set.error().empty());
        EXPECT_FALSE(trust_warning_reset(home.path, owner)) << owner;
        EXPECT_EQ(trust_warning_override(home.path, owner), std::nullopt);
    }
    // A refused owner leaves no directory behind in the home either.
    EXPECT_TRUE(testing::names_in(home.path).empty());
}

TEST(TrustWarningMarkers, OncePerSessionAndSender) {
    TempDir home;
    const SenderRef mallory = SenderEndpoint{"mallory"};
    EXPECT_TRUE(trust_warning_due(home.path, "s1", mallory));
    trust_warning_mark(home.path, "s1", mallory);
    EXPECT_FALSE(trust_warning_due(home.path, "s1", mallory));
    EXPECT_TRUE(trust_warning_due(home.path, "s2", mallory));
    EXPECT_TRUE(trust_warning_due(home.path, "s1", SenderEndpoint{"eve"}));
    // The same name as a node is a different sender, because the marker's file name starts with
    // the sender's kind.
    EXPECT_TRUE(trust_warning_due(home.path, "s1", SenderNode{"mallory"}));
    // One entry only: the queries for eve and for the node left no marker.
    EXPECT_EQ(testing::names_in(store::session_dir_in(home.path, "s1") / "trust-warned"),
              std::vector<std::string>{"endpoint-mallory"});

    // Session ids that differ only in "/" or ":" share one directory.
    trust_warning_mark(home.path, "a:b", SenderNode{"n1"});
    EXPECT_FALSE(trust_warning_due(home.path, "a/b", SenderNode{"n1"}));

    // No session, or a sender with no safe name: warned every time, nothing written.
    for (const SenderRef& unnamed :
         {SenderRef{SenderNode{"n.1"}}, SenderRef{SenderNode{""}}, SenderRef{SenderEndpoint{"../x"}}}) {
        trust_warning_mark(home.path, "s3", unnamed);
        EXPECT_TRUE(trust_warning_due(home.path, "s3", unnamed));
    }
    trust_warning_mark(home.path, "", mallory);
    EXPECT_TRUE(trust_warning_due(home.path, "", mallory));
    // Not even the session's directory is created when the sender can't be named.
    EXPECT_FALSE(std::filesystem::exists(store::session_dir_in(home.path, "s3")));
}

}  // namespace
}  // namespace vyn::policy::trustwarn::trustwarn_test
