// How seal describe shows a minter: its node part by the one known node it
// names (letter case ignored, the short form as written), and unchanged in
// every case it cannot resolve; and the record of a bare mid-turn seal.
#include <gtest/gtest.h>

#include "vyn/cli/api/minter_display.hpp"

namespace vyn::cli::api::minter_display_test {
namespace {

const std::string full = "ab12cd34" + std::string(56, 'f');

TEST(MinterDisplay, ANodePartNamingOneKnownNodeShowsItsLabel) {
    struct Case {
        const char* name;
        KnownNodeLabels known;
        std::string minter;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"upper case, short", {{full, "Laptop"}}, "a@AB12", "a@Laptop (AB12\u2026)"},
        {"a full id keeps eight characters", {{full, "Laptop"}}, "a@" + full, "a@Laptop (ab12cd34\u2026)"},
        {"a blank label", {{full, " \t"}}, "a@ab12", "a@ab12\u2026"},
        {"an empty node part names the only node", {{full, "Laptop"}}, "a@", "a@Laptop (\u2026)"},
        {"no at sign", {{full, "Laptop"}}, "ab12", "ab12"},
        {"two known ids begin with it", {{full, "Laptop"}, {"ab12ffff", "Desk"}}, "a@ab12", "a@ab12"},
        {"none begins with it", {{full, "Laptop"}}, "a@cd", "a@cd"},
        {"an empty map", {}, "a@ab12", "a@ab12"},
        {"an empty node part with two nodes", {{full, "Laptop"}, {"cd", "Desk"}}, "a@", "a@"},
        {"the split is at the first at sign", {{full, "Laptop"}}, "a@ab12@x", "a@ab12@x"},
        // Full Unicode lower-casing, not ASCII: the Kelvin sign lowers to "k".
        {"a non-ASCII node part", {{"k1", "Kay"}}, "a@\u212a1", "a@Kay (\u212a1\u2026)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(minter_display(c.minter, c.known), c.shown);
    }
}

TEST(MinterDisplay, TheLookupStopsAtTheSecondMatch) {
    const KnownNodeLabels known = {{"aa01", "One"}, {"aa02", "Two"}, {"ab00", "Three"}};
    EXPECT_EQ(known_node_label_by_prefix(known, "aa0"), std::nullopt);
    EXPECT_EQ(known_node_label_by_prefix(known, "ab"), "Three");
    EXPECT_EQ(known_node_label_by_prefix(known, "aa02"), "Two");
    EXPECT_EQ(known_node_label_by_prefix(known, "b"), std::nullopt);
}

TEST(BareMidturnResult, RecordsARefusedSealFromTheEndpointWithoutATarget) {
    const auto a = bare_midturn_result("a1", 77);
    EXPECT_EQ(a, (store::DispatchResult{"a1", std::nullopt, store::DispatchStatus::seal_refused("SEAL_BARE_MIDTURN"),
                                        77}));
    EXPECT_EQ(a, bare_midturn_result("a1", 77));
    EXPECT_EQ(store::dispatch_result_line(a).value(), "{\"from\":\"a1\",\"status\":{\"seal_refused\":{\"reason\":"
                                                      "\"SEAL_BARE_MIDTURN\"}},\"at_ms\":77}");
}

}  // namespace
}  // namespace vyn::cli::api::minter_display_test
