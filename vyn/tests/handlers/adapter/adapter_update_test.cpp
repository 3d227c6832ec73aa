// `vyn adapter update` against a scratch registry, with the release side as a
// fake: release archives are real tar files made here, signed with a key made
// here, so unpacking, the floor check, the signature and the swap are real.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "vyn/cli/handlers/adapter/update.hpp"
#include "vyn/cli/handlers/update/release_stage.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::cli::adapter_update_test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and tar or
// the updater can read it at once.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// `update` is appended as it is after the `[adapter]` keys, so it has to open its own table or be
// empty. The default floor, 0.1.0, lies below the 0.70.0 core used here and passes unless a test
// raises it.
std::string manifest_text(const std::string& name, const std::string& version, const std::string& update,
                          const std::string& floor = "0.1.0") {
    return "[adapter]\nname = \"" + name + "\"\nversion = \"" + version + "\"\nmin_vyn_core_version = \"" + floor +
           "\"\nhost_binaries = [\"pilot\"]\n" + update;
}

// Each test gets its own directory tree, key and asset map. The hooks read the fixture's fields
// when called, whereas `env()` copies them, so a flag has to be set before `env()` is built.
struct UpdateHome : ::testing::Test {
    fs::path root, adapters;
    proto::StringSink out, err;
    std::map<std::string, std::string> assets;  // "<tag>/<asset>" -> bytes
    // Held without the leading v; the hook adds it, which is why the assets are stored under
    // `v2.0.0/`.
    std::string latest = "2.0.0";
    bool live = false;
    bool allow_unsigned = false;
    // The public half goes into the manifest through `gh_update` and the private half signs in
    // `signature_of`, so a release verifies only if both come from the same fixture.
    proto::NodeSigningKey key = proto::signing_key_generate();

    void SetUp() override {
        // mkdtemp writes the final name over the X's, so it needs a buffer of its own that can be
        // changed.
        std::string tmpl = (fs::temp_directory_path() / "vyn-adapter-update-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        adapters = root / "home/adapters";
        ::unsetenv("VYN_TEST_GH_LATEST");
    }
    void TearDown() override {
        // With an error code the removal does not throw, so a cleanup problem cannot hide the
        // result of the test.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    AdapterEnv env() {
        AdapterEnv e;
        e.out = &out;
        e.err = &err;
        e.adapters = adapters;
        e.now_ms = 2000;
        e.core_version = "0.70.0";
        e.allow_unsigned = allow_unsigned;
        return e;
    }
    ReleaseHooks hooks() {
        ReleaseHooks h;
        h.latest = [this](std::string_view, bool) -> std::expected<std::string, std::string> { return "v" + latest; };
        h.asset_bytes = [this](std::string_view, const std::optional<std::string>& tag, std::string_view asset, bool,
                               const fs::path&) -> std::expected<std::string, std::string> {
            // The key is tag, slash, asset name, with `latest` standing in when no tag is given.
            // An asset that was not put in the map fails the way a failed download does.
            auto it = assets.find(tag.value_or("latest") + "/" + std::string(asset));
            if (it == assets.end()) return std::unexpected(std::string("gh release download exit Some(1)"));
            return it->second;
        };
        h.gh_available = [] { return true; };
        h.daemon_alive = [] { return false; };
        h.has_live_endpoint = [this](std::string_view) { return live; };
        // A returned string is the daemon's refusal, and this one refuses every time. An update
        // that succeeds in these tests was therefore applied by the command itself.
        h.daemon_apply = [](std::string_view, const fs::path&, const fs::path&) {
            return std::optional<std::string>("daemon said no");
        };
        return h;
    }
    // A tar of the files given, as release bytes.
    std::string tar_of(const std::map<std::string, std::string>& files) {
        const fs::path src = root / "tarsrc";
        // The source directory is shared by all calls; files left from an earlier archive would
        // otherwise be packed into this one.
        fs::remove_all(src);
        for (const auto& [name, text] : files) put(src / name, text);
        const fs::path archive = root / "out.tar";
        // Packing `.` from inside the directory keeps the names relative, so `manifest.toml` lies
        // at the top of the archive.
        const std::string cmd = "tar -cf '" + archive.string() + "' -C '" + src.string() + "' .";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return slurp(archive);
    }
    // The signature covers the raw archive bytes and is delivered as hex with a newline, so the
    // verifier has to accept the line end.
    std::string signature_of(const std::string& bytes) {
        auto sig = key.sign({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        return proto::hex_encode(sig) + "\n";
    }
    // Leaving out the `signing_key` line is what makes a release unsigned; the avenue and
    // repository stay the same.
    std::string gh_update(bool signed_release) {
        std::string s = "[update]\navenue = \"gh_release\"\nrepo = \"acme/rel\"\n";
        if (signed_release) s += "signing_key = \"" + proto::public_key_hex(key.public_key()) + "\"\n";
        return s;
    }
    // Registers the directory in place and returns it. This is the copy an update replaces, so
    // tests read its files to see whether anything changed.
    fs::path add(const std::string& name, const std::string& text) {
        const fs::path dir = root / "src" / name;
        put(dir / "manifest.toml", text);
        auto r = runtime::registry::registry_register(adapters, dir, 1000, "0.70.0", err);
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return dir;
    }
    // Empties the two sinks only; `assets`, `live` and `allow_unsigned` keep their values for the
    // rest of the test.
    void clear() {
        out = {};
        err = {};
    }
};

TEST_F(UpdateHome, NamesAreParsedOnceEachAndUnknownOnesAbortEverything) {
    // No text at all means every adapter and stays nullopt. Otherwise names are trimmed and
    // repeats dropped in order of first appearance, so " a , b ,a" becomes a, b.
    const std::pair<std::optional<std::string>, std::optional<std::vector<std::string>>> good[] = {
        {std::nullopt, std::nullopt},
        {" a , b ,a", std::vector<std::string>{"a", "b"}},
        {"solo", std::vector<std::string>{"solo"}},
    };
    for (const auto& [text, want] : good) {
        auto parsed = parse_adapter_names(text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, want);
    }
    // An empty string is an error, unlike an absent one, and so is a trailing comma. The message
    // quotes the text untrimmed.
    for (const char* bad : {"a,,b", "", "a, ", ","})
        EXPECT_EQ(parse_adapter_names(std::string(bad)).error(), "empty adapter name in '" + std::string(bad) + "'");

    // Malformed names exit with 2, apart from the 1 given for a well-formed name that is not
    // registered.
    EXPECT_EQ(adapter_update_command(env(), hooks(), std::string("a,,b"), "0.70.0"), 2);
    EXPECT_EQ(err.str(), "ADAPTER_UPDATE_BAD_NAMES:empty adapter name in 'a,,b'\n");

    const fs::path dir = add("rel", manifest_text("rel", "1.0.0", gh_update(false)));
    clear();
    // `rel` comes first and is registered, yet the output has no line about it: all names are
    // looked up before the first update starts.
    EXPECT_EQ(adapter_update_command(env(), hooks(), std::string("rel,ghost"), "0.70.0"), 1);
    EXPECT_EQ(err.str(),
              "ADAPTER_UPDATE_UNKNOWN:ghost: not a registered adapter\n"
              "ADAPTER_UPDATE_ABORTED: unknown adapter name(s) — nothing was updated\n");
    EXPECT_EQ(runtime::registry::registry_load_option(adapters, "rel")->second.adapter.version, "1.0.0");
}

// When no names are given, a local registration is passed over without a word of its own; when it
// is named, the skip is explained and summed up. Neither counts as a failure.
TEST_F(UpdateHome, LocalRegistrationsAreSkipped) {
    add("local", manifest_text("local", "1.0.0", ""));
    EXPECT_EQ(adapter_update_command(env(), hooks(), std::nullopt, "0.70.0"), 0);
    EXPECT_EQ(err.str(), "no gh_release adapters registered\n");
    clear();
    EXPECT_EQ(adapter_update_command(env(), hooks(), std::string("local"), "0.70.0"), 0);
    EXPECT_EQ(err.str(),
              "ADAPTER_UPDATE_SKIP:local: local registration (no [update] avenue = \"gh_release\") — skipped\n"
              "ADAPTER_UPDATE_SUMMARY:local: skipped (local registration — no gh_release avenue)\n");
}

TEST_F(UpdateHome, ASignedNewerReleaseIsSwappedInAndRegisteredAgain) {
    const fs::path dir = add("rel", manifest_text("rel", "1.0.0", gh_update(true)));
    // This file is not in the release, so its survival shows that the swap lays the new files over
    // the directory and does not empty it first.
    put(dir / "kept.txt", "local file");
    const std::string archive = tar_of({{"manifest.toml", manifest_text("rel", "2.0.0", gh_update(true))},
                                        {"bin/tool", "new tool"}});
    // The signature is an asset of its own, named after the archive with `.sig` added, and has to
    // be stored under the same tag.
    assets["v2.0.0/adapter.vyn"] = archive;
    assets["v2.0.0/adapter.vyn.sig"] = signature_of(archive);

    // No name is passed, so the adapter is picked up because its manifest names the release
    // avenue.
    ASSERT_EQ(adapter_update_command(env(), hooks(), std::nullopt, "0.70.0"), 0) << err.str();
    EXPECT_EQ(err.str(),
              "ADAPTER_UPDATE:rel: 1.0.0 -> 2.0.0 (fetching adapter.vyn from acme/rel)\n"
              "ADAPTER_UPDATE_VERIFIED:rel: signature OK\n"
              "ADAPTER_UPDATE_DONE:rel (re-registered)\n"
              "ADAPTER_UPDATE_SUMMARY:rel: updated 1.0.0 -> 2.0.0\n");
    EXPECT_EQ(slurp(dir / "bin/tool"), "new tool");
    EXPECT_EQ(slurp(dir / "kept.txt"), "local file");
    // The version is read back from the registry and not from the directory, so it also checks the
    // second registration.
    EXPECT_EQ(runtime::registry::registry_load_option(adapters, "rel")->second.adapter.version, "2.0.0");
    // Nothing of the run stays behind.
    EXPECT_FALSE(fs::exists(adapters / "_github/acme-rel.update.vyn"));
    // Both scratch directories are made beside the installed copy, so they are looked for under
    // `src` and not under the registry.
    EXPECT_FALSE(fs::exists(root / "src/rel.crc-stage"));
    EXPECT_FALSE(fs::exists(root / "src/rel.floor-peek"));

    // Run again: up to date, nothing fetched.
    clear();
    // With no assets left, any download would fail the adapter. Exit code 0 shows that the version
    // comparison settles the matter before a fetch.
    assets.clear();
    EXPECT_EQ(adapter_update_command(env(), hooks(), std::string("rel"), "0.70.0"), 0);
    EXPECT_EQ(err.str(),
              "ADAPTER_UPDATE_UPTODATE:rel: installed 2.0.0, latest 2.0.0\n"
              "ADAPTER_UPDATE_SUMMARY:rel: up to date (2.0.0)\n");
}

// Both adapters name the same repository, so they share the key `v2.0.0/adapter.vyn`. Each step
// replaces that asset with the release it wants to offer.
TEST_F(UpdateHome, ReleasesThatMayNotReplaceTheCopyLeaveItUntouched) {
    const fs::path signed_dir = add("sig", manifest_text("sig", "1.0.0", gh_update(true)));
    const fs::path floor_dir = add("flo", manifest_text("flo", "1.0.0", gh_update(false)));
    // The signature is over other bytes.
    const std::string archive = tar_of({{"manifest.toml", manifest_text("sig", "2.0.0", gh_update(true))}});
    assets["v2.0.0/adapter.vyn"] = archive;
    // The signature is well formed and made with the right key, so the one thing left to fail is
    // that it does not match the archive.
    assets["v2.0.0/adapter.vyn.sig"] = signature_of("other bytes");

    EXPECT_EQ(adapter_update_command(env(), hooks(), std::string("sig"), "0.70.0"), 1);
    // The text after the colon comes from the verifier, so only the part before it is compared.
    EXPECT_NE(err.str().find("ADAPTER_UPDATE_REJECTED:sig: signature verification failed: "), std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("ADAPTER_UPDATE_SUMMARY:sig: FAILED\n"), std::string::npos);
    EXPECT_EQ(runtime::registry::registry_load_option(adapters, "sig")->second.adapter.version, "1.0.0");
    // The rejected download is removed too, not just one that was installed.
    EXPECT_FALSE(fs::exists(adapters / "_github/acme-rel.update.vyn"));

    // A release of an adapter without a signing key is refused before it is
    // fetched, unless the command line says otherwise for this run.
    clear();
    std::vector<std::string> fetched;
    auto counting = hooks();
    // `inner` is a copy of the hook taken before the assignment. Calling through a reference to
    // `counting.asset_bytes` would make the lambda call itself without end.
    counting.asset_bytes = [&, inner = counting.asset_bytes](std::string_view repo, const std::optional<std::string>& tag,
                                                             std::string_view asset, bool gh, const fs::path& dir) {
        fetched.emplace_back(asset);
        return inner(repo, tag, asset, gh, dir);
    };
    assets["v2.0.0/adapter.vyn"] = tar_of({{"manifest.toml", manifest_text("flo", "2.0.0", gh_update(false))}});
    EXPECT_EQ(adapter_update_command(env(), counting, std::string("flo"), "0.70.0"), 1);
    EXPECT_EQ(err.str(), "ADAPTER_UPDATE:flo: 1.0.0 -> 2.0.0 (fetching adapter.vyn from acme/rel)\n"
                         "ADAPTER_UPDATE_REJECTED:flo: unsigned release — the manifest names no signing_key, so "
                         "nothing was fetched; `vyn adapter update flo --allow-unsigned` installs this one "
                         "unchecked\nADAPTER_UPDATE_SUMMARY:flo: FAILED\n");
    // The empty list shows that the missing key is noticed before any asset is asked for, so the
    // "fetching" line announces a step that is then refused.
    EXPECT_TRUE(fetched.empty());
    EXPECT_EQ(slurp(floor_dir / "manifest.toml"), manifest_text("flo", "1.0.0", gh_update(false)));
    // Takes effect from the next `env()` and stays on for the rest of the test, so the later runs
    // of `flo` get past the missing key.
    allow_unsigned = true;

    // A release needing a newer core is refused (exit 3); with a failure beside it, 1.
    clear();
    // The floor 0.71 is above the running 0.70.0. The refusal has its own exit code, 3, since
    // updating the core and trying again can resolve it.
    assets["v2.0.0/adapter.vyn"] = tar_of({{"manifest.toml", manifest_text("flo", "2.0.0", gh_update(false), "0.71")}});
    EXPECT_EQ(adapter_update_command(env(), hooks(), std::string("flo"), "0.70.0"), 3);
    const std::string reason = "adapter 'flo' requires vyn-core 0.71 or newer, but this machine runs vyn-core 0.70.0. "
                               "Update vyn-core first (`vyn update`), then retry.";
    EXPECT_EQ(err.str(), "ADAPTER_UPDATE:flo: 1.0.0 -> 2.0.0 (fetching adapter.vyn from acme/rel)\n"
                         "ADAPTER_UPDATE_UNSIGNED:flo: no signing_key — trusting HTTPS + GitHub\n"
                         "ADAPTER_UPDATE_REFUSED:flo: " + reason + "\nADAPTER_UPDATE_SUMMARY:flo: REFUSED (" + reason + ")\n");
    EXPECT_EQ(slurp(floor_dir / "manifest.toml"), manifest_text("flo", "1.0.0", gh_update(false)));
    // The directory used to look at the manifest is gone after a refusal as well.
    EXPECT_FALSE(fs::exists(root / "src/flo.floor-peek"));

    clear();
    // `flo` is refused as before, while `sig` fails because the stored signature still covers
    // other bytes. Refused alone would give 3; the failure turns the result into 1.
    EXPECT_EQ(adapter_update_command(env(), hooks(), std::string("flo,sig"), "0.70.0"), 1);

    // In use: the daemon applies; its refusal fails the adapter and leaves the files.
    clear();
    // The new archive has the default floor, so it passes the checks and reaches the apply step,
    // where a live endpoint sends it to the daemon hook.
    live = true;
    assets["v2.0.0/adapter.vyn"] = tar_of({{"manifest.toml", manifest_text("flo", "2.0.0", gh_update(false))}});
    EXPECT_EQ(adapter_update_command(env(), hooks(), std::string("flo"), "0.70.0"), 1);
    EXPECT_NE(err.str().find("ADAPTER_UPDATE_LIVE:flo: live endpoint(s) or a supervised service — daemon-coordinated "
                             "apply\nADAPTER_UPDATE_FAIL:flo: apply: daemon said no\n"),
              std::string::npos)
        << err.str();
    // After the daemon's refusal the command does not fall back to swapping the files itself.
    EXPECT_EQ(slurp(floor_dir / "manifest.toml"), manifest_text("flo", "1.0.0", gh_update(false)));
}

TEST_F(UpdateHome, TheFloorCheckLooksInsideTheRelease) {
    const fs::path archive = root / "r.tar";
    struct Case {
        std::map<std::string, std::string> files;
        std::string want_start;  // empty: passes
    };
    // The floor is inclusive, and a missing part counts as zero: 0.70.0 and 0.70 both pass on a
    // 0.70.0 core, 0.71 does not. A release without a manifest, or whose manifest states no floor,
    // is refused and not waved through.
    const Case cases[] = {
        {{{"manifest.toml", manifest_text("a", "1", "", "0.70.0")}}, ""},
        {{{"manifest.toml", manifest_text("a", "1", "", "0.70")}}, ""},
        {{{"manifest.toml", manifest_text("a", "1", "", "0.71")}}, "adapter 'a' requires vyn-core 0.71 or newer"},
        {{{"other.txt", "x"}}, "could not verify the core-version floor: "},
        {{{"manifest.toml", "[adapter]\nname = \"a\"\n"}}, "could not verify the core-version floor: "},
    };
    for (const Case& c : cases) {
        put(archive, tar_of(c.files));
        const fs::path peek = root / "peek";
        // A manifest unpacked for the previous case would otherwise still be there and could
        // answer for an archive that has none.
        fs::remove_all(peek);
        // The result is the reason for refusing; an empty optional means the release may go on.
        auto refused = check_core_floor(peek, archive, "0.70.0", "a");
        if (c.want_start.empty())
            EXPECT_FALSE(refused) << *refused;
        else
            EXPECT_TRUE(refused && refused->starts_with(c.want_start)) << refused.value_or("(passed)");
    }
    // An archive that tar cannot read is refused like one without a floor, and the reason carries
    // tar's exit status, 2.
    put(root / "junk.tar", "not a tar");
    auto refused = check_core_floor(root / "peek2", root / "junk.tar", "0.70.0", "a");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("could not verify the core-version floor: tar: exit Some(2)")) << *refused;
}

TEST_F(UpdateHome, StagingTakesThisPlatformsDirectoryOnly) {
    const std::string own(proto::platform_triple());
    // Picks a triple that differs from the running platform's, so the test has a foreign directory
    // wherever it runs.
    const std::string other = own == "x86_64-pc-windows-msvc" ? "x86_64-unknown-linux-musl" : "x86_64-pc-windows-msvc";
    // The archive mixes a shared file with two platform directories. The own one is flattened, so
    // `<own>/tool` arrives as `dest/tool`, the shared file keeps its place and the foreign
    // directory is dropped.
    put(root / "a.tar", tar_of({{"common.txt", "c"}, {own + "/tool", "mine"}, {other + "/tool", "theirs"}}));
    fs::create_directories(root / "stage");
    fs::create_directories(root / "dest");
    ASSERT_TRUE(fill_and_deploy_stage(root / "a.tar", root / "stage", root / "dest"));
    EXPECT_EQ(slurp(root / "dest/tool"), "mine");
    EXPECT_EQ(slurp(root / "dest/common.txt"), "c");
    EXPECT_FALSE(fs::exists(root / "dest" / other));

    // Here only the foreign directory exists. The error names the platform that was looked for,
    // not the one that was found.
    put(root / "b.tar", tar_of({{other + "/tool", "theirs"}}));
    fs::create_directories(root / "stage2");
    EXPECT_EQ(fill_and_deploy_stage(root / "b.tar", root / "stage2", root / "dest").error().message(),
              "NoArtifactForPlatform(" + own + ")");
}

TEST_F(UpdateHome, TransportIsSettledOnceAndHeldForTheWholeFetch) {
    using T = runtime::manifest::Transport;
    struct Case {
        T manifest;
        bool gh_flag, https_flag;  // the add's flags, standing for the same choice
        bool gh_signed_in;
        bool uses_gh;
    };
    // An explicit choice ignores whether gh is signed in: Https stays Https, and Gh stays Gh even
    // when signed out. Only Auto follows the sign-in state, which is why each choice appears with
    // both values.
    const Case cases[] = {
        {T::Https, false, true, true, false}, {T::Https, false, true, false, false},
        {T::Gh, true, false, true, true},     {T::Gh, true, false, false, true},
        {T::Auto, false, false, true, true},  {T::Auto, false, false, false, false},
    };
    for (const Case& c : cases) {
        ReleaseHooks h = hooks();
        h.gh_available = [&c] { return c.gh_signed_in; };
        EXPECT_EQ(transport_uses_gh(c.manifest, h), c.uses_gh);

        // Every download of one add goes the one way it printed, signature included.
        std::vector<bool> ways;
        h.asset_bytes = [&](std::string_view, const std::optional<std::string>&, std::string_view asset, bool gh,
                            const fs::path&) -> std::expected<std::string, std::string> {
            ways.push_back(gh);
            // The archive arrives and its signature does not, so the fetch stops after two
            // downloads and nothing gets installed.
            if (asset.ends_with(".sig")) return std::unexpected(std::string("HTTP 404"));
            return std::string("bytes");
        };
        clear();
        adapter_action::Add add;
        add.release = "acme/rel";
        add.gh = c.gh_flag;
        add.https = c.https_flag;
        // With a key given, the signature has to be fetched, and that is the second download the
        // test counts.
        add.signing_key = proto::public_key_hex(key.public_key());
        EXPECT_FALSE(fetch_release_adapter(env(), h, add, add_transport(add)));
        EXPECT_EQ(err.str(), std::string("Fetching adapter release asset adapter.vyn from acme/rel via ") +
                                 (c.uses_gh ? "Gh" : "Https") +
                                 "…\nADAPTER_RELEASE_REJECTED: adapter.vyn from acme/rel: signature verification "
                                 "failed: HTTP 404; nothing was installed\n");
        // Exactly two entries of the same value: the archive and the signature went the same way,
        // and the failed signature was not tried again over the other transport.
        EXPECT_EQ(ways, std::vector<bool>(2, c.uses_gh));
    }
}

TEST(AdapterUpdatePieces, VersionsStagesAndExitCodes) {
    // The last check sets a variable that is read only when the test seams are built in, and the
    // skip covers the whole test.
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_GH_LATEST");
    // Parts are compared as numbers, so 1.10.0 is newer than 1.9.9 although it sorts lower as
    // text. A missing part counts as zero, a leading v is ignored, and `1.x` does not count as
    // newer than 1.0.
    const std::tuple<const char*, const char*, bool> versions[] = {
        {"1.10.0", "1.9.9", true},  {"1.2", "1.2.0", false},   {"1.0", "v1.2.0", false},
        {"1.1.0", "v1.2.0", false}, {"v1.3.0", "1.2.0", true}, {"1.x", "1.0", false},
        {"1.10", "1.9", true},      {"2.0.0", "2.0.0", false},
    };
    for (const auto& [latest, installed, newer] : versions)
        EXPECT_EQ(version_newer(latest, installed), newer) << latest << " vs " << installed;

    EXPECT_EQ(sibling_stage_dir("/a/owner-repo", "crc-stage"), fs::path("/a/owner-repo.crc-stage"));
    // The suffix replaces whatever follows the last dot of the name, so `tool.v2` becomes
    // `tool.crc-stage` and not `tool.v2.crc-stage`.
    EXPECT_EQ(sibling_stage_dir("/a/tool.v2", "crc-stage"), fs::path("/a/tool.crc-stage"));

    using O = AdapterUpdateOutcome;
    // The worst outcome decides and the order does not: any failure gives 1, otherwise any refusal
    // gives 3, otherwise 0. Skipped and up to date count as success.
    EXPECT_EQ(adapter_update_exit_code({O{O::Refused{"r"}}, O{O::Updated{"1", "2"}}}), 3);
    EXPECT_EQ(adapter_update_exit_code({O{O::Refused{"r"}}, O{O::Failed{}}}), 1);
    EXPECT_EQ(adapter_update_exit_code({O{O::Skipped{}}, O{O::UpToDate{"1"}}}), 0);

    ::setenv("VYN_TEST_GH_LATEST", "vv1.0", 1);
    ReleaseHooks none;
    // One leading v is removed and no more, so `vv1.0` gives `v1.0`. The tag comes from the
    // variable, as the test sets no hook.
    EXPECT_EQ(latest_release_tag("a/b", true, none), "v1.0");
    ::unsetenv("VYN_TEST_GH_LATEST");
}

}  // namespace vyn::cli::adapter_update_test
