// The unlisted rows' probes: rows without a node are never asked and come
// back "not asked"; the others take their answers in row order.
#include "vyn/cli/handlers/endpoint/unlisted_probe.hpp"

#include <gtest/gtest.h>

namespace vyn::cli::unlisted_probe_test {
namespace {

using net::wire::Presence;

TEST(UnlistedWorklist, AsksOnlyRowsWithANodeAndKeepsRowOrder) {
    const std::vector<RelationRow> rows{
        {"bob", "you knocked", std::string("n1"), ContactRelation::InvitedOutbound},
        {"eve", "your rule names it", std::nullopt, ContactRelation::AdmitsInbound},
        {"amy", "traffic", std::string("n2"), ContactRelation::RecentTraffic},
    };
    std::vector<std::string> asked;
    const auto probed = unlisted_worklist(rows, "me", [&](const std::string& asker, const std::string& endpoint,
                                                          const std::string& node) {
        EXPECT_EQ(asker, "me");
        return endpoint == "bob" && node == "n1" ? Presence::Listening : Presence::Busy;
    });
    ASSERT_EQ(probed.size(), 3u);
    EXPECT_EQ(probed[0].presence, Presence::Listening);
    EXPECT_EQ(probed[1].presence, std::nullopt);
    EXPECT_EQ(probed[2].presence, Presence::Busy);

    const auto bob = unlisted_row_json(probed[0]);
    EXPECT_EQ(bob.provenance, "invited-outbound");
    EXPECT_EQ(bob.state, "UNLISTED");
    EXPECT_EQ(bob.presence, "listening");
    const auto eve = unlisted_row_json(probed[1]);
    EXPECT_EQ(eve.node, std::nullopt);
    EXPECT_EQ(eve.presence, std::nullopt);
    EXPECT_EQ(eve.provenance, "admits-inbound");
    EXPECT_TRUE(unlisted_worklist({}, "", nullptr).empty());
}

}  // namespace
}  // namespace vyn::cli::unlisted_probe_test
