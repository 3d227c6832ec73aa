// The life of access.json: mint once per path, load with migration and
// warnings, the husk that never overwrites, and the locked update that keeps
// every process's change.
#include "vyn/policy/access/access_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "access_test_support.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::access {
namespace {

using namespace testing;
using test_support::read_file;
using test_support::TempDir;

// Binary mode keeps the bytes exactly as given, which the later comparisons rely on. The stream is
// a temporary, so the file is flushed and closed before the function returns.
void write(const store::Path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A final newline does not add an empty line, but blank lines in between are kept: "a\n\nb\n"
// gives a, an empty string and b. Empty text gives no lines, which is how the tests check that
// nothing was printed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a newline. Its end is then the end of the text, and the next
        // start lies past it, which stops the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Runs `body` and returns what it wrote on standard error, line by line.
template <class F>
std::vector<std::string> stderr_lines(F&& body) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one capture of standard error at a time, so the body must not call this
    // helper itself.
    body();
    return lines_of(::testing::internal::GetCapturedStderr());
}

// The process remembers which paths it has minted, so the steps depend on their order: mint, load
// again, remove, then fail. Other tests use directories of their own and are not affected by this
// memory.
TEST(AccessStoreLifecycle, AMissingFileIsMintedOnceAndAVanishedOneIsNeverMintedAgain) {
    TempDir dir;
    const store::Path file = dir.path / "identity" / "trust" / "access.json";

    std::expected<AccessStore, AccessStoreError> first;
    // The result is passed out through a captured variable, because the helper returns the printed
    // lines.
    auto lines = stderr_lines([&] { first = access_store_load_at(file); });
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->load_state, AccessLoadState::Fresh);
    EXPECT_EQ(first->version, 2u);
    EXPECT_EQ(read_file(file), "{\n  \"version\": 2\n}");
    // Only the owner may read or write the policy file.
    EXPECT_EQ(mode_of(file), 0600u);
    // Asserted, not merely expected, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("ACCESS_STORE_MINTED " + file.string() +
                             " — no access store was present at first load in this process, so an EMPTY "
                             "baseline was written"))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("a restart cannot tell a wipe from a first boot.")) << lines[0];

    // Loaded from now on, with nothing printed.
    std::expected<AccessStore, AccessStoreError> again;
    EXPECT_TRUE(stderr_lines([&] { again = access_store_load_at(file); }).empty());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->load_state, AccessLoadState::Loaded);

    // Wiped while this process runs: the wipe is reported, not papered over.
    std::filesystem::remove(file);
    auto gone = access_store_load_at(file);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "access store unreadable at " + file.string() +
                                       ": store was minted by this process and has since gone missing");
    // An update must fail here as a load does. Minting again would save the change on top of an
    // empty policy and lose the rules that were in the vanished file.
    auto updated = access_store_update_at(file, [](AccessStore&) { return true; });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), gone.error().text());
    // The caller still gets a store to work with, and the reason travels along in husk_error.
    const AccessStore husk = access_store_load_or_husk_at(file);
    EXPECT_EQ(husk.load_state, AccessLoadState::Husk);
    EXPECT_EQ(husk.husk_error, gone.error());
    // None of the three calls above may have put the file back.
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Calls the mint directly with the file already present, which is the state a load meets when
// another process creates the file just after it was found missing. The mint must return what is
// on disk and print nothing.
TEST(AccessStoreLifecycle, TheMintLoadsAFileAnotherProcessPublishedMeanwhile) {
    TempDir dir;
    const store::Path file = dir.path / "access.json";
    write(file, R"({"version":2,"endpoints":[{"endpoint":"e1","modes":{"all":"open"}}]})");
    std::expected<AccessStore, AccessStoreError> loaded;
    EXPECT_TRUE(stderr_lines([&] { loaded = access_store_mint_missing(file); }).empty());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->load_state, AccessLoadState::Loaded);
    ASSERT_EQ(loaded->endpoints.size(), 1u);
    // The text is in compact form, which the writer never produces, so even a rewrite with the
    // same content would show here.
    EXPECT_EQ(read_file(file), R"({"version":2,"endpoints":[{"endpoint":"e1","modes":{"all":"open"}}]})");
}

// A failed mint must not count as minted. If the path were remembered, the second load would
// report a store gone missing instead of creating it.
TEST(AccessStoreLifecycle, AFailedMintReportsWhyAndTriesAgainNextTime) {
    TempDir dir;
    const store::Path parent = dir.path / "trust";
    // A regular file in place of the directory makes the mint fail whatever rights the test runs
    // with, which taking away permissions would not do for root.
    write(parent, "a file where the directory belongs");
    auto failed = access_store_mint_missing(parent / "access.json");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("could not mint the baseline store: "))
        << failed.error().text();

    std::filesystem::remove(parent);
    std::vector<std::string> lines;
    std::expected<AccessStore, AccessStoreError> minted;
    lines = stderr_lines([&] { minted = access_store_load_at(parent / "access.json"); });
    ASSERT_TRUE(minted) << minted.error().text();
    EXPECT_EQ(lines.size(), 1u);
}

TEST(AccessStoreLifecycle, AnUnusableFileBecomesAHuskThatNeverOverwritesIt) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The last text is 2 bytes of braces plus the limit minus 1 in spaces, so limit plus 1 in all.
    // Trailing spaces are valid JSON, which leaves the size as the only ground for refusal.
    const Case cases[] = {
        {"not JSON", "{\"version\": 2,"},
        {"a rule without a decision", R"({"node":{"rules":[{"subject":{"kind":"node","node":"n"}}]}})"},
        {"a repeated key", R"({"version":2,"version":2})"},
        {"empty", ""},
        // A document that would parse, one byte past the size bound: refused unread.
        {"past the size bound", "{}" + std::string(proto::limits::home_document_bytes - 1, ' ')},
    };
    // Every row gets a fresh directory, so nothing the process remembers about one path can affect
    // the next row.
    for (const auto& c : cases) {
        TempDir dir;
        const store::Path file = dir.path / "access.json";
        write(file, c.text);
        auto loaded = access_store_load_at(file);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_TRUE(loaded.error().text().starts_with("access store unreadable at " + file.string() + ": "))
            << loaded.error().text();

        const AccessStore husk = access_store_load_or_husk_at(file);
        EXPECT_EQ(husk.load_state, AccessLoadState::Husk) << c.name;
        // Version 0 and the Husk state set it apart from a fresh or loaded store, whose version is
        // 2.
        EXPECT_EQ(husk.version, 0u);
        // Evaluation alone cannot tell a husk from an empty policy, so code that needs the
        // difference has to look at load_state.
        EXPECT_TRUE(access_evaluate(husk, remote("MSG")).allowed);  // evaluates as an empty policy
        auto saved = access_store_save_at(husk, file);
        ASSERT_FALSE(saved) << c.name;
        // The message takes the bare read error and not its full text(), which already contains
        // the path and would repeat it.
        EXPECT_EQ(saved.error().text(), husk_unwritable_message(file.string(), loaded.error().message));

        // Neither a whole save nor an update replaces it.
        EXPECT_FALSE(access_store_save_at(AccessStore{}, file)) << c.name;
        bool ran = false;
        // The assignment also returns true, so if the change were run at all, it would ask for a
        // save as well as set the flag.
        auto updated = access_store_update_at(file, [&](AccessStore&) { return ran = true; });
        ASSERT_FALSE(updated) << c.name;
        EXPECT_FALSE(ran) << c.name;
        EXPECT_EQ(updated.error(), loaded.error().text());
        EXPECT_EQ(read_file(file), c.text) << c.name;
    }

    TempDir dir;
    std::filesystem::create_directories(dir.path / "access.json");  // unreadable: a directory
    // Something exists at the path, so this counts as a read error and not as a missing file, and
    // no baseline is minted over it.
    auto loaded = access_store_load_at(dir.path / "access.json");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "access.json"));
}

TEST(AccessStoreLifecycle, TheHuskTextNamesThePathAndTheReadError) {
    // The wording is spelled out here because the test above builds its expected message with the
    // same function and would not notice a change in it.
    EXPECT_EQ(
        husk_unwritable_message("/h/identity/trust/access.json", "bad key"),
        "ACCESS_HUSK_UNWRITABLE: refusing to write /h/identity/trust/access.json from an empty document — "
        "the store could not be read (bad key), so this write would replace every rule it holds with "
        "nothing. Repair the file, or move it aside to start from an empty store on purpose; nothing was "
        "written.");
    EXPECT_EQ((AccessStoreError{"/a/access.json", "oops"}).text(),
              "access store unreadable at /a/access.json: oops");
}

// Each old entry becomes allow rules for its nodes plus a closed blanket. The blanket is needed
// because an allow list on an open endpoint would refuse nobody. F already has its ACL and stays
// first; E and G are appended in entry order.
TEST(AccessStoreLifecycle, OlderEntriesBecomeRulesAndAClosedPostureAndAreNotWrittenBack) {
    TempDir dir;
    const store::Path file = dir.path / "access.json";
    write(
        file,
        R"({"version":1,"endpoints":[{"endpoint":"F","rules":[{"subject":{"kind":"node","node":"M"},"decision":"allow"}]}],
                    "entries":[{"endpoint":"E","nodes":["N","N"]},{"endpoint":"F","nodes":["M","P"]},{"endpoint":"G"}]})");
    auto loaded = access_store_load_at(file);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->version, 2u);
    EXPECT_TRUE(loaded->entries.empty());
    ASSERT_EQ(loaded->endpoints.size(), 3u);
    const EndpointAcl& f = loaded->endpoints[0];
    // M was already allowed and is not added twice, while P is appended. In the same way, N listed
    // twice under E gives a single rule.
    EXPECT_EQ(f.rules, (std::vector<AccessRule>{allow(Subject::node("M")), allow(Subject::node("P"))}));
    EXPECT_EQ(f.modes, blanket(AccessMode::Closed));
    const EndpointAcl& e = loaded->endpoints[1];
    EXPECT_EQ(e.endpoint, "E");
    EXPECT_EQ(e.rules, std::vector<AccessRule>{allow(Subject::node("N"))});
    EXPECT_EQ(e.modes, blanket(AccessMode::Closed));
    // An entry without nodes still closes its endpoint: G gets no rules and admits nobody through
    // them.
    EXPECT_EQ(loaded->endpoints[2], endpoint_acl("G", {}, blanket(AccessMode::Closed)));

    // The load migrates in memory. It is this save that removes the old key from the file, since
    // an empty entry list is not written.
    ASSERT_TRUE(access_store_save_at(*loaded, file));
    EXPECT_EQ(read_file(file).find("entries"), std::string::npos);
    EXPECT_NE(read_file(file).find("\"version\": 2"), std::string::npos);
}

// The same surface is stored in three spellings and three places: a rule, an endpoint's modes and
// a captured subnet's modes. They must produce one warning between them, under the upper-case
// name.
TEST(AccessStoreLifecycle, ARetiredSurfaceIsReportedOnceAndKept) {
    TempDir dir;
    const store::Path file = dir.path / "access.json";
    write(
        file,
        R"({"endpoints":[{"endpoint":"e1","rules":[{"subject":{"kind":"node","node":"n"},"surfaces":["xfer","MSG"],"decision":"allow"}],
                                   "modes":{"per_surface":{"XFER":"closed"}}}],
                    "captured_subnets":[{"subnet":"red","modes":{"per_surface":{"Xfer":"open"}}}]})");
    std::expected<AccessStore, AccessStoreError> loaded;
    auto lines = stderr_lines([&] { loaded = access_store_load_at(file); });
    ASSERT_TRUE(loaded);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0],
        "ACCESS_SURFACE_RETIRED XFER — a stored rule or mode entry names this surface, which no longer "
        "exists: file transfer — retired with the WAN transfer family (ADR-0060); the pull-model attachment "
        "supersedes it, and cross-node reads of served content are governed by WEB. The entry is KEPT and "
        "governs nothing (a retired id is legal exactly as an unminted one is). Remove it when you are ready "
        "(`vyn endpoint access remove ...`).");
    // The warning changes nothing in the store: the retired name keeps its stored spelling and its
    // place beside MSG.
    EXPECT_EQ(loaded->endpoints.at(0).rules.at(0).surfaces, (std::vector<std::string>{"xfer", "MSG"}));
    EXPECT_EQ(retired_surfaces_in_use(*loaded), std::vector<std::string>{lines[0]});
    // The retired name governs nothing: an XFER request is open, the rule's MSG still applies.
    EXPECT_EQ(access_evaluate(*loaded, remote("MSG", "n")).tier.kind, AccessTier::Kind::EndpointRule);
    EXPECT_TRUE(retired_surfaces_in_use(AccessStore{}).empty());
}

// The return value of the change decides whether its result is saved. Returning false is not an
// error: the update succeeds and the edit is dropped.
TEST(AccessStoreLifecycle, UpdatesSaveWhatTheChangeSaysAndMintAMissingFile) {
    TempDir dir;
    const store::Path file = dir.path / "trust" / "access.json";
    std::vector<std::string> lines = stderr_lines([&] {
        // A failed ASSERT inside this lambda leaves only the lambda, so the checks after it still
        // run.
        ASSERT_TRUE(access_store_update_at(file, [](AccessStore& s) {
            EXPECT_EQ(s.version, 2u);
            // Alters the store handed to the change, and must not reach the file because the
            // change returns false.
            access_capture_subnet_mode(s, "red", AccessMode::Closed);
            return false;  // nothing saved but the baseline
        }));
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("ACCESS_STORE_MINTED ")) << lines[0];
    EXPECT_EQ(read_file(file), "{\n  \"version\": 2\n}");

    // The file exists by now, so the state is Loaded, nothing is minted, and returning true writes
    // the subnet.
    ASSERT_TRUE(access_store_update_at(file, [](AccessStore& s) {
        EXPECT_EQ(s.load_state, AccessLoadState::Loaded);
        access_capture_subnet_mode(s, "red", AccessMode::Closed);
        return true;
    }));
    auto loaded = access_store_load_at(file);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(access_has_captured_subnet(*loaded, "red"));
    // The rewrite must keep the owner-only mode that the mint gave the file.
    EXPECT_EQ(mode_of(file), 0600u);
}

// Five processes make twelve updates each to one file, every process under its own endpoint. If
// reading, changing and writing were not done under one lock, a process could write back an older
// copy and drop rules that others had just added.
TEST(AccessStoreLifecycle, UpdatesFromRacingProcessesAllSurvive) {
    TempDir dir;
    const store::Path file = dir.path / "identity" / "trust" / "access.json";
    // Saved before the fork, so the children start from an existing file and compete over updates
    // alone, not over the mint.
    ASSERT_TRUE(access_store_save_at(AccessStore{}, file));
    constexpr int processes = 5, updates = 12;
    expect_children_succeed(fork_children(processes, [&](int child) {
        for (int u = 0; u < updates; ++u) {
            // Child 2 adds denies for n0 to n11 under e2, so no two edits are the same and each
            // one should count as Added.
            AccessRuleEdit edit;
            edit.scope = "e" + std::to_string(child);
            edit.rule = deny(Subject::node("n" + std::to_string(u)));
            // Any outcome other than Added makes the change return false, which saves nothing and
            // is still a success for the child. The rule counts checked at the end are what would
            // reveal it.
            if (!access_store_update_at(file, [&](AccessStore& s) {
                    return access_rule_upsert(s, edit) == AccessEditOutcome::Added;
                }))
                return false;
        }
        return true;
    }));
    auto loaded = access_store_load_at(file);
    ASSERT_TRUE(loaded);
    // Five ACLs with twelve rules each account for all 60 updates.
    ASSERT_EQ(loaded->endpoints.size(), static_cast<std::size_t>(processes));
    for (const auto& acl : loaded->endpoints)
        EXPECT_EQ(acl.rules.size(), static_cast<std::size_t>(updates)) << acl.endpoint;
}

}  // namespace
}  // namespace vyn::policy::access
