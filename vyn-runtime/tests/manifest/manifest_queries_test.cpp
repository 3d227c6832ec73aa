// The small queries on a read manifest: the short-form switch, the budget of a
// bounded role run, the kind an absent `kind` gives, the visit of the session
// roles; and the manifest as a plain value that copies whole.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyn/runtime/manifest/front_ends.hpp"
#include "vyn/runtime/manifest/manifest.hpp"

namespace vyn::runtime::manifest::queries_test {

namespace {

using std::chrono::seconds;

TEST(InvocationBudget, ClampsTheDeclaredValue) {
    struct Row {
        std::optional<std::uint64_t> declared;
        seconds budget;
    };
    const std::vector<Row> rows = {
        {std::nullopt, seconds(90)},
        {0, seconds(0)},  // killed at its first check unless it has exited
        {1, seconds(1)},
        {90, seconds(90)},
        {299, seconds(299)},
        {300, seconds(300)},
        {301, seconds(300)},
        {9223372036854775807u, seconds(300)},
        {std::numeric_limits<std::uint64_t>::max(), seconds(300)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.declared ? std::to_string(*r.declared) : "absent");
        EXPECT_EQ(invocation_budget(r.declared), r.budget);
    }
    EXPECT_EQ(DEFAULT_INVOCATION_BUDGET_SECS, 90u);
    EXPECT_EQ(MAX_INVOCATION_BUDGET_SECS, 300u);
}

TEST(InvocationBudget, DependsOnTheFieldNotTheRole) {
    const auto s = read_document(
        "[self]\ncommand = \"a\"\n[echo_commune]\ncommand = \"b\"\n"
        "invocation_budget_secs = 301\n[psyche_resume]\ncommand = \"c\"\n"
        "invocation_budget_secs = 12\n",
        read_session);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(invocation_budget(s->self_->invocation_budget_secs), seconds(90));
    EXPECT_EQ(invocation_budget(s->echo_commune->invocation_budget_secs), seconds(300));
    EXPECT_EQ(invocation_budget(s->psyche_resume->invocation_budget_secs), seconds(12));
}

TEST(ManifestShortform, TruthTable) {
    struct Row {
        std::optional<std::string> io;  // the body of `[io]`; none: no `[io]`
        bool enabled;
    };
    const std::vector<Row> rows = {
        {std::nullopt, false},
        {"", false},
        {"shortform = true\n", false},
        {"compliance = false\nshortform = true\n", false},
        {"compliance = false\nshortform = false\n", false},
        {"compliance = true\n", true},
        {"compliance = true\nshortform = true\n", true},
        {"compliance = true\nshortform = false\n", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.io.value_or("(no [io])"));
        Manifest m;
        if (r.io) {
            const auto io = read_document(*r.io, read_io);
            ASSERT_TRUE(io) << io.error().text();
            m.io = *io;
        }
        EXPECT_EQ(manifest_shortform_enabled(m), r.enabled);
    }
}

TEST(DefaultAdapterKind, IsHarness) {
    EXPECT_EQ(default_adapter_kind(), AdapterKind::Harness);
    EXPECT_EQ(Adapter{}.kind, default_adapter_kind());
}

std::vector<std::string> names(const Session& s) {
    std::vector<std::string> out;
    for (const auto& [name, role] : session_roles(s))
        out.emplace_back(name);
    return out;
}

SessionRole role(std::string command) {
    SessionRole r;
    r.command = std::move(command);
    return r;
}

TEST(SessionRoles, FixedOrderSkippingAbsentRoles) {
    // written in reverse: the visit follows the fixed order, not the text
    const auto all = read_document(
        "notif = [\"7\"]\nsignoff = [\"6\"]\necho_commune = [\"5\"]\npsyche_resume = [\"4\"]\n"
        "psyche_init = [\"3\"]\nresume = [\"2\"]\nself = [\"1\"]\ncommune_dir = \"c\"\n",
        read_session);
    ASSERT_TRUE(all) << all.error().text();
    const auto roles = session_roles(*all);
    ASSERT_EQ(names(*all), (std::vector<std::string>{"self", "resume", "psyche_init", "psyche_resume",
                                                     "echo_commune", "signoff", "notif"}));
    for (std::size_t i = 0; i < roles.size(); ++i)
        EXPECT_EQ(roles[i].role.command, std::to_string(i + 1)) << roles[i].name;
    EXPECT_FALSE(session_is_empty(*all));

    Session only_signoff;
    only_signoff.signoff = role("bye");
    const auto one = session_roles(only_signoff);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "signoff");
    EXPECT_EQ(&one[0].role, &*only_signoff.signoff);  // refers into the session, no copy
    EXPECT_FALSE(session_is_empty(only_signoff));

    Session gaps;
    gaps.psyche_init = role("retired, still a marker");
    gaps.notif = role("toast");
    EXPECT_EQ(names(gaps), (std::vector<std::string>{"psyche_init", "notif"}));
}

TEST(SessionIsEmpty, OnlyWithoutDirectoriesAndRoles) {
    EXPECT_TRUE(session_is_empty(Session{}));
    EXPECT_TRUE(names(Session{}).empty());
    Session dir;
    dir.signoff_dir = "";
    EXPECT_FALSE(session_is_empty(dir));
    EXPECT_TRUE(names(dir).empty());
    Session commune;
    commune.commune_dir = "c";
    EXPECT_FALSE(session_is_empty(commune));
    Session resume;
    resume.resume = role("");
    EXPECT_FALSE(session_is_empty(resume));
}

TEST(ManifestValue, CopiesWholeAndCompares) {
    const auto strings =
        parse_toml_value("greeting = \"hi\"\n[nested.deeper]\nlist = [1, 2.5, 1979-05-27]\n");
    const auto fast = parse_toml_value("session.self.command = \"fast\"\n");
    ASSERT_TRUE(strings && fast);

    Manifest a;
    a.adapter.name = "pilot";
    a.adapter.host_binaries = {"pilot"};
    a.hooks["Stop"] = Hook{"vyn api stop", {"a"}, true};
    a.session.self_ = role("pilot {id}");
    a.digest = Digest{};
    a.digest->extractor = "x";
    a.io = Io{true, false, NowSignalSpec{{"plan"}, {}, 3}};
    a.service = Service{"svc", ServiceStart::Bind, 5};
    a.identity = Identity{SessionIdSource::UuidInject, "explorer"};
    a.strings = *strings;
    a.profiles["fast"] = *fast;
    a.hints = {Hint{{"k"}, "t", false}};

    Manifest b = a;
    EXPECT_EQ(a, b);
    // a change deep in the copy leaves the original as it was
    b.session.self_->env_remove.push_back("X");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.session.self_->env_remove.empty());
    b = a;
    b.strings = *fast;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.strings, *strings);
    b = a;
    b.io->now_signal->max_lines.reset();
    EXPECT_NE(a, b);
    b = a;
    b.hooks["Stop"].can_inject = false;
    EXPECT_NE(a, b);
}

}  // namespace

}  // namespace vyn::runtime::manifest::queries_test
