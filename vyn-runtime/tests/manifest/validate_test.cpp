// Reading and validating a manifest text: each rule's exact message, the first
// failure winning where several rules break, the template check of
// registration with its warnings, and the core-version gate.
#include "vyn/runtime/manifest/validate.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/core_version.hpp"

namespace vyn::runtime::manifest {

namespace {

const std::string harness =
    "[adapter]\nname = \"demo\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.70.0\"\n";
// Reads on its own but does not validate: kind = "shell" demands a [shell] section, which a case
// has to add.
const std::string shell_header =
    "[adapter]\nname = \"demo\"\nkind = \"shell\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.70.0\"\n";

// want leaves out the "manifest invalid: " prefix, which run() puts in front.
struct Case {
    std::string_view what;
    std::string toml;
    std::string want;  // empty: valid
};

// Sends each text through manifest_parse, which both reads and validates. An expected failure has
// to be of kind Invalid, so a text that the reader already refuses fails its case instead of
// passing for a broken rule.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + "\n" + c.toml);
        const auto got = manifest_parse(c.toml);
        if (c.want.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // reached on a manifest that parsed.
            EXPECT_TRUE(got) << got.error().text();
            continue;
        }
        // An ASSERT returns from run(), so a manifest that is accepted against expectation also
        // ends the rest of this table; the EXPECT lines let it go on.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ManifestError::Kind::Invalid);
        EXPECT_EQ(got.error().text(), "manifest invalid: " + c.want);
    }
}

TEST(ValidateManifest, HeaderRules) {
    // docs_dir is judged by its text alike on every platform: a leading slash, a drive letter with
    // or without a slash and a share all count as absolute, and backslashes separate components
    // too. 'docs\..\..\x' therefore splits into docs, .., .. and x and is refused for its parent
    // components. "/../x" breaks both rules and gets the absolute reason, while "docs/./api"
    // passes because a dot component stays in place.
    run({
        {"a minimal header", harness, ""},
        {"blank name", "[adapter]\nname = \" \\t\"\nversion = \"1\"\nmin_vyn_core_version = \"0\"\n",
         "adapter.name must not be empty"},
        {"a blank name is reported before a blank version",
         "[adapter]\nname = \"\"\nversion = \"\"\nmin_vyn_core_version = \"0\"\n",
         "adapter.name must not be empty"},
        {"blank version names the adapter",
         "[adapter]\nname = \"demo\"\nversion = \"\\u3000\"\nmin_vyn_core_version = \"0\"\n",
         "adapter 'demo': version must not be empty"},
        {"a reserved served name", harness + "web_short_path = \"Docs\"\n",
         "adapter.web_short_path must be a safe, non-reserved served name"},
        {"an unsafe served name", harness + "web_short_path = \"a/b\"\n",
         "adapter.web_short_path must be a safe, non-reserved served name"},
        {"a safe served name", harness + "web_short_path = \"pilot-web\"\n", ""},
        {"docs_dir leaving the adapter", harness + "docs_dir = \"../x\"\n",
         "MANIFEST_DOCS_DIR_OUTSIDE:demo: adapter.docs_dir must not contain a parent-directory component (it "
         "leaves the adapter directory)"},
        {"docs_dir leaving with backslashes", harness + "docs_dir = 'docs\\..\\..\\x'\n",
         "MANIFEST_DOCS_DIR_OUTSIDE:demo: adapter.docs_dir must not contain a parent-directory component (it "
         "leaves the adapter directory)"},
        {"an absolute docs_dir", harness + "docs_dir = \"/srv/docs\"\n",
         "MANIFEST_DOCS_DIR_OUTSIDE:demo: adapter.docs_dir is adapter-relative and must not be absolute"},
        {"a drive path is judged alike here", harness + "docs_dir = 'C:\\docs'\n",
         "MANIFEST_DOCS_DIR_OUTSIDE:demo: adapter.docs_dir is adapter-relative and must not be absolute"},
        {"a drive-relative path", harness + "docs_dir = 'C:docs'\n",
         "MANIFEST_DOCS_DIR_OUTSIDE:demo: adapter.docs_dir is adapter-relative and must not be absolute"},
        {"a share", harness + "docs_dir = '\\\\server\\share'\n",
         "MANIFEST_DOCS_DIR_OUTSIDE:demo: adapter.docs_dir is adapter-relative and must not be absolute"},
        {"the absolute reason comes before the parent one", harness + "docs_dir = \"/../x\"\n",
         "MANIFEST_DOCS_DIR_OUTSIDE:demo: adapter.docs_dir is adapter-relative and must not be absolute"},
        {"a blank docs_dir", harness + "docs_dir = \"  \"\n",
         "MANIFEST_DOCS_DIR_OUTSIDE:demo: adapter.docs_dir must name a directory"},
        {"current-directory components pass", harness + "docs_dir = \"docs/./api\"\n", ""},
        {"a name with control characters is shown escaped",
         "[adapter]\nname = \"de\\u001bmo\"\nversion = \" \"\nmin_vyn_core_version = \"0\"\n",
         "adapter 'de\\u{1b}mo': version must not be empty"},
    });
}

// The rules differ on whether an empty string counts. [history] asks for presence, so fetcher = ""
// satisfies it, while the digest extractor, the idle binary's command and path and the service
// command are refused when left blank. Keep that difference when moving or merging checks.
TEST(ValidateManifest, SectionRules) {
    // Leaves its table open and lacks the command, so each case adds that, and stop_grace_ms if
    // wanted, as plain keys.
    const std::string service = harness + "[service]\nstart = \"boot\"\n";
    // Supplies the [shell] section that the header needs, so a case that adds a tunnel or
    // capability table is judged on that table.
    const std::string shell = shell_header + "[shell]\nspawn = \"s\"\n";
    // Where a section holds a map, entries are checked in key order, not text order: Attach sorts
    // before zoom since 'A' (0x41) is below 'z' (0x7a), and env A is reported though B is written
    // first. For the idle binary, having both keys is tested before blankness, so two empty
    // strings give the "exactly one" message. [digest] defaults to locate_normalize and accepts
    // history's locate_template as its source, even under strategy native.
    run({
        {"a shell adapter without [shell]", shell_header,
         "shell adapter 'demo' is missing its [shell] section"},
        {"a harness with [shell]", harness + "[shell]\nspawn = \"s\"\n",
         "harness adapter 'demo' must not declare a [shell] section (set kind = \"shell\")"},
        {"a zero grace", service + "command = \"svc\"\nstop_grace_ms = 0\n",
         "adapter 'demo': [service].stop_grace_ms must be > 0 — quiesce is cooperative exit within a grace "
         "deadline, and a zero grace leaves no window to exit in"},
        {"a blank command is reported before a zero grace", service + "command = \" \"\nstop_grace_ms = 0\n",
         "adapter 'demo': [service].command must not be empty — a declared service means vyn-core owns and "
         "supervises a process"},
        {"the default grace", service + "command = \"svc\"\n", ""},
        {"a tunnel label without the tunnel", shell + "[shell.tunnel]\nprotocol = \"usbip\"\n",
         "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an enabled "
         "tunnel's "
         "opaque wire"},
        {"class keys in key order",
         shell +
             "[shell.capabilities.zoom]\nclass_key = \"z\"\n[shell.capabilities.Attach]\nclass_key = \"a\"\n",
         "[shell.capabilities.Attach]: `class_key` needs a gated `require_approval` (remembered|always) — a "
         "class "
         "key only scopes a grant"},
        {"a gated class key",
         shell + "[shell.capabilities.a]\nclass_key = \"k\"\nrequire_approval = \"always\"\n", ""},
        {"history fetcher", harness + "[history]\nstrategy = \"fetcher\"\n",
         "[history] strategy = \"fetcher\" requires `fetcher`"},
        {"history locate_normalize",
         harness + "[history]\nstrategy = \"locate_normalize\"\nlocate_template = \"x\"\n",
         "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
        {"present but empty satisfies", harness + "[history]\nstrategy = \"fetcher\"\nfetcher = \"\"\n", ""},
        {"history native", harness + "[history]\nstrategy = \"native\"\n", ""},
        {"digest extractor", harness + "[digest]\nstrategy = \"fetcher\"\nextractor = \"\"\n",
         "[digest] requires a non-empty `extractor` command"},
        {"digest with nothing to read", harness + "[digest]\nextractor = \"x\"\n",
         "[digest] strategy = \"locate_normalize\" needs `source` (own-source) or a [history] "
         "`locate_template` "
         "to read from (use strategy = \"fetcher\" if the extractor locates itself; a log-less adapter "
         "pushes "
         "via `api digest-entry` and declares no [digest])"},
        {"digest reading history's locate_template",
         harness + "[history]\nstrategy = \"native\"\nlocate_template = \"l\"\n[digest]\nextractor = \"x\"\n",
         ""},
        {"digest zero window",
         harness + "[digest]\nstrategy = \"fetcher\"\nextractor = \"x\"\nwindow_turns = 0\n",
         "[digest] `window_turns` must be greater than 0"},
        {"idle binary both set, even blank",
         harness + "[message-idle-translation-binary]\ncommand = \"\"\npath = \"\"\n",
         "[message-idle-translation-binary] declare exactly one of `command` or `path` (both set; `path` is "
         "deprecated — prefer `command`)"},
        {"idle binary blank command", harness + "[message-idle-translation-binary]\ncommand = \" \"\n",
         "[message-idle-translation-binary] `command` must be non-empty"},
        {"idle binary blank path", harness + "[message-idle-translation-binary]\npath = \"\"\n",
         "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
         "translation "
         "binary)"},
        {"idle binary with neither", harness + "[message-idle-translation-binary]\n", ""},
        {"env entries in key order",
         harness + "[env.B]\ndirection = \"inject\"\n[env.A]\ndirection = \"inject\"\n",
         "[env.A] direction = \"inject\" requires a `value`"},
        {"env read needs no value", harness + "[env.A]\ndirection = \"read\"\n", ""},
        {"update delegated", harness + "[update]\navenue = \"delegated\"\n",
         "[update] avenue = \"delegated\" requires `command`"},
        {"update file_pull names repo first", harness + "[update]\navenue = \"file_pull\"\n",
         "[update] avenue = \"file_pull\" requires `repo`"},
        {"update file_pull signing key", harness + "[update]\navenue = \"file_pull\"\nrepo = \"a/b\"\n",
         "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
        {"update gh_release", harness + "[update]\navenue = \"gh_release\"\n",
         "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship "
         "updates)"},
        {"update post blank",
         harness + "[update]\navenue = \"gh_release\"\nrepo = \"a/b\"\n[update.post]\ncommand = \"\"\n",
         "[update.post] `command` must be non-empty (omit the table for no post-step)"},
    });
}

// Where several rules break, the earlier rule is the one reported.
TEST(ValidateManifest, TheFirstFailureWins) {
    // Breaks five groups at once: no [shell] section for the shell kind, a blank service command,
    // a fetcher strategy without its fetcher, an inject entry without a value and a delegated
    // update without its command. The missing [shell] section wins.
    const std::string all_broken = shell_header +
                                   "[service]\ncommand = \"\"\nstart = \"boot\"\n"
                                   "[history]\nstrategy = \"fetcher\"\n"
                                   "[env.A]\ndirection = \"inject\"\n"
                                   "[update]\navenue = \"delegated\"\n";
    // The other cases break two groups each, and together they fix the order: service and shell
    // before history, history before digest, digest before the idle binary, that before env, and
    // env before update. The last case shows header rules ahead of the kind rule. Moving a check
    // in the validator changes which message a user sees first.
    run({
        {"kind before service", all_broken, "shell adapter 'demo' is missing its [shell] section"},
        {"service before shell",
         harness + "[service]\ncommand = \"svc\"\nstart = \"boot\"\nstop_grace_ms = 0\n[history]\nstrategy = "
                   "\"fetcher\"\n",
         "adapter 'demo': [service].stop_grace_ms must be > 0 — quiesce is cooperative exit within a grace "
         "deadline, and a zero grace leaves no window to exit in"},
        {"shell before history",
         shell_header +
             "[shell]\nspawn = \"s\"\n[shell.tunnel]\nprotocol = \"p\"\n[history]\nstrategy = \"fetcher\"\n",
         "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an enabled "
         "tunnel's "
         "opaque wire"},
        {"history before digest", harness + "[history]\nstrategy = \"fetcher\"\n[digest]\nextractor = \"\"\n",
         "[history] strategy = \"fetcher\" requires `fetcher`"},
        {"digest before the idle binary",
         harness + "[digest]\nextractor = \"\"\n[message-idle-translation-binary]\npath = \"\"\n",
         "[digest] requires a non-empty `extractor` command"},
        {"the idle binary before env",
         harness + "[message-idle-translation-binary]\npath = \"\"\n[env.A]\ndirection = \"inject\"\n",
         "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
         "translation "
         "binary)"},
        {"env before update", harness + "[env.A]\ndirection = \"inject\"\n[update]\navenue = \"delegated\"\n",
         "[env.A] direction = \"inject\" requires a `value`"},
        {"header before everything",
         "[adapter]\nname = \"demo\"\nversion = \"\"\nkind = \"shell\"\nmin_vyn_core_version = \"0\"\n",
         "adapter 'demo': version must not be empty"},
    });
}

// The fixture every reader test and the benchmark read is a valid manifest.
TEST(ManifestParse, TheEverySectionFixtureIsValid) {
    // Opened in binary mode so that the parser sees the bytes unchanged, line endings included.
    std::ifstream in(std::string(VYN_MANIFEST_FIXTURES) + "/every_section.toml", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A fixture that cannot be opened yields empty text; stopping here reports that instead of a
    // puzzling parse error.
    ASSERT_FALSE(text.str().empty());
    const auto m = manifest_parse(text.str());
    EXPECT_TRUE(m) << m.error().text();
}

// The kind separates the two stages of manifest_parse: Parse for text that does not read as a
// manifest, Invalid for one that reads but breaks a rule. A missing version is the reader's
// business, so it arrives as Parse, while a blank version is Invalid.
TEST(ManifestParse, AReaderErrorIsAParseError) {
    const auto missing = manifest_parse("[adapter]\nname = \"demo\"\nmin_vyn_core_version = \"0\"\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ManifestError::Kind::Parse);
    EXPECT_TRUE(missing.error().text().starts_with("manifest parse error: TOML parse error at line "));
    EXPECT_TRUE(missing.error().text().ends_with("\nmissing field `version`")) << missing.error().text();

    const auto syntax = manifest_parse(harness + "kind = \"Harness\"\n");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().text(),
              "manifest parse error: TOML parse error at line 5, column 8\n"
              "  |\n"
              "5 | kind = \"Harness\"\n"
              "  |        ^^^^^^^^^\n"
              "unknown variant `Harness`, expected `harness` or `shell`");
    EXPECT_EQ(ManifestError::no_such_profile("fast").text(), "unknown adapter profile 'fast'");
}

// session is appended to the harness header. want and warnings are independent: a case may expect
// an error and also the warnings written before it.
struct LintCase {
    std::string_view what;
    std::string session;  // TOML after the header
    std::string want;     // empty: passes
    std::vector<std::string> warnings;
};

// manifest_parse lets unfillable keys through, so every text here, `{bogus}` included, has to
// parse before the lint refuses it. Which keys can be filled depends on the place: notif_body
// passes in [session.notif], but is refused in [session.signoff] and in an env value, even one
// whose direction is read.
TEST(LintManifestTemplates, Cases) {
    // In the retired psyche_init case the command yields zzz, cwd yields www and keys yields kkk
    // but not id, one warning each; the unclosed brace in the command is reported last, though cwd
    // and keys come after it in the text. The lint then carries on and returns the error from
    // signoff, so warnings and error both arrive. Roles are visited in a fixed order, with self
    // before notif, and env values follow.
    const std::vector<LintCase> cases = {
        {"fillable keys",
         "[session.self]\ncommand = \"p {id} {session_id}\"\ncwd = \"{adapter_dir}\"\n",
         "",
         {}},
        {"an unfillable key in a live role",
         "[session.resume]\ncommand = \"p {bogus}\"\n",
         "[session.resume] command: `{bogus}` is not a substitution key vyn-core can fill for this role — "
         "retired "
         "or misspelled? (`adapter add`/`update` refuses it before registering)",
         {}},
        {"an unterminated command",
         "[session.self]\ncommand = \"p {id\"\n",
         "[session.self] command: unterminated `{` — every placeholder needs a closing `}`",
         {}},
        {"cwd after command",
         "[session.self]\ncommand = \"p\"\ncwd = \"{cwd}\"\n",
         "[session.self] cwd: `{cwd}` is not a substitution key vyn-core can fill for this role — retired or "
         "misspelled? (`adapter add`/`update` refuses it before registering)",
         {}},
        {"declared keys",
         "[session.signoff]\ncommand = \"p\"\nkeys = [\"id\", \"notif_body\"]\n",
         "[session.signoff] keys: declared `{notif_body}` is not a substitution key vyn-core can fill for "
         "this "
         "role",
         {}},
        {"notif keys in notif", "[session.notif]\ncommand = \"toast {notif_from} {notif_body}\"\n", "", {}},
        {"a stripped read variable",
         "[session.self]\ncommand = \"p\"\nenv_remove = [\"TOK\"]\n[env.TOK]\ndirection = \"read\"\n",
         "[session.self] env_remove strips `TOK`, but [env.TOK] is direction = \"read\" (captured + threaded "
         "onto "
         "the spawn env) — a var cannot be both stripped and threaded",
         {}},
        {"a stripped inject variable is fine",
         "[session.self]\ncommand = \"p\"\nenv_remove = [\"TOK\"]\n[env.TOK]\ndirection = \"inject\"\nvalue "
         "= \"v\"\n",
         "",
         {}},
        {"the retired role only warns, and checking goes on",
         "[session.psyche_init]\ncommand = \"p {zzz} {\"\ncwd = \"{www}\"\nkeys = [\"kkk\", \"id\"]\n"
         "[session.signoff]\ncommand = \"p {zzz}\"\n",
         "[session.signoff] command: `{zzz}` is not a substitution key vyn-core can fill for this role — "
         "retired or "
         "misspelled? (`adapter add`/`update` refuses it before registering)",
         {"MANIFEST_DEAD_KEY:demo: [session.psyche_init] references `{zzz}`, not a fillable key — this role "
          "is "
          "retired (never spawned); remove the dead reference",
          "MANIFEST_DEAD_KEY:demo: [session.psyche_init] references `{www}`, not a fillable key — this role "
          "is "
          "retired (never spawned); remove the dead reference",
          "MANIFEST_DEAD_KEY:demo: [session.psyche_init] references `{kkk}`, not a fillable key — this role "
          "is "
          "retired (never spawned); remove the dead reference",
          "MANIFEST_DEAD_KEY:demo: [session.psyche_init] has an unterminated `{` — this role is retired "
          "(never "
          "spawned); fix or remove the template"}},
        {"roles in their fixed order, not the text's",
         "[session.notif]\ncommand = \"{a}\"\n[session.self]\ncommand = \"{b}\"\n",
         "[session.self] command: `{b}` is not a substitution key vyn-core can fill for this role — retired "
         "or "
         "misspelled? (`adapter add`/`update` refuses it before registering)",
         {}},
        {"env values after the roles",
         "[session.self]\ncommand = \"{b}\"\n[env.A]\ndirection = \"inject\"\nvalue = \"{c}\"\n",
         "[session.self] command: `{b}` is not a substitution key vyn-core can fill for this role — retired "
         "or "
         "misspelled? (`adapter add`/`update` refuses it before registering)",
         {}},
        {"an env value with a role key",
         "[env.B]\ndirection = \"read\"\nvalue = \"{notif_body}\"\n",
         "[env.B] value: `{notif_body}` is not a substitution key vyn-core can fill (retired or misspelled?)",
         {}},
        {"an unterminated env value",
         "[env.A]\ndirection = \"inject\"\nvalue = \"{id\"\n",
         "[env.A] value: unterminated `{` — every placeholder needs a closing `}`",
         {}},
    };
    for (const LintCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + "\n" + c.session);
        const auto m = manifest_parse(harness + c.session);
        // A case whose text does not parse has nothing to lint; the ASSERT ends the whole test,
        // later cases included.
        ASSERT_TRUE(m) << m.error().text();
        proto::StringSink warnings;
        // Failure is returned through got, while the warnings stay in the sink, so both are
        // checked for each case.
        const auto got = lint_manifest_templates(*m, warnings);
        if (c.want.empty()) {
            EXPECT_TRUE(got) << got.error().text();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), "manifest invalid: " + c.want);
        }
        std::string want_lines;
        for (const std::string& w : c.warnings)
            want_lines += w + "\n";
        // Compares the whole output: order, count and line ends matter, and a case without listed
        // warnings requires an empty sink, also when the lint failed.
        EXPECT_EQ(warnings.str(), want_lines);
    }
}

// Pins the constant to a literal, so a version bump has to change this test too.
TEST(CoreVersion, IsTheProductVersion) {
    EXPECT_EQ(CORE_VERSION, "0.70.0");
}

}  // namespace

}  // namespace vyn::runtime::manifest
