// A person's consent answer: how the typed text reads, and what "always"
// does to the grant store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/policy/grants/consent.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::grants {
namespace {

// Outer white space and case are ignored, and "o" and "a" stand for the full words. All else is a
// denial, including an empty line and "on ce", whose inner space is kept. Typing "always" when it
// was not offered denies too; it does not fall back to Once.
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
    // The answer comes back as Always although the row is already there, so the return value does
    // not tell whether the store changed.
    EXPECT_EQ(consent_answer_apply(store, asked, ConsentAnswer::Always), ConsentAnswer::Always);
    EXPECT_EQ(store.rows, std::vector<GrantRow>{asked});
}

// Endpoint records of a test's own root: online or not, with a stamp or without.
struct ConsentRoot {
    test_support::TempDir tmp;
    // Built from tmp, so tmp has to be declared above it: members are initialised in the order of
    // their declaration.
    std::filesystem::path root = tmp.path / "qavery";
    void endpoint(const std::string& id, const std::string& status, std::optional<std::uint64_t> stamp) {
        std::filesystem::create_directories(root / id);
        auto record = store::info_json_new(id, "1", 1, "s", "live_agent");
        record.status = status;
        record.last_active_ms = stamp;
        // A failed ASSERT leaves this helper but not the test that called it, which would go on
        // without the record.
        ASSERT_TRUE(store::info_write_locked(root / id, record));
    }
};

TEST(CapabilityVerdict, TheMostRecentlyActiveOnlineEndpointIsAskedAndTiesGoToTheSmallerId) {
    ConsentRoot r;
    // The root directory is first made by endpoint(), so at this point it does not exist. The pick
    // must answer with none and not fail.
    EXPECT_EQ(consent_target_pick(r.root), std::nullopt);
    // Both have the stamp 5, and b is written before a, so a win for "a" comes from its id and not
    // from the order of creation.
    r.endpoint("b", "online", 5);
    r.endpoint("a", "online", 5);
    // An endpoint without a stamp does not beat one that has a stamp, and z, though the latest at
    // 99, is offline and passed over.
    r.endpoint("c", "online", std::nullopt);
    r.endpoint("z", "offline", 99);
    auto target = consent_target_pick(r.root);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->endpoint_id, "a");
    EXPECT_EQ(target->last_active_ms, 5u);
    r.endpoint("d", "online", 6);
    // Activity is compared before the id: 6 beats 5 although "d" sorts after "a".
    EXPECT_EQ(consent_target_pick(r.root)->endpoint_id, "d");
}

TEST(CapabilityVerdict, GrantsSettleOrdinaryCapabilitiesAndNeverTheTwoThatAlwaysAsk) {
    using K = CapabilityVerdict::Kind;
    GrantStore grants;
    grant_store_add(grants, "spawn-shell", "ep1", "n1", std::string("sh"));
    // These two rows match the cases below exactly, so an AlwaysAsk verdict cannot be put down to
    // a grant that was not found.
    grant_store_add(grants, "remote-exec", "ep1", "n1", std::nullopt);
    grant_store_add(grants, "instantiate-anywhere", "ep1", "n1", std::nullopt);
    const ConsentTarget who{"owner", "/x/owner", 7};
    struct Case {
        std::string capability;
        std::optional<std::string> qualifier;
        std::optional<ConsentTarget> target;
        CapabilityVerdict verdict;
        bool refused;
    };
    // A granted verdict carries no target even when one was passed in, while both asking kinds
    // hand the target on. Ask is refused just when there is nobody to ask: "other" with owner at
    // hand goes to the person, and without a target it is refused. AlwaysAsk is refused either
    // way.
    const std::vector<Case> cases{
        {"spawn-shell", "sh", who, {K::Granted, std::nullopt}, false},
        {"spawn-shell", "other", who, {K::Ask, who}, false},
        {"spawn-shell", "other", std::nullopt, {K::Ask, std::nullopt}, true},
        // The deferred two are refused even with someone to ask and a row that matches.
        {"remote-exec", std::nullopt, who, {K::AlwaysAsk, who}, true},
        {"instantiate-anywhere", std::nullopt, who, {K::AlwaysAsk, who}, true},
        {"remote-exec", std::nullopt, std::nullopt, {K::AlwaysAsk, std::nullopt}, true},
        {"instantiate-anywhere", std::nullopt, std::nullopt, {K::AlwaysAsk, std::nullopt}, true},
    };
    for (const auto& c : cases) {
        auto verdict = capability_verdict_with(grants, c.capability, "ep1", "n1", c.qualifier, c.target);
        EXPECT_EQ(verdict, c.verdict) << c.capability;
        EXPECT_EQ(consent_refused(verdict), c.refused) << c.capability;
    }
}

}  // namespace
}  // namespace vyn::policy::grants
