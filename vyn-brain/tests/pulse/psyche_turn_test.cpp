// Psyche turns through small script roles and the real role runtime: custody
// across turns, the context file, reseeding on exit 95, the relay limit, and
// the commune sync and signoff around them.
#include <gtest/gtest.h>

#include <algorithm>

#include "pulse_fixture.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/commune/commune_intent.hpp"
#include "vyn/store/custody/psyche_custody.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::brain::pulse::psyche_turn_test {

using fixture::PulseHome;
using fixture::put_file;
using test_support::read_file;

// Looks at the length, the version digit at index 14 and the variant digit at index 19, as in
// xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx. The remaining characters are not examined.
bool is_uuid_v4(const std::string& s) {
    if (s.size() != 36 || s[14] != '4') return false;
    const char v = s[19];
    return v == '8' || v == '9' || v == 'a' || v == 'b';
}

// Reads the bodies straight from the store, in the order the query gives them. A database that
// cannot be opened or queried yields an empty list.
std::vector<std::string> notif_bodies(const std::filesystem::path& home) {
    auto db = store::notifs_open(store::notifs_db_path_in(home));
    if (!db) return {};
    auto rows = store::notifs_select_all(*db, "");
    std::vector<std::string> out;
    if (rows)
        for (const auto& r : *rows)
            out.push_back(r.body);
    return out;
}

// The psyche has its own directory below that of its endpoint; for the id "alpha" it ends in
// nested/alpha-psyche.
struct PsycheHome : PulseHome {
    std::filesystem::path psyche_dir() const { return dir() / "nested" / (id + "-psyche"); }
};

TEST(PsycheTurn, CustodyIsMintedOnceAndTheContextFileFollowsIt) {
    PsycheHome h;
    h.write_record();
    // Records the variables it was given, and what it read on its standard input.
    h.open(h.role("psyche_resume", "cat > \"$3.stdin\"; printf '%s %s' \"$1\" \"$2\" > \"$3.args\"\n",
                  "{session_id} {parent_session_id} {psyche_context_file}"));
    ASSERT_EQ(psyche_turn(*h.ctx, "sess-1", "<pulse/>\n"), PulseOutcome::ok());
    const auto custody = store::psyche_custody_read(h.psyche_dir());
    ASSERT_TRUE(custody);
    EXPECT_TRUE(is_uuid_v4(*custody)) << *custody;
    const auto context = h.psyche_dir() / "psyche-context.txt";
    // The fake's fresh_context is left empty in this test, so this text is not something
    // compose_fresh_context returned.
    EXPECT_EQ(read_file(context), "<fresh-psyche/>");
    // The script gets the context file's path as its third argument and writes its records beside
    // it. The first argument must equal the custody on disk, which shows that the role ran under
    // the minted id.
    EXPECT_EQ(read_file(context.string() + ".args"), *custody + " sess-1");
    EXPECT_EQ(read_file(context.string() + ".stdin"), "<pulse/>\n");

    ASSERT_EQ(psyche_turn(*h.ctx, "sess-1", "<pulse/>\n"), PulseOutcome::ok());
    EXPECT_EQ(store::psyche_custody_read(h.psyche_dir()), custody);
    // With custody already held the context file is emptied, not left with the text of the first
    // turn, so the fresh marker is seen once.
    EXPECT_EQ(read_file(context), "");
}

TEST(PsycheTurn, ExitCode95ReseedsAndCountsAsAFailure) {
    PsycheHome h;
    h.write_record();
    h.open(h.role("psyche_resume", "exit 95\n"));
    put_file(h.psyche_dir() / "psyche-custody.json", "{\"session_id\":\"   \"}");  // blank: no custody
    auto outcome = psyche_turn(*h.ctx, "", "<pulse/>\n");
    // FakeLive::run supplies "role exited with 95" and psyche_turn puts "turn: " in front. The
    // exit code also travels as a field of LiveError, so the reseed need not parse the text.
    EXPECT_EQ(outcome, PulseOutcome::failed("turn: role exited with 95"));
    // Dropping the custody file leaves the next turn with no session to resume.
    EXPECT_FALSE(std::filesystem::exists(h.psyche_dir() / "psyche-custody.json"));
    EXPECT_EQ(h.lines_with("PSYCHE_RESEED:"), (std::vector<std::string>{"PSYCHE_RESEED:alpha"}));
}

TEST(PsycheTurn, ARoleStoppedAtItsBudgetTimesOut) {
    PsycheHome h;
    h.write_record();
    // The text from role() ends inside its own table, so the appended key becomes a setting of
    // that role. One second against a sleep of five makes the budget run out first.
    h.open(h.role("psyche_resume", "sleep 5\n") + "invocation_budget_secs = 1\n");
    auto outcome = psyche_turn(*h.ctx, "sess-1", "<pulse/>\n");
    EXPECT_EQ(outcome.kind, PulseOutcome::Kind::TimedOut);
    EXPECT_TRUE(outcome.detail.starts_with("turn: bounded invocation timed out after 1s")) << outcome.detail;
}

TEST(PsycheTurn, NotifyBodiesUpToTheLimitArePostedRepliesAndBlanksAreNot) {
    PsycheHome h;
    h.write_record();
    h.open(h.role("psyche_resume",
                  "printf 'notify '; head -c 65536 /dev/zero | tr '\\0' a; printf '\\n'\n"
                  "printf 'notify '; head -c 65537 /dev/zero | tr '\\0' b; printf '\\n'\n"
                  "printf 'notify    \\n'\n"
                  "printf 'reply to nobody\\n'\n"
                  "printf 'notify  short one  \\n'\n"));
    ASSERT_EQ(psyche_turn(*h.ctx, "sess-1", "<pulse/>\n"), PulseOutcome::ok());
    // The bodies are sorted so that the check does not depend on row order. The 65,536-byte body
    // passes and the one a byte longer does not. parse_answer cuts just the word and one space, so
    // "short one" arrives with blanks around it that are trimmed before posting.
    auto bodies = notif_bodies(h.home);
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{std::string(65'536, 'a'), "short one"}));
}

// A notification the store refuses is not lost without a trace: the turn
// stays Ok and one line names the psyche and the store's error.
TEST(PsycheTurn, ANotifyTheStoreRefusesLeavesALineAndTheTurnStaysOk) {
    PsycheHome h;
    h.write_record();
    {
        // The inner scope closes this connection before the turn begins. The trigger stays in the
        // database file and aborts every later insert with its own message, which must reappear in
        // the diagnostic line.
        auto db = store::notifs_open(store::notifs_db_path_in(h.home));
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("CREATE TRIGGER refuse_all BEFORE INSERT ON notifs "
                             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
    }
    h.open(h.role("psyche_resume", "printf 'notify  kept in mind  \\n'\n"));
    ASSERT_EQ(psyche_turn(*h.ctx, "sess-1", "<pulse/>\n"), PulseOutcome::ok());
    const auto lines = h.lines_with("PSYCHE_NOTIFY_POST_FAIL:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("PSYCHE_NOTIFY_POST_FAIL:alpha-psyche: ")) << lines[0];
    EXPECT_NE(lines[0].find("refused by the test"), std::string::npos) << lines[0];
    EXPECT_TRUE(notif_bodies(h.home).empty());
}

TEST(CommuneSync, WithoutTheRoleEverySyncIsOkAndWarnsOnce) {
    PulseHome h;
    // The id is set before the next two calls because the directory, the record and the context
    // are all made from it.
    h.id = "no-echo";
    h.write_record();
    h.open();
    for (const char* source : {"pulse", "boundary", "signoff"})
        EXPECT_TRUE(commune_sync(*h.ctx, "s", source));
    EXPECT_EQ(h.lines_with("ECHO_ROLE_ABSENT:").size(), 1u);
    // Three syncs leave one line in total, so besides the warning not being repeated nothing else
    // is reported. No intent file is left either, as there is no echo to make good later.
    EXPECT_EQ(h.lines.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(store::commune_intent_path(h.dir())));
}

TEST(CommuneSync, AFailedEchoLeavesTheIntentAndEmitsNothing) {
    PulseHome h;
    h.write_record();
    h.open(h.role("echo_commune", "exit 3\n"));
    int events = 0;
    // The hook can be set only after open(), which creates the context. It counts calls, to show
    // that a failed echo announces nothing.
    h.ctx->hooks.io_emit = [&](std::string_view, std::string_view, std::string_view) {
        ++events;
        return std::vector<std::string>{};
    };
    auto synced = commune_sync(*h.ctx, "s", "boundary");
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().text, "role exited with 3");
    EXPECT_FALSE(synced.error().timed_out);
    auto intent = store::commune_intent_load(h.dir());
    ASSERT_TRUE(intent);
    // The intent stays on disk with the source as its trigger. Its 90 seconds are what the default
    // PulseConfig passed by open() gives.
    EXPECT_EQ(intent->trigger, "boundary");
    EXPECT_EQ(intent->budget_secs, 90u);
    EXPECT_EQ(events, 0);
}

TEST(CommuneSync, ARouteFailureIsAnnouncedAndReturned) {
    PulseHome h;
    h.write_record();
    h.open(h.role("echo_commune", "echo brief\n"));
    // The role itself succeeds here; the failure comes from the fake's ingest_brief, one step
    // later. Unlike a failed echo, this one must be announced through io_emit as well as returned.
    h.live.brief_error = "no slice";
    std::vector<std::string> payloads;
    h.ctx->hooks.io_emit = [&](std::string_view, std::string_view kind, std::string_view payload) {
        payloads.push_back(std::string(kind) + "|" + std::string(payload));
        return std::vector<std::string>{};
    };
    auto synced = commune_sync(*h.ctx, "s", "pulse");
    ASSERT_FALSE(synced);
    EXPECT_EQ(payloads, (std::vector<std::string>{"COMMUNE_FAIL|echo brief route failed: no slice"}));
}

TEST(Signoff, NoSessionMeansNoEchoAndAMissingReadyIsNoError) {
    PulseHome h;
    h.write_record();
    h.open(h.role("echo_commune", "exit 1\n"));
    ASSERT_TRUE(store::registry_insert(h.id, "127.0.0.1:1", 1, h.ctx->endpoint_root));
    auto done = signoff(*h.ctx, std::nullopt);
    // The echo role would exit with 1 and a failed echo makes signoff fail, so success here shows
    // that it was not run. No ready marker was created, and removing a missing one must not count
    // as an error.
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, (SignoffDone{false, true}));
    auto record = store::info_read(h.dir());
    ASSERT_TRUE(record);
    // Teardown still happens without a session: the record is suspended and the address inserted
    // above is gone from the registry.
    EXPECT_EQ(record->rest_state, "suspended");
    EXPECT_FALSE(store::registry_lookup_address(h.id, h.ctx->endpoint_root));
}

TEST(Signoff, TheEchoErrorWinsOverTheTeardownError) {
    PulseHome h;
    h.write_record("sess-1");
    h.open(h.role("echo_commune", "exit 1\n"));
    // The marker path becomes a directory with an entry in it, which a plain remove refuses. Echo
    // and teardown would thus both fail, and the result must carry the echo's error.
    std::filesystem::create_directories(store::ready_marker_in(h.dir()) / "busy");  // cannot be removed
    auto done = signoff(*h.ctx, std::string("sess-1"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "echo failed during signoff: role exited with 1");
}

TEST(Signoff, ALateSignoffLeavesTheNewerSessionAlone) {
    PulseHome h;
    h.write_record("sess-new");
    h.open();
    put_file(store::ready_marker_in(h.dir()), "");
    ASSERT_TRUE(store::registry_insert(h.id, "127.0.0.1:1", 1, h.ctx->endpoint_root));
    auto done = signoff(*h.ctx, std::string("sess-old"));
    ASSERT_TRUE(done) << done.error();
    // Skipping the teardown counts as success, not as an error. The record holds sess-new while
    // the caller names sess-old, so the marker, the address and the status checked below must stay
    // as they are.
    EXPECT_EQ(*done, (SignoffDone{true, true}));
    EXPECT_EQ(h.lines_with("SIGNOFF_OFFLINE_SKIP:"),
              (std::vector<std::string>{
                  "SIGNOFF_OFFLINE_SKIP:alpha: perch absent or taken by a newer session — leaving it"}));
    EXPECT_TRUE(std::filesystem::exists(store::ready_marker_in(h.dir())));
    EXPECT_TRUE(store::registry_lookup_address(h.id, h.ctx->endpoint_root));
    EXPECT_NE(store::info_read(h.dir())->status, std::optional<std::string>("offline"));
}

}  // namespace vyn::brain::pulse::psyche_turn_test
