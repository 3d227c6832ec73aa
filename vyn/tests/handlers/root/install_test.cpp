// `vyn install` in process, with the running executable played by a file of
// the test's own: the platform and byte checks (nothing is written before
// they pass), placing and re-running from the installed file, the link in
// the user's bin directory, and the stage directory of archive installs.
// HOME, VYN_HOME and the user bin directory are all under a temporary directory.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "vyn/cli/handlers/root/install.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/update/release/release_records.hpp"

namespace vyn::cli::install {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs install_command against an InstallEnv the fixture fills in, so executable, machine and
// platform stamp are whatever a test sets. Each InstallHome test changes the request, the
// environment or the files on disk, then checks the exit code, the marker lines on both streams
// and what was left on disk. SetSigner makes signed sidecars, which are accepted only once its key
// file is in the home. The InstallPieces tests call the single steps directly, for cases that are
// awkward to reach through the whole command.
struct Ran {
    int code = -1;
    std::string out, err;
};

// Takes a callable that returns the exit code. Both captures are ended on the way out, as
// GoogleTest refuses a second capture of a stream that is still being captured.
template <class F>
Ran captured(F&& run) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = run();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, out, ::testing::internal::GetCapturedStderr()};
}

// Creates missing parents and replaces an existing file. The stream is a temporary, so the file is
// closed when the statement ends and the next line can read it. Binary mode keeps the bytes equal
// to the text the tests hash.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Both the placed file and the expected digests are checked against these bytes.
const std::string exe_bytes = "#!/bin/sh\necho vyn\n";

// A signer for update sets, trusted through the home's release-keys.json.
struct SetSigner {
    // Appears as key_id in the metadata and as the name in the keys file; the two must agree for
    // the signer to be found.
    std::string id = "vyn-test-signer";
    proto::NodeSigningKey key{seed()};

    // A fixed seed gives every SetSigner the same key, so signers made with different ids differ
    // in the id alone.
    static std::array<std::uint8_t, 32> seed() {
        std::array<std::uint8_t, 32> s{};
        s.fill(7);
        return s;
    }
    // Builds a set with one artifact. The default expiry is one millisecond after the epoch, so a
    // sidecar is long expired unless a caller says otherwise.
    std::string sidecar(std::string_view platform, std::string_view digest, std::uint64_t expires_at_ms = 1) const {
        // Doubled braces are fmt's escape for a literal one; the four single pairs take expiry,
        // key id, platform and digest in that order.
        const std::string metadata = fmt::format(
            R"({{"version": 9, "channel": "stable", "expires_at_ms": {}, "key_id": "{}", "artifacts": {{"{}": )"
            R"({{"artifact_sha256": "{}", "brain_ipc_version": 1, "broker_resource_abi": 1}}}}, )"
            R"("product_version": "0.70.0"}})",
            expires_at_ms, id, platform, digest);
        // The signature covers exactly the metadata string stored beside it, so any change to its
        // spacing or member order needs a new signature.
        const auto signature = key.sign(
            std::span(reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size()));
        return *update::signed_update_set_write({metadata, proto::hex_encode(signature)});
    }
    // Maps the id to the public key in hex, the form the home's release keys are read in.
    std::string keys_file() const {
        return fmt::format(R"({{"keys": {{"{}": "{}"}}}})", id, proto::public_key_hex(key.public_key()));
    }
};

class InstallHome : public ::testing::Test {
  protected:
    // The null values unset the two variables, so settings of the person running the tests cannot
    // leak in. PATH leaves out the user bin directory, which is why a first install reports that
    // it is missing there.
    InstallHome()
        : env_home_("VYN_HOME", (dir_.path / "vyn-home").c_str()),
          env_user_home_("HOME", (dir_.path / "user").c_str()),
          env_user_bin_("VYN_USER_BIN_DIR", nullptr),
          env_firewall_("VYN_INSTALL_NO_FIREWALL", nullptr),
          env_path_("PATH", "/usr/bin:/bin") {
        exe_ = dir_.path / "download" / "vyn";
        write(exe_, exe_bytes);
        // Reads exe_ at call time, so a test can assign exe_ later and the next install sees the
        // new path.
        env_.current_exe = [this]() -> std::expected<fs::path, std::string> { return exe_; };
        env_.arch = [] { return std::optional<std::string>("x86_64"); };
        // Agrees with the arch above, so the platform check passes until a test changes one of
        // them.
        env_.triple = "x86_64-unknown-linux-gnu";
    }
    Ran install(InstallRequest request) {
        return captured([&] { return install_command(request, env_); });
    }
    fs::path home() const { return dir_.path / "vyn-home"; }
    fs::path bin() const { return home() / "bin"; }
    // Where the link goes while VYN_USER_BIN_DIR is unset.
    fs::path user_bin() const { return dir_.path / "user" / ".local" / "bin"; }

    // Must stay ahead of the ScopedEnv members: members are initialised in declaration order and
    // their values are built from dir_.path. Destruction runs the other way, so the directory goes
    // after them.
    test_support::TempDir dir_;
    test_support::ScopedEnv env_home_, env_user_home_, env_user_bin_, env_firewall_, env_path_;
    fs::path exe_;
    InstallEnv env_;
};

TEST(InstallPlatform, ABuildIsRefusedForAnotherMachineOrAnUnknownStamp) {
    const std::string linux_gnu = "x86_64-unknown-linux-gnu";
    EXPECT_EQ(install_platform_refusal(linux_gnu, std::string("aarch64")),
              "this binary is built for `x86_64-unknown-linux-gnu` but this machine reports arch `aarch64` \u2014 "
              "download the release asset for this machine");
    // The stamp is judged even when the machine's arch is unknown.
    EXPECT_EQ(install_platform_refusal("riscv64-unknown-linux-gnu", std::nullopt),
              "this binary's platform stamp `riscv64-unknown-linux-gnu` is not a registered platform (unstamped or "
              "unknown build) \u2014 download the release asset for this OS");
    // An unknown arch is no proof of a mismatch, so a registered stamp passes.
    EXPECT_EQ(install_platform_refusal(linux_gnu, std::nullopt), std::nullopt);
    EXPECT_EQ(install_platform_refusal(linux_gnu, std::string("x86_64")), std::nullopt);
    // The real stamp on the real machine must pass as well.
    EXPECT_EQ(install_platform_refusal(proto::platform_triple(), machine_arch()), std::nullopt);

    // The empty braces are an empty optional: i686 and an empty name map to no arch, while amd64
    // and arm64 are other names for the two known ones.
    const std::vector<std::pair<std::string, std::optional<std::string>>> machines{
        {"x86_64", "x86_64"}, {"amd64", "x86_64"}, {"aarch64", "aarch64"}, {"arm64", "aarch64"}, {"i686", {}}, {"", {}}};
    for (const auto& [machine, arch] : machines)
        EXPECT_EQ(machine_arch_of(machine), arch) << machine;
}

TEST_F(InstallHome, ThePlatformCheckComesFirstAndWritesNothing) {
    // The stamp stays x86_64, so machine and build now disagree.
    env_.arch = [] { return std::optional<std::string>("aarch64"); };
    const auto r = install({});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("INSTALL_REFUSED:PlatformMismatch \u2014 this binary is built for"));
    // Not even the directory is made, as the refusal comes before any placing.
    EXPECT_FALSE(fs::exists(bin()));
}

TEST_F(InstallHome, TheExpectedHashIsComparedTrimmedAndIgnoringCase) {
    const std::string digest = proto::sha256_hex(exe_bytes);
    std::string upper = digest;
    // toupper is defined only for unsigned char values and EOF, hence the inner cast. Digits pass
    // through unchanged.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The fields are the target directory, whether to skip the PATH link, the expected digest and
    // the sidecar.
    const auto ok = install({fs::path(dir_.path / "target"), true, "  " + upper + "\n", std::nullopt});
    ASSERT_EQ(ok.code, 0) << ok.err;
    // The digest is printed in lower case although the request gave it in upper case.
    EXPECT_THAT(ok.out, StartsWith(fmt::format("INSTALL_SHA256: {}\nINSTALL_OK: placed ", digest)));

    // Wrong: the digest is printed before the refusal, and the sidecar is never read.
    const auto wrong = install({fs::path(dir_.path / "other"), true, " abc ",
                                fs::path(dir_.path / "missing.release.json")});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(wrong.out, fmt::format("INSTALL_SHA256: {}\n", digest));
    // The request held " abc " and the message shows abc, so the trimmed form is the one compared
    // and reported.
    EXPECT_EQ(wrong.err, fmt::format("INSTALL_REFUSED:ExpectedShaMismatch \u2014 expected abc, downloaded {}; "
                                     "nothing was written\n",
                                     digest));
    EXPECT_FALSE(fs::exists(dir_.path / "other"));
}

TEST_F(InstallHome, EachSidecarRefusalInItsOrder) {
    const SetSigner signer;
    const std::string digest = proto::sha256_hex(exe_bytes);
    const std::string triple(proto::platform_triple());
    write(dir_.path / "bad.json", "{not json");
    write(dir_.path / "untrusted.json", signer.sidecar(triple, digest));
    // Same key but another id, so this set is refused for a name missing from the keys file, not
    // for a bad signature.
    const SetSigner stranger{"vyn-other-signer"};
    write(dir_.path / "stranger.json", stranger.sidecar(triple, digest));
    // Well signed, but it lists no artifact for this platform.
    write(dir_.path / "elsewhere.json", signer.sidecar("x86_64-pc-windows-msvc", digest));
    // Right platform, but the listed digest is not that of exe_bytes. Both this and the one before
    // end in the same refusal.
    write(dir_.path / "differs.json", signer.sidecar(triple, std::string(64, '0')));

    const auto sidecar = [&](const char* name) { return InstallRequest{std::nullopt, true, std::nullopt, dir_.path / name}; };
    auto unreadable = install(sidecar("absent.json"));
    EXPECT_EQ(unreadable.err, fmt::format("INSTALL_REFUSED:SidecarUnreadable \u2014 {}: No such file or directory\n",
                                          (dir_.path / "absent.json").string()));
    auto malformed = install(sidecar("bad.json"));
    EXPECT_THAT(malformed.err, StartsWith(fmt::format("INSTALL_REFUSED:SidecarMalformed \u2014 {}: ",
                                                      (dir_.path / "bad.json").string())));
    // No keys file yet: only the built-in keys are trusted.
    auto untrusted = install(sidecar("untrusted.json"));
    EXPECT_THAT(untrusted.err, StartsWith("INSTALL_REFUSED:SidecarUntrusted \u2014 "));
    EXPECT_THAT(untrusted.err, ::testing::EndsWith("; nothing was written\n"));

    // Everything above ran without this file and everything below needs it: the later sidecars
    // must get past the signer check, or fail at it for their id alone.
    write(store::release_keys_path_in(home()), signer.keys_file());
    auto stranger_run = install(sidecar("stranger.json"));
    EXPECT_THAT(stranger_run.err, StartsWith("INSTALL_REFUSED:SidecarUntrusted \u2014 "));
    auto elsewhere = install(sidecar("elsewhere.json"));
    EXPECT_THAT(elsewhere.err, StartsWith("INSTALL_REFUSED:SidecarArtifactMismatch \u2014 "));
    auto differs = install(sidecar("differs.json"));
    EXPECT_THAT(differs.err, StartsWith("INSTALL_REFUSED:SidecarArtifactMismatch \u2014 "));
    // All six share the exit code and the digest line, so the hash is taken and shown before the
    // sidecar is judged.
    for (const auto* r : {&unreadable, &malformed, &untrusted, &stranger_run, &elsewhere, &differs}) {
        EXPECT_EQ(r->code, 1);
        EXPECT_EQ(r->out, fmt::format("INSTALL_SHA256: {}\n", digest));
    }
    // Has to stand before the accepted install below, which creates the directory.
    EXPECT_FALSE(fs::exists(bin()));

    // Long expired, and still accepted: an install checks the signer, not the age.
    auto verified = install(sidecar("untrusted.json"));
    // The same file was refused earlier; only the keys file has been added since. Set number and
    // product version in the output come from the signed metadata.
    ASSERT_EQ(verified.code, 0) << verified.err;
    EXPECT_THAT(verified.out, HasSubstr("INSTALL_VERIFIED: signed set 9 (0.70.0), key vyn-test-signer\n"
                                        "INSTALL_OK: placed "));
}

TEST_F(InstallHome, PlacingThenRunningFromTheInstalledFile) {
    const auto first = install({});
    ASSERT_EQ(first.code, 0) << first.err;
    const fs::path target = bin() / "vyn";
    const fs::path link = user_bin() / "vyn";
    // The full text is compared, so an added, dropped or reordered line fails here.
    EXPECT_EQ(first.out,
              fmt::format("INSTALL_OK: placed {0}\n"
                          "INSTALL_FIREWALL_UNMANAGED: the inbound-UDP rule is not managed on this platform \u2014 "
                          "nothing was changed\n"
                          "vyn install: linked {1} -> {0} (your user PATH reaches it through {2})\n"
                          "vyn install: {2} is not on your PATH \u2014 add it in your shell's start file (nothing "
                          "was edited), or invoke vyn absolutely\n"
                          "vyn install: in THIS terminal invoke it as {0}; self-update now rides the gh channel "
                          "(`vyn update fetch`)\n",
                          target.string(), link.string(), user_bin().string()));
    EXPECT_EQ(test_support::read_file(target), exe_bytes);
    // The source came from a plain ofstream, which sets no execute bit, so placing has to add it.
    EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::read_symlink(link), target);
    for (const auto& entry : fs::directory_iterator(bin()))
        EXPECT_EQ(entry.path().filename(), "vyn");  // no stage file left

    // From the installed file, with the user's bin on PATH and the firewall gated.
    exe_ = target;
    // The trailing slash must not hide the match with the user bin directory.
    test_support::ScopedEnv path("PATH", fmt::format("/usr/bin:{}/", user_bin().string()).c_str());
    test_support::ScopedEnv gated("VYN_INSTALL_NO_FIREWALL", "1");
    const auto again = install({});
    ASSERT_EQ(again.code, 0) << again.err;
    // The link already points at the target and its directory is on PATH, so the two lines about
    // them are gone.
    EXPECT_EQ(again.out,
              fmt::format("INSTALL_OK: already installed at {0}\n"
                          "INSTALL_FIREWALL_GATED: VYN_INSTALL_NO_FIREWALL is set \u2014 the inbound-UDP rule was left "
                          "exactly as it was and NOT verified against this binder\n"
                          "vyn install: in THIS terminal invoke it as {0}; self-update now rides the gh channel "
                          "(`vyn update fetch`)\n",
                          target.string()));
}

TEST_F(InstallHome, PathRegistrationNeverReplacesAFileAndIsSkippedOnRequest) {
    write(user_bin() / "vyn", "someone else's");
    const auto r = install({});
    // The binary is placed even though the link is not, so the command still succeeds and explains
    // itself on stderr.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, fmt::format("INSTALL_PATH_SKIPPED: {} exists and is not a link \u2014 it was left as it is\n"
                                 "vyn install: invoke it absolutely ({}) or add {} to PATH yourself\n",
                                 (user_bin() / "vyn").string(), (bin() / "vyn").string(), bin().string()));
    EXPECT_EQ(test_support::read_file(user_bin() / "vyn"), "someone else's");

    const auto other_dir = dir_.path / "elsewhere";
    const auto skipped = install({other_dir, true, std::nullopt, std::nullopt});
    ASSERT_EQ(skipped.code, 0) << skipped.err;
    EXPECT_THAT(skipped.out, ::testing::Not(HasSubstr("vyn install: linked")));
    EXPECT_THAT(skipped.out, ::testing::EndsWith(fmt::format(
                                 "vyn install: in THIS terminal invoke it as {}; self-update now rides the gh channel "
                                 "(`vyn update fetch`)\n",
                                 (other_dir / "vyn").string())));
}

TEST(InstallPieces, RegisteringAnInstallDirectoryAlreadyOnPath) {
    test_support::TempDir dir;
    const fs::path target = dir.path / "bin" / "vyn";
    // The entry has a space on either side and two trailing slashes, and must still count as the
    // target's directory. Nothing is then left to register, so ub is not even created.
    auto present = register_user_path(target, dir.path / "ub", fmt::format("/usr/bin: {}// ", (dir.path / "bin").string()));
    ASSERT_TRUE(present);
    EXPECT_TRUE(present->notes.empty());
    EXPECT_FALSE(fs::exists(dir.path / "ub"));

    // A link to an older install is re-pointed.
    fs::create_directories(dir.path / "ub");
    // The link dangles, since old/vyn was never made, so it has to be recognised as a link without
    // following it.
    fs::create_symlink(dir.path / "old" / "vyn", dir.path / "ub" / "vyn");
    auto moved = register_user_path(target, dir.path / "ub", (dir.path / "ub").string());
    ASSERT_TRUE(moved);
    // ub is on the PATH given here, so the one note is about the link itself.
    EXPECT_EQ(moved->notes.size(), 1u);
    EXPECT_EQ(fs::read_symlink(dir.path / "ub" / "vyn"), target);
    // A repeat finds the link correct and has nothing to say.
    auto unchanged = register_user_path(target, dir.path / "ub", (dir.path / "ub").string());
    ASSERT_TRUE(unchanged);
    EXPECT_TRUE(unchanged->notes.empty());
}

TEST(InstallPieces, PlacementFailuresLeaveNoStageFile) {
    test_support::TempDir dir;
    write(dir.path / "src", "x");
    write(dir.path / "file", "a file, not a dir");
    // "file" is a regular file, so the directory "file/sub" cannot be created under it.
    auto no_dir = place_install_binary(dir.path / "src", dir.path / "file" / "sub" / "vyn");
    ASSERT_FALSE(no_dir);
    EXPECT_THAT(no_dir.error(), StartsWith(fmt::format("create {}: ", (dir.path / "file" / "sub").string())));

    // A directory in the target's place cannot be renamed over.
    fs::create_directories(dir.path / "busy" / "vyn" / "inside");
    auto busy = place_install_binary(dir.path / "src", dir.path / "busy" / "vyn");
    ASSERT_FALSE(busy);
    EXPECT_THAT(busy.error(), StartsWith(fmt::format("place {}: ", (dir.path / "busy" / "vyn").string())));
    EXPECT_THAT(busy.error(), ::testing::EndsWith(" (is vyn running from there? stop it and re-run)"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path / "busy"))
        left.push_back(entry.path().filename().string());
    // Only the blocking directory remains; the file staged for the rename has been removed.
    EXPECT_EQ(left, std::vector<std::string>{"vyn"});

    // A bare file name has an empty parent path, so there is no directory to stage in.
    auto no_parent = place_install_binary(dir.path / "src", "vyn");
    EXPECT_EQ(no_parent.error(), "install target has no parent dir");
}

TEST(InstallPieces, PlatformDirectoriesAndTheStageBesideATarget) {
    const std::vector<std::string> names{"x86_64-pc-windows-msvc", "README", "x86_64-pc-windows-msvc",
                                         "x86_64-unknown-linux-gnu"};
    // README is no platform and the repeated name counts once.
    EXPECT_EQ(platform_triple_dirs(names),
              (std::vector<std::string>{"x86_64-pc-windows-msvc", "x86_64-unknown-linux-gnu"}));
    // With no platform directory at all the answer is an empty optional, not an empty list.
    EXPECT_EQ(platform_triple_dirs(std::vector<std::string>{"bin", "docs"}), std::nullopt);

    test_support::TempDir dir;
    const fs::path target = dir.path / "adapters" / "pilot";
    fs::create_directories(target.parent_path());
    // The stage is the target's name plus ".vyn-stage" in the same directory, so a crashed run
    // leaves its files exactly where the next one works.
    write(target.parent_path() / "pilot.vyn-stage" / "stale", "left by a crash");
    fs::path seen;
    // Stands in for the unpacking step: it notes the stage it was given, checks that the stale
    // file is gone, then fails so that the clean-up can be seen.
    auto ran = install_through_stage("a.tar", target, [&](const fs::path&, const fs::path& stage, const fs::path&) {
        seen = stage;
        EXPECT_TRUE(fs::is_empty(stage));
        return std::expected<void, std::string>(std::unexpected(std::string("tar failed")));
    });
    // The callback's error comes back unchanged.
    EXPECT_EQ(ran.error(), "tar failed");
    EXPECT_EQ(seen, target.parent_path() / "pilot.vyn-stage");
    EXPECT_FALSE(fs::exists(seen));
    // The root has no name to put a stage beside. The callback would succeed, so the refusal comes
    // from install_through_stage itself.
    EXPECT_FALSE(install_through_stage("a.tar", "/", [](auto&&...) { return std::expected<void, std::string>(); }));
}

}  // namespace
}  // namespace vyn::cli::install
