// The two author-time proofs, digest and translation, against manifests laid
// out by hand and small script programs standing in for the adapter's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/sys/thread.hpp"

namespace vyn::cli::adapter_proof_test {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string. The bytes are taken as they are, so
// nothing is translated before the comparison.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing directories and overwrites what was there. The temporary stream closes before
// the permissions change, so a script is complete by the time it is run.
void put(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all);
}

// Collects paths only: a file that is added, removed or renamed changes the result, while changed
// contents do not.
std::string tree_listing(const fs::path& dir) {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        out += entry.path().string() + "\n";
    return out;
}

// Gives each test a scratch directory with an adapter directory inside it. manifest() and script()
// fill that directory, and digest() and translate() build requests pointing at it.
struct Proofs : ::testing::Test {
    fs::path root;
    fs::path dir;  // the adapter's install directory
    proto::StringSink out, err;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vyn-adapter-proof-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        // Not created yet; the first put() below it does that.
        dir = root / "pilot";
        sys::ignore_sigpipe();  // as the command line does: a program gone early is an error, not a signal
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Sets the sinks and the registry path and leaves the other members at their defaults. The
    // registry directory doesn't exist unless a test registers something.
    AdapterEnv env() {
        AdapterEnv e;
        e.out = &out;
        e.err = &err;
        e.adapters = root / "home/adapters";
        return e;
    }
    // `sections` follows the [adapter] table, so it has to begin with a table header. Each call
    // replaces the manifest, which lets a test go through several variants.
    void manifest(const std::string& sections) {
        put(dir / "manifest.toml",
            "[adapter]\nname = \"pilot\"\nversion = \"1.0.0\"\nmin_vyn_core_version = "
            "\"0.1.0\"\nhost_binaries = [\"pilot\"]\n" +
                sections);
    }
    // Puts the script next to the manifest. Manifests name it without a path, so the proofs must
    // resolve it against the install directory.
    void script(const std::string& name, const std::string& body) {
        put(dir / name, "#!/bin/sh\n" + body, true);
    }
    // The option `mine` deliberately differs from the manifest's name `pilot`: with `dir` set, the
    // option needs no registration and serves as the label in messages and as the value of {id}.
    adapter_action::DigestProof digest(std::string option = "mine") {
        adapter_action::DigestProof p;
        p.option = std::move(option);
        p.dir = dir.string();
        return p;
    }
    adapter_action::TranslateProof translate(std::string event, std::string option = "mine") {
        adapter_action::TranslateProof p;
        p.option = std::move(option);
        p.event = std::move(event);
        p.dir = dir.string();
        return p;
    }
};

// Doesn't escape anything, so `text` must contain no quotes, backslashes or control characters.
std::string record(const std::string& role, const std::string& text) {
    return "{\"role\":\"" + role + "\",\"text\":\"" + text + "\"}";
}

// --- digest proof ---

TEST_F(Proofs, DigestSampleIsPipedEvenToAFetcherAndEveryLineIsAccounted) {
    // The extractor echoes what it is given: with --sample, the sample's
    // bytes, although the section declares a fetcher that reads nothing.
    manifest("[digest]\nstrategy = \"fetcher\"\nextractor = \"extract.sh\"\n");
    script("extract.sh", "cat\n");
    put(root / "log{id}.jsonl", record("input", "fix the build") + "\n\n" + record("agent", "done") +
                                    "\nnot json \x1b[2J\n{\"role\":\"wizard\"}\n");
    const auto before = tree_listing(root);
    auto p = digest();
    p.sample = (root / "log{id}.jsonl").string();  // a file name, not a template
    // Two good records don't make up for the dropped ones: any drop makes the exit code 1.
    EXPECT_EQ(digest_proof_command(env(), p), 1);
    const auto text = out.str();
    EXPECT_TRUE(
        text.starts_with("=== digest-proof: mine ===\nparsed 2 record(s), dropped 2\n\n"
                         "--- parsed records ---\n  " +
                         record("input", "fix the build") + "\n  " + record("agent", "done") +
                         "\n\n--- rendered digest ---\n"))
        << text;
    EXPECT_NE(text.find("--- rendered digest ---\n\u00bb fix the build\n  done\n"), std::string::npos)
        << text;
    // Numbers count the blank line; the escape byte never reaches the terminal.
    const auto drops = text.substr(text.find("\n--- dropped lines ---\n"));
    // The three bytes `ef bf bd` are U+FFFD in UTF-8, the character shown in place of the escape
    // byte; `e2 80 94` is the dash before the reason.
    EXPECT_NE(drops.find("  line 4: not json \xef\xbf\xbd[2J \xe2\x80\x94 not a valid contract record: "),
              std::string::npos)
        << drops;
    EXPECT_NE(drops.find("  line 5: {\"role\":\"wizard\"} \xe2\x80\x94 "), std::string::npos) << drops;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.str(), "DIGEST_PROOF_DROPS:mine: 2 line(s) did not match the contract\n");
    EXPECT_EQ(tree_listing(root), before);  // the proof writes nothing
}

TEST_F(Proofs, DigestFillsTheOptionAndSessionIdForTheExtractor) {
    manifest("[digest]\nstrategy = \"fetcher\"\nextractor = \"extract.sh {id} {session_id}\"\n");
    // Prints both arguments into the record's text, so the output shows what the placeholders were
    // filled with.
    script("extract.sh", "printf '{\"role\":\"agent\",\"text\":\"%s in %s\"}\\n' \"$1\" \"$2\"\n");
    // Without a session given, {session_id} becomes `proof-session`; a given one is used
    // unchanged.
    for (const auto& [session, seen] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "mine in proof-session"}, {"s-42", "mine in s-42"}}) {
        out = {};
        err = {};
        auto p = digest();
        p.session = session;
        EXPECT_EQ(digest_proof_command(env(), p), 0) << err.str();
        EXPECT_NE(out.str().find("\n  " + record("agent", seen) + "\n"), std::string::npos) << out.str();
        // The heading for dropped lines is left out altogether when there are none.
        EXPECT_EQ(out.str().find("--- dropped lines ---"), std::string::npos);
        EXPECT_EQ(err.str(), "DIGEST_PROOF_OK:mine\n");
    }
}

TEST_F(Proofs, DigestOfOnlyBlankLinesIsASilentEmpty) {
    manifest("[digest]\nstrategy = \"fetcher\"\nextractor = \"extract.sh\"\n");
    // Prints an empty line, one of spaces and one with a tab. All three count as blank, so nothing
    // is dropped, and the failure comes from having no records at all.
    script("extract.sh", "printf '\\n   \\n\\t\\n'\n");
    EXPECT_EQ(digest_proof_command(env(), digest()), 1);
    EXPECT_EQ(out.str(),
              "=== digest-proof: mine ===\nparsed 0 record(s), dropped 0\n\n--- parsed records ---\n\n"
              "--- rendered digest ---\n  (empty)\n");
    EXPECT_EQ(err.str(),
              "DIGEST_PROOF_EMPTY:mine: extractor produced no contract records (a silent-empty digest)\n");
}

TEST_F(Proofs, DigestRefusalsPrintNothingOnStandardOutput) {
    manifest("");
    // A missing section is refused with code 2, before a program is run; the unknown adapter below
    // gives 1.
    EXPECT_EQ(digest_proof_command(env(), digest()), 2);
    EXPECT_EQ(err.str(), "DIGEST_PROOF_NO_SECTION:mine: adapter declares no [digest] extractor\n");

    err = {};
    EXPECT_EQ(digest_proof_command(env(), adapter_action::DigestProof{"ghost", {}, {}, {}, {}}), 1);
    EXPECT_TRUE(err.str().starts_with("DIGEST_PROOF_FAIL:ghost: ")) << err.str();
    // `out` was not reset between the two calls, so this covers both refusals.
    EXPECT_EQ(out.str(), "");
}

TEST_F(Proofs, DigestExtractorFailureGivesItsTips) {
    manifest("[digest]\nextractor = \"extract.sh\"\nsource = \"" + (root / "absent.log").string() + "\"\n");
    // Reads its whole input before failing, so the proof can finish writing the sample and reports
    // the exit code rather than a broken pipe. The escape byte in its error text must be replaced
    // before it is printed.
    script("extract.sh", "cat >/dev/null\nprintf 'boom \\033[31m\\n' >&2\nexit 3\n");
    put(root / "log.jsonl", "x\n");
    const std::string session_tip =
        "  tip: digest-proof fills {id} and {session_id} (use --session <id> to pin the session id); other "
        "keys "
        "are runtime-only and won't resolve here\n";

    auto p = digest();
    // With a sample given, the absent source isn't read, so the extractor does run and its own
    // failure is reported.
    p.sample = (root / "log.jsonl").string();
    EXPECT_EQ(digest_proof_command(env(), p), 1);
    EXPECT_EQ(err.str(),
              "DIGEST_PROOF_EXTRACT_FAIL:mine: digest extractor exited Some(3): boom \xef\xbf\xbd[31m\n" +
                  session_tip);
    EXPECT_EQ(out.str(), "");

    // Without a sample the declared source is read, and it is not there.
    err = {};
    EXPECT_EQ(digest_proof_command(env(), digest()), 1);
    EXPECT_TRUE(err.str().starts_with("DIGEST_PROOF_EXTRACT_FAIL:mine: reading the digest source failed: "))
        << err.str();
    // The sample tip appears only when no sample was given, and it comes before the session tip.
    EXPECT_TRUE(
        err.str().ends_with("\n  tip: pass --sample <log> to run against a real session log\n" + session_tip))
        << err.str();
}

// --- where a proof finds its manifest ---

TEST_F(Proofs, TargetFromDirManifestOrRegistration) {
    manifest("[digest]\nstrategy = \"fetcher\"\nextractor = \"x\"\n");
    // A directory is enough to find the manifest; the option `mine` isn't looked up in the
    // registry.
    const auto by_dir = resolve_proof_target(env().adapters, "mine", dir.string(), std::nullopt);
    ASSERT_TRUE(by_dir) << by_dir.error();
    EXPECT_EQ(by_dir->install_dir, dir);

    const auto by_manifest =
        resolve_proof_target(env().adapters, "mine", std::nullopt, (dir / "manifest.toml").string());
    ASSERT_TRUE(by_manifest) << by_manifest.error();
    // Given a manifest file, the install directory is the one that contains it.
    EXPECT_EQ(by_manifest->install_dir, dir);
    EXPECT_TRUE(by_manifest->manifest.digest);

    const auto missing = resolve_proof_target(env().adapters, "mine", (root / "nope").string(), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("read manifest " + (root / "nope/manifest.toml").string() + ": "))
        << missing.error();

    proto::StringSink warnings;
    // Registration goes by the manifest's name, so the lookup below has to ask for `pilot` and not
    // `mine`.
    ASSERT_TRUE(runtime::registry::registry_register(env().adapters, dir, 1, "0.70.0", warnings));
    const auto registered = resolve_proof_target(env().adapters, "pilot", std::nullopt, std::nullopt);
    ASSERT_TRUE(registered) << registered.error();
    // Both sides are made canonical because the recorded path may be spelled differently, for
    // example when the temporary directory is reached through a symlink.
    EXPECT_EQ(fs::weakly_canonical(registered->install_dir), fs::weakly_canonical(dir));
}

// --- translation proof ---

TEST_F(Proofs, TranslateFeedsInitAndFilledEventAndShowsEveryCommand) {
    // Lies outside the adapter directory and is handed to the script as its first argument, so the
    // script can save the two messages it was fed.
    const auto seen = root / "seen.txt";
    manifest("[message-idle-translation-binary]\ncommand = \"tr.sh " + seen.string() + "\"\n");
    // Reads both messages before answering. The text command goes through `printf '%s\n'` because
    // some shells' echo would interpret its backslashes. Of the seven lines printed, one is no
    // command and one follows the commit, which leaves the five that are counted.
    script("tr.sh",
           "read -r init; read -r event; printf '%s\\n%s\\n' \"$init\" \"$event\" > \"$1\"\n"
           "echo '{\"key\":\"enter\"}'\n"
           "echo '{\"key\":\"no-such-key\"}'\n"
           "echo 'not a command'\n"
           "printf '%s\\n' '{\"text\":\"a\\\"b\\\\\\tc\\u001b\\n\"}'\n"
           "echo '{\"delay_ms\":40}'\n"
           "echo '{\"commit\":true}'\n"
           "echo '{\"text\":\"after the commit\"}'\n");
    auto p = translate("<EVENT to=\"{id}\" session=\"{session_id}\" again=\"{id}\">hi</EVENT>");
    p.dir.reset();
    p.manifest = (dir / "manifest.toml").string();  // the program resolves in the manifest's directory
    EXPECT_EQ(translate_proof_command(env(), p), 0) << err.str();
    // The unmapped key is shown and counted although it would be skipped. Control characters in
    // text are printed as escapes, so the terminal doesn't act on them.
    EXPECT_EQ(out.str(),
              "=== translate-proof: mine ===\n"
              "emitted 5 command(s), commit: yes\n\n"
              "--- emitted keystroke commands ---\n"
              "  key   enter -> [0d]\n"
              "  key   no-such-key -> (unmapped \xe2\x80\x94 skipped at apply)\n"
              "  text  \"a\\\"b\\\\\\tc\\u{1b}\\n\"\n"
              "  delay 40ms\n"
              "  commit true\n");
    // The line that is not a command causes a warning ahead of the verdict but doesn't spoil it.
    EXPECT_TRUE(err.str().ends_with("TRANSLATE_PROOF_OK:mine\n")) << err.str();
    EXPECT_NE(err.str().find("not a command"), std::string::npos) << err.str();

    // Each message must fit on one line, because the script takes them with one `read` apiece.
    std::istringstream lines(slurp(seen));
    std::string init, event;
    std::getline(lines, init);
    std::getline(lines, event);
    const auto init_json = nlohmann::json::parse(init);
    EXPECT_EQ(init_json["type"], "init");
    EXPECT_EQ(init_json["endpoint_id"], "mine");
    EXPECT_TRUE(init_json["node"].is_string());
    const auto event_json = nlohmann::json::parse(event);
    EXPECT_EQ(event_json["type"], "event");
    // Both uses of {id} are filled, not only the first, and the session falls back to the same
    // default as in the digest proof.
    EXPECT_EQ(event_json["envelope"],
              "<EVENT to=\"mine\" session=\"proof-session\" again=\"mine\">hi</EVENT>");
}

TEST_F(Proofs, TranslateVerdictsWithoutACommit) {
    struct Case {
        std::string body;
        std::string summary;
        std::string verdict;
    };
    // The first program sends a commit of false, which counts as a command but doesn't end the
    // translation. The second sends nothing, so it gets the empty verdict instead.
    const std::vector<Case> cases{
        {"read init; read event; echo '{\"commit\":false}'\n", "emitted 1 command(s), commit: no\n",
         "TRANSLATE_PROOF_NO_COMMIT:mine: binary emitted 1 command(s) but never a terminating {commit} "
         "\xe2\x80\x94 "
         "the broker would hit the commit deadline and FAULT\n"},
        // Exits at once: the closed output ends the wait, long before the limit.
        {"read init; read event; exit 0\n", "emitted 0 command(s), commit: no\n",
         "TRANSLATE_PROOF_EMPTY:mine: binary emitted no keystroke commands (a silent-empty translation)\n"},
    };
    manifest("[message-idle-translation-binary]\ncommand = \"tr.sh\"\n");
    for (const auto& c : cases) {
        out = {};
        err = {};
        script("tr.sh", c.body);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(translate_proof_command(env(), translate("e")), 1);
        // Both scripts exit at once, so the proof must notice the closed output rather than sit
        // out its collection limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.body;
        // The commit line is expected only for the case whose summary counts one command; the
        // empty case ends after the heading.
        EXPECT_EQ(out.str(), "=== translate-proof: mine ===\n" + c.summary +
                                 "\n--- emitted keystroke commands ---\n" +
                                 (c.summary.starts_with("emitted 1") ? "  commit false\n" : ""));
        EXPECT_EQ(err.str(), c.verdict);
    }
}

TEST_F(Proofs, TranslateOfASilentProgramEndsAtTheCollectionLimit) {
    manifest("[message-idle-translation-binary]\ncommand = \"tr.sh\"\n");
    // With exec, the sleep becomes the started process itself instead of a child of the shell.
    script("tr.sh", "exec sleep 60\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(translate_proof_command(env(), translate("e")), 1);
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the limit ended the wait; the upper one, well under the script's
    // 60 seconds, shows that the proof didn't wait for the program to finish.
    EXPECT_GE(took, translate_proof_collect_limit);
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(err.str(),
              "TRANSLATE_PROOF_EMPTY:mine: binary emitted no keystroke commands (a silent-empty "
              "translation)\n");
}

TEST_F(Proofs, TranslateRefusals) {
    struct Case {
        std::string sections;
        int code;
        std::string err;
    };
    // A missing section and a section without a command are both refused with 2. A command that
    // can't be started gives 1, and its message shows the command line split into arguments.
    const std::vector<Case> cases{
        {"", 2, "TRANSLATE_PROOF_NO_SECTION:mine: adapter declares no [message-idle-translation-binary]\n"},
        {"[message-idle-translation-binary]\n", 2,
         "TRANSLATE_PROOF_EMPTY:mine: translation binary resolves to nothing\n"},
        {"[message-idle-translation-binary]\ncommand = \"/nonexistent/tr --flag\"\n", 1,
         "TRANSLATE_PROOF_SPAWN_FAIL:mine: [\"/nonexistent/tr\", \"--flag\"]: "},
    };
    for (const auto& c : cases) {
        out = {};
        err = {};
        manifest(c.sections);
        EXPECT_EQ(translate_proof_command(env(), translate("e")), c.code) << c.sections;
        // Compares only the beginning, since the spawn failure ends in a reason that is not fixed
        // here.
        EXPECT_TRUE(err.str().starts_with(c.err)) << err.str();
        EXPECT_EQ(out.str(), "");
    }
    err = {};
    // With neither a directory nor a manifest given, the name is looked up in the registry, where
    // `ghost` is unknown.
    EXPECT_EQ(translate_proof_command(env(), adapter_action::TranslateProof{"ghost", "e", {}, {}, {}}), 1);
    EXPECT_TRUE(err.str().starts_with("TRANSLATE_PROOF_FAIL:ghost: ")) << err.str();
}

}  // namespace vyn::cli::adapter_proof_test
