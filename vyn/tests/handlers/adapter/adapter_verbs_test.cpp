// The adapter verbs against a scratch registry: sources laid out by hand,
// outside programs (`git`, install and post steps) as small scripts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/runtime/registry/registry.hpp"

namespace vyn::cli::adapter_verbs_test {

namespace fs = std::filesystem;

// Reads all bytes untranslated. A file that can't be opened gives an empty string rather than an
// exception, so a comparison against a missing file fails as an ordinary mismatch.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier content at `p`, which lets a test lay the same script or manifest down
// twice. Missing parent directories are made first, since an ofstream doesn't create them.
void put(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A
    // script must be closed before it is run, because Linux refuses to execute a file still open
    // for writing.
    std::ofstream(p, std::ios::binary) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all);
}

// `binaries` is pasted in as raw TOML, so it has to be a complete array. `extra` comes last and
// should open with a table header of its own, as bare keys there would land in [adapter].
std::string manifest_text(const std::string& name, const std::string& extra = "",
                          const std::string& binaries = R"(["pilot"])") {
    return "[adapter]\nname = \"" + name + "\"\nversion = \"1.2.0\"\nmin_vyn_core_version = \"0.1.0\"\n" +
           "host_binaries = " + binaries + "\n" + extra;
}

// Every test gets its own directory tree, and the fixture owns whatever the verbs write to. env()
// hands out pointers into it, so output and callback counts gather here across several calls in
// one test.
struct AdapterHome : ::testing::Test {
    fs::path root;
    fs::path adapters;
    // Text accumulates over calls. A test that compares a whole sink must call clear() after its
    // preparing steps.
    proto::StringSink out, err;
    // Adapter names in the order the verbs announced them; clear() leaves this alone.
    std::vector<std::string> announced;
    // Counts calls to reconcile_serving over the whole test; clear() does not reset it.
    int reconciles = 0;
    std::string old_path;

    void SetUp() override {
        // mkdtemp overwrites the six trailing X characters in place, so it needs a writable
        // buffer, not a literal.
        std::string tmpl = (fs::temp_directory_path() / "vyn-adapter-verbs-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        // Only named here, not created. The refusal test relies on this when it checks that the
        // directory still does not exist.
        adapters = root / "home/adapters";
        // Building a std::string from a null pointer is undefined, hence the check before getenv's
        // result is used.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    // PATH belongs to the whole process, so it is put back for the tests that run after this one.
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Builds a fresh value on each call, so a test can set `json` on its copy without touching
    // later calls. The lambdas capture `this` and the sinks are passed by address, so the result
    // must not outlive the fixture.
    AdapterEnv env() {
        AdapterEnv e;
        e.out = &out;
        e.err = &err;
        e.adapters = adapters;
        e.now_ms = 1000;
        // Higher than the 0.1.0 that manifest_text declares as its minimum.
        e.core_version = "0.70.0";
        e.read_stdin = [] { return std::optional<std::string>(); };  // a terminal
        e.announce_services = [this](const runtime::manifest::Manifest&, std::string_view name) {
            // The name arrives as a view; emplace_back makes an owned string of it, so the entry
            // stays valid after the call.
            announced.emplace_back(name);
        };
        e.reconcile_serving = [this]() -> std::optional<std::string> {
            ++reconciles;
            return std::nullopt;
        };
        return e;
    }
    // Returns the directory, not the manifest file, because that is what adapter_add takes as a
    // path. Calling it again with the same name overwrites the manifest.
    fs::path source(const std::string& name, const std::string& text) {
        const fs::path dir = root / "src" / name;
        put(dir / "manifest.toml", text);
        return dir;
    }
    // Goes through the real adapter_add and returns its exit code. Only `path` is set, which
    // satisfies the rule that exactly one source is given.
    int add_path(const fs::path& dir) {
        adapter_action::Add a;
        a.path = dir.string();
        return adapter_add(env(), a);
    }
    // A directory on PATH holding one script `name`.
    void fake_program(const std::string& name, const std::string& body) {
        // The script directory is put in front of the old PATH: the fake `git` is found before a
        // real one, while `mkdir` and `cat` inside the scripts still resolve. PATH is rebuilt from
        // `old_path`, so a second call doesn't lengthen it.
        put(root / "bin" / name, "#!/bin/sh\n" + body, true);
        ::setenv("PATH", ((root / "bin").string() + ":" + old_path).c_str(), 1);
    }
    // Assigns new contents to the same two objects, so pointers already handed out by env() stay
    // valid.
    void clear() {
        out = {};
        err = {};
    }
};

TEST_F(AdapterHome, AddFromAPathRegistersAndListsIt) {
    // The manifest has no [update] section, so the install step is skipped with a notice and the
    // exit code is still 0.
    ASSERT_EQ(add_path(source("demo", manifest_text("demo", "[profiles.fast]\n[profiles.slow]\n"))), 0)
        << err.str();
    EXPECT_EQ(err.str(),
              "ADAPTER_ADD:demo:Harness:Copy (registered)\n"
              "ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");
    EXPECT_EQ(announced, std::vector<std::string>{"demo"});
    // One add, one reconcile: registering asks for it exactly once.
    EXPECT_EQ(reconciles, 1);

    clear();
    // With no source file the verb turns to read_stdin, which yields nothing here, so the profile
    // is created without content.
    adapter_action::CreateProfile p{"demo", "mine", std::nullopt};
    ASSERT_EQ(adapter_create_profile(env(), p), 0) << err.str();
    EXPECT_EQ(err.str(), "ADAPTER_PROFILE_CREATED:demo:mine (local)\n");

    // Re-adding under the same name replaces the record and keeps local profiles.
    clear();
    // Reuses the directory already on disk. The listing below must then show one `demo`, still
    // holding `demo:mine`.
    ASSERT_EQ(add_path(root / "src/demo"), 0) << err.str();
    clear();
    EXPECT_EQ(adapter_list(env()), 0);
    // Shipped profiles come from the manifest and are listed ahead of the local one; the path is
    // expected in absolute form.
    EXPECT_EQ(out.str(), "demo: Harness Copy active (from " + fs::absolute(root / "src/demo").string() +
                             ")\n  demo:fast (shipped)\n  demo:slow (shipped)\n  demo:mine (local)\n");

    clear();
    AdapterEnv j = env();
    j.json = true;
    EXPECT_EQ(adapter_list(j), 0);
    // Parses the whole of standard output, so a stray notice printed there in JSON mode would make
    // this throw.
    const auto doc = nlohmann::json::parse(out.str());
    // Two adds of the same name must leave a single entry.
    ASSERT_EQ(doc["adapters"].size(), 1u);
    EXPECT_EQ(doc["adapters"][0]["name"], "demo");
    EXPECT_EQ(doc["adapters"][0]["version"], "1.2.0");
    EXPECT_EQ(doc["adapters"][0]["active"], true);
}

// Nothing has created the adapters directory at this point. A listing must treat that as an empty
// registry and return 0, not fail.
TEST_F(AdapterHome, ListWithoutARegistryAndAfterRemoval) {
    EXPECT_EQ(adapter_list(env()), 0);
    EXPECT_EQ(out.str(), "no adapters registered\n");
    clear();
    AdapterEnv j = env();
    j.json = true;
    EXPECT_EQ(adapter_list(j), 0);
    // The key has to be present with an empty array; a missing key would read as null and compare
    // unequal.
    EXPECT_EQ(nlohmann::json::parse(out.str())["adapters"], nlohmann::json::array());

    ASSERT_EQ(add_path(source("demo", manifest_text("demo"))), 0);
    adapter_action::CreateProfile p{"demo", "mine", std::nullopt};
    ASSERT_EQ(adapter_create_profile(env(), p), 0);
    // Without force the record stays behind, marked as deregistered, and the checks below look for
    // it in the listing.
    ASSERT_EQ(adapter_remove(env(), {"demo", false}), 0);
    clear();
    EXPECT_EQ(adapter_list(env()), 0);
    EXPECT_NE(out.str().find("demo: Harness Copy deregistered (from "), std::string::npos) << out.str();
    // Local profiles outlive the removal and are still listed under the deregistered adapter.
    EXPECT_NE(out.str().find("  demo:mine (local)\n"), std::string::npos) << out.str();
}

// Walks through the argument combinations that must end with exit code 2 and one exact message,
// and then checks that none of them left a trace on disk.
TEST_F(AdapterHome, AddRefusesBadSourcesBeforeTouchingAnything) {
    struct Case {
        adapter_action::Add add;
        std::string want;
    };
    adapter_action::Add none;
    adapter_action::Add two;
    two.path = "x";
    two.github = "acme/tools";
    // Naming the same repository twice is still two sources, so it is refused even though both
    // agree.
    adapter_action::Add both_repos;
    both_repos.github = "acme/tools";
    both_repos.release = "acme/tools";
    // Clones live under `_github/<slug>`, so a slug of `..` would point back at the adapters
    // directory itself.
    adapter_action::Add dots;
    dots.github = "..";
    // A source set to an empty string counts as given. It passes the exactly-one check and is
    // refused for its name instead, unlike `none`, where no source is set.
    adapter_action::Add empty;
    empty.github = "";
    const Case cases[] = {
        {none, "ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release\n"},
        {two, "ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release\n"},
        {both_repos, "ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release\n"},
        {dots, "ADAPTER_BAD_REPO: '..' does not name a repository as <owner>/<repo>\n"},
        {empty, "ADAPTER_BAD_REPO: '' does not name a repository as <owner>/<repo>\n"},
    };
    for (const Case& c : cases) {
        clear();
        EXPECT_EQ(adapter_add(env(), c.add), 2);
        EXPECT_EQ(err.str(), c.want);
    }
    EXPECT_FALSE(fs::exists(adapters));
}

TEST_F(AdapterHome, ARegisteredCloneDirectoryRefusesEitherRepositorySource) {
    // The directory that `acme/tools` maps to, with the slash turned into a hyphen. Registering it
    // by path shows that the refusal depends on where a record points, not on how the adapter was
    // added.
    const fs::path clone = adapters / "_github/acme-tools";
    put(clone / "manifest.toml", manifest_text("tools"));
    ASSERT_EQ(add_path(clone), 0) << err.str();

    adapter_action::Add with_path;
    // Two sources would normally be bad arguments. The already-registered check runs ahead of that
    // one, so this case gets the more helpful message.
    with_path.path = "elsewhere";
    with_path.github = "acme/tools";
    adapter_action::Add release;
    // The C++ literal holds one backslash. Both separators give the slug `acme-tools`, so this
    // finds the same clone.
    release.release = "acme\\tools";
    for (const auto& add : {with_path, release}) {
        clear();
        EXPECT_EQ(adapter_add(env(), add), 2);
        EXPECT_EQ(err.str(), "ADAPTER_ADD_ALREADY_REGISTERED:tools: already installed at " + clone.string() +
                                 ".\nUse `vyn adapter update tools` to refresh it in place (safe stage-then-swap),\n"
                                 "or `vyn adapter remove tools` then re-add to replace it.\n");
    }
    // A soft-deregistered adapter's clone still counts; an unregistered
    // repository given with a path is plain bad args.
    ASSERT_EQ(adapter_remove(env(), {"tools", false}), 0);
    clear();
    EXPECT_EQ(adapter_add(env(), release), 2);
    EXPECT_TRUE(err.str().starts_with("ADAPTER_ADD_ALREADY_REGISTERED:tools: ")) << err.str();
    clear();
    // `acme-other` has no record, so the check falls through to the count of sources.
    with_path.github = "acme/other";
    EXPECT_EQ(adapter_add(env(), with_path), 2);
    EXPECT_EQ(err.str(), "ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release\n");
}

TEST_F(AdapterHome, CloneSwapsInOnlyAfterSuccess) {
    const fs::path clone = adapters / "_github/acme-tools";
    // This old clone has no registry record, so the already-registered refusal doesn't apply and
    // the swap itself is put to the test.
    put(clone / "old.txt", "previous clone");

    // A clone that fails halfway leaves neither staging nor a changed clone.
    fake_program("git", "mkdir -p \"$5\"; echo partial > \"$5/x\"; echo fatal >&2; exit 128\n");
    // The fake script takes the staging directory from `$5`, because git is called as `clone
    // --depth 1 <url> <staging>`. It writes a file there before failing, so there is something to
    // clean up.
    adapter_action::Add add;
    add.github = "acme/tools";
    // The verb returns its own 1; git's status 128 appears only in the message.
    EXPECT_EQ(adapter_add(env(), add), 1);
    EXPECT_EQ(err.str(), "ADAPTER_CLONE_FAIL: git exit Some(128)\n");
    EXPECT_FALSE(fs::exists(adapters / "_github/acme-tools.staging"));
    EXPECT_EQ(slurp(clone / "old.txt"), "previous clone");

    // A good clone replaces it and registers from it; the URL is the fixed form.
    clear();
    // Saves its arguments for the check below, then writes a manifest into the staging directory.
    // Quoting the heredoc word stops the shell from expanding anything in the manifest text, and
    // that text ends in a newline, so the closing X stands on its own line.
    fake_program("git",
                 "echo \"$@\" > \"" + (root / "git-args").string() + "\"\nmkdir -p \"$5\"\ncat > \"$5/manifest.toml\" <<'X'\n" +
                     manifest_text("tools") + "X\n");
    ASSERT_EQ(adapter_add(env(), add), 0) << err.str();
    EXPECT_EQ(slurp(root / "git-args"), "clone --depth 1 https://github.com/acme/tools.git " +
                                            (adapters / "_github/acme-tools.staging").string() + "\n");
    // The directory is replaced as a whole; merging the new clone into it would have kept this
    // file.
    EXPECT_FALSE(fs::exists(clone / "old.txt"));
    EXPECT_FALSE(fs::exists(adapters / "_github/acme-tools.staging"));
    auto record = runtime::registry::registry_read_record(adapters, "tools");
    ASSERT_TRUE(record);
    // The record must name the final directory. The staging path no longer exists after the swap,
    // so a record made from it would lead nowhere.
    EXPECT_EQ(fs::path(record->source_dir), clone);
}

TEST_F(AdapterHome, InstallStepFollowsTheUpdateAvenue) {
    // gh_release is left to the update engine.
    ASSERT_EQ(add_path(source("rel", manifest_text("rel", "[update]\navenue = \"gh_release\"\nrepo = \"a/b\"\n"))),
              0)
        << err.str();
    // The add returns 0 here: a payload left for later is pending, not failed.
    EXPECT_NE(err.str().find("ADAPTER_INSTALL_PENDING:rel: GhReleaseManaged (payload rides the update engine)\n"),
              std::string::npos)
        << err.str();

    // A failing delegated install: its exit in the line, no post step, exit 1.
    clear();
    // The post script copies its standard input to this file, so its existence shows that the step
    // ran and its content shows what it was given.
    const fs::path marker = root / "post-ran";
    put(root / "install-fail", "#!/bin/sh\nexit 3\n", true);
    put(root / "post", "#!/bin/sh\ncat > \"" + marker.string() + "\"\n", true);
    const std::string post = "[update.post]\ncommand = \"" + (root / "post").string() + "\"\n";
    // `self_verifies = true` is needed for the command to run at all, since a delegated install
    // without it is skipped. The script's exit 3 becomes exit 1 of the verb.
    ASSERT_EQ(add_path(source("del", manifest_text("del", "[update]\navenue = \"delegated\"\nself_verifies = true\n"
                                                          "command = \"" +
                                                              (root / "install-fail").string() + "\"\n" + post))),
              1);
    // The registration line comes first and stands even though the install fails. A delegated
    // adapter is recorded as Pointer, where the manifest-only one was Copy.
    EXPECT_NE(err.str().find("ADAPTER_ADD:del:Harness:Pointer (registered)\nADAPTER_INSTALL_FAIL: exit Some(3)\n"),
              std::string::npos)
        << err.str();
    EXPECT_FALSE(fs::exists(marker));

    // A succeeding one runs the post step with the applied record on its input.
    clear();
    put(root / "install-ok", "#!/bin/sh\necho fine\n", true);
    ASSERT_EQ(add_path(source("ok", manifest_text("ok", "[update]\navenue = \"delegated\"\nself_verifies = true\n"
                                                        "command = \"" +
                                                            (root / "install-ok").string() + "\"\n" + post))),
              0)
        << err.str();
    EXPECT_NE(err.str().find("ADAPTER_INSTALL_OK\n"), std::string::npos) << err.str();
    // ordered_json keeps the keys as they were written, so the comparison below also fixes their
    // order; plain json would sort them. If the post step hadn't run, the empty text would make
    // parse throw.
    const auto record = nlohmann::ordered_json::parse(slurp(marker));
    // This is the first install, so `previous_version` is empty, and with no profile involved
    // `profile_name` is null.
    EXPECT_EQ(record.dump(), R"({"adapter_applied":true,"adapter_name":"ok","profile_name":null,"version":"1.2.0",)"
                             R"("previous_version":"","adapter_dir":")" +
                                 fs::absolute(root / "src/ok").string() + R"("})");
}

TEST_F(AdapterHome, PostStepFailuresAreReportedWithTheirExit) {
    put(root / "post-bad", "#!/bin/sh\necho nope >&2\nexit 4\n", true);
    // The manifest is built in memory and passed straight in, so this test needs no registration.
    auto manifest = runtime::manifest::Manifest{};
    manifest.update = runtime::manifest::Update{};
    manifest.update->message = "see the notes";
    manifest.update->post = runtime::manifest::UpdatePost{(root / "post-bad").string(), false};
    // `true` says an update was applied. The message is therefore printed even though the post
    // step fails and the call returns false.
    EXPECT_FALSE(adapter_post_apply(env(), manifest, "a", true, "1.0", "1.1", root));
    EXPECT_EQ(err.str(), "ADAPTER_UPDATE_POST_FAIL:a: post-step exited Some(4) — nope\n");
    EXPECT_EQ(out.str(), "see the notes\n");

    clear();
    manifest.update->post->command = (root / "missing").string();
    // A program that can't be started gets different wording from one that exits badly. Nothing
    // was applied this time, so the message is held back.
    EXPECT_FALSE(adapter_post_apply(env(), manifest, "a", false, "1.0", "1.0", root));
    EXPECT_TRUE(err.str().starts_with("ADAPTER_UPDATE_POST_FAIL:a: post-step did not run: ")) << err.str();
    EXPECT_EQ(out.str(), "");

    // "!!update-message!!" asks for the message even when nothing was applied.
    clear();
    put(root / "post-ask", "#!/bin/sh\necho '!!update-message!!'\n", true);
    manifest.update->post->command = (root / "post-ask").string();
    EXPECT_TRUE(adapter_post_apply(env(), manifest, "a", false, "1.0", "1.0", root));
    // The marker line is consumed as a request; only the manifest's message reaches standard
    // output.
    EXPECT_EQ(out.str(), "see the notes\n");
}

TEST_F(AdapterHome, RemoveDeregistersPrunesAndDefersTheUninstall) {
    clear();
    // An unknown name stops the removal early: exit 1, and no reconcile is asked for.
    EXPECT_EQ(adapter_remove(env(), {"ghost", false}), 1);
    EXPECT_EQ(err.str(), "ADAPTER_REMOVE_FAIL: adapter not registered: ghost\n");
    EXPECT_EQ(reconciles, 0);

    const fs::path marker = root / "uninstalled";
    put(root / "uninstall", "#!/bin/sh\ntouch \"" + marker.string() + "\"\n", true);
    // No `up` script exists, yet the add must return 0. The two host binaries give the next step
    // two pointers to set.
    ASSERT_EQ(add_path(source("demo", manifest_text("demo",
                                                    "[update]\navenue = \"delegated\"\ncommand = \"up\"\n"
                                                    "uninstall = \"" +
                                                        (root / "uninstall").string() + "\"\n",
                                                    R"(["pilot", "copilot"])"))),
              0)
        << err.str();
    // Makes demo active for both binaries, so the removal has pointers to prune. They are reported
    // in sorted order, `copilot, pilot`, not in manifest order.
    ASSERT_EQ(adapter_use(env(), {"demo", false}), 0) << err.str();

    clear();
    EXPECT_EQ(adapter_remove(env(), {"demo", false}), 0);
    EXPECT_EQ(err.str(),
              "ADAPTER_REMOVE:demo (soft-deregistered; live instances unaffected)\n"
              "ACTIVE_PROFILE_PRUNED:demo (copilot, pilot)\n"
              "ADAPTER_UNINSTALL_DEFERRED: manifest declares an uninstall template; run `vyn adapter remove demo "
              "--force` to conduct it\n");
    // Without force the uninstall command is only mentioned, not run.
    EXPECT_FALSE(fs::exists(marker));

    clear();
    // A second removal, now with force, is accepted for an already deregistered adapter and runs
    // the uninstall script. The pointers went the first time, so no prune line appears.
    EXPECT_EQ(adapter_remove(env(), {"demo", true}), 0);
    EXPECT_EQ(err.str(),
              "ADAPTER_REMOVE:demo (soft-deregistered; live instances unaffected)\nADAPTER_UNINSTALL_OK\n");
    EXPECT_TRUE(fs::exists(marker));
}

// Starts each test with `demo` registered, carrying strings of several types, one shipped profile
// and two hints.
struct StringsHome : AdapterHome {
    void SetUp() override {
        // Must come first: the base creates `root`, and source() writes below it.
        AdapterHome::SetUp();
        // The plain keys stand before [strings.nested], since in TOML anything after that header
        // would belong to the nested table.
        ASSERT_EQ(add_path(source("demo", manifest_text("demo",
                                                        "[strings]\nfive = 5\nx = \"x\"\nlist = [1, \"two\"]\n"
                                                        "[strings.nested]\nk = true\n"
                                                        "[profiles.shipped]\n"
                                                        "[[hints]]\nkeywords = []\ntext = \"bare\"\n"
                                                        "[[hints]]\nkeywords = [\"a\", \"b\"]\ntext = \"both\"\n"))),
                  0)
            << err.str();
        // Drops the output of the add, so tests can compare whole sinks from their first call.
        clear();
    }
};

// A string is printed without quotes, so `x` comes out as `x` and not `"x"`; numbers, arrays and
// tables come out as compact JSON. A dotted key such as `nested.k` steps into the nested table.
TEST_F(StringsHome, GetStringPrintsTextRawAndOtherValuesAsJson) {
    const std::pair<std::string, std::string> cases[] = {
        {"five", "5\n"}, {"x", "x\n"}, {"list", "[1,\"two\"]\n"}, {"nested", "{\"k\":true}\n"}, {"nested.k", "true\n"}};
    for (const auto& [key, want] : cases) {
        clear();
        EXPECT_EQ(adapter_get_string(env(), {"demo", key}), 0) << key << err.str();
        EXPECT_EQ(out.str(), want) << key;
    }
    clear();
    // An unset key and an unregistered adapter both return 1, but under different error names.
    EXPECT_EQ(adapter_get_string(env(), {"demo", "absent"}), 1);
    EXPECT_EQ(err.str(), "ADAPTER_STRING_UNSET:demo: no value at 'absent'\n");
    clear();
    EXPECT_EQ(adapter_get_string(env(), {"ghost", "x"}), 1);
    EXPECT_EQ(err.str(), "ADAPTER_STRING_FAIL:ghost: adapter not registered: ghost\n");
}

TEST_F(StringsHome, SetStringNeedsALocalProfile) {
    const fs::path profiles = adapters / "demo/profiles";
    // A target without a profile part is a usage error, code 2, and it must not create the
    // profiles directory on the way.
    EXPECT_EQ(adapter_set_string(env(), {"demo", "x", "y"}), 2);
    EXPECT_EQ(err.str(), "ADAPTER_STRING_NO_TARGET:demo: set-string needs a <adapter>:<profile> local target "
                         "(create-profile first)\n");
    EXPECT_FALSE(fs::exists(profiles));

    clear();
    // Here the target is well formed but the profile doesn't exist yet. Setting a string doesn't
    // create it, so this is a failure, code 1.
    EXPECT_EQ(adapter_set_string(env(), {"demo:mine", "x", "y"}), 1);
    EXPECT_TRUE(err.str().starts_with("ADAPTER_STRING_SET_FAIL:demo:mine:x: ")) << err.str();

    clear();
    // Standard input on a terminal: an empty placeholder, without waiting.
    ASSERT_EQ(adapter_create_profile(env(), {"demo", "mine", std::nullopt}), 0) << err.str();
    clear();
    // The new profile is empty, so the `greeting` table has to be made along with the key.
    ASSERT_EQ(adapter_set_string(env(), {"demo:mine", "greeting.text", "hi there"}), 0) << err.str();
    EXPECT_EQ(err.str(), "ADAPTER_STRING_SET:demo:mine:greeting.text\n");
    clear();
    // The shipped manifest has no `greeting`, so this value can only have come from the local
    // profile.
    EXPECT_EQ(adapter_get_string(env(), {"demo:mine", "greeting.text"}), 0);
    EXPECT_EQ(out.str(), "hi there\n");
}

TEST_F(StringsHome, ProfileNamesAndSourcesAreChecked) {
    // Three grounds for refusal: a name that would step out of its directory, a name the manifest
    // already ships, and a source file that can't be read. The last has its own error name.
    const std::pair<adapter_action::CreateProfile, std::string> refusals[] = {
        {{"demo", "../escape", std::nullopt}, "ADAPTER_PROFILE_CREATE_FAIL:demo:../escape: "},
        {{"demo", "shipped", std::nullopt}, "ADAPTER_PROFILE_CREATE_FAIL:demo:shipped: "},
        {{"demo", "p", (root / "nope.toml").string()}, "ADAPTER_PROFILE_SOURCE:" + (root / "nope.toml").string() + ": "},
    };
    for (const auto& [create, want] : refusals) {
        clear();
        EXPECT_EQ(adapter_create_profile(env(), create), 1);
        EXPECT_TRUE(err.str().starts_with(want)) << err.str();
    }
    EXPECT_FALSE(fs::exists(root / "home/adapters/escape.toml"));

    clear();
    put(root / "overlay.toml", "[strings]\nx = \"from file\"\n");
    ASSERT_EQ(adapter_create_profile(env(), {"demo", "p", (root / "overlay.toml").string()}), 0) << err.str();
    clear();
    // The manifest sets `x` to `x`; reading `from file` shows that the profile's value wins over
    // it.
    EXPECT_EQ(adapter_get_string(env(), {"demo:p", "x"}), 0);
    EXPECT_EQ(out.str(), "from file\n");

    clear();
    EXPECT_EQ(adapter_delete_profile(env(), {"demo", "p"}), 0);
    EXPECT_EQ(err.str(), "ADAPTER_PROFILE_DELETED:demo:p\n");
    clear();
    // Deleting a profile that is already gone is an error, not a silent success.
    EXPECT_EQ(adapter_delete_profile(env(), {"demo", "p"}), 1);
    EXPECT_TRUE(err.str().starts_with("ADAPTER_PROFILE_DELETE_FAIL:demo:p: ")) << err.str();
}

TEST_F(StringsHome, HintsVersionAndUse) {
    EXPECT_EQ(adapter_hints_command(env(), "demo"), 0);
    // A hint without keywords still prints its empty brackets, so each line has the same shape.
    EXPECT_EQ(out.str(), "[] bare\n[a, b] both\n");
    clear();
    EXPECT_EQ(adapter_hints_command(env(), "ghost"), 1);
    EXPECT_EQ(err.str(), "ADAPTER_HINTS_FAIL:ghost: adapter not registered: ghost\n");

    clear();
    // A target with a profile part is accepted, and the version printed is the adapter's.
    EXPECT_EQ(adapter_version_command(env(), "demo:shipped"), 0);
    EXPECT_EQ(out.str(), "1.2.0\n");
    clear();
    AdapterEnv j = env();
    j.json = true;
    EXPECT_EQ(adapter_version_command(j, "demo"), 0);
    EXPECT_EQ(nlohmann::ordered_json::parse(out.str()).dump(), "{\"adapter\":\"demo\",\"version\":\"1.2.0\"}");

    clear();
    // The flag asks for clearing. With no pointer set this is a notice and exit 0, and the name
    // given here is a host binary.
    EXPECT_EQ(adapter_use(env(), {"pilot", true}), 0);
    EXPECT_EQ(out.str(), "No active-profile pointer was set for 'pilot'.\n");
    clear();
    EXPECT_EQ(adapter_use(env(), {"demo:shipped", false}), 0) << err.str();
    EXPECT_EQ(out.str(), "demo:shipped is now the active profile for: pilot.\n");
    clear();
    // Clearing also takes an adapter name, and it removes the pointer although that was set as
    // `demo:shipped`.
    EXPECT_EQ(adapter_use(env(), {"demo", true}), 0);
    EXPECT_EQ(out.str(), "Cleared the active-profile pointer for demo (pilot).\n");
    clear();
    EXPECT_EQ(adapter_use(env(), {"ghost", false}), 1);
    EXPECT_TRUE(err.str().starts_with("Could not set 'ghost' active: ")) << err.str();
}

TEST(AdapterPieces, SlugsAndExitTexts) {
    EXPECT_EQ(repo_slug("acme/tools"), "acme-tools");
    EXPECT_EQ(repo_slug("acme\\tools"), "acme-tools");
    // Besides empty and dot names, this covers Windows rules: device names are reserved even with
    // an extension, as in `con.txt`, a colon is not allowed, and neither is a trailing dot.
    for (const char* bad : {"", ".", "..", "NUL", "con.txt", "COM1", "a:b", "x."}) EXPECT_FALSE(repo_slug_safe(bad)) << bad;
    // `console` merely begins with a reserved name, so the match must be on the whole stem.
    for (const char* good : {"acme-tools", "a.b", "console"}) EXPECT_TRUE(repo_slug_safe(good)) << good;
    EXPECT_EQ(exit_code_text(128), "Some(128)");
    EXPECT_EQ(exit_code_text(std::nullopt), "None");
    // Standard error comes first, then standard output. Both are trimmed, so blank error text
    // falls back to `out`, and two blank texts leave no dash at all.
    EXPECT_EQ(exit_detail_suffix("  \n", " out \n"), " — out");
    EXPECT_EQ(exit_detail_suffix(" err ", "out"), " — err");
    EXPECT_EQ(exit_detail_suffix("", " "), "");
    adapter_action::Add both;
    both.gh = both.https = true;
    // With both flags set, `gh` takes precedence.
    EXPECT_EQ(add_transport(both), "gh");
}

}  // namespace vyn::cli::adapter_verbs_test
