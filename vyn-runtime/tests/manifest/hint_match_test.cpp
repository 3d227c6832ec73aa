// Keyword hints against users' messages, and the inject methods a delivery
// uses. The hint table runs each case through a hint compiled per call and one
// compiled once, which must agree.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/runtime/manifest/manifest.hpp"

namespace vyn::runtime::manifest {

namespace {

TEST(HintFirstMatch, FollowsItsTable) {
    struct Case {
        std::string_view what;
        std::vector<std::string> keywords;
        bool regex;
        std::string message;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"a literal ignores case", {"Deploy"}, false, "time to DEPLOY", "Deploy"},
        {"a literal is a substring", {"deploy"}, false, "redeployment", "deploy"},
        {"a regex keeps case", {"Deploy"}, true, "time to DEPLOY", std::nullopt},
        {"a regex that says otherwise", {"(?i)deploy"}, true, "time to DEPLOY", "(?i)deploy"},
        {"a keyword that does not compile is passed over", {"(", "ship"}, true, "ship it (now)", "ship"},
        {"no keyword compiles", {"(", "[z-a]"}, true, "( [z-a]", std::nullopt},
        {"an empty literal matches every message", {""}, false, "anything at all", ""},
        {"an empty literal, an empty message", {""}, false, "", ""},
        {"a hint without keywords never fires", {}, false, "anything", std::nullopt},
        {"the first keyword in written order wins", {"alpha", "beta"}, false, "beta then alpha", "alpha"},
        {"later keywords are tried", {"gamma", "beta"}, false, "beta then alpha", "beta"},
        {"none matches", {"gamma", "delta"}, false, "beta then alpha", std::nullopt},
        {"literals lowered in full", {"ΟΔΟΣ"}, false, "στην οδος", "ΟΔΟΣ"},
        {"a literal is no pattern", {"fix.*"}, false, "fixes", std::nullopt},
        {"a pattern anywhere in the message", {"#\\d+"}, true, "closes #42 today", "#\\d+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Hint hint{c.keywords, "shown", c.regex};
        const auto per_call = hint_first_match(hint, c.message);
        EXPECT_EQ(per_call, c.want);
        const CompiledHint compiled(hint);
        const proto::PatternSubject subject(c.message);
        EXPECT_EQ(hint_first_match(compiled, subject), c.want);
    }
}

TEST(HintFirstMatch, TheKeywordRefersIntoTheHint) {
    const Hint hint{{"x", "ship"}, "t", false};
    const auto got = hint_first_match(hint, "SHIP");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data(), hint.keywords[1].data());
}

// What `vyn api hint` and the feed do with a manifest's hints: walk them in
// order, pass over the ones shown in this session, show the first match.
TEST(HintFirstMatch, ServesTheFirstUnshownHintOfAManifest) {
    const auto m = read_document(
        "[adapter]\nname = \"p\"\nversion = \"1\"\nmin_vyn_core_version = \"0\"\n"
        "[[hints]]\nkeywords = [\"release\"]\ntext = \"first\"\n"
        "[[hints]]\nkeywords = [\"(?i)RELEASE\", \"(\"]\nregex = true\ntext = \"second\"\n"
        "[[hints]]\ntext = \"never\"\n",
        read_manifest);
    ASSERT_TRUE(m) << m.error().text();
    const std::vector<CompiledHint> compiled = compile_hints(m->hints);
    ASSERT_EQ(compiled.size(), 3u);

    std::set<std::size_t> shown;
    auto show = [&](std::string_view message) -> std::optional<std::string> {
        const proto::PatternSubject subject(message);
        for (std::size_t i = 0; i < compiled.size(); ++i) {
            if (shown.contains(i) || !hint_first_match(compiled[i], subject)) continue;
            shown.insert(i);
            return m->hints[i].text;
        }
        return std::nullopt;
    };
    EXPECT_EQ(show("cut the Release"), "first");
    EXPECT_EQ(show("cut the Release"), "second");  // both match; the first was shown already
    EXPECT_EQ(show("cut the Release"), std::nullopt);
}

TEST(EffectiveInjectMethods, FollowTheActivityState) {
    using M = InjectMethod;
    struct Row {
        std::optional<std::string> inject;  // the body of `[inject]`; none: no `[inject]`
        std::vector<M> active, idle;
    };
    const std::vector<Row> rows = {
        {std::nullopt, {M::Hook}, {M::Hook}},
        {"", {M::Hook}, {M::Hook}},
        {"idle = [\"pty\"]\n", {M::Hook}, {M::Pty}},
        {"activity = [\"relay\", \"http\", \"relay\"]\n", {M::Relay, M::Http, M::Relay}, {M::Hook}},
        {"activity = [\"pty\"]\nidle = [\"hook\", \"relay\"]\n", {M::Pty}, {M::Hook, M::Relay}},
        {"activity = []\nidle = []\n", {M::Hook}, {M::Hook}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.inject.value_or("(no [inject])"));
        std::optional<Inject> inject;
        if (r.inject) {
            const auto read = read_document(*r.inject, read_inject);
            ASSERT_TRUE(read) << read.error().text();
            inject = *read;
        }
        EXPECT_EQ(effective_inject_methods(inject, EndpointActivity::Active), r.active);
        EXPECT_EQ(effective_inject_methods(inject, EndpointActivity::Idle), r.idle);
    }
}

}  // namespace

}  // namespace vyn::runtime::manifest
