// Registering sources, attachments and adapter web roots; scope, removal and
// expiry; the time-to-live text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "../store_test_support.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/store/serving/registry.hpp"

namespace vyn::store::registration_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates missing parent directories first, because opening a file for writing does not.
void touch(const Path& file, std::string_view content = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
}

// Success gets a text of its own, so an unexpected registration shows up as a plain mismatch with
// the expected message.
std::string error_text(const IoResult<ServedEntry>& r) {
    return r ? std::string("registered") : r.error().text();
}

TEST(ServedRegistration, FilesAndDirectories) {
    TempDir home;
    touch(home / "a" / "report.pdf");
    touch(home / "b" / "report.pdf");
    touch(home / "docs");
    ServingRegistry r;

    auto first = register_served_source(r, home / "a" / "report.pdf", std::nullopt, std::string("o1"), 10);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->served_name, "report.pdf");
    EXPECT_EQ(first->origin, "o1");
    // An id is a UUID in text form: 36 characters with hyphens, and the version digit at index 14.
    EXPECT_EQ(first->id.size(), 36u);
    EXPECT_EQ(first->id[14], '4');  // version 4
    // The same path, however it is written, is the same entry.
    auto again =
        register_served_source(r, Path(home.path().string() + "//a/./report.pdf"), "other", std::nullopt, 20);
    ASSERT_TRUE(again);
    // The new name, the missing origin and the later time are all ignored: the stored entry comes
    // back unchanged.
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(r.entries.size(), 1u);

    // The name is taken by the other report.pdf, so a number is added before the extension, which
    // stays usable.
    EXPECT_EQ(
        register_served_source(r, home / "b" / "report.pdf", std::nullopt, std::nullopt, 1)->served_name,
        "report~1.pdf");
    // Only short aliases refuse reserved names.
    EXPECT_EQ(register_served_source(r, home / "docs", std::nullopt, std::nullopt, 1)->served_name, "docs");
    // A given name replaces the default, which would be the directory's own name "a".
    auto dir = register_served_source(r, home / "a", "site", std::nullopt, 1);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->kind, ServedKind::Dir);
    EXPECT_TRUE(serving_registry_validate(r));
}

TEST(ServedRegistration, RefusalsLeaveTheRegistryAsItWas) {
    TempDir home;
    touch(home / "a.txt");
    ::mkfifo((home / "fifo").c_str(), 0600);
    ServingRegistry r;
    ASSERT_TRUE(register_served_source(r, home / "a.txt", std::nullopt, std::nullopt, 1));
    const ServingRegistry before = r;
    const std::string normalized = "served source must be an absolute, lexically normalized path";
    // Some cases fix the order of the checks. The blank name is reported although its path is a
    // pipe, so the name is checked before the file type. The registered path is returned despite
    // its unsafe name, so the lookup by path comes first.
    const struct {
        const char* what;
        Path path;
        std::optional<std::string_view> name;
        std::string want;
    } cases[] = {
        {"a relative path", "a.txt", std::nullopt, normalized},
        {"a .. component", home / "x" / ".." / "a.txt", std::nullopt, normalized},
        {"the root without a name", "/", std::nullopt, "invalid served name"},
        {"an unsafe name", home / "a.txt", "a:b", ""},  // the path is registered already: returned as is
        {"a missing path", home / "gone.txt", std::nullopt, "No such file or directory (os error 2)"},
        {"a pipe", home / "fifo", std::nullopt, "served source must be a regular file or directory"},
        {"a name of blanks", home / "fifo", "  ", "invalid served name"},
    };
    for (const auto& c : cases) {
        auto got = register_served_source(r, c.path, c.name, std::nullopt, 2);
        if (c.want.empty()) {
            EXPECT_TRUE(got) << c.what;
        } else {
            EXPECT_EQ(error_text(got), c.want) << c.what;
        }
        // All cases share one registry, so any change left by an earlier one would show here as
        // well.
        EXPECT_EQ(r, before) << c.what;
    }
}

TEST(ServedRegistration, AttachmentsAreSnapshotsAndExpire) {
    TempDir home;
    touch(home / "report.pdf", "hello");
    // Each snapshot is a new file, even for the same source, so two attachments of one report
    // never share a path.
    auto one = snapshot_attachment(home.path(), home / "report.pdf");
    auto two = snapshot_attachment(home.path(), home / "report.pdf");
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->path, two->path);
    EXPECT_EQ(one->path.parent_path(), serve_snapshots_dir_in(home.path()));
    EXPECT_EQ(one->bytes, 5u);
    EXPECT_EQ(testing::slurp(one->path), "hello");
    // The copy and its directory are open to their owner alone, whatever the mode of the source.
    EXPECT_EQ(testing::mode_of(one->path), 0600u);
    EXPECT_EQ(testing::mode_of(one->path.parent_path()), 0700u);
    auto refused = snapshot_attachment(home.path(), home.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "an attachment must be a regular file");

    ServingRegistry r;
    // Registered at 1000 with 500 to live, so both attachments end at 1500.
    auto a =
        register_attachment(r, one->path, "report.pdf", 500, std::string("send"), std::string("bob"), 1000);
    auto b = register_attachment(r, two->path, "report.pdf", 500, std::nullopt, std::nullopt, 1000);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->kind, ServedKind::Attachment);
    EXPECT_EQ(a->served_name, "report.pdf");
    // Attachments follow the same naming rule as other sources: the second report.pdf gets a
    // number.
    EXPECT_EQ(b->served_name, "report~1.pdf");
    EXPECT_EQ(a->ttl_ms, 500u);
    EXPECT_EQ(a->audience, "bob");
    EXPECT_EQ(error_text(register_attachment(r, "snap", "x", 1, std::nullopt, std::nullopt, 1)),
              "attachment snapshot must be an absolute, lexically normalized path");
    EXPECT_EQ(error_text(register_attachment(r, one->path, "", 1, std::nullopt, std::nullopt, 1)),
              "invalid served name");
    // The path is absolute and exists but is a directory; a snapshot has to be a single file.
    EXPECT_EQ(error_text(register_attachment(r, home.path(), "d", 1, std::nullopt, std::nullopt, 1)),
              "attachment snapshot must be a regular file");

    // The end is exclusive: at 1499 both entries are still live, at 1500 both have expired.
    EXPECT_TRUE(expired_entries(r, 1499).empty());
    // This call only lists the entries. They stay in the registry, which is why the prune below
    // still finds two.
    EXPECT_EQ(expired_entries(r, 1500).size(), 2u);
    const ServingRegistry before = r;
    EXPECT_TRUE(prune_expired_entries(r, 1499).empty());
    // A prune that finds nothing must not change the registry at all.
    EXPECT_EQ(r, before);
    EXPECT_EQ(prune_expired_entries(r, 1500).size(), 2u);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.name_owners.size(), 2u);  // the history stays
}

TEST(ServedRegistration, ExpiryNeverWrapsAndAnEntryWithoutTtlLives) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    ServedEntry e;
    e.registered_at_ms = 5;
    // Without a time to live there is no end, not even at the largest possible time.
    EXPECT_FALSE(served_entry_expired(e, max));
    // The end would be max - 1 + 10, which wraps round to 8 and would make the entry look long
    // expired. The sum has to stop at max instead, so the entry is live at max - 1 and expired at
    // max.
    e.registered_at_ms = max - 1;
    e.ttl_ms = 10;
    EXPECT_FALSE(served_entry_expired(e, max - 1));
    EXPECT_TRUE(served_entry_expired(e, max));
}

TEST(ServedRegistration, KeysScopeAndRemoval) {
    TempDir home;
    touch(home / "a.txt");
    touch(home / "b.txt");
    ServingRegistry r;
    auto a = register_served_source(r, home / "a.txt", std::nullopt, std::string("first"), 1);
    ASSERT_TRUE(a);
    // b is served under a's id as its name: the name wins over the id.
    auto b = register_served_source(r, home / "b.txt", a->id, std::nullopt, 1);
    ASSERT_TRUE(b);
    // The time to live and the audience are replaced as given, but a missing origin keeps the
    // stored one. The next call shows the other side: passing none for the first two clears them.
    auto scoped = set_entry_scope(r, a->served_name, 60'000, std::string("ops"), std::nullopt);
    ASSERT_TRUE(scoped);
    EXPECT_EQ(scoped->origin, "first");  // kept: none given
    EXPECT_EQ(scoped->audience, "ops");
    scoped = set_entry_scope(r, a->served_name, std::nullopt, std::nullopt, std::string("second"));
    EXPECT_EQ(scoped->ttl_ms, std::nullopt);
    EXPECT_EQ(scoped->audience, std::nullopt);
    EXPECT_EQ(scoped->origin, "second");
    // An unknown key gives an empty result and not an error, the same as for removal.
    EXPECT_EQ(set_entry_scope(r, "nothing", 1, std::nullopt, std::nullopt), std::nullopt);

    auto removed = remove_served_entry(r, a->id);
    ASSERT_TRUE(removed);
    // The key is a's id and also b's name, so the path is what shows which entry was removed.
    EXPECT_EQ(removed->path, b->path);
    EXPECT_EQ(remove_served_entry(r, "nothing"), std::nullopt);
    // Registering the removed path again gives back its old name, as a new entry.
    auto back = register_served_source(r, home / "b.txt", a->id, std::nullopt, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->served_name, a->id);
    // The name is remembered for the path after removal, but the id is not: anyone holding the old
    // id must not reach the new entry by it.
    EXPECT_NE(back->id, b->id);
}

TEST(ServedRegistration, AdapterWebRoots) {
    TempDir home;
    // The path has to end in adapters, the adapter's name and web; registration checks this
    // against the name it is given.
    const Path web = home / "adapters" / "web-ui" / "web";
    const Path other = home / "adapters" / "other" / "web";
    fs::create_directories(web);
    fs::create_directories(other);
    // A plain file where the web directory should be, for the last case of the table.
    touch(home / "adapters" / "plain" / "web");
    ServingRegistry r;
    auto root = register_adapter_web_root(r, web, "web-ui", "ui", 1);
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ(root->served_name, "ui");
    EXPECT_EQ(root->adapter, "web-ui");
    // Set because the entry was registered with an alias; aliases are held to stricter name rules
    // than ordinary served names.
    EXPECT_TRUE(root->short_alias);
    EXPECT_EQ(root->kind, ServedKind::Dir);
    // Again, even with another alias: the stored entry.
    EXPECT_EQ(register_adapter_web_root(r, web, "web-ui", "other", 2), *root);
    EXPECT_TRUE(serving_registry_validate(r));

    const ServingRegistry before = r;
    // The second root lies under a directory that does not exist, yet the message is about the
    // root already held, so that is checked before the disk. The same goes for the name "..",
    // which is refused as a name before its path is judged.
    const struct {
        const char* what;
        Path dir;
        std::string_view adapter;
        std::optional<std::string_view> alias;
        std::string want;
    } cases[] = {
        {"a reserved alias", other, "other", "docs",
         "adapter.web_short_path must be a safe, non-reserved served name"},
        {"a directory of another adapter", other, "web-ui", std::nullopt,
         "adapter web root must be its core-owned adapters/<adapter>/web directory"},
        {"a second root", home / "x" / "adapters" / "web-ui" / "web", "web-ui", std::nullopt,
         "adapter already has a served root"},
        {"an unsafe adapter name", home / "adapters" / ".." / "web", "..", std::nullopt,
         "adapter name must be a single safe path segment"},
        {"a file", home / "adapters" / "plain" / "web", "plain", std::nullopt,
         "adapter web root must be a directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(register_adapter_web_root(r, c.dir, c.adapter, c.alias, 3)), c.want) << c.what;
        // Every refusal must leave the first root in place and add nothing.
        EXPECT_EQ(r, before) << c.what;
    }
    // A plain registration of the web directory first: the adapter cannot take it over.
    ServingRegistry plain;
    // This entry belongs to no adapter. Registering the same path again normally returns the
    // stored entry, but here that would pass off a plain entry as the adapter's root, so it is an
    // error instead.
    ASSERT_TRUE(register_served_source(plain, other, std::nullopt, std::nullopt, 1));
    auto taken = register_adapter_web_root(plain, other, "other", std::nullopt, 2);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), "adapter web directory is already registered by another owner");
    EXPECT_TRUE(taken.error().is(serving_errc::already_exists));
}

}  // namespace
}  // namespace vyn::store::registration_test
