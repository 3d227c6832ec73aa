// Registration in both modes, update in place, soft removal, and what a
// failing step leaves on disk.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "registry_fixture.hpp"

namespace vyn::runtime::registry {
namespace {

using namespace testing;

// `lstat` reports on a link itself rather than its target. The mask drops the file type and leaves
// the nine permission bits, ready to compare with 0600 or 0700.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(RegistryRegister, CopyModeLaysOutTheAdapterDirectory) {
    RegistryHome h;
    // Comments and odd spacing: the copy must be the text, not a rewrite.
    const std::string text =
        "# demo adapter\n" + harness_manifest("demo") + "\n[strings]\ngreeting =   'hi'  # x\n";
    const fs::path src = h.source("demo", text);
    // The second argument is the registration time, which must reappear as `registered_at_ms` in
    // the record.
    auto rec = h.must_add(src, 1234);

    const fs::path dir = h.adapters / "demo";
    EXPECT_EQ(read_text(dir / "manifest.toml"), text);
    EXPECT_TRUE(fs::is_directory(dir / "web"));
    EXPECT_FALSE(fs::exists(dir / "strings")) << "a source without strings/ gets none";
    // The whole text is compared, so key order, quoting and the final newline of the record are
    // fixed along with its values.
    EXPECT_EQ(read_text(dir / "record.toml"),
              "name = 'demo'\nkind = 'harness'\nmode = 'copy'\nsource_dir = '" + src.string() +
                  "'\nregistered_at_ms = 1234\nactive = true\n");
    EXPECT_EQ(rec.source_dir, src.string());
    EXPECT_EQ(mode_of(dir / "record.toml"), 0600u);
    EXPECT_EQ(mode_of(dir / "manifest.toml"), 0600u);
    EXPECT_EQ(h.warnings.str(), "");
}

TEST(RegistryRegister, CopyModeCopiesStringsPrivatelyAndInsideLinksAsTheirFiles) {
    RegistryHome h;
    const fs::path src =
        h.source("demo", harness_manifest("demo", "[strings]\nintro = { file = 'intro.md' }\n"));
    write_text(src / "strings/intro.md", "Hello");
    write_text(src / "strings/deep/more.md", "More");
    ::chmod((src / "strings/intro.md").c_str(), 0644);
    // A relative target is resolved from the link's own directory, so this one, in strings/deep,
    // reaches strings/intro.md and stays inside the tree.
    fs::create_symlink("../intro.md", src / "strings/deep/link.md");
    h.must_add(src);

    const fs::path copy = h.adapters / "demo/strings";
    EXPECT_EQ(read_text(copy / "intro.md"), "Hello");
    EXPECT_EQ(read_text(copy / "deep/more.md"), "More");
    // The source file was set to 0644, so 0600 here shows that the copy does not take over the
    // source's mode.
    EXPECT_EQ(mode_of(copy / "intro.md"), 0600u);
    EXPECT_EQ(mode_of(copy / "deep"), 0700u);
    EXPECT_FALSE(fs::is_symlink(copy / "deep/link.md")) << "the home holds no link the source laid";
    EXPECT_EQ(read_text(copy / "deep/link.md"), "Hello");
}

// Nothing in strings/ is followed out of it, at any depth, in either mode, and
// a refused tree leaves neither a copy nor a record.
TEST(RegistryRegister, ATreeWithALinkOutOrASpecialFileIsRefusedNamingTheEntry) {
    // Each row lays one bad entry into the source tree, then names the entry the refusal must
    // point at and the reason it must give.
    struct Case {
        const char* what;
        std::function<void(const fs::path& src, const fs::path& outside)> lay;
        std::string entry;  // under the source
        std::string why;
    };
    const Case cases[] = {
        {"strings/ itself a link", [](auto& src, auto& out) { fs::create_directory_symlink(out, src / "strings"); },
         "strings", "strings/ is a link"},
        {"a linked directory deep down",
         [](auto& src, auto& out) {
             fs::create_directories(src / "strings/a/b");
             fs::create_directory_symlink(out, src / "strings/a/b/c");
         },
         "strings/a/b/c", "a link that leads out of the adapter's strings/"},
        {"a linked file", [](auto& src, auto& out) {
             fs::create_directories(src / "strings");
             fs::create_symlink(out / "secret.txt", src / "strings/x.md");
         },
         "strings/x.md", "a link that leads out of the adapter's strings/"},
        {"a dangling link", [](auto& src, auto&) {
             fs::create_directories(src / "strings");
             // The target resolves to strings/nowhere.md, inside the tree but absent, so the
             // reason is a dangling link and not one that leads out.
             fs::create_symlink("nowhere.md", src / "strings/x.md");
         },
         "strings/x.md", "a link that leads nowhere"},
        {"a link to a directory inside", [](auto& src, auto&) {
             fs::create_directories(src / "strings/d");
             // The link points at the directory that holds it. A walk that followed it would go
             // down without end, so a link to a directory is refused even inside the tree.
             fs::create_directory_symlink(".", src / "strings/d/loop");
         },
         "strings/d/loop", "a link to something other than a file"},
        {"a FIFO", [](auto& src, auto&) {
             fs::create_directories(src / "strings");
             ASSERT_EQ(::mkfifo((src / "strings/pipe").c_str(), 0600), 0);
         },
         "strings/pipe", "a FIFO, socket or device"},
    };
    // Adding `delegated_update` to the manifest is what switches registration to pointer mode.
    // That mode copies no strings, yet the tree must pass the same checks.
    for (const bool pointer : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pointer ? " (pointer)" : " (copy)"));
            // A fresh home for each row keeps one row's files from hiding or causing another's
            // result.
            RegistryHome h;
            const fs::path outside = h.dir / "outside";
            // The file really exists, so the link in the linked file row is not dangling and can
            // only be refused for leading out.
            write_text(outside / "secret.txt", "secret");
            const fs::path src = h.source("demo", harness_manifest("demo", pointer ? delegated_update : ""));
            c.lay(src, outside);
            auto r = h.add(src);
            ASSERT_FALSE(r);
            // `rfind` from position 0 is a prefix test: the entry and the reason are fixed, while
            // whatever follows them is left open.
            EXPECT_EQ(r.error().text().rfind("io: adapter file " + (src / c.entry).string() + " refused: " + c.why, 0),
                      0u)
                << r.error().text();
            EXPECT_FALSE(fs::exists(h.adapters / "demo/strings"));
            EXPECT_FALSE(fs::exists(h.adapters / "demo/record.toml"));
        }
    }
}

TEST(RegistryRegister, AManifestThatIsAFifoOrALinkOutIsRefusedUnread) {
    RegistryHome h;
    // The target is a valid manifest, so the link itself is the only ground for refusal.
    write_text(h.dir / "elsewhere/manifest.toml", harness_manifest("demo"));
    fs::create_directories(h.dir / "linked");
    fs::create_symlink(h.dir / "elsewhere/manifest.toml", h.dir / "linked/manifest.toml");
    auto r = h.add(h.dir / "linked");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("a link that leads out of the adapter's directory"), std::string::npos)
        << r.error().text();
    fs::create_directories(h.dir / "fifo");
    // A plain open of a FIFO for reading blocks until a writer appears, and none does here. The
    // type has to be checked before the file is read, or registration would hang.
    ASSERT_EQ(::mkfifo((h.dir / "fifo/manifest.toml").c_str(), 0600), 0);
    r = h.add(h.dir / "fifo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "io: adapter file " + (h.dir / "fifo/manifest.toml").string() + " refused: a FIFO, socket or device");
}

TEST(RegistryRegister, PointerModeCopiesNothingAndLoadsFromTheSource) {
    RegistryHome h;
    const fs::path src = h.source("ptr", harness_manifest("ptr", delegated_update));
    write_text(src / "strings/a.md", "A");
    // Naming the manifest file is the same as naming its directory: the record stores the
    // directory either way.
    auto rec = h.must_add(src / "manifest.toml");
    EXPECT_EQ(rec.mode, RecordMode::Pointer);
    EXPECT_EQ(rec.source_dir, src.string());
    EXPECT_FALSE(fs::exists(h.adapters / "ptr/manifest.toml"));
    EXPECT_FALSE(fs::exists(h.adapters / "ptr/strings"));
    // The adapter still gets its own directory in the home, with web/ in it, though its manifest
    // and strings stay at the source.
    EXPECT_TRUE(fs::is_directory(h.adapters / "ptr/web"));

    // The manifest is changed after registration, so `v` can be found only if loading goes back to
    // the source.
    write_text(src / "manifest.toml", harness_manifest("ptr", delegated_update + "[strings]\nv = 'two'\n"));
    auto loaded = registry_load_option(h.adapters, "ptr");
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->second.strings.get("v"), manifest::parse_toml_value("v = 'two'")->get("v"))
        << "pointer mode reads the source afresh";
}

TEST(RegistryRegister, PointerModeOnlyFromADirectoryOrItsManifest) {
    RegistryHome h;
    const fs::path src = h.source("ptr", "");
    // The record keeps a directory, and loading reads manifest.toml in it, so a manifest under
    // another name could not be found again. It is refused instead of recorded.
    write_text(src / "other.toml", harness_manifest("ptr", delegated_update));
    auto r = h.add(src / "other.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RegistryError::Kind::IoFailure);
    EXPECT_NE(r.error().text().find("must be registered from its directory or the manifest.toml in it"),
              std::string::npos)
        << r.error().text();
    // The refusal comes before even the adapters directory is made.
    EXPECT_FALSE(fs::exists(h.adapters));

    // Copy mode keeps the text itself, so any file name serves.
    write_text(src / "copy.toml", harness_manifest("cp"));
    EXPECT_TRUE(h.add(src / "copy.toml"));
    // The copy is named manifest.toml whatever the source file was called.
    EXPECT_EQ(read_text(h.adapters / "cp/manifest.toml"), harness_manifest("cp"));
}

TEST(RegistryRegister, RelativeSourceIsStoredAbsolute) {
    RegistryHome h;
    const fs::path src = h.source("rel", harness_manifest("rel", delegated_update));
    const fs::path was = fs::current_path();
    // The working directory belongs to the whole process. It is put back before the first fatal
    // assertion, which would otherwise return early and leave later tests running in `src`.
    fs::current_path(src);
    auto r = registry_register(h.adapters, ".", 5, "0.70.0", h.warnings);
    fs::current_path(was);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->first.source_dir, src.string());
    // This runs from the earlier directory, where a stored "." would no longer mean `src`.
    EXPECT_TRUE(registry_load_option(h.adapters, "rel")) << "loads from any working directory";
}

TEST(RegistryRegister, RefusalsWriteNothing) {
    struct Case {
        const char* what;
        std::string manifest;
        std::string text;
    };
    // The newer core row overwrites the five characters "0.1.0" with "0.71.0", one minor version
    // above the 0.70.0 that runs. The two profile rows show that a shipped profile is checked at
    // registration, though nobody has selected it yet.
    const Case cases[] = {
        {"a name that is no path segment", harness_manifest("a b"),
         "io: adapter name must be a single safe path segment"},
        {"a name with a colon", harness_manifest("a:b"),
         "io: adapter name must be a single safe path segment"},
        {"a newer core",
         harness_manifest("demo").replace(harness_manifest("demo").find("0.1.0"), 5, "0.71.0"),
         "adapter 'demo' requires vyn-core 0.71.0 or newer, but this machine runs vyn-core 0.70.0. Update "
         "vyn-core first (`vyn update`), then retry."},
        {"a pointer leaving strings/", harness_manifest("demo", "[strings]\nx = { file = '../x.md' }\n"),
         "invalid [strings] file pointer: pointer '../x.md' must be a relative path inside the strings/ dir "
         "(no "
         "absolute paths, no `..` traversal)"},
        {"a shipped profile's pointer",
         harness_manifest("demo", "[profiles.p.strings]\nx = { file = '/etc/passwd' }\n"),
         "invalid [strings] file pointer: pointer '/etc/passwd' must be a relative path inside the strings/ "
         "dir "
         "(no absolute paths, no `..` traversal)"},
        {"a reserved served name in a shipped profile",
         harness_manifest("demo", "[profiles.p.adapter]\nweb_short_path = 'docs'\n"),
         "manifest invalid: manifest invalid: adapter.web_short_path must be a safe, non-reserved served "
         "name"},
    };
    for (const auto& c : cases) {
        RegistryHome h;
        auto r = h.add(h.source("s", c.manifest));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.text) << c.what;
        // The whole adapters directory is absent, not just this adapter's entry, so every one of
        // these checks runs before the first write.
        EXPECT_FALSE(fs::exists(h.adapters)) << c.what;
    }
}

TEST(RegistryRegister, MissingOrLeakingStringFilesAreRefused) {
    RegistryHome h;
    // The pointer is well formed, so it passes the path check and fails only because no such file
    // exists. The message gives the full path that was looked for.
    const fs::path src = h.source("demo", harness_manifest("demo", "[strings]\nx = { file = 'gone.md' }\n"));
    auto r = h.add(src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "invalid [strings] file pointer: pointer 'gone.md' names a file that does not exist at " +
                  (src / "strings/gone.md").string());

    // Through a link inside strings/ to a file outside it.
    write_text(h.dir / "secret.txt", "outside");
    // The pointer text has no `..` and is relative, so by its form it stays inside strings/. Only
    // resolving the link `sub` shows that it leaves.
    write_text(src / "manifest.toml", harness_manifest("demo", "[strings]\nx = { file = 'sub/leak.md' }\n"));
    fs::create_directories(src / "strings");
    fs::create_symlink(h.dir.path(), src / "strings/sub");
    // Once renamed, strings/sub/leak.md does exist through the link, so a missing file cannot be
    // the reason for the refusal.
    fs::rename(h.dir / "secret.txt", h.dir / "leak.md");
    r = h.add(src);
    ASSERT_FALSE(r);
    // The entry named is the link `sub` itself, not the file reached through it.
    EXPECT_NE(r.error().text().find("strings/sub refused: a link that leads out of the adapter's strings/"),
              std::string::npos)
        << r.error().text();
}

TEST(RegistryRegister, WarningsAreWrittenAndRegistrationGoesOn) {
    RegistryHome h;
    // `future` must come before the manifest text, because a key written after a table header
    // would belong to that table.
    auto r = h.add(h.source(
        "demo", "future = 1\n" + harness_manifest("demo", "[adapter.extra]\nk = 1\n"
                                                           "[message-idle-translation-binary]\npath = 'x'\n")));
    ASSERT_TRUE(r) << r.error().text();
    // Unknown keys come first and the deprecation after them. They do not follow the order of the
    // text: `adapter.extra` is reported before `future`, which stands above it.
    EXPECT_EQ(
        h.warnings.str(),
        "manifest: unknown key [adapter.extra] (ignored)\nmanifest: unknown key future (ignored)\n"
        "MANIFEST_DEPRECATION:demo: [message-idle-translation-binary].path is deprecated — use `command` "
        "(program + args, with {adapter_dir} substitution)\n");
}

TEST(RegistryRegister, DeregisterChangesOnlyActiveAndReregisterRevives) {
    RegistryHome h;
    const fs::path src = h.source("demo", harness_manifest("demo", delegated_update));
    h.must_add(src, 10);
    const std::string before = read_text(h.adapters / "demo/record.toml");

    auto gone = registry_deregister(h.adapters, "demo");
    ASSERT_TRUE(gone) << gone.error().text();
    // The farewell template comes back with `{adapter_name}` unfilled, so substitution is left to
    // the caller.
    EXPECT_EQ(*gone, std::optional<std::string>("bye {adapter_name}"));
    std::string expected = before;
    // 13 is the length of "active = true". The rest of the record, including the time 10, must
    // stay the same byte for byte.
    expected.replace(expected.find("active = true"), 13, "active = false");
    EXPECT_EQ(read_text(h.adapters / "demo/record.toml"), expected);
    EXPECT_TRUE(fs::is_directory(h.adapters / "demo/web"));
    EXPECT_TRUE(registry_deregister(h.adapters, "demo")) << "twice is fine";
    // Loading treats an inactive adapter as unregistered, while deregistering still finds its
    // record and succeeds. An adapter with no record fails both ways, as `nobody` shows for
    // removal.
    EXPECT_EQ(registry_load_option(h.adapters, "demo").error().text(), "adapter not registered: demo");
    EXPECT_EQ(registry_deregister(h.adapters, "nobody").error().text(), "adapter not registered: nobody");

    // A manifest that no longer loads does not stop the removal.
    write_text(src / "manifest.toml", "not toml [");
    // The record is in pointer mode, so the template is looked for in the source manifest that was
    // just broken.
    gone = registry_deregister(h.adapters, "demo");
    ASSERT_TRUE(gone);
    // There are two layers: the outer result says the removal worked, the inner optional that
    // there is no template to show.
    EXPECT_FALSE(*gone) << "no template from a manifest that does not load";

    // Registering again (here from another tree, in copy mode) revives it whole.
    auto r = h.add(h.source("demo2", harness_manifest("demo")), 99);
    ASSERT_TRUE(r);
    auto rec = registry_read_record(h.adapters, "demo");
    ASSERT_TRUE(rec);
    // Nothing of the old record is kept: the active flag, the time and the mode all come from the
    // new registration.
    EXPECT_TRUE(rec->active);
    EXPECT_EQ(rec->registered_at_ms, 99u);
    EXPECT_EQ(rec->mode, RecordMode::Copy);
}

}  // namespace
}  // namespace vyn::runtime::registry
