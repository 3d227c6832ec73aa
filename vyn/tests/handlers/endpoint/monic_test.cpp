// `vyn endpoint monic` over a context store in a temporary directory: add and
// update (single and batch), the refusals that write nothing, the fence that
// keeps an agent to its own monics, and the list, remove and clone texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyn/cli/handlers/endpoint/monic.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/monic/monic_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::monic_command_test {
namespace {

namespace fs = std::filesystem;

// Runs the add, update, list, remove and clone commands in-process against a context store under a
// temporary directory. Each command gets an environment from env(), whose callbacks read the
// fixture's input, self and caller when they are called, so a test steers a command by assigning
// those fields first. Output and errors gather in two sinks that keep growing from one command to
// the next; a test resets a sink before it compares a later text. What was stored is checked past
// the command, through the store's own functions. The one test without the fixture covers how a
// trigger is put into words.
class MonicCommand : public ::testing::Test {
  protected:
    // Must stay above root: members are initialised in declaration order, and root's initialiser
    // reads dir.path.
    test_support::TempDir dir;
    fs::path root = dir.path / "tracked";
    // The whole of standard input for the next command. Reading does not use it up, so several
    // commands in a row get the same body until a test assigns another.
    std::string input;
    // The calling endpoint, used as the owner when a command names none. Empty means a shell
    // without an endpoint of its own.
    std::optional<std::string> self;
    // Left at its default except in the fence test, which fills in agent and self to make the
    // caller an agent.
    RecordCaller caller;
    proto::StringSink out, err;

    // The callbacks capture the fixture, not copies of its fields, so a change made after this
    // call still reaches the command. The result must not outlive the fixture.
    MonicEnv env(bool json = false) {
        MonicEnv e;
        e.out = &out;
        e.err = &err;
        e.json = json;
        e.caller = [this] { return caller; };
        e.self = [this] { return self; };
        e.read_stdin = [this]() -> std::expected<std::string, std::string> { return input; };
        e.open_store = [this] { return store::context_store_open(root); };
        // A fixed clock, so a test can compare set_ms exactly. put() stamps its records with 1,
        // which keeps them apart from records the command wrote.
        e.now_ms = [] { return std::uint64_t{42}; };
        return e;
    }
    // Opens the store again for each use, with the same call that the commands' open_store makes.
    store::ContextStore opened() { return *store::context_store_open(root); }
    // There are two layers to the answer. A store error fails the test here, while an empty
    // optional is a normal result: it comes back for an absent monic and also for a record that
    // does not parse.
    std::optional<store::Monic> get(const std::string& owner, const std::string& id) {
        auto got = store::monic_get(opened(), owner, id);
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : std::nullopt;
    }
    // Writes straight to the store, past the command and its fence, so a test can plant records
    // for an owner the caller may not touch. The single trigger matches the id as sender. A failed
    // ASSERT leaves this helper but not the test that called it.
    void put(const std::string& owner, const std::string& id, const std::string& text) {
        ASSERT_TRUE(store::monic_write(opened(), owner, id, {store::trigger_sender(id)}, text, 1,
                                       store::MonicOrigin::Manual));
    }
    // A file under the id that does not parse as a monic.
    void put_unreadable(const std::string& owner, const std::string& id) {
        // The path comes from the store, so the file lies where readers look for this id.
        auto path = store::monic_path(opened(), owner, id);
        ASSERT_TRUE(path);
        // An output stream does not create missing directories, and the owner may have none yet.
        fs::create_directories(path->parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are written before
        // a command reads them.
        std::ofstream(*path) << "{not json";
    }
    // Gives back the command's exit code. In batch mode target and triggers may be left empty,
    // since ids and triggers then come from the input.
    int add(std::optional<std::string> owner, std::optional<std::string> target,
            std::optional<std::string> triggers, bool batch = false) {
        return monic_write_command(MonicVerb::Add, owner, target, triggers, batch, env());
    }
    int update(std::optional<std::string> owner, std::optional<std::string> target,
               std::optional<std::string> triggers, bool batch = false) {
        return monic_write_command(MonicVerb::Update, owner, target, triggers, batch, env());
    }
};

// The flag after the pattern picks the wording: false gives "matching text", true gives "matching
// regex". The pattern itself is quoted and escaped, so a line break or a quote in it cannot break
// up the line shown to the user.
TEST(MonicWords, DescribeTriggerEscapesThePattern) {
    struct Case {
        store::Trigger trigger;
        std::string text;
    };
    // The explicit length 5 in the user input case is needed: built from the bare literal, the
    // string would end at the NUL and lose the z. In the last case the precomposed accented letter
    // stays as it is, unlike the separate accent in the case before it.
    const std::vector<Case> cases{
        {{store::TriggerKind::Sender, "mallory", false}, "sender matching text \"mallory\""},
        {{store::TriggerKind::Content, "de.*ploy", true}, "message content matching regex \"de.*ploy\""},
        {{store::TriggerKind::Json, "a\tb\r\n", false}, "custom json matching text \"a\\tb\\r\\n\""},
        {{store::TriggerKind::UserInput, std::string("q\"\\\0z", 5), false},
         "user input matching text \"q\\\"\\\\\\0z\""},
        // A combining accent and a zero-width space cannot hide behind the characters around them.
        {{store::TriggerKind::AgentOutput, "e\u0301\u200bx", false},
         "agent output matching text \"e\\u{301}\\u{200b}x\""},
        {{store::TriggerKind::Sender, "caf\u00e9", false}, "sender matching text \"caf\u00e9\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_trigger(c.trigger), c.text);
}

TEST_F(MonicCommand, AddWritesOneMonicAndListShowsIt) {
    input = "main only\n\n";
    ASSERT_EQ(add("ep1", "bob", R"([{"kind":"sender","pattern":"bob"}])"), 0) << err.str();
    // The body ends in two line breaks. This line shows one of them, escaped, while the list
    // further down shows both.
    EXPECT_EQ(out.str(), "ep1 now holds the monic bob: main only\\n\n");
    EXPECT_EQ(err.str(), "");
    auto stored = get("ep1", "bob");
    ASSERT_TRUE(stored);
    // The body is all of standard input, trailing line breaks included.
    EXPECT_EQ(stored->text, "main only\n\n");
    EXPECT_EQ(stored->set_ms, 42u);
    EXPECT_EQ(stored->origin, store::MonicOrigin::Manual);

    // The sink still holds the first confirmation, which would otherwise come before the text
    // compared next.
    out = {};
    input = "x";
    // An empty array is a valid answer to --triggers: the monic is written with a notice and exit
    // code 0. Leaving the option out is refused instead, as InputRefusalsWriteNothing shows.
    ASSERT_EQ(add("ep1", "quiet", "[]"), 0);
    EXPECT_EQ(
        out.str(),
        "(monic quiet has no triggers \u2014 nothing will reveal it)\nep1 now holds the monic quiet: x\n");

    out = {};
    ASSERT_EQ(monic_list_command("ep1", env()), 0);
    EXPECT_EQ(out.str(),
              "monics ep1 holds:\n"
              "  bob \u2014 main only\\n\\n (written here)\n"
              "      on sender matching text \"bob\"\n"
              "  quiet \u2014 x (written here)\n"
              "      triggers: none \u2014 nothing can reveal this monic\n");
}

TEST_F(MonicCommand, ABatchWritesAroundARefusedMonic) {
    put("ep1", "two", "old note");
    // Only "two" clashes with a stored monic. "three" has no triggers key, which in a batch means
    // an empty list and not an error.
    input = R"([{"id":"one","triggers":[{"kind":"content","pattern":"x"}],"text":"1"},
               {"id":"two","text":"2"},
               {"id":"three","text":"3"}])";
    // The target and the triggers text are ignored in batch mode; without --batch this triggers
    // text would be refused. One refused element makes the exit code 1 although the other two are
    // written.
    EXPECT_EQ(add("ep1", "ignored", "not json either", true), 1);
    // Confirmations and refusals go to separate sinks, so the place of the refusal between "one"
    // and "three" is not checked here.
    EXPECT_EQ(out.str(),
              "ep1 now holds the monic one: 1\n"
              "(monic three has no triggers \u2014 nothing will reveal it)\n"
              "ep1 now holds the monic three: 3\n");
    // The repair command names the monic, not the owner.
    EXPECT_EQ(err.str(),
              "MONIC_EXISTS:ep1: already holds the monic two: old note \u2014 replace it with: vyn endpoint "
              "monic update --target two --triggers '[\u2026]'\n");
    EXPECT_EQ(get("ep1", "two")->text, "old note");
    EXPECT_EQ(get("ep1", "one")->triggers.size(), 1u);
    EXPECT_TRUE(get("ep1", "three")->triggers.empty());
}

TEST_F(MonicCommand, UnreadableAndAbsentRecords) {
    put_unreadable("ep1", "bad");
    input = "fresh";
    // An unreadable record still occupies its id: add refuses to write over it, just as it does
    // for a readable one.
    EXPECT_EQ(add("ep1", "bad", "[]"), 1);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The same
    // form is used throughout these tests.
    EXPECT_EQ(err.str().rfind("MONIC_UNREADABLE:ep1: holds an UNREADABLE record under bad \u2014", 0), 0u)
        << err.str();
    EXPECT_FALSE(get("ep1", "bad"));

    err = {};
    // For update an unreadable record counts as present, so this is the way to repair it. The text
    // is again "fresh", from the same input.
    ASSERT_EQ(update("ep1", "bad", R"([{"kind":"sender","pattern":"bad"}])"), 0) << err.str();
    EXPECT_EQ(out.str().rfind("(replacing an unreadable record under bad)\n", 0), 0u) << out.str();
    EXPECT_EQ(get("ep1", "bad")->text, "fresh");

    out = {};
    EXPECT_EQ(update("ep1", "ghost", "[]"), 1);
    // The error sink was last reset before the successful update, so an exact match here also
    // shows that the update wrote nothing to it.
    EXPECT_EQ(err.str(),
              "MONIC_ABSENT:ep1: holds no monic ghost to replace \u2014 write the first one with: vyn "
              "endpoint monic add --target ghost --triggers '[\u2026]'\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(get("ep1", "ghost"));
}

TEST_F(MonicCommand, InputRefusalsWriteNothing) {
    struct Case {
        std::string input;
        std::optional<std::string> target, triggers;
        bool batch;
        std::string err_start;
    };
    // Each case gives the start of the expected error, some just its code. Batch elements are
    // counted from zero, so "element 1" is the second one, the one without a text.
    const std::vector<Case> cases{
        {"body", std::nullopt, "[]", false,
         "MONIC_USAGE: --target and --triggers are required without --batch\n"},
        {"body", "n1", std::nullopt, false, "MONIC_USAGE:"},
        {"body", "n1", R"([{"kind":"smell","pattern":"x"}])", false,
         "MONIC_TRIGGERS: --triggers must be a JSON array of matchers, e.g. "
         "[{\"kind\":\"sender\",\"pattern\":\"mallory\"}] \u2014 unknown trigger kind \"smell\""},
        {"body", "n1", "{}", false, "MONIC_TRIGGERS:"},
        // One element without a text fails the whole batch, the good one included.
        {R"([{"id":"n1","text":"ok"},{"id":"n2"}])", std::nullopt, std::nullopt, true,
         "MONIC_BATCH: --batch reads stdin as a JSON array of monics, e.g. "
         "[{\"id\":\"note-1\",\"triggers\":[\u2026],\"text\":\"\u2026\"}] \u2014 element 1: missing key "
         "\"text\""},
        {"[]", std::nullopt, std::nullopt, true,
         "MONIC_BATCH: the payload is an empty array \u2014 nothing to write\n"},
        {R"({"id":"n1","text":"x"})", std::nullopt, std::nullopt, true, "MONIC_BATCH:"},
    };
    for (const auto& c : cases) {
        out = {};
        err = {};
        input = c.input;
        EXPECT_EQ(add("ep1", c.target, c.triggers, c.batch), 1) << c.input;
        EXPECT_EQ(err.str().rfind(c.err_start, 0), 0u) << err.str();
        EXPECT_EQ(out.str(), "");
    }
    // One check is enough for the whole table, because n1 is the id used by the cases that name
    // one. In the mixed batch n1 is the good element, so its absence shows that the batch was
    // refused as a whole.
    EXPECT_FALSE(get("ep1", "n1"));
}

TEST_F(MonicCommand, AMonicTooLargeToReadBackIsNotWritten) {
    // Readers refuse a record over the bound: written, it would only ever read as unreadable.
    input = std::string(1'048'576, 'x');
    // The body alone is 1024 * 1024 = 1,048,576 bytes, before the rest of the record is added
    // around it.
    EXPECT_EQ(add("ep1", "big", "[]"), 1);
    EXPECT_EQ(err.str().rfind("MONIC_FAIL:ep1: big: the record would be ", 0), 0u)
        << err.str().substr(0, 200);
    EXPECT_EQ(out.str(), "");
    // Asks whether a record exists instead of using get(), which also comes back empty for an
    // unreadable record and so could not tell that one had been written.
    EXPECT_FALSE(store::monic_exists(opened(), "ep1", "big").value());
}

TEST_F(MonicCommand, OwnerResolution) {
    input = "b";
    // No owner named and no calling endpoint.
    EXPECT_EQ(add(std::nullopt, "n1", "[]"), 1);
    EXPECT_EQ(err.str(),
              "NO_SELF: name whose monics these are (--owner <id>) \u2014 this shell is not a session with "
              "an endpoint of its own\n");
    // An owner that would leave the store is refused before any path is made of it.
    err = {};
    // Exit code 2 marks an invalid id, while the missing owner above gives 1.
    EXPECT_EQ(add("../ep1", "n1", "[]"), 2);
    EXPECT_EQ(err.str().rfind("INVALID_ID:../ep1: ", 0), 0u) << err.str();
    // root is the "tracked" directory inside dir, so "../ep1" taken from root would lead to
    // exactly this path.
    EXPECT_FALSE(fs::exists(dir.path / "ep1"));
    // The calling endpoint is the owner when none is named.
    self = "me";
    ASSERT_EQ(add(std::nullopt, "n1", "[]"), 0) << err.str();
    EXPECT_TRUE(get("me", "n1"));
}

TEST_F(MonicCommand, AnAgentWritesOnlyItsOwnMonics) {
    put("ep2", "keep", "theirs");
    // Evidence of an agent is what brings the fence into play, and caller.self tells which
    // endpoint is the agent's own. The fixture's self stays empty, as each command here names its
    // owner.
    caller.agent = CallerEvidence{CallerEvidence::Kind::EnvVar, "VYN_ENDPOINT_ID"};
    caller.self = "ep1";
    input = "x";
    const std::string refusal =
        "MONIC_NOT_OWN:ep2: an agent changes only its own records; nothing was written\n";

    EXPECT_EQ(add("ep2", "n1", "[]"), 1);
    EXPECT_EQ(err.str(), refusal);
    err = {};
    EXPECT_EQ(monic_remove_command("keep", "ep2", env()), 1);
    EXPECT_EQ(err.str(), refusal);
    err = {};
    // The fence looks at the endpoint written to, not the one copied from. ep1 holds nothing yet,
    // which would otherwise end in "holds no monic to copy" and exit code 0, so the fence must
    // come before the look at the source.
    EXPECT_EQ(monic_clone_command({std::nullopt, true, "ep1", "ep2", true}, env()), 1);
    EXPECT_EQ(err.str(), refusal);
    EXPECT_FALSE(get("ep2", "n1"));
    EXPECT_EQ(get("ep2", "keep")->text, "theirs");

    // Its own endpoint, named or not, and reading another's, are fine.
    err = {};
    EXPECT_EQ(add("ep1", "n1", "[]"), 0) << err.str();
    EXPECT_EQ(monic_list_command("ep2", env()), 0);
    // An agent whose own endpoint cannot be told owns nothing.
    caller.self.reset();
    // The same owner was accepted a moment ago. With the agent's endpoint unknown, the fence
    // refuses instead of letting the write through.
    EXPECT_EQ(add("ep1", "n2", "[]"), 1);
    EXPECT_FALSE(get("ep1", "n2"));
}

TEST_F(MonicCommand, ListTexts) {
    ASSERT_EQ(monic_list_command("ep1", env()), 0);
    EXPECT_EQ(out.str(),
              "ep1 holds no monics.\nWrite one with: vyn endpoint monic add --target <id> --triggers "
              "'[{\"kind\":\"sender\",\"pattern\":\"<peer>\"}]' <<< \"<body>\"\n");

    put_unreadable("ep1", "bad");
    // Written through the store because add marks its records as Manual, and the list must show
    // the wording for this other origin.
    ASSERT_TRUE(store::monic_write(opened(), "ep1", "k", {{store::TriggerKind::Content, "urgent", true}},
                                   "from knock", 7, store::MonicOrigin::KnockApprove));
    out = {};
    // An unreadable record takes a line in the list but does not make the command fail.
    ASSERT_EQ(monic_list_command("ep1", env()), 0);
    EXPECT_EQ(out.str(),
              "monics ep1 holds:\n"
              "  bad \u2014 UNREADABLE record (never matches; replace it with: vyn endpoint monic update "
              "--target bad --triggers '[\u2026]', or drop it with: vyn endpoint monic remove --target bad)\n"
              "  k \u2014 from knock (imparted at a knock)\n"
              "      on message content matching regex \"urgent\"\n");

    out = {};
    ASSERT_EQ(monic_list_command("ep1", env(true)), 0);
    // The searched text spans a line break and its indent, so it fixes the order of the two keys
    // and the layout as well as the null.
    EXPECT_NE(out.str().find("\"id\": \"bad\",\n      \"triggers\": null"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\"origin\": \"knock-approve\""), std::string::npos) << out.str();
}

TEST_F(MonicCommand, RemoveAndClone) {
    put("ep1", "a", "note a");
    put("ep1", "b", "note b");
    ASSERT_EQ(monic_remove_command("a", "ep1", env()), 0);
    // The second removal finds nothing, says so and still exits with 0, so a removal can be
    // repeated.
    ASSERT_EQ(monic_remove_command("a", "ep1", env()), 0);
    EXPECT_EQ(out.str(),
              "ep1 no longer holds the monic a.\nep1 held no monic a \u2014 nothing to withdraw.\n");
    EXPECT_FALSE(get("ep1", "a"));

    out = {};
    // "a" is gone by now, so copying all of ep1 brings over just "b".
    ASSERT_EQ(monic_clone_command({std::nullopt, true, "ep1", "ep2", false}, env()), 0) << err.str();
    EXPECT_EQ(out.str(), "ep2 inherited 1 monic(s) from ep1, marked as inherited:\n  b\n");
    EXPECT_EQ(get("ep2", "b")->origin, store::MonicOrigin::Clone);

    out = {};
    // ep2 holds "b" from the clone above. Without overwrite the copy is skipped and reported, and
    // the exit code is still 0.
    ASSERT_EQ(monic_clone_command({"b", false, "ep1", "ep2", false}, env()), 0);
    EXPECT_EQ(out.str(),
              "ep2 already held 1 monic(s) under those ids, kept as-is (--overwrite replaces them):\n  b\n");

    out = {};
    ASSERT_EQ(monic_clone_command({std::nullopt, true, "empty", "ep2", false}, env()), 0);
    EXPECT_EQ(out.str(), "empty holds no monic to copy \u2014 ep2 is unchanged.\n");
}

}  // namespace
}  // namespace vyn::cli::monic_command_test
