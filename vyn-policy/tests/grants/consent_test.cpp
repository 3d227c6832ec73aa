// A person's consent answer: how the typed text reads, and what "always"
// does to the grant store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/policy/grants/consent.hpp"

namespace vyn::policy::grants {
namespace {

TEST(ConsentAnswer, ReadsTheTypedLine) {
    struct Case {
        std::string text;
        bool always_offered;
        ConsentAnswer answer;
    };
    const std::vector<Case> cases{
        {" ONCE ", true, ConsentAnswer::Once},  {"o", false, ConsentAnswer::Once},
        {"a\n", true, ConsentAnswer::Always},   {"Always", true, ConsentAnswer::Always},
        {"always", false, ConsentAnswer::Deny}, {"yes", true, ConsentAnswer::Deny},
        {"", true, ConsentAnswer::Deny},        {"on ce", true, ConsentAnswer::Deny},
    };
    for (const auto& c : cases)
        EXPECT_EQ(consent_answer(c.text, c.always_offered), c.answer) << c.text;
}

TEST(ConsentAnswer, OnlyAlwaysAddsARowAndOnlyOnce) {
    const GrantRow asked{"spawn-shell", "ep1", "n1", "sh"};
    GrantStore store;
    EXPECT_EQ(consent_answer_apply(store, asked, ConsentAnswer::Once), ConsentAnswer::Once);
    EXPECT_EQ(consent_answer_apply(store, asked, ConsentAnswer::Deny), ConsentAnswer::Deny);
    EXPECT_TRUE(store.rows.empty());
    EXPECT_EQ(consent_answer_apply(store, asked, ConsentAnswer::Always), ConsentAnswer::Always);
    EXPECT_EQ(consent_answer_apply(store, asked, ConsentAnswer::Always), ConsentAnswer::Always);
    EXPECT_EQ(store.rows, std::vector<GrantRow>{asked});
}

}  // namespace
}  // namespace vyn::policy::grants
