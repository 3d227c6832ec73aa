// The engine-room ceremony: the gate's order, each refusal leaving the record
// as it was, create and the elevated reset (whitelist dropped, gate ledger
// kept), the binary's own run, and the discover note's cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../../run_binary.hpp"
#include "../../binary_home.hpp"
#include "vyn/cli/handlers/endpoint/engine_room.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::cli::engine_room_handler_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A home with subnet "lab" joined and adapter "fakeh" registered.
void prepare_home(const fs::path& home, const fs::path& scratch) {
    // An ofstream creates a file but not its parent directories, so every directory is made before
    // the write that needs it.
    fs::create_directories(store::identity_dir_in(home));
    // Written as raw JSON, so the name "lab" here must stay the one the tests pass as a joined
    // subnet.
    std::ofstream(store::subnet_path_in(home))
        << R"({"subnets":[{"name":"lab","seed_hex":"3132333435363738393031323334353637383930","epoch":1,"created":"5"}]})";
    const fs::path source = scratch / "fakeh-src";
    fs::create_directories(source);
    // The temporary stream closes at the end of this statement, so the manifest is on disk before
    // registry_add reads it. LiveAgent in hostable_types is what keeps fakeh from being refused as
    // unfit.
    std::ofstream(source / "manifest.toml")
        << "[adapter]\nname = \"fakeh\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
           "hostable_types = [\"LiveAgent\"]\n";
    fs::create_directories(store::adapters_dir_in(home));
    auto added = runtime::registry::registry_add(store::adapters_dir_in(home), source, 1);
    // ASSERT macros return from the function they stand in, which is why this helper returns void.
    // A failure here marks the test failed, but the calling test runs on.
    ASSERT_TRUE(added.has_value());
}

// What one in-process ceremony leaves behind: its exit code and everything it wrote to stderr.
struct Printed {
    int code;
    std::string err;
};

// Runs the command inside the test process with the home, the elevation, the caller evidence and
// the clock all passed in, so the result does not depend on the privileges of whoever runs the
// tests. Leaving agent out stands for a human caller.
Printed ceremony(const fs::path& home, ElevationStatus elevation, std::string_view subnet,
                 std::string_view adapter, std::optional<CallerEvidence> agent = std::nullopt) {
    // The clock is fixed at 1234, and the create test expects that number in the stored record.
    EngineRoomRun run{home, std::move(agent), elevation, [] { return std::uint64_t{1234}; }, {}};
    ::testing::internal::CaptureStderr();
    // The command has to run between the two capture calls: GetCapturedStderr both ends the
    // capture and hands back the text, and gtest allows one stderr capture at a time.
    int code = engine_room_command_in(run, subnet, adapter);
    return {code, ::testing::internal::GetCapturedStderr()};
}

// Feeds the gate plain facts, with no home or files, so that the order of its checks can be pinned
// by rows in which several conditions hold at once.
TEST(EngineRoomGate, FirstMatchWins) {
    using V = CeremonyVerdict;
    const CallerEvidence agent{CallerEvidence::Kind::EnvVar, "VYN_AGENT_ID"};
    // One row: the facts in the order the gate takes them, then the verdict expected from them.
    struct Case {
        std::optional<CallerEvidence> agent;
        bool joined, adapter, record;
        ElevationStatus elevation;
        V verdict;
    };
    // The second row is both unjoined and without the adapter, and Unjoined wins. The third has a
    // record and elevation, yet the missing adapter is told first. The fourth shows that a first
    // create needs no elevation. The last two differ only in status: Unknown is treated like
    // NotElevated, so a reset needs elevation that is positively known.
    const std::vector<Case> cases = {
        {agent, true, true, false, ElevationStatus::Elevated, V::AgentCaller},
        {std::nullopt, false, false, false, ElevationStatus::Elevated, V::Unjoined},
        {std::nullopt, true, false, true, ElevationStatus::Elevated, V::AdapterUnknown},
        {std::nullopt, true, true, false, ElevationStatus::NotElevated, V::Create},
        {std::nullopt, true, true, true, ElevationStatus::Elevated, V::Reset},
        {std::nullopt, true, true, true, ElevationStatus::NotElevated, V::NeedsElevation},
        {std::nullopt, true, true, true, ElevationStatus::Unknown, V::NeedsElevation},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The sixth fact, whether the adapter hosts an agent, is left at its default. The Create
        // and Reset rows pass only while that default means it does. The row index is printed on a
        // failure.
        EXPECT_EQ(engine_room_verdict({c.agent, c.joined, c.adapter, c.record, c.elevation}), c.verdict) << i;
    }
    // An adapter that hosts no agent is refused before a record is looked at,
    // a reset included; an agent caller is still told first.
    EXPECT_EQ(engine_room_verdict({std::nullopt, true, true, true, ElevationStatus::Elevated, false}),
              V::AdapterUnfit);
    EXPECT_EQ(engine_room_verdict({agent, true, true, false, ElevationStatus::Elevated, false}), V::AgentCaller);
}

// The shipped bash and python run what they are typed: the briefing would
// run as shell or Python input at every attach. An agent harness is taken.
TEST(EngineRoomCeremony, TheBinaryRefusesTheShippedShellAndRepl) {
    test::BinaryHome h;
    prepare_home(h.home(), h.file("scratch"));
    // The loop below expects bash and python to be known but unfit, so the install has to come
    // first; an adapter that is not registered is answered with CEREMONY_ADAPTER_UNKNOWN instead.
    const auto bin_dir = fs::path(VYN_BINARY).parent_path().string();
    auto installed = test::run_vyn({"install", "--dir", bin_dir, "--no-path"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    for (const std::string adapter : {"bash", "python"}) {
        auto refused = test::run_vyn({"endpoint", "engine-room", "lab", "--adapter", adapter});
        EXPECT_EQ(refused.exit_code, 1) << refused.err;
        EXPECT_THAT(refused.err, StartsWith("CEREMONY_ADAPTER_UNFIT: adapter '" + adapter +
                                            "' hosts no agent (its manifest's hostable_types leaves out "
                                            "LiveAgent)"));
        // Besides showing that the refusal wrote nothing, this keeps the last step honest: a
        // record left here would turn the fakeh run from a create into a reset.
        EXPECT_FALSE(fs::exists(store::engine_room_path_in(h.home()))) << adapter;
    }
    // The control case: the same command in the same home succeeds with fakeh, so the refusals
    // above come from the adapter and not from the setup.
    auto created = test::run_vyn({"endpoint", "engine-room", "lab", "--adapter", "fakeh"});
    EXPECT_EQ(created.exit_code, 0) << created.err;
    EXPECT_THAT(created.err, StartsWith("ENGINE_ROOM_CREATED: "));
}

// The rows share one home, which works because each is refused and must leave no record for the
// next. All run as Elevated, so none can be refused for want of elevation.
TEST(EngineRoomCeremony, RefusalsWriteNothing) {
    test_support::TempDir dir;
    const fs::path home = dir.path / "home";
    prepare_home(home, dir.path);
    struct Case {
        std::string subnet, adapter;
        std::optional<CallerEvidence> agent;
        int code;
        std::string line;
    };
    const std::vector<Case> cases = {
        // The agent is told first, whatever else is wrong.
        {"nope", "nope", CallerEvidence{CallerEvidence::Kind::EnvVar, "VYN_AGENT_ID"}, 2,
         "ERROR: the engine-room ceremony is never run by an VYN agent ($VYN_AGENT_ID is set). A human runs it "
         "from their own terminal.\n"},
        {"lab", "fakeh", CallerEvidence{CallerEvidence::Kind::HostedSession, "a1"}, 2,
         "ERROR: the engine-room ceremony is never run by an VYN agent (this process runs inside hosted session "
         "'a1'). A human runs it from their own terminal.\n"},
        {"nope", "nope", std::nullopt, 1,
         "CEREMONY_UNJOINED: subnet 'nope' is not joined on this node — join it first (`vyn subnet join nope`). "
         "The engine room's anchor subnet must be one whose codes this node can verify at bring-up.\n"},
        {"lab", "nope", std::nullopt, 1,
         "CEREMONY_ADAPTER_UNKNOWN: adapter 'nope' is not registered on this node (`vyn adapter list`). Binding "
         "it now would only move the failure to bring-up, which fails closed on a missing adapter.\n"},
    };
    for (const auto& c : cases) {
        auto printed = ceremony(home, ElevationStatus::Elevated, c.subnet, c.adapter, c.agent);
        EXPECT_EQ(printed.code, c.code) << c.line;
        // Compared whole, trailing newline included, so any extra output on stderr also fails the
        // row.
        EXPECT_EQ(printed.err, c.line);
        EXPECT_FALSE(fs::exists(store::engine_room_path_in(home))) << c.line;
    }
}

// One home is carried through create, refused reset and elevated reset; each stage relies on the
// record the stage before it left, so their order matters.
TEST(EngineRoomCeremony, CreateThenAnUnelevatedResetIsRefusedAndAnElevatedOneDropsTheWhitelist) {
    test_support::TempDir dir;
    const fs::path home = dir.path / "home";
    prepare_home(home, dir.path);
    const fs::path record = store::engine_room_path_in(home);

    // With no record yet, NotElevated is enough to create one.
    auto created = ceremony(home, ElevationStatus::NotElevated, "lab", "fakeh");
    EXPECT_EQ(created.code, 0);
    EXPECT_EQ(created.err,
              "ENGINE_ROOM_CREATED: anchor subnet 'lab', adapter 'fakeh'. Bring it up with `vyn rc engine-room` "
              "(member or admin code).\n");
    auto stored = policy::engineroom::engine_room_load_at(record);
    ASSERT_TRUE(stored.has_value());
    // Equality covers the whole record: the subnet, the adapter, an empty whitelist and the
    // injected time 1234.
    EXPECT_EQ(*stored, (policy::engineroom::EngineRoom{"lab", "fakeh", {}, 1234}));

    // A whitelist and a gate ledger to see what the reset does with each.
    stored->advertise_to = {std::string(64, 'a')};
    ASSERT_TRUE(policy::engineroom::engine_room_save_at(record, *stored).has_value());
    std::ofstream(store::engine_room_gate_path_in(home)) << "ledger";
    // Taken after the whitelist is planted and as raw bytes, so a refused reset that rewrote the
    // same fields in another layout would still be caught.
    const std::string before = test_support::read_file(record);

    for (auto status : {ElevationStatus::NotElevated, ElevationStatus::Unknown}) {
        auto again = ceremony(home, status, "lab", "fakeh");
        EXPECT_EQ(again.code, 2);
        EXPECT_EQ(again.err,
                  "ERROR: an engine-room record already exists — resetting it rebinds this node's governance "
                  "surface and needs an elevated shell; re-run elevated. A subnet code does not stand in for "
                  "elevation here (it answers a different question).\n");
        EXPECT_EQ(test_support::read_file(record), before);
    }

    // The subnet and adapter are the ones already bound, so this also shows that a reset to the
    // same values is no shortcut: the whitelist still goes.
    auto reset = ceremony(home, ElevationStatus::Elevated, "lab", "fakeh");
    EXPECT_EQ(reset.code, 0);
    EXPECT_EQ(reset.err,
              "ENGINE_ROOM_RESET: anchor subnet 'lab', adapter 'fakeh' (advertisement whitelist dropped; the "
              "gate ledger is retained).\n");
    auto after = policy::engineroom::engine_room_load_at(record);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->advertise_to.empty());
    // The ledger is compared as text, so clearing or appending to it during the reset would show.
    EXPECT_EQ(test_support::read_file(store::engine_room_gate_path_in(home)), "ledger");
}

// A record that cannot be parsed still counts as an existing one, so damage never opens the way to
// an unelevated create.
TEST(EngineRoomCeremony, ADamagedRecordIsNeverReplacedUnelevatedNorSilently) {
    test_support::TempDir dir;
    const fs::path home = dir.path / "home";
    prepare_home(home, dir.path);
    const fs::path record = store::engine_room_path_in(home);
    // Without the parent directory the stream below would fail to open and the test would run with
    // no record at all.
    fs::create_directories(record.parent_path());
    std::ofstream(record) << "{not json";
    // Exit code 2 is the refusal for missing elevation; a file mistaken for absent would have
    // given 0.
    EXPECT_EQ(ceremony(home, ElevationStatus::NotElevated, "lab", "fakeh").code, 2);
    auto elevated = ceremony(home, ElevationStatus::Elevated, "lab", "fakeh");
    // Elevation passes the gate, but the command then fails with code 1 rather than overwrite what
    // it could not read.
    EXPECT_EQ(elevated.code, 1);
    EXPECT_THAT(elevated.err, StartsWith("CEREMONY_FAIL: "));
    EXPECT_EQ(test_support::read_file(record), "{not json");
}

TEST(EngineRoomCeremony, TheBinaryCreatesRefusesUnelevatedAndResetsAsRoot) {
    // The unelevated half depends on this variable being honoured. Without it, a run as root would
    // reset the record where a refusal is expected.
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_FORCE_UNELEVATED");
    test::BinaryHome h;
    prepare_home(h.home(), h.file("scratch"));
    const std::vector<std::string> args = {"endpoint", "engine-room", "lab", "--adapter", "fakeh"};
    {
        // Child processes inherit these variables. They are scoped to this block, so the reset
        // further down runs under the real elevation.
        test_support::ScopedEnv unelevated("VYN_TEST_FORCE_UNELEVATED", "1");
        // No display either: the refused reset must not reach for pkexec or a terminal window.
        test_support::ScopedEnv display("DISPLAY", nullptr);
        test_support::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        auto created = test::run_vyn(args);
        EXPECT_EQ(created.exit_code, 0) << created.err;
        EXPECT_THAT(created.err, StartsWith("ENGINE_ROOM_CREATED: anchor subnet 'lab', adapter 'fakeh'. "));
        // The same arguments as before; only the record made by the first run turns this into a
        // refused reset.
        auto again = test::run_vyn(args);
        EXPECT_EQ(again.exit_code, 2) << again.err;
        EXPECT_THAT(again.err, StartsWith("ERROR: an engine-room record already exists — "));
    }
    // Placed after the block so that create and refusal are checked for an ordinary user too.
    // GTEST_SKIP returns from the test, so only the reset is left out.
    if (!sys::process_is_elevated()) GTEST_SKIP() << "the reset needs an elevated run";
    auto reset = test::run_vyn(args);
    EXPECT_EQ(reset.exit_code, 0) << reset.err;
    EXPECT_THAT(reset.err, StartsWith("ENGINE_ROOM_RESET: "));
    auto record = policy::engineroom::engine_room_load_at(store::engine_room_path_in(h.home()));
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->advertise_to.empty());
}

// The arguments are the whitelist verdict, the subject's display text and whether the engine room
// is offline. The result is empty when there is nothing to add to the rule.
TEST(EngineRoomDiscoverNote, EachWhitelistCaseAndThePostureOnlyWhileOffline) {
    const std::string head =
        "ER_DISCOVER_CONJUNCTION: the rule landed and is in force, but being told the engine room EXISTS takes "
        "two things: this access rule AND the engine room's own advertisement whitelist, which is checked "
        "first. Right now ";
    // No subject is needed when the whitelist names nobody, so the text is empty. The false at the
    // end gives the online posture line checked below.
    auto nobody = engine_room_discover_note(WhitelistVerdict::NamesNobody, "", false);
    ASSERT_TRUE(nobody.has_value());
    EXPECT_THAT(*nobody, StartsWith(head + "that whitelist names NOBODY, so this grant discloses the engine room "
                                           "to no one. The whitelist is the engine room's own record"));
    EXPECT_THAT(*nobody, HasSubstr("Engine-room posture: online (a controller is at the controls) (posture"));
    // Here two things withhold at once, and the note must tell both: the subject is not on the
    // whitelist, and the engine room is offline.
    auto unnamed = engine_room_discover_note(WhitelistVerdict::SubjectNotNamed, "machine 1a2b…", true);
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_THAT(*unnamed, HasSubstr("Right now that whitelist does not name machine 1a2b…, so this grant "
                                    "discloses the engine room to no one it admits."));
    EXPECT_THAT(*unnamed, HasSubstr("Engine-room posture: offline (no controller is at the controls) (posture "
                                    "withholds ahead of the whitelist, so a whitelisted viewer is still not told "
                                    "while it is offline)."));
    // The whitelist is no obstacle here, so being offline is the sole reason for a note; the
    // online twin below yields none.
    auto withheld = engine_room_discover_note(WhitelistVerdict::WouldDisclose, "", true);
    ASSERT_TRUE(withheld.has_value());
    EXPECT_THAT(*withheld, HasSubstr("Right now the whitelist would disclose, and the posture withholds ahead of "
                                     "it. "));
    // Online, a disclosing whitelist leaves the rule fully in force: nothing to note.
    EXPECT_EQ(engine_room_discover_note(WhitelistVerdict::WouldDisclose, "", false), std::nullopt);
}

}  // namespace
}  // namespace vyn::cli::engine_room_handler_test
