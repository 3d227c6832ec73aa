// `vyn endpoint purge`: what the routine removes and what it leaves alone (a
// neighbour's access rows, an unreadable access store), its refusals and their
// order, the forced stop's notes and the quiesce wait, the confirmation's
// answers, and the lines and exit codes of the command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "binary_home.hpp"
#include "vyn/cli/handlers/endpoint/purge.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/project/invalidations.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::purge_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace acc = policy::access;

// Runs the purge on real stores in a test home, with a fake stop and a fake broker listing.
// perch() lays down the records of an endpoint, purge() runs the routine with a prepared answer,
// and the tests then look at the directory, registry, access rules and visibility for what went
// and what stayed. The counters stops and asked show how far a run got, since refusals come before
// the question and the question before the forced stop. Separate tests cover the confirmation's
// answers and the command's lines and exit codes.
class PurgeHome : public ::testing::Test {
  protected:
    test::BinaryHome h;
    // Initialised from h, so it must stay below it.
    fs::path root = h.home() / "qavery";
    // Counts calls of the stop made by steps(). A test that puts in its own stop does not change
    // it.
    int stops = 0;
    // Counts how often the question was put, whatever the answer.
    int asked = 0;
    std::set<std::string> hosted;  // what the broker lists

    void SetUp() override { h.keep_access_policy(); }
    fs::path dir(const std::string& id) const { return *store::endpoint_dir_in(root, id); }
    // An endpoint with every record a purge removes; `online` gives it a live status.
    void perch(const std::string& id, bool online, const char* live_status = "online") const {
        // Creates the endpoint's own directory along with logs, so the record can be written into
        // it next.
        fs::create_directories(dir(id) / "logs");
        auto record = store::info_json_new(id, "2026-01-01T00:00:00Z", 4242, "sess-1", "active");
        // live_status matters only with online set; an offline endpoint is recorded as "offline"
        // whatever was passed.
        record.status = online ? live_status : "offline";
        ASSERT_TRUE(store::info_write_locked(dir(id), record));
        // An empty file that later checks use as the sign that a purge left the directory alone.
        std::ofstream(dir(id) / "ready") << "";
        std::ofstream(dir(id) / "logs" / "agent.log") << "log";
        ASSERT_TRUE(store::registry_insert(id, "127.0.0.1:4000", 4242, root));
        // The row is appended to the shared store, so the endpoints of a test sit side by side
        // there. That is what lets a test see whether purging one takes a neighbour's rules with
        // it.
        ASSERT_TRUE(acc::access_store_update([&](acc::AccessStore& s) {
            acc::EndpointAcl acl;
            acl.endpoint = id;
            acc::access_set_endpoint_blanket(acl, acc::AccessMode::Closed);
            s.endpoints.push_back(acl);
            return true;
        }));
        ASSERT_TRUE(store::visibility_update([&](store::VisibilityStore& s) { s.overrides[id]["lab"] = true; }));
    }
    // A store that does not load counts as having no row, so a false answer proves a removal only
    // while the file is readable. The test with the broken store compares the file's bytes
    // instead.
    bool has_acl(const std::string& id) const {
        auto s = acc::access_store_load_at(store::access_path_in(h.home()));
        return s && std::ranges::any_of(s->endpoints, [&](const acc::EndpointAcl& a) { return a.endpoint == id; });
    }
    // Steps whose stop marks the endpoint offline, as a real stop does.
    PurgeSteps steps(StopReport report = StopStopped{}) {
        PurgeSteps s;
        // The report is captured by value because the callback runs after steps() has returned.
        // The fixture is captured by pointer, so the count reaches the test.
        s.stop = [this, report](std::string_view id) {
            ++stops;
            (void)store::info_set_status(dir(std::string(id)), "offline");
            return report;
        };
        // Looks in hosted at the time of the call, so ids added after steps() was built count too.
        s.broker_hosts = [this](std::string_view id) { return hosted.contains(std::string(id)); };
        // Short limits keep the tests quick: 300 ms at one look every 20 ms allows about 15 looks
        // before the wait gives up.
        s.quiesce_bound = 300ms;
        s.quiesce_poll = 20ms;
        return s;
    }
    PurgeConfirm answer(bool yes) {
        return [this, yes] {
            ++asked;
            return yes;
        };
    }
    // The defaults describe the plain case, a caller who is not elevated and answers yes. A
    // refusal under them therefore comes from the routine's own rules and not from the answer.
    PurgeOutcome purge(const std::string& id, bool force, const PurgeSteps& s, bool yes = true,
                       ElevationStatus elevation = ElevationStatus::NotElevated) {
        return purge_endpoint(id, force, elevation, answer(yes), s);
    }
};

TEST_F(PurgeHome, RemovesEverythingOfTheEndpointAndNothingOfItsNeighbour) {
    perch("ep1", false);
    perch("ep2", false);
    auto out = purge("ep1", false, steps());
    EXPECT_EQ(out.result, PurgeResult::Purged);
    EXPECT_TRUE(out.notes.empty()) << ::testing::PrintToString(out.notes);
    EXPECT_EQ(asked, 1);
    // An endpoint that is already offline is purged without any stop.
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(fs::exists(dir("ep1")));
    EXPECT_FALSE(store::registry_lookup_address("ep1", root));
    EXPECT_FALSE(has_acl("ep1"));
    EXPECT_FALSE(store::visibility_override(store::visibility_load(), "ep1", "lab"));
    // Comparing the whole set shows that ep1 was announced as invalidated and that ep2 was not.
    EXPECT_EQ(store::projinval_summarize(store::projinval_drain(store::invalidations_dir_under(h.home()))).endpoint_ids,
              std::set<std::string>{"ep1"});
    // The neighbour keeps all of its own.
    EXPECT_TRUE(fs::exists(dir("ep2") / "ready"));
    EXPECT_TRUE(store::registry_lookup_address("ep2", root));
    EXPECT_TRUE(has_acl("ep2"));
    // The lookup may come back empty, and an empty result does not equal true, so this checks both
    // that the override exists and that it still hides.
    EXPECT_EQ(store::visibility_override(store::visibility_load(), "ep2", "lab"), true);

    // Nothing left of it at all still goes through every step.
    out = purge("ep1", false, steps());
    // A second purge of the same id finds no records, yet ends as Purged and without notes, so a
    // purge can be repeated.
    EXPECT_EQ(out.result, PurgeResult::Purged);
    EXPECT_TRUE(out.notes.empty());
}

TEST_F(PurgeHome, TheEndpointsContextGoesWithItAndTheNeighboursStays) {
    perch("ep1", false);
    perch("ep2", false);
    // The store is opened here only to fill and check it. purge() is not handed it, so the routine
    // has to find the same store by itself.
    auto context = store::context_store_open_tracked().value();
    for (const std::string id : {"ep1", "ep2"}) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the commit below takes it in.
        std::ofstream(store::context_live_role_path(context, id).value()) << "role of " << id;
        ASSERT_TRUE(store::context_commit_agent(context, id, "role").value());
        // Both endpoints keep a file under the same project, so the purge has to remove one file
        // and leave the project's other one in place.
        std::ofstream(store::context_project_context_path(context, "proj", id).value()) << id;
        ASSERT_TRUE(store::context_commit_project(context, "proj", "ctx").value());
    }
    const auto out = purge("ep1", false, steps());
    EXPECT_EQ(out.result, PurgeResult::Purged);
    EXPECT_TRUE(out.notes.empty()) << ::testing::PrintToString(out.notes);
    // Both the committed branch and the live files have to go; either one left behind would keep
    // part of ep1's context.
    EXPECT_FALSE(store::branch_store_has_branch(context.branches, "a-ep1").value());
    EXPECT_FALSE(fs::exists(store::live_role_file(context.root, "ep1")));
    EXPECT_FALSE(fs::exists(store::project_context_file(context.root, "proj", "ep1")));
    EXPECT_TRUE(fs::exists(store::live_role_file(context.root, "ep2")));
    EXPECT_TRUE(fs::exists(store::project_context_file(context.root, "proj", "ep2")));
}

TEST_F(PurgeHome, RefusalsComeInOrderBeforeTheQuestionAndChangeNothing) {
    perch("ep1", true);
    perch("engine-room", false);
    // Makes ep1 the session's own endpoint, which is what the third case below relies on.
    test_support::ScopedEnv own("VYN_ENDPOINT_ID", "ep1");
    struct Case {
        const char* id;
        bool force;
        ElevationStatus elevation;
        PurgeResult want;
    };
    // An Unknown elevation is refused just like NotElevated. The last case shows that neither
    // force nor elevation lets a session purge its own endpoint.
    const std::vector<Case> cases = {
        {"engine-room", true, ElevationStatus::Unknown, PurgeResult::ElevationRequired},
        {"engine-room", true, ElevationStatus::NotElevated, PurgeResult::ElevationRequired},
        {"ep1", true, ElevationStatus::Elevated, PurgeResult::OwnEndpoint},
    };
    for (const auto& c : cases) {
        // The answer is set to yes, so none of these refusals can be mistaken for a declined
        // question.
        auto out = purge(c.id, c.force, steps(), true, c.elevation);
        EXPECT_EQ(out.result, c.want) << c.id;
        EXPECT_TRUE(out.notes.empty()) << c.id;
    }
    // A hosted session that has not bound yet is running all the same, and so
    // is one the broker lists whatever its record says.
    perch("ep2", true, "unbound");
    perch("ep4", false);
    // The record of ep4 says offline, so only this listing can make the purge treat it as running.
    hosted.insert("ep4");
    {
        // Replaces the outer setting for this block. With ep1 still the session's own endpoint,
        // its purge would end as OwnEndpoint and the online check would not be seen.
        test_support::ScopedEnv other("VYN_ENDPOINT_ID", "ep3");
        EXPECT_EQ(purge("ep1", false, steps()).result, PurgeResult::Online);
        EXPECT_EQ(purge("ep2", false, steps()).result, PurgeResult::Online);
        EXPECT_EQ(purge("ep4", false, steps()).result, PurgeResult::Online);
        // Declined: not even the forced stop runs.
        EXPECT_EQ(purge("ep1", true, steps(), false).result, PurgeResult::Aborted);
    }
    // Seven purges have run by now: three from the table, three refused as Online and the declined
    // one. Only the last got as far as the question.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(stops, 0);
    // The ready file, the registry row and the access rule stand for all that perch() wrote; none
    // of them may be touched by a refusal.
    for (const char* id : {"ep1", "ep2", "ep4", "engine-room"}) {
        EXPECT_TRUE(fs::exists(dir(id) / "ready")) << id;
        EXPECT_TRUE(store::registry_lookup_address(id, root)) << id;
        EXPECT_TRUE(has_acl(id)) << id;
    }
}

TEST_F(PurgeHome, TheEngineRoomIsResetOnlyWhenElevated) {
    perch("engine-room", false);
    // Gives the engine room its provisioned file as well, so the test can see that this goes
    // together with the endpoint's directory.
    ASSERT_TRUE(policy::engineroom::engine_room_provision(store::engine_room_path_in(h.home()), "lab", "testh", 1));
    auto out = purge("engine-room", false, steps(), true, ElevationStatus::Elevated);
    // The engine room has a result of its own, Reset, where other endpoints end as Purged.
    EXPECT_EQ(out.result, PurgeResult::Reset);
    EXPECT_TRUE(out.notes.empty());
    EXPECT_FALSE(fs::exists(store::engine_room_path_in(h.home())));
    EXPECT_FALSE(fs::exists(dir("engine-room")));
}

TEST_F(PurgeHome, TheForcedStopNotesWhatItFoundAndASurvivorEndsThePurge) {
    perch("ep1", true);
    // The fake stop sets the record to offline even while it reports a survivor. The purge must
    // therefore go by the report: by the record alone, ep1 would look ready to be removed.
    auto out = purge("ep1", true, steps(StopSurvived{4242}));
    EXPECT_EQ(out.result, PurgeResult::StopFailed);
    // The pid travels from the stop's report into the outcome, where the command's error text
    // picks it up.
    EXPECT_EQ(out.root_pid, 4242u);
    EXPECT_EQ(out.notes, std::vector<std::string>{"--force: stopping 'ep1' before purge ..."});
    EXPECT_TRUE(fs::exists(dir("ep1")));
    EXPECT_TRUE(store::registry_lookup_address("ep1", root));
    EXPECT_TRUE(has_acl("ep1"));

    struct Case {
        const char* id;
        StopReport report;
        std::string note;
    };
    perch("ep2", true);
    perch("ep3", true);
    // Neither report ends the purge: a stale broker row and an endpoint that was already gone both
    // leave nothing running. Each adds one note, and the first note repeats the pid 9 of its
    // report.
    const std::vector<Case> cases = {
        {"ep2", StopStopped{9, true, false, std::nullopt},
         "STOPPED:ep2: the broker still listed a session whose process (root pid 9) was already gone \u2014 a stale "
         "row, not a surviving host, so the endpoint was stamped down normally"},
        {"ep3", StopNoSuchEndpoint{}, "--force: nothing by id 'ep3' was left to stop; continuing with the purge"},
    };
    for (const auto& c : cases) {
        out = purge(c.id, true, steps(c.report));
        EXPECT_EQ(out.result, PurgeResult::Purged) << c.id;
        // The whole list is compared, so the order counts: first the stop is announced, then what
        // it found. No warning about the wait follows, because the fake stop has set the record to
        // offline.
        EXPECT_EQ(out.notes, (std::vector<std::string>{fmt::format("--force: stopping '{}' before purge ...", c.id),
                                                       c.note}))
            << c.id;
        EXPECT_FALSE(fs::exists(dir(c.id))) << c.id;
    }
}

TEST_F(PurgeHome, AnEndpointThatStaysOnlinePastTheWindowIsPurgedWithAWarning) {
    perch("ep1", true);
    PurgeSteps s = steps();
    // Takes the place of the stop from steps(). As the record never turns offline, the wait has to
    // run to its bound.
    s.stop = [](std::string_view) { return StopReport{StopStopped{}}; };  // leaves the record online
    const auto started = std::chrono::steady_clock::now();
    auto out = purge("ep1", true, s);
    // Only a lower limit is checked, so a slow machine cannot fail the test. It shows that the
    // full 300 ms passed before the purge went on.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(out.result, PurgeResult::Purged);
    EXPECT_EQ(out.notes, (std::vector<std::string>{
                             "--force: stopping 'ep1' before purge ...",
                             "WARN: 'ep1' did not fully quiesce within the stop window \u2014 purging anyway"}));
    EXPECT_FALSE(fs::exists(dir("ep1")));
}

TEST_F(PurgeHome, AnAccessStoreThatDoesNotLoadIsLeftAsItIs) {
    perch("ep1", false);
    const auto access = store::access_path_in(h.home());
    // Overwrites the store that perch() has just filled with text that does not parse.
    std::ofstream(access, std::ios::trunc) << "{not json";
    auto out = purge("ep1", false, steps());
    // Trouble with the access rows becomes a note and not a failure, and the rest of the purge
    // still goes through.
    EXPECT_EQ(out.result, PurgeResult::Purged);
    ASSERT_EQ(out.notes.size(), 1u);
    EXPECT_THAT(out.notes[0], ::testing::StartsWith("WARN: access rows for 'ep1' were NOT removed and no other "
                                                    "endpoint's rules were touched \u2014 "));
    // The file has to stay the same byte for byte. Writing a new store over it would lose whatever
    // rules other endpoints had in it.
    EXPECT_EQ(test_support::read_file(access), "{not json");
    EXPECT_FALSE(fs::exists(dir("ep1")));
}

TEST(ConfirmPurge, OnlyTheFourYesWordsTrimmedGoAhead) {
    // Space around the answer is cut off and the rest must equal y, Y, yes or YES. So "  YES \r\n"
    // becomes YES and passes, while the mixed "Yes" does not. An empty line and the end of input
    // both count as no.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"y\n", true},     {"Y\n", true},    {"yes\n", true}, {"  YES \r\n", true}, {"\tyes", true},
        {"Yes\n", false},  {"yES\n", false}, {"ye\n", false}, {"1\n", false},       {"\n", false},
        {"", false},       {"n\n", false},   {"yes please\n", false},
    };
    for (const auto& [input, want] : cases) {
        std::istringstream in(input);
        proto::StringSink err;
        EXPECT_EQ(confirm_purge(false, false, "ep1", in, err), want) << ::testing::PrintToString(input);
        // The question is the same whatever the answer, and nothing is printed after it.
        EXPECT_EQ(err.str(),
                  "PURGE 'ep1' and ALL its records (perch tree, context branches, registry + trust rows)? This "
                  "CANNOT be undone. [y/N]: ");
    }
    std::istringstream in("n\n");
    proto::StringSink err;
    // With force the question also warns that a running endpoint will be stopped first, which ends
    // its session.
    EXPECT_FALSE(confirm_purge(false, true, "ep1", in, err));
    EXPECT_EQ(err.str(),
              "PURGE 'ep1': --force will first STOP it if it is running \u2014 ending any session it started \u2014 "
              "then delete ALL its records (perch tree, context branches, registry + trust rows). This CANNOT be "
              "undone. [y/N]: ");
    // --yes neither asks nor reads, not even from a stream that would fail.
    std::istringstream closed;
    closed.setstate(std::ios::badbit);
    proto::StringSink quiet;
    // The stream is already broken, so a true result shows that --yes decides before anything is
    // read.
    EXPECT_TRUE(confirm_purge(true, true, "ep1", closed, quiet));
    EXPECT_EQ(quiet.str(), "");
}

TEST_F(PurgeHome, TheCommandPrintsNotesThenOneOutcomeLine) {
    perch("ep1", true);
    perch("ep2", false);
    // Each run has its own input and sink, so err holds the text of that one command and can be
    // compared whole.
    auto run = [&](const std::string& id, bool yes, bool force, const std::string& input, std::string& err) {
        std::istringstream in(input);
        proto::StringSink sink;
        const int code = endpoint_purge_run(id, yes, force, in, sink, steps());
        err = sink.str();
        return code;
    };
    std::string err;
    // The input says yes, but the refusal comes first: the expected text holds no question.
    EXPECT_EQ(run("ep1", false, false, "y\n", err), 1);
    EXPECT_EQ(err, "ERROR: 'ep1' is online \u2014 purge is offline-only. Stop it first (`vyn endpoint stop ep1`) or "
                   "pass --force to stop-then-purge.\n");
    EXPECT_EQ(run("ep2", false, false, "n\n", err), 1);
    EXPECT_THAT(err, ::testing::EndsWith("[y/N]: aborted \u2014 nothing purged\n"));
    EXPECT_TRUE(fs::exists(dir("ep2") / "ready"));
    // With --yes nothing would be asked, so the bad id has to be caught by itself. It exits with
    // 2, where the online refusal and the declined question give 1.
    EXPECT_EQ(run("../ep2", true, false, "", err), 2);
    EXPECT_THAT(err, ::testing::StartsWith("INVALID_ID:../ep2: "));
    EXPECT_TRUE(fs::exists(dir("ep2")));
    {
        test_support::ScopedEnv own("VYN_ENDPOINT_ID", "ep1");
        // Purging the session's own endpoint is refused with exit code 2 even under --yes and
        // --force. The same command succeeds below, once the variable is restored.
        EXPECT_EQ(run("ep1", true, true, "", err), 2);
        EXPECT_EQ(err, "ERROR: refusing to purge 'ep1' \u2014 it is THIS session's own running endpoint\n");
    }
    EXPECT_EQ(run("ep1", true, true, "", err), 0);
    EXPECT_EQ(err, "--force: stopping 'ep1' before purge ...\nPURGED:ep1\n");
    // Of all the runs above only the last reached the stop.
    EXPECT_EQ(stops, 1);

    // The outcome is filled in by hand, so the text for a survivor can be checked without a run
    // that produces one.
    PurgeOutcome failed;
    failed.result = PurgeResult::StopFailed;
    failed.root_pid = 7;
    proto::StringSink sink;
    EXPECT_EQ(purge_outcome_report("ep3", failed, sink), 1);
    // The pid appears twice: as the process still running and, with a minus sign, as the process
    // group that kill is to signal.
    EXPECT_EQ(sink.str(),
              "STOP_FAIL:ep3: the hosted session survived the teardown bound \u2014 root pid 7 is still running, so "
              "the endpoint was NOT stamped down (a stopped record over a live process is the worse lie). Reap it "
              "out of band: kill -KILL -- -7\nERROR: nothing was purged \u2014 'ep3' still has a running session, "
              "and removing its records would leave that tree with no command able to reach it. Reap it as above, "
              "then re-run the purge.\n");
}

}  // namespace
}  // namespace vyn::cli::purge_test
