// The LAN bootstrap listener: its routes, its pages (the install page's own
// digest line included), the start check's refusals, and a listener started
// for this test program's own image serving a release set from a fixture
// cache over a real socket: the artifact, its sidecar, a tampered and a
// missing artifact, HEAD and the method gate; then status and stop.
#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "vyn/proto/sha256.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/web/http_client.hpp"
#include "vyn/web/lan/lan_bootstrap.hpp"

namespace vyn::web::lan_bootstrap_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::web::get_request;
using testing::web::raw_request;

const std::string own_triple = "x86_64-unknown-linux-gnu";
const std::string win_triple = "x86_64-pc-windows-msvc";

// The digest of this test program's own image, read once: the listener's
// start check hashes the running executable.
const std::string& own_image_sha() {
    // The path resolves to the image of whatever process reads it, so the digest fits this program
    // wherever it was built or launched from.
    static const std::string sha = proto::sha256_hex(*sys::read_file("/proc/self/exe"));
    return sha;
}

// A release cache whose staged set lists an executable for this build's
// triple and a Windows artifact, with the set applied unless told otherwise.
// `exe` is a small stand-in for the running executable; `running()` makes
// the set name this program's own image instead.
struct LanFixture {
    // Members are initialised in the order they are declared, and each path below is built from an
    // earlier one: home from dir, releases from home. Keep this order when adding fields.
    test_support::TempDir dir;
    fs::path home = dir.path / "home";
    fs::path releases = home / "releases";
    fs::path exe = dir.path / "vyn";
    // The digest exactly as handed to sign(), before the signed copy is put into capitals. Tests
    // compare the code's output with this form.
    std::string own_sha;
    std::string win_bytes = "MZ windows program";
    // Both strings come back inside the sidecar text, where the quotes of the metadata are
    // escaped.
    LanStaged staged{LanStaged::Kind::Set, R"({"version": 9})", "ab12"};
    std::expected<LanSignedSet, std::string> verified;
    // This must equal the version that sign() writes, 9, for the start check to pass. Another
    // number, or no number, is refused as set-not-applied.
    std::optional<std::uint64_t> applied = 9;

    // Only the Windows artifact is put in the cache. The set also lists this build's own triple,
    // but no file is written for it, which is why a download of that triple is later answered as
    // missing.
    LanFixture() {
        fs::create_directories(releases / "artifacts");
        (void)sys::write_file(exe, "the running program", 0700);
        (void)sys::write_file(releases / "artifacts" / (win_triple + ".bin"), win_bytes, 0600);
        sign(proto::sha256_hex(std::string_view("the running program")));
    }
    // The signed digest may be written in capitals.
    void sign(std::string sha) {
        // The parameter is the fixture's own copy, so it is saved here before the loop below
        // changes it.
        own_sha = sha;
        // Digits pass through unchanged and letters are raised, so "ab12" would become "AB12". The
        // cast to unsigned char is needed because toupper is undefined for negative values.
        for (char& c : sha)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The Windows digest is taken from win_bytes as it stands now, the same bytes the
        // constructor wrote to disk. A test that changes only the file makes the two disagree.
        verified = LanSignedSet{9, {{own_triple, sha}, {win_triple, proto::sha256_hex(win_bytes)}}};
    }
    // Needed before any lan_bootstrap_start that should get past the digest check, because that
    // call takes no executable path and hashes the running image itself.
    void running() { sign(own_image_sha()); }
    // Each callback holds a copy of the fixture's field, taken at this moment. Change the fixture
    // first and call source() afterwards; a source already handed out does not see later changes.
    LanReleaseSource source() const {
        LanReleaseSource s;
        s.platform_triple = own_triple;
        s.load_staged = [staged = staged](const fs::path&) { return staged; };
        s.verify_set = [verified = verified](const LanStaged&) { return verified; };
        s.applied_version = [applied = applied](const fs::path&) { return applied; };
        // This has to match the layout the constructor writes, artifacts/<triple>.bin under the
        // cache, or every artifact would look missing.
        s.artifact_path = [](const fs::path& cache, std::string_view triple) {
            return cache / "artifacts" / (std::string(triple) + ".bin");
        };
        return s;
    }
};

TEST(LanBootstrap, RoutesTakeOnlyTheirExactPaths) {
    using K = LanRoute::Kind;
    // A doubled leading slash and a trailing slash still reach the index, but letter case is not
    // folded and percent escapes are not accepted in a triple. The file name must fit the triple:
    // vyn.exe for the Windows one, vyn for the others. A triple of ".." is still a route, because
    // the route only carries the text and the set decides later whether it is listed.
    const std::pair<const char*, LanRoute> cases[] = {
        {"/install", {K::InstallIndex, ""}},
        {"/install/", {K::InstallIndex, ""}},
        {"//install", {K::InstallIndex, ""}},
        {"/INSTALL", {K::NotFound, ""}},
        {"/install/x86_64-unknown-linux-gnu", {K::InstallPage, "x86_64-unknown-linux-gnu"}},
        {"/install/a%20b", {K::NotFound, ""}},
        {"/bin/x86_64-unknown-linux-gnu/vyn", {K::Artifact, "x86_64-unknown-linux-gnu"}},
        {"/bin/x86_64-unknown-linux-gnu/vyn.exe", {K::NotFound, ""}},
        {"/bin/x86_64-pc-windows-msvc/vyn", {K::NotFound, ""}},
        {"/bin/x86_64-pc-windows-msvc/vyn.exe", {K::Artifact, "x86_64-pc-windows-msvc"}},
        {"/bin/x86_64-pc-windows-msvc/vyn.exe.release.json", {K::Sidecar, "x86_64-pc-windows-msvc"}},
        {"/bin/../vyn", {K::Artifact, ".."}},
        {"/bin/a%2Fb/vyn", {K::NotFound, ""}},
        {"/bin/t/vyn/x", {K::NotFound, ""}},
        {"/", {K::NotFound, ""}},
    };
    // The whole route is compared, so a right kind with a wrong triple also fails.
    for (const auto& [path, route] : cases)
        EXPECT_EQ(lan_route(path), route) << path;
}

TEST(LanBootstrap, TheStartCheckRefusesWhatIsNotTheRunningRelease) {
    // The change is a plain function pointer, so the lambdas in the table cannot capture anything
    // and get the fixture as their argument.
    struct Case {
        const char* name;
        void (*change)(LanFixture&);
        std::string refusal;
    };
    // Each row spoils one thing in a fixture that would otherwise pass. A set that is absent,
    // fails its signature or does not list this triple gives unsigned-exe; a listed digest that
    // differs gives sha-mismatch; a sound set whose version is not the applied one gives
    // set-not-applied.
    const Case cases[] = {
        {"nothing staged", [](LanFixture& f) { f.staged.kind = LanStaged::Kind::Nothing; },
         "LAN_BOOTSTRAP_REFUSED:unsigned-exe"},
        {"a single release", [](LanFixture& f) { f.staged.kind = LanStaged::Kind::Single; },
         "LAN_BOOTSTRAP_REFUSED:unsigned-exe"},
        {"the signature fails",
         [](LanFixture& f) { f.verified = std::unexpected(std::string("bad signature")); },
         "LAN_BOOTSTRAP_REFUSED:unsigned-exe"},
        {"no artifact for this triple", [](LanFixture& f) { f.verified->artifacts.erase(own_triple); },
         "LAN_BOOTSTRAP_REFUSED:unsigned-exe"},
        {"another digest", [](LanFixture& f) { f.verified->artifacts[own_triple] = std::string(64, '0'); },
         "LAN_BOOTSTRAP_REFUSED:sha-mismatch"},
        {"the previous version applied", [](LanFixture& f) { f.applied = 8; },
         "LAN_BOOTSTRAP_REFUSED:set-not-applied"},
        {"nothing applied", [](LanFixture& f) { f.applied.reset(); },
         "LAN_BOOTSTRAP_REFUSED:set-not-applied"},
    };
    for (const auto& c : cases) {
        // A new fixture for each row keeps one row's damage out of the next.
        LanFixture f;
        c.change(f);
        // The source is built after the change, since it copies the fields it is built from.
        const auto checked = lan_verify_running_release(f.exe, f.releases, f.source());
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), c.refusal) << c.name;
    }
    LanFixture f;
    // The set is sound here, but an executable that cannot be read has no digest to look for in
    // it, and that counts as unsigned rather than as a mismatch.
    const auto unreadable = lan_verify_running_release(f.dir.path / "no-such-exe", f.releases, f.source());
    EXPECT_EQ(unreadable.error(), "LAN_BOOTSTRAP_REFUSED:unsigned-exe");
    // A start that is refused leaves no listener behind.
    f.running();
    // The signed digest now fits the running image, so the version alone is wrong: 8 is applied
    // while the set says 9.
    f.applied = 8;
    const auto started = lan_bootstrap_start(f.home, 0, f.source());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "LAN_BOOTSTRAP_REFUSED:set-not-applied");
    EXPECT_FALSE(lan_bootstrap_status());
}

TEST(LanBootstrap, ThePagesNameTheDigestAndAnIndependentCheckOfIt) {
    LanFixture f;
    auto release = lan_verify_running_release(f.exe, f.releases, f.source());
    ASSERT_TRUE(release) << release.error();
    // The set was signed with the digest in capitals and own_sha kept the original, so equality
    // here shows that the check lowers the case before pages and comparisons use it.
    EXPECT_EQ(release->artifacts.at(own_triple), f.own_sha) << "the digest lower-cased";
    // The metadata travels as a JSON string and not as a nested object, which keeps its exact
    // text: {"version": 9} is carried with its quotes escaped. A signature covers bytes, so
    // reformatting the metadata would break it.
    EXPECT_EQ(release->sidecar_json,
              "{\n  \"metadata_json\": \"{\\\"version\\\": 9}\",\n  \"signature_hex\": \"ab12\"\n}");
    const std::string base = "http://192.0.2.7:5470";
    // The links are in sorted order, not in the order the fixture lists them: "x86_64-pc" comes
    // before "x86_64-unknown".
    EXPECT_EQ(lan_install_index(base, release->artifacts),
              "# vyn bootstrap \u2014 pick YOUR platform's triple (this page never guesses it)\n#\n"
              "http://192.0.2.7:5470/install/x86_64-pc-windows-msvc\n"
              "http://192.0.2.7:5470/install/x86_64-unknown-linux-gnu\n"
              "#\n# Each page carries that triple's sha256 and the install one-liner.\n");
    const std::string url = base + "/bin/" + own_triple + "/vyn";
    // The digest stands on the page twice, once in the install command that enforces it and once
    // in the line a person compares with the serving machine.
    EXPECT_EQ(
        *lan_install_page(base, own_triple, *release),
        "# vyn bootstrap \u2014 " + own_triple +
            "\n#\n# 1. download the binary and its provenance sidecar:\n"
            "curl -fsSLO " +
            url + "\ncurl -fsSLO " + url +
            ".release.json\nsha256sum ./vyn\nchmod +x ./vyn\n#\n"
            "# 2. install it, refusing anything but these exact bytes:\n./vyn install --expect-sha256 " +
            f.own_sha +
            " --release-json ./vyn.release.json\n#\n"
            "# The install prints the sha256 of what you downloaded BEFORE it verifies.\n"
            "# Compare that line against the serving machine's own start line:\n#   sha256 " +
            own_triple + " " + f.own_sha +
            "\n# Two machines, one LAN, one human comparing two lines \u2014 that is the anchor.\n");
    const std::string win = *lan_install_page(base, win_triple, *release);
    // PowerShell prints file hashes in capitals, so the page lowers them to match the lower-case
    // digest that the install command is given.
    EXPECT_THAT(win, HasSubstr("Invoke-WebRequest -Uri " + base + "/bin/" + win_triple +
                               "/vyn.exe -OutFile .\\vyn.exe\n"
                               "Invoke-WebRequest -Uri " +
                               base + "/bin/" + win_triple +
                               "/vyn.exe.release.json -OutFile .\\vyn.exe.release.json\n"
                               "(Get-FileHash .\\vyn.exe -Algorithm SHA256).Hash.ToLower()\n#\n"));
    EXPECT_THAT(win, HasSubstr("\n.\\vyn.exe install --expect-sha256 "));
    EXPECT_THAT(win, ::testing::Not(HasSubstr("chmod")));
    // A triple the set does not list has no digest to print, so there is no page at all.
    EXPECT_FALSE(lan_install_page(base, "riscv64-unknown-linux-gnu", *release));
}

// The names of this process's threads, as Linux keeps them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Linux keeps one directory here for each live thread of the process.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        auto comm = sys::read_file(task.path() / "comm");
        // The kernel ends the name with a line break, which is cut off: "vyn\n" has four bytes and
        // the first three are kept. A thread can end between the listing and the read, so a failed
        // read is skipped.
        if (comm && !comm->empty()) names.push_back(comm->substr(0, comm->size() - 1));
    }
    return names;
}

// A listener whose thread cannot start says so, apart from a bind failure,
// and leaves nothing running: the next start succeeds.
TEST(LanBootstrap, AThreadThatCannotStartIsItsOwnRefusal) {
    LanFixture f;
    f.running();
    pthread_attr_t normal, huge;
    // The present default is saved first, because the change below applies to the whole process
    // and has to be undone.
    ASSERT_EQ(::pthread_getattr_default_np(&normal), 0);
    ASSERT_EQ(::pthread_attr_init(&huge), 0);
    // No address space holds a stack of half of it.
    ASSERT_EQ(::pthread_attr_setstacksize(&huge, SIZE_MAX / 2), 0);
    // From here until the default is restored, a thread created with default attributes asks for
    // the huge stack and fails. Nothing but the one start belongs in between.
    ASSERT_EQ(::pthread_setattr_default_np(&huge), 0);
    auto refused = lan_bootstrap_start(f.home, 0, f.source());
    // Restored before the result is looked at. A failed assertion returns from the test at once,
    // and would otherwise leave the later tests unable to start threads.
    ASSERT_EQ(::pthread_setattr_default_np(&normal), 0);
    (void)::pthread_attr_destroy(&huge);
    (void)::pthread_attr_destroy(&normal);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith("LAN_BOOTSTRAP_THREAD_FAIL: "));
    EXPECT_FALSE(lan_bootstrap_status());
    // The same fixture and arguments now succeed, so the refusal above came from the thread and
    // left no half-started listener in the way.
    auto up = lan_bootstrap_start(f.home, 0, f.source());
    ASSERT_TRUE(up) << up.error();
    // The listener belongs to the process and not to the fixture, so it has to be stopped here or
    // the next test would find it already up.
    EXPECT_EQ(lan_bootstrap_stop(), true);
}

TEST(LanBootstrap, ServesTheVerifiedSetAndHashesEachArtifactAgain) {
    LanFixture f;
    f.running();
    auto up = lan_bootstrap_start(f.home, 0, f.source());
    ASSERT_TRUE(up) << up.error();
    EXPECT_FALSE(up->already_up);
    // Port 0 asks the system for a free port, and the start must report the one it really got.
    ASSERT_NE(up->port, 0);
    EXPECT_THAT(up->url, ::testing::EndsWith(":" + std::to_string(up->port) + "/install"));
    EXPECT_THAT(up->url, ::testing::StartsWith("http://"));
    ASSERT_EQ(up->shas.size(), 2u);
    // This machine's own triple comes first, although the index page sorts the Windows one ahead
    // of it.
    EXPECT_EQ(up->shas[0], (std::pair<std::string, std::string>{own_triple, f.own_sha}));
    EXPECT_EQ(up->binder, sys::current_executable()->string());
    // The listener names itself once it runs, which may be after the start returns.
    EXPECT_TRUE(test_support::eventually([] {
        const auto names = thread_names();
        // Linux keeps at most 15 bytes of a thread's name, and this text is exactly that long.
        return std::ranges::find(names, std::string("vyn-lan-bootstr")) != names.end();
    }));

    // A second start answers the running listener, whatever port it asks for.
    auto again = lan_bootstrap_start(f.home, 1, f.source());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->already_up);
    EXPECT_EQ(again->port, up->port);
    // Status gives the same answer as the repeated start, with already_up set, not the one the
    // first start returned.
    EXPECT_EQ(lan_bootstrap_status(), again);

    const std::uint16_t port = up->port;
    // The client is told when the method is HEAD, since such an answer states a content length but
    // sends no body to wait for.
    auto get = [&](const std::string& path, const std::string& method = "GET") {
        auto answer = raw_request(port, get_request(path, method), method == "HEAD");
        EXPECT_TRUE(answer) << path;
        // A failed request is reported above and then stands as an empty answer, so the checks
        // that follow fail normally instead of reading a value that is not there.
        return answer.value_or(testing::web::RawAnswer{});
    };
    const auto win = get("/bin/" + win_triple + "/vyn.exe");
    EXPECT_EQ(win.status, 200);
    EXPECT_EQ(win.header("content-type"), "application/octet-stream");
    EXPECT_EQ(win.body, f.win_bytes);
    const auto head = get("/bin/" + win_triple + "/vyn.exe", "HEAD");
    EXPECT_EQ(head.status, 200);
    // HEAD states the length of the full artifact, 18 bytes for the fixture's text, just as GET
    // would.
    EXPECT_EQ(head.header("content-length"), std::to_string(f.win_bytes.size()));
    const auto sidecar = get("/bin/" + win_triple + "/vyn.exe.release.json");
    EXPECT_EQ(sidecar.header("content-type"), "application/json");
    EXPECT_EQ(sidecar.body, get("/bin/" + own_triple + "/vyn.release.json").body)
        << "one sidecar for every triple";
    // This build's own artifact is not in the cache here.
    EXPECT_EQ(get("/bin/" + own_triple + "/vyn").body,
              "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:" + own_triple + ":missing\n");
    // The page is made from the verified set and needs no file in the cache.
    EXPECT_THAT(get("/install/" + own_triple).body, HasSubstr(f.own_sha));
    EXPECT_EQ(get("/install").status, 200);

    // A tampered artifact, a missing one, a triple outside the set.
    ASSERT_TRUE(sys::write_file(f.releases / "artifacts" / (win_triple + ".bin"), "tampered", 0600));
    // The file was changed after the listener started and is still caught, so the digest is worked
    // out for the request and not remembered from the start.
    EXPECT_EQ(get("/bin/" + win_triple + "/vyn.exe").body,
              "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:" + win_triple + ":sha-mismatch\n");
    fs::remove(f.releases / "artifacts" / (win_triple + ".bin"));
    const auto missing = get("/bin/" + win_triple + "/vyn.exe");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:" + win_triple + ":missing\n");
    EXPECT_EQ(get("/install/" + win_triple).status, 200) << "the page still answers";
    // The route accepts ".." as a triple, but it is not in the set, so the answer is the plain
    // missing one.
    EXPECT_EQ(get("/bin/../vyn").body, "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:..:missing\n");
    EXPECT_EQ(get("/bin/aarch64-apple-darwin/vyn.release.json").status, 404);
    const auto other = get("/etc/passwd");
    EXPECT_EQ(other.status, 404);
    EXPECT_THAT(other.body, ::testing::StartsWith("NOT_FOUND: the vyn LAN bootstrap listener serves only "));
    const auto post = get("/install", "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("allow"), "GET, HEAD");
    // A refused method is answered with the allowed ones and without a content type.
    EXPECT_FALSE(post.header("content-type"));

    EXPECT_EQ(lan_bootstrap_stop(), true);
    EXPECT_FALSE(lan_bootstrap_status());
    // Stopping tells whether there was a listener to stop, so a second call is harmless and
    // answers false.
    EXPECT_EQ(lan_bootstrap_stop(), false);
    EXPECT_FALSE(testing::web::RawHttp(port).connected()) << "the listener is gone";
}

}  // namespace
}  // namespace vyn::web::lan_bootstrap_test
