// The rc command's own decisions: where the local checks send an attach, the
// suggestion lines, and the text of a session error.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vyn/cli/rc/rc_entry.hpp"
#include "vyn/cli/rc/rc_target.hpp"

namespace vyn::cli::rc {
namespace {

TEST(RcEntry, ThePrecheckClass) {
    using S = SessionState;
    using C = PrecheckClass;
    struct Case {
        S state;
        bool offline;
        bool engine_room_with_code;
        C klass;
    };
    const std::vector<Case> cases{
        {S::Live, true, false, C::Live},       {S::Defunct, true, true, C::Defunct},
        {S::NoSession, true, false, C::Offline}, {S::NoSession, true, true, C::GoOn},
        {S::NoSession, false, false, C::GoOn},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rc_precheck_class(c.state, c.offline, c.engine_room_with_code), c.klass);
}

TEST(RcEntry, TargetsSuggestionsAndTheDeadlineText) {
    EXPECT_EQ(rc_endpoint_part("lab:alice@box"), "alice");
    EXPECT_TRUE(rc_target_is_bare("alice"));
    EXPECT_FALSE(rc_target_is_bare("alice@box"));
    // Not an address at all: the whole text, which is then bare.
    EXPECT_EQ(rc_endpoint_part("a b"), "a b");
    EXPECT_TRUE(rc_target_is_bare("a b"));

    EXPECT_EQ(rc_suggestion_line("alice", "  vyn go alice   to bring it back up and attach"),
              "  vyn go alice   to bring it back up and attach");
    EXPECT_EQ(rc_suggestion_line("engine-room", "ignored"),
              "  vyn rc engine-room   to bring it up and take its controls (it asks for a member or admin code)");

    EXPECT_EQ(rc_deadline_text("alice", "write: Broken pipe"), "write: Broken pipe");
    EXPECT_EQ(rc_deadline_text("alice", "read event: brain IPC read deadline elapsed"),
              "the daemon didn't answer in time while attaching to 'alice' \u2014 it may be busy or mid-restart. Try "
              "`vyn rc alice` again; if it keeps happening, `vyn endpoint list` shows the endpoint's state");
}

// Only the session the process runs in is refused, named bare or by its
// subnet; the same id on a named node is another session.
TEST(RcEntry, AnAttachToTheSessionItRunsInIsRefused) {
    struct Case {
        const char* target;
        std::optional<std::string> own;
        bool refused;
    };
    const std::vector<Case> cases{
        {"bot2", "bot2", true},      {"lab:bot2", "bot2", true},
        {"bot2@box", "bot2", false}, {"lab:bot2@box", "bot2", false},
        {"bot3", "bot2", false},     {"bot2", std::nullopt, false},
        {"bot2", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto refusal = rc_self_attach_refusal(c.target, c.own);
        EXPECT_EQ(refusal.has_value(), c.refused);
        if (refusal) {
            EXPECT_NE(refusal->find("the session of 'bot2' itself"), std::string::npos) << *refusal;
        }
    }
}

}  // namespace
}  // namespace vyn::cli::rc
