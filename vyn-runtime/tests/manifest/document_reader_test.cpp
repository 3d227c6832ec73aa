// The reader of the whole manifest: a fixture that uses every section and key,
// read from text and from a value tree into the same record; the order of its
// maps and of its hints; the top-level faults it tells itself; and manifests
// mutated at random, which read or fail cleanly and never read into different
// records on the two roads.
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/section_cases.hpp"
#include "vyn/runtime/manifest/manifest.hpp"

namespace vyn::runtime::manifest {

namespace {

using namespace tests;

// A file that does not open yields an empty string and no error, which is why callers assert that
// the text is not empty before using it. Binary mode keeps line endings as they are on disk.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VYN_MANIFEST_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    // Calling str() on an rvalue stream lets the buffer be moved out instead of copied.
    return std::move(out).str();
}

TomlValue toml(std::string_view text) {
    auto v = parse_toml_value(text);
    // EXPECT is used because a fatal assertion needs a function returning void. After a failed
    // parse the helper returns a default TomlValue, and the failure is already recorded with the
    // parser's report.
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : TomlValue{};
}

// Sets the command alone; the other members keep their defaults, which is what a role with just a
// command in the fixture should read as.
SessionRole role(std::string command) {
    SessionRole r;
    r.command = std::move(command);
    return r;
}

// What fixtures/every_section.toml holds, field by field.
Manifest every_section() {
    // Built by hand and not through read_manifest, so it is an independent expectation. The
    // aggregates are filled by position: reordering the members of Adapter, Hook, Update or the
    // others shifts these values, and every_section.toml has to change together with this
    // function.
    Manifest m;
    m.adapter =
        Adapter{"pilot", AdapterKind::Shell,    "2.4.1", "0.70.0", {"LiveAgent", "Worker"}, "pl", "pilot-web",
                "docs",  {"pilot", "Pilot.exe"}};
    m.hooks = {{"Stop", Hook{"vyn api stop", {}, false}},
               {"alpha", Hook{"vyn api alpha", {"cwd"}, false}},
               {"zeta", Hook{"vyn api zeta", {"session_id", "prompt"}, true}}};
    m.session.commune_dir = "~/.pilot/commune";
    m.session.signoff_dir = "~/.pilot/signoff";
    m.session.self_ =
        SessionRole{"pilot --session {session_id}", "{cwd}", "PILOT_GUARD", true, {"PILOT_TOKEN"},
                    {"session_id", "cwd"},          120};
    m.session.resume = role("pilot --resume {session_id}");
    m.session.psyche_init = role("pilot --init");
    m.session.psyche_resume = role("pilot --psyche {session_id}");
    m.session.echo_commune = role("pilot --echo");
    // The role has to be assigned first, since the arrow reaches into the value that role() has
    // just put there.
    m.session.echo_commune->invocation_budget_secs = 30;
    m.session.signoff = role("pilot --signoff");
    m.session.notif = role("notify {notif_body}");
    m.env = {{"A_FIRST", EnvVar{EnvDirection::Inject, "", {}}},
             {"PILOT_CHANNEL", EnvVar{EnvDirection::Inject, "{id}", "pty"}},
             {"PILOT_TOKEN_PATH", EnvVar{EnvDirection::Read, "~/.pilot/token", {}}}};
    m.history = History{HistoryStrategy::LocateNormalize, "pilot history {session_id}",
                        "~/.pilot/logs/{session_id}.jsonl", "pilot normalize"};
    m.digest = Digest{DigestStrategy::Fetcher,
                      "pilot digest {session_id}",
                      "~/.pilot/logs/{session_id}.jsonl",
                      12,
                      200,
                      false};
    // Relay stands twice in the first list on purpose of the comparison: the lists must come back
    // in order and with duplicates kept.
    m.inject = Inject{{InjectMethod::Relay, InjectMethod::Http, InjectMethod::Relay},
                      {InjectMethod::Pty, InjectMethod::Hook}};
    m.io = Io{true, false, NowSignalSpec{{"plan", "mail"}, {"weather"}, 3}};
    m.message_idle_translation_binary = IdleTranslationBinary{"pilot-idle {adapter_dir}", {}};
    m.service = Service{"pilot-svc --dir {adapter_dir}", ServiceStart::Bind, 5000};
    m.identity = Identity{SessionIdSource::UuidInject, "pilot"};
    m.update = Update{UpdateAvenue::GhRelease,
                      "pilot self-update",
                      "pilot-dev/pilot-adapter",
                      "^adapter/",
                      "pilot.vyn",
                      "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",
                      true,
                      "pilot uninstall",
                      "Pilot was updated.\nRestart your sessions.",
                      UpdatePost{"pilot post-update {adapter_dir}", true},
                      Transport::Gh};
    // emplace() makes the section present with default members and returns a reference into m, so
    // the lines below fill the manifest directly.
    Shell& sh = m.shell.emplace();
    sh.spawn = "pilot-shell --id {id} --token {link_token}";
    sh.ephemeral = true;
    sh.broadcast = Broadcast::SameNode;
    sh.command_receipt = CommandReceipt::Stdin;
    sh.pre_close = "bye";
    sh.close_timeout_ms = 1500;
    sh.persistent = true;
    sh.wake_command = "pilot-wake {id}";
    sh.can_shutdown = true;
    sh.require_approval = ShellApproval::Remembered;
    // 4294967295 is 2^32 - 1, the largest value a u32 holds. The next number up is refused in
    // FaultsFromTextStandWhereTheyAre.
    sh.max_instances_per_owner = 4294967295u;
    sh.over_cap = OverCap::Approve;
    // The entry "a" has no keys set, which checks that an empty capability table still produces an
    // entry, with default members.
    sh.capabilities = {{"Attach", ShellCapability{{"device", "port"}, ShellApproval::Remembered, {}}},
                       {"a", ShellCapability{}},
                       {"zoom", ShellCapability{{"level"}, ShellApproval::Always, "camera"}}};
    sh.sensory = Sensory{{"frame", "audio"}};
    sh.drive = Drive{{"pan", "tilt"}};
    sh.tunnel = Tunnel{true, "usbip-urb"};
    // Profiles stay raw trees and are not read as manifests, so the expected values are parsed
    // from TOML text too. The dotted key session.self.command becomes nested tables here just as
    // it does in the fixture.
    m.profiles = {{"Fast", toml("session.self.command = \"pilot --fast {session_id}\"\n"
                                "when = 1979-05-27T07:32:00Z\n")},
                  {"quiet", toml("io.compliance = false\nhints = []\n")}};
    m.strings = toml("greeting = \"hello {node}\"\nratio = 0.5\n[nested]\nlist = [1, 2]\n");
    // The hints are a list, so their order is part of the equality check, and the last one shows
    // that an empty keyword list is accepted.
    m.hints = {Hint{{"deploy", "release"}, "Run the release checklist first.", false},
               Hint{{"(?i)^fix(es)? #\\d+"}, "Link the issue in the commit.", true},
               Hint{{}, "A hint without keywords never fires.", false}};
    return m;
}

// Collects the keys in iteration order, which lets the test below state the order of a map as a
// plain list.
template <class Map>
std::vector<std::string> keys_of(const Map& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m)
        out.push_back(k);
    return out;
}

TEST(ReadManifest, EverySectionFromTextAndFromATree) {
    const std::string text = fixture("every_section.toml");
    // Catches a fixture that could not be opened, which would otherwise show up as a puzzling
    // missing adapter.
    ASSERT_FALSE(text.empty());
    const Manifest want = every_section();

    const auto from_text = read_document(text, read_manifest);
    ASSERT_TRUE(from_text) << from_text.error().text();
    // Both roads are compared with the same hand-built record, so they are also shown to agree
    // with each other.
    EXPECT_EQ(*from_text, want);

    const auto tree = parse_toml_value(text);
    ASSERT_TRUE(tree) << tree.error().text();
    const auto from_tree = read_value_tree(*tree, read_manifest);
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    EXPECT_EQ(*from_tree, want);

    // Written out of order in the text: the maps come out in byte order, the
    // hints in the order of the text.
    const Manifest& m = *from_text;
    // Byte order puts upper case before lower case: S is 0x53 and a is 0x61, so Stop comes before
    // alpha. An order that ignored case would put alpha first.
    EXPECT_EQ(keys_of(m.hooks), (std::vector<std::string>{"Stop", "alpha", "zeta"}));
    EXPECT_EQ(keys_of(m.env), (std::vector<std::string>{"A_FIRST", "PILOT_CHANNEL", "PILOT_TOKEN_PATH"}));
    EXPECT_EQ(keys_of(m.profiles), (std::vector<std::string>{"Fast", "quiet"}));
    EXPECT_EQ(keys_of(m.shell->capabilities), (std::vector<std::string>{"Attach", "a", "zoom"}));
    // Fatal on purpose, since the lines below index up to element 2.
    ASSERT_EQ(m.hints.size(), 3u);
    EXPECT_EQ(m.hints[0].text, "Run the release checklist first.");
    EXPECT_EQ(m.hints[2].text, "A hint without keywords never fires.");
}

// The record that the text in head reads into. The two must be changed together, because many
// cases below append to head and compare with this manifest.
Manifest minimal() {
    Manifest m;
    m.adapter.name = "pilot";
    m.adapter.version = "1";
    m.adapter.min_vyn_core_version = "0.70.0";
    return m;
}

template <class F>
Manifest minimal_with(F&& change) {
    // Starts from a fresh manifest on each call, so a change made for one case cannot leak into
    // another.
    Manifest m = minimal();
    change(m);
    return m;
}

const std::string head = "[adapter]\nname = \"pilot\"\nversion = \"1\"\nmin_vyn_core_version = \"0.70.0\"\n";

TEST(ReadManifest, Cases) {
    // Each case gives a name, the roads it runs on, the text, and then either the expected
    // manifest or a Fault made of the message and the dotted path to the key. An empty path stands
    // for the root, as with a missing adapter.
    run_cases<Manifest>(
        {
            {"an empty text", On::Both, "", Fault{"missing field `adapter`", ""}},
            {"the header alone: every other section absent", On::Both, head, minimal()},
            {"the header in another case", On::Both,
             "[Adapter]\nname = \"p\"\nversion = \"1\"\n"
             "min_vyn_core_version = \"0\"\n[ADAPTER]\nname = \"q\"\n",
             Fault{"missing field `adapter`", ""}},
            {"the translation binary with underscores is undeclared", On::Both,
             head + "[message_idle_translation_binary]\ncommand = \"idle\"\n", minimal()},
            {"the translation binary table with no keys", On::Both,
             head + "[message-idle-translation-binary]\nfuture = 1\n",
             minimal_with([](Manifest& m) { m.message_idle_translation_binary = IdleTranslationBinary{}; })},
            {"undeclared top-level keys of any value", On::Both,
             "future = 1979-05-27T07:32:00Z\nlist = [1, \"two\", [3.5]]\n" + head +
                 "[other.deeper]\nx = [{ y = 1 }]\n[[more]]\nz = true\n",
             minimal()},
            {"an empty session table and an empty session array are absent ones", On::Both,
             "session = []\n" + head, minimal()},
            {"a [shell] in a harness manifest reads", On::Both, head + "[shell]\nspawn = \"s\"\n",
             minimal_with([](Manifest& m) {
                 // The section must be made present before a member can be set; everything except
                 // spawn stays at its default.
                 m.shell.emplace();
                 m.shell->spawn = "s";
             })},
            {"profiles of any content are kept raw", On::Both,
             head + "[profiles]\nplain = 5\n[profiles.deep]\nanything = { at = [1, 2.5] }\nhints = \"x\"\n",
             minimal_with([](Manifest& m) {
                 // toml() returns a whole root table, which suits the profile "deep". The profile
                 // "plain" is a bare 5, so it is taken out of a parsed table with get().
                 m.profiles = {{"deep", toml("anything = { at = [1, 2.5] }\nhints = \"x\"\n")},
                               {"plain", *toml("plain = 5\n").get("plain")}};
             })},
            {"strings kept whole", On::Both, head + "[strings]\na = \"{x}\"\n[strings.b.c]\nd = [true]\n",
             minimal_with([](Manifest& m) { m.strings = toml("a = \"{x}\"\n[b.c]\nd = [true]\n"); })},
            {"the first hook or entry fault ends the read", On::Both,
             head + "[hooks.Stop]\nreads = [\"a\"]\ncan_inject = true\n",
             Fault{"missing field `fires`", "hooks.Stop"}},
            {"a section's fault passes through", On::Both, head + "[update]\nrepo = \"me/a\"\n",
             Fault{"missing field `avenue`", "update"}},

            {"hints written as a table", On::Both, head + "[hints]\ntext = \"t\"\n",
             Fault{"invalid type: map, expected a sequence", "hints"}},
            {"hooks given an array", On::Both, "hooks = []\n" + head,
             Fault{"invalid type: sequence, expected a map", "hooks"}},
            {"env given a number", On::Both, "env = 5\n" + head,
             Fault{"invalid type: integer `5`, expected a map", "env"}},
            {"profiles given an array", On::Both, "profiles = [{ a = 1 }]\n" + head,
             Fault{"invalid type: sequence, expected a map", "profiles"}},
            {"strings given a string", On::Both, "strings = \"x\"\n" + head,
             Fault{"invalid type: string \"x\", expected a map", "strings"}},
            {"strings given an array", On::Both, "strings = []\n" + head,
             Fault{"invalid type: sequence, expected a map", "strings"}},
            {"a section given a number", On::Both, "inject = 3\n" + head,
             Fault{"invalid type: integer `3`, expected struct Inject", "inject"}},
            // a value fault is met before the missing header is settled
            {"a fault before the missing adapter", On::Both, "[io]\ncompliance = \"yes\"\n",
             Fault{"invalid type: string \"yes\", expected a boolean", "io.compliance"}},
        },
        read_manifest);
}

// Only a value tree can hold a whole manifest that is not a table: the root of
// a text always is one.
TEST(ReadManifest, OtherRootsFromAValueTree) {
    // Each key holds one candidate root. In the array form the sections are matched by position:
    // adapter, hooks, session, env, history, digest, inject, io, the translation binary, service,
    // identity, update, shell, profiles, strings, hints. That makes 16, and "long" adds a 17th
    // element.
    const auto roots = parse_toml_value(
        "empty = []\nheader = [[\"pilot\", \"harness\", \"1\", \"0.70.0\"]]\n"
        "two = [[\"pilot\", \"harness\", \"1\", \"0.70.0\"], { Stop = [\"vyn api stop\"] }]\n"
        "all = [[\"pilot\", \"harness\", \"1\", \"0.70.0\"], {}, [], {}, [\"native\"], [\"fetcher\", \"x\"], "
        "[], [], [], "
        "[\"svc\", \"boot\"], [\"post_spawn\"], [\"delegated\"], [\"s\"], { p = 1 }, { a = \"b\" }, [[[], "
        "\"t\"]]]\n"
        "long = [[\"pilot\", \"harness\", \"1\", \"0.70.0\"], {}, [], {}, [\"native\"], [\"fetcher\", "
        "\"x\"], [], [], [], "
        "[\"svc\", \"boot\"], [\"post_spawn\"], [\"delegated\"], [\"s\"], { p = 1 }, { a = \"b\" }, [[[], "
        "\"t\"]], 0]\n"
        "text = \"manifest\"\nnumber = 16\n");
    ASSERT_TRUE(roots) << roots.error().text();
    // The result of get() is dereferenced unchecked, so the name passed in must be one of the keys
    // in the text above.
    auto read = [&](std::string_view key) { return read_value_tree(*roots->get(key), read_manifest); };

    auto empty = read("empty");
    ASSERT_FALSE(empty);
    // The adapter is element 0 and has no default, so an empty array fails at length 0, while the
    // one-element array below is enough for a manifest.
    EXPECT_EQ(empty.error().text(), "invalid length 0, expected struct Manifest with 16 elements");

    Manifest header = minimal();
    header.adapter.min_vyn_core_version = "0.70.0";
    auto one = read("header");
    ASSERT_TRUE(one) << one.error().text();
    // The array spells out "harness" as its second element and minimal() leaves the kind alone, so
    // equality also shows that harness is the default kind.
    EXPECT_EQ(*one, header);

    auto two = read("two");
    ASSERT_TRUE(two) << two.error().text();
    // The hook is itself in array form with the command alone; its reads list and its inject flag
    // fall back to their defaults.
    EXPECT_EQ(*two, minimal_with([](Manifest& m) { m.hooks["Stop"] = Hook{"vyn api stop", {}, false}; }));

    // every element in its place, each section in its own array or table form
    auto all = read("all");
    ASSERT_TRUE(all) << all.error().text();
    // An empty array for inject, io or the translation binary makes the section present with
    // defaults, which is not the same as leaving it absent. In the hints, [[[], "t"]] is a list of
    // one hint whose first element is an empty keyword list.
    EXPECT_EQ(*all, minimal_with([](Manifest& m) {
        m.history = History{HistoryStrategy::Native, {}, {}, {}};
        m.digest = Digest{DigestStrategy::Fetcher, "x", {}, {}, {}, {}};
        m.inject = Inject{};
        m.io = Io{};
        m.message_idle_translation_binary = IdleTranslationBinary{};
        // The array gives two elements, the command and the start mode, so 30000 is the default of
        // the third.
        m.service = Service{"svc", ServiceStart::Boot, 30000};
        m.identity = Identity{SessionIdSource::PostSpawn, {}};
        m.update = Update{};
        m.update->avenue = UpdateAvenue::Delegated;
        m.shell.emplace();
        m.shell->spawn = "s";
        m.profiles = {{"p", *toml("p = 1\n").get("p")}};
        m.strings = toml("a = \"b\"\n");
        m.hints = {Hint{{}, "t", false}};
    }));

    auto long_one = read("long");
    ASSERT_FALSE(long_one);
    // The count in the message is the length of the array, 16 sections plus the surplus 0 at the
    // end.
    EXPECT_EQ(long_one.error().text(), "invalid length 17, expected fewer elements in array");

    auto text = read("text");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "invalid type: string \"manifest\", expected struct Manifest");
    auto number = read("number");
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().text(), "invalid type: integer `16`, expected struct Manifest");
}

TEST(ReadManifest, FaultsFromTextStandWhereTheyAre) {
    // a hook table without its command is told at that table, with its path
    const auto hook = read_document(head + "\n[hooks.Stop]\nreads = [\"a\"]\n", read_manifest);
    ASSERT_FALSE(hook);
    ASSERT_TRUE(hook.error().position);
    EXPECT_EQ(hook.error().position->line, 6u);
    EXPECT_EQ(hook.error().key_path, (std::vector<std::string>{"hooks", "Stop"}));

    const auto ceiling =
        read_document(head + "[shell]\nspawn = \"s\"\nmax_instances_per_owner = 4294967296\n", read_manifest);
    ASSERT_FALSE(ceiling);
    EXPECT_EQ(ceiling.error().text(),
              "TOML parse error at line 7, column 27\n"
              "  |\n"
              "7 | max_instances_per_owner = 4294967296\n"
              "  |                           ^^^^^^^^^^\n"
              "invalid value: integer `4294967296`, expected u32");

    // a key written twice is the parser's refusal, before any reader runs
    const auto twice = read_document(head + "[shell]\nspawn = \"a\"\nspawn = \"b\"\n", read_manifest);
    ASSERT_FALSE(twice);
    ASSERT_TRUE(twice.error().position);
    EXPECT_EQ(twice.error().position->line, 7u);
    // A key path is built up by the readers, and none of them has run yet.
    EXPECT_TRUE(twice.error().key_path.empty());
}

// Mutated copies of the every-section fixture: the parser and the readers
// refuse cleanly or read, and the two roads never read one text into two
// different records.
TEST(ReadManifest, MutatedManifestsReadOrFailCleanly) {
    const std::string canonical = fixture("every_section.toml");
    // An empty text would also break the draws below, where pick(text.size()) needs a size of at
    // least 1.
    ASSERT_FALSE(canonical.empty());
    // Besides punctuation there are whole table headers, which move the keys after them into
    // another section. The pair \xce\xa3 is one two-byte UTF-8 character, and a later erase or
    // overwrite can split it into invalid bytes.
    const std::vector<std::string> tokens = {
        "\"",    "[",           "]",         "{",         "}",
        "=",     ",",           "\n",        ".",         "#",
        "-1",    "4294967296",  "[]",        "{}",        "true",
        "\"x\"", "[[hints]]\n", "[shell]\n", "[env.X]\n", "[update.post]\n",
        "'",     "\\",          "\xce\xa3",  "\x1b",      "1979-05-27",
    };
    // A fixed seed makes a failing round come up again on the next run with the same standard
    // library.
    std::mt19937 rng(4302026);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    int both_read = 0, both_failed = 0;
    for (int i = 0; i < 1500; ++i) {
        std::string text = canonical;
        // The draw happens once, in the initializer, so a round makes between one and four edits.
        for (std::size_t m = 1 + pick(4); m > 0; --m) {
            const std::size_t at = pick(text.size() + 1);
            switch (pick(4)) {
                case 0:
                    text.erase(at, 1 + pick(8));
                    break;
                case 1:
                    text.insert(at, tokens[pick(tokens.size())]);
                    break;
                case 2:
                    // Overwrites stay within ASCII, control characters included; bytes above 0x7F
                    // come from the tokens or from the fixture itself.
                    if (at < text.size()) text[at] = static_cast<char>(pick(128));
                    break;
                default:
                    text.insert(at, text.substr(pick(text.size()), 1 + pick(60)));
            }
        }
        SCOPED_TRACE(text);
        const auto doc = read_document(text, read_manifest);
        auto tree_value = parse_toml_value(text);
        // Starts out as an error, so a text that the parser refuses counts as a failed tree read
        // without a separate case.
        std::expected<Manifest, TomlError> tree = std::unexpected(TomlError{});
        if (tree_value) tree = read_value_tree(*tree_value, read_manifest);
        // the parser refuses a text on both roads alike
        if (!tree_value) {
            // Checked in this direction only: a text that parses may still be refused by the
            // readers.
            EXPECT_FALSE(doc);
        }
        if (!doc) {
            const std::string rendered = doc.error().text();
            EXPECT_FALSE(doc.error().message.empty());
            // The escape character gets in through the tokens and the random overwrites, and the
            // report quotes lines of the text, so this checks that it is not passed through raw.
            EXPECT_EQ(rendered.find('\x1b'), std::string::npos) << "a control character reached the report";
        }
        // Rounds in which just one road reads are neither compared nor counted; the requirement is
        // that two successful reads agree.
        if (doc && tree) {
            EXPECT_EQ(*doc, *tree);
            ++both_read;
        } else if (!doc && !tree) {
            ++both_failed;
        }
    }
    // Guards against a loop that proves nothing: if nearly all of the 1500 mutations failed, or
    // nearly all read, the checks above would hardly run on one side.
    EXPECT_GT(both_read, 100);
    EXPECT_GT(both_failed, 100);
}

}  // namespace

}  // namespace vyn::runtime::manifest
