// The consent prompts with a terminal, a person and an answer given by the
// test; and the choice of the subnet a consent notification goes to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyn/cli/handlers/consent.hpp"
#include "vyn/policy/grants/consent.hpp"
#include "vyn/policy/grants/grant_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::consent_prompt_test {
namespace {

namespace fs = std::filesystem;
using policy::grants::GrantRow;

// Runs the consent prompts against a ConsentPromptEnv whose callbacks read and record the
// fixture's own fields. A test sets the terminal, person and answer fields, calls a prompt, then
// checks the return code, the text in err, the requests in posted and the rows reloaded from a
// real grants file in a temporary directory. Each test gets a fresh fixture, but calls within one
// test share the file and counters, so their order matters. The ConsentSubnet tests stand apart
// and check which subnet a notification would use, given the subnets held and an anchor.
class ConsentPrompt : public ::testing::Test {
  protected:
    // Must stay ahead of grants and root: members are initialised in declaration order and both
    // initialisers use dir.path.
    test_support::TempDir dir;
    fs::path grants = dir.path / "grants.json";
    // One endpoint online to be asked.
    fs::path root = [this] {
        // The record lives in a directory named after its endpoint, two levels below the temporary
        // directory. Its "online" status makes it a target for a consent question; a later test
        // deletes it to leave none.
        auto record = store::info_json_new("owner", "2026-01-01T00:00:00Z", 1, "s-owner", "agent");
        record.status = "online";
        fs::create_directories(dir.path / "qavery" / "owner");
        // EXPECT rather than ASSERT, because a fatal assertion returns void and this lambda has to
        // return a path.
        EXPECT_TRUE(store::info_write_locked(dir.path / "qavery" / "owner", record));
        return dir.path / "qavery";
    }();
    bool terminal = true;
    bool person = true;
    std::string answer;
    // Counts the answers requested. Zero shows that nobody was asked, even when an answer was
    // ready.
    int reads = 0;
    std::vector<GrantRow> posted;
    proto::StringSink err;

    // The callbacks capture the fixture and look at its fields when called, so a field changed
    // between two prompts takes effect without further setup.
    ConsentPromptEnv env() {
        ConsentPromptEnv e;
        e.err = &err;
        e.stdin_is_terminal = [this] { return terminal; };
        e.caller_is_person = [this] { return person; };
        e.read_line = [this] {
            ++reads;
            return answer;
        };
        e.grants_path = grants;
        e.endpoint_root = root;
        e.post_consent = [this](const GrantRow& r) { posted.push_back(r); };
        return e;
    }
    // Loads the file anew on each call, so it shows what was really saved rather than what a
    // prompt holds in memory.
    std::vector<GrantRow> rows() { return policy::grants::grant_store_load_at(grants).rows; }
};

// A request without a qualifier: the messages print a dash in its place, as in the GRANT_ADD line
// expected below.
const GrantRow act_request{"owner-shutdown", "ep1", std::string(64, 'a'), std::nullopt};
const GrantRow spawn_request{"spawn-shell", "ep1", std::string(64, 'a'), "sh"};

TEST_F(ConsentPrompt, AnswersAtATerminal) {
    struct Case {
        std::string answer;
        bool persistable;
        int code;
        std::size_t rows;
        std::string last_line;
    };
    // Answers are trimmed and matched without regard to case. The grants file survives from row to
    // row, so the order counts: "A" saves the one grant, and the row after it still expects a
    // count of 1.
    const std::vector<Case> cases{
        {"", true, 1, 0, "SHELL_ACT_DENIED:owner-shutdown: op 'kill' is gated\n"},
        {" ONCE \n", true, 0, 0, ""},
        {"o", false, 0, 0, ""},
        // Always is not on offer here, so it denies.
        {"always", false, 1, 0, "SHELL_ACT_DENIED:owner-shutdown: op 'kill' is gated\n"},
        {"yes", true, 1, 0, "SHELL_ACT_DENIED:owner-shutdown: op 'kill' is gated\n"},
        {"A", true, 0, 1, "GRANT_ADD:owner-shutdown:ep1:\u2014\n"},
        // Under "always" approval the standing row is not consulted; a second always adds no row.
        {"ALWAYS", false, 1, 1, "SHELL_ACT_DENIED:owner-shutdown: op 'kill' is gated\n"},
    };
    for (const auto& c : cases) {
        err = {};
        answer = c.answer;
        EXPECT_EQ(prompt_act_approval(env(), act_request, c.persistable, "op 'kill' is gated"), c.code)
            << c.answer;
        // The offer of "always" follows the persistable flag, which is why the same word grants in
        // one row and denies in another.
        const std::string options = c.persistable ? "[o]nce / [a]lways / [d]eny" : "[o]nce / [d]eny";
        const std::string question =
            "SHELL_ACT_APPROVAL:owner-shutdown: op 'kill' is gated (class \u2014) \u2014 approve? " +
            options + "\n";
        EXPECT_EQ(err.str(), question + c.last_line) << c.answer;
        EXPECT_EQ(rows().size(), c.rows) << c.answer;
    }
    // At a terminal the question is put directly, so no notification goes out, whatever the
    // answer.
    EXPECT_TRUE(posted.empty());
}

TEST_F(ConsentPrompt, SpawnAlwaysBecomesAQualifiedGrant) {
    answer = "a";
    ASSERT_EQ(prompt_spawn_approval(env(), spawn_request, true, "require_approval=always"), 0);
    EXPECT_EQ(err.str(),
              "SHELL_SPAWN_APPROVAL:sh: require_approval=always \u2014 approve? [o]nce / [a]lways / [d]eny\n"
              "GRANT_ADD:spawn-shell:ep1:sh\n");
    ASSERT_EQ(rows().size(), 1u);
    // The saved row equals the request in every compared field, qualifier included, so the grant
    // covers "sh" and not all shells.
    EXPECT_EQ(rows()[0], spawn_request);
}

TEST_F(ConsentPrompt, OffATerminalNothingIsAskedOrWritten) {
    // An agent in a pseudo-terminal is not a person at a terminal.
    for (const auto& [is_terminal, is_person] : {std::pair{false, true}, std::pair{true, false}}) {
        terminal = is_terminal;
        person = is_person;
        err = {};
        posted.clear();
        // An answer that would grant if it were read; the checks on reads and on the grants file
        // prove that it was not.
        answer = "always";
        EXPECT_EQ(prompt_act_approval(env(), act_request, true, "op 'kill' is gated"), 1);
        EXPECT_EQ(err.str(),
                  "CONSENT_PENDING:owner-shutdown: op 'kill' is gated \u2014 answer the consent notif, or "
                  "allow always: `vyn grant add owner-shutdown ep1`\n");
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0], act_request);

        err = {};
        // This request may not be persisted, so it is refused outright with advice to use a
        // terminal. The count of posted requests stays at the one from the act request above.
        EXPECT_EQ(prompt_spawn_approval(env(), spawn_request, false, "at cap 2/2 (over_cap=approve)"), 1);
        EXPECT_EQ(err.str(),
                  "SHELL_APPROVAL_REQUIRED:sh: at cap 2/2 (over_cap=approve) \u2014 per-spawn approval is "
                  "interactive by definition (never persisted); re-run from a terminal\n");
        EXPECT_EQ(posted.size(), 1u);
    }
    EXPECT_EQ(reads, 0);
    // The file must not even exist, so a refusal off the terminal leaves no empty store behind.
    EXPECT_FALSE(fs::exists(grants));

    err = {};
    GrantRow bare = spawn_request;
    // Without a qualifier the shell's name is unknown, and both the message and the suggested
    // command show "?" for it.
    bare.qualifier.reset();
    EXPECT_EQ(prompt_spawn_approval(env(), bare, true, "require_approval=remembered, ungranted"), 1);
    EXPECT_EQ(
        err.str(),
        "CONSENT_PENDING:?: spawn needs approval (require_approval=remembered, ungranted) \u2014 answer "
        "the consent notif, or allow always: `vyn grant add spawn-shell ep1 --qualifier ?`\n");
}

// What the capability verdict decides before anyone is asked: a standing
// grant lets a remembered request through, a deferred capability is refused
// even to a person who would allow it, and with no endpoint online to answer
// nothing is posted.
TEST_F(ConsentPrompt, TheVerdictSettlesWhatNeedsNoQuestion) {
    // Puts the grant into the file directly, without a prompt, so that the standing row exists
    // before the first request.
    ASSERT_TRUE(policy::grants::grant_store_update_at(grants, [](policy::grants::GrantStore& store) {
        policy::grants::grant_store_add(store, spawn_request.capability, spawn_request.agent, spawn_request.node,
                                        spawn_request.qualifier);
        return true;
    }));
    answer = "always";
    // The persistable flag is true, so the standing row answers: code 0, no output and no read,
    // although an answer was waiting.
    EXPECT_EQ(prompt_spawn_approval(env(), spawn_request, true, "require_approval=remembered, ungranted"), 0);
    EXPECT_EQ(err.str(), "");
    // Under "always" approval the row is not consulted: the person is asked.
    answer = "d";
    EXPECT_EQ(prompt_spawn_approval(env(), spawn_request, false, "require_approval=always"), 1);
    EXPECT_NE(err.str().find("SHELL_SPAWN_APPROVAL:sh: "), std::string::npos) << err.str();

    for (const std::string capability : {"remote-exec", "instantiate-anywhere"}) {
        err = {};
        answer = "always";
        const GrantRow deferred{capability, "ep1", std::string(64, 'a'), std::nullopt};
        // The most permissive setup there is here, with a person at a terminal, a persistable
        // request and "always" as the answer, and it is still refused before the question.
        EXPECT_EQ(prompt_act_approval(env(), deferred, true, "gated"), 1);
        EXPECT_EQ(err.str(), "CONSENT_REFUSED:" + capability + ": " + capability +
                                 " is a deferred capability \u2014 its gate refuses unconditionally (nothing "
                                 "was asked)\n");
    }
    // Only the "d" answer was ever read; the standing grant and the two deferred capabilities
    // settled without asking.
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(rows().size(), 1u);

    // Off the terminal the question would go out as a notification, and that path needs an online
    // endpoint. Removing the only one leads to the no-target refusal instead of a post.
    terminal = false;
    err = {};
    fs::remove_all(root / "owner");
    EXPECT_EQ(prompt_act_approval(env(), act_request, true, "op 'kill' is gated"), 1);
    EXPECT_EQ(err.str(),
              "CONSENT_NO_TARGET:owner-shutdown: op 'kill' is gated \u2014 no endpoint of this node is online "
              "to answer the consent question (nothing was asked)\n");
    EXPECT_TRUE(posted.empty());
}

// An "always" that cannot be recorded ends as a refusal with code 1, not as a single approval. The
// file that would not parse keeps its content and is not replaced by a new store.
TEST_F(ConsentPrompt, AnUnsavableStoreRefusesTheAct) {
    fs::create_directories(grants.parent_path());
    { std::ofstream(grants) << "not json"; }
    answer = "always";
    EXPECT_EQ(prompt_act_approval(env(), act_request, true, "gated"), 1);
    // The leading newline checks that the failure starts its own line after the question.
    EXPECT_NE(err.str().find("\nGRANT_FAIL: "), std::string::npos) << err.str();
    EXPECT_EQ(test_support::read_file(grants), "not json");
}

TEST(ConsentSubnet, TargetAnchorAndTheOnlySubnet) {
    store::SubnetStore held;
    held.subnets.push_back(store::SubnetRecord{});
    held.subnets.back().name = "lab";
    // A named target that is held is used at once, with no anchor needed.
    EXPECT_EQ(notify_target_subnet(held, "lab", std::nullopt), "lab");
    // A target not held is refused, not replaced by the anchor.
    EXPECT_EQ(notify_target_subnet(held, "far", "lab").error(),
              "NO_SUBNET:far \u2014 this node is not a member");
    EXPECT_EQ(notify_target_subnet(held, std::nullopt, std::nullopt).error(),
              "NO_ANCHOR_SUBNET: the issuer has no anchor subnet \u2014 pass --target <subnet>");
    EXPECT_EQ(notify_target_subnet(held, std::nullopt, "far").error(),
              "ANCHOR_NOT_MEMBER:far \u2014 the issuer's anchor subnet is not held on this node; pass "
              "--target <subnet>");

    // The consent path falls back to the only subnet, and to nothing among several.
    EXPECT_EQ(consent_notif_subnet(held, std::nullopt), std::optional<std::string>("lab"));
    // With a second subnet held there is no longer an obvious fallback: an anchor that is held
    // still wins, but the unknown anchor "far" now yields nothing.
    held.subnets.push_back(store::SubnetRecord{});
    held.subnets.back().name = "home";
    EXPECT_EQ(consent_notif_subnet(held, "home"), std::optional<std::string>("home"));
    EXPECT_EQ(consent_notif_subnet(held, "far"), std::nullopt);
}

TEST(ConsentSubnet, AnchorOfAnEndpointAndOfAShell) {
    test_support::TempDir dir;
    auto record = store::info_json_new("ep1", "2026-01-01T00:00:00Z", 1, "s-ep1", "running");
    record.home_subnet = "lab";
    fs::create_directories(dir.path / "ep1");
    ASSERT_TRUE(store::info_write_locked(dir.path / "ep1", record));
    // The shell's record names "ep1" as its endpoint and is given no subnet here, so the "lab"
    // expected for "sh1" comes through that endpoint's record.
    ASSERT_TRUE(store::shell_record_write(dir.path / "sh1", store::shell_info_new("ep1", "bash")));
    EXPECT_EQ(endpoint_anchor_subnet(dir.path, "ep1"), std::optional<std::string>("lab"));
    EXPECT_EQ(endpoint_anchor_subnet(dir.path, "sh1"), std::optional<std::string>("lab"));
    EXPECT_EQ(endpoint_anchor_subnet(dir.path, "ghost"), std::nullopt);
    // A name with path parts yields nothing, just like an unknown one.
    EXPECT_EQ(endpoint_anchor_subnet(dir.path, "../ep1"), std::nullopt);
}

}  // namespace
}  // namespace vyn::cli::consent_prompt_test
