/*
 * Checks how daemon.json is read, saved and edited on disk, each test in a scratch directory of
 * its own. There are two ways to read: daemon_config_read falls back to the defaults on trouble,
 * while daemon_config_read_checked reports a DaemonConfigError. The startup_endpoint edits read
 * the current file, change the list and write the whole configuration back, so they must refuse a
 * file they cannot understand and must not overlap with one another. A read can also change the
 * file's mode when it holds the relay password.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyn/daemon/daemon_config.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::daemon {
namespace {

using testing::read_text;
using testing::ScratchDir;
using testing::write_text;

TEST(DaemonConfigFile, AMissingFileReadsAsDefaultsAndIsNotCreated) {
    ScratchDir dir;
    const auto path = dir / "daemon.json";
    EXPECT_EQ(daemon_config_read(path), daemon_config_default());
    EXPECT_EQ(daemon_config_read_checked(path), daemon_config_default());
    // A missing parent directory counts as a missing file, not as an error.
    EXPECT_EQ(daemon_config_read(dir / "no" / "daemon.json"), daemon_config_default());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DaemonConfigFile, AnUnusableFileReadsAsDefaultsButIsNeverReplacedByAnEdit) {
    ScratchDir dir;
    const auto path = dir / "daemon.json";
    // The period is valid and only the port is out of range, yet the read below yields pure
    // defaults: one bad value discards the whole file, so 10000 is not picked up either.
    const std::string broken = "{\"registry_pump_period_ms\": 10000, \"docs_port\": 70000}";
    write_text(path, broken);
    EXPECT_EQ(daemon_config_read(path), daemon_config_default());

    auto set = startup_endpoint_set({"w", "claude", std::nullopt}, path);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind, DaemonConfigError::Kind::Invalid);
    EXPECT_EQ(set.error().text(),
              path.string() +
                  " is not a valid daemon configuration (docs_port: expected a port number from 0 "
                  "to 65535) — fix or remove it; it was left as it is");
    // The test is has_value and not the bool inside, because a stored false would mean that the
    // edit went through and found no such entry.
    EXPECT_FALSE(startup_endpoint_remove("w", path).has_value());
    // A save carries a complete configuration and needs nothing from the old file, but it still
    // refuses to overwrite one that does not parse.
    auto saved = daemon_config_save(daemon_config_default(), path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), set.error().text());
    EXPECT_EQ(read_text(path), broken);

    // A name that cannot be read as a file is refused the same way.
    ScratchDir other;
    // A directory under the file's name exists but cannot be read as text, which gives the kind
    // Unreadable where bad content gives Invalid.
    std::filesystem::create_directory(other / "daemon.json");
    auto unreadable = startup_endpoint_set({"w", "claude", std::nullopt}, other / "daemon.json");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind, DaemonConfigError::Kind::Unreadable);
    EXPECT_TRUE(
        unreadable.error().text().starts_with("cannot read " + (other / "daemon.json").string() + ": "));
    EXPECT_EQ(daemon_config_read(other / "daemon.json"), daemon_config_default());
}

// The mask keeps the permission bits with set-id and sticky, and drops the file type. A failed
// stat gives 0, which matches no mode expected in these tests, so it shows up as a failure.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The relay's password is a secret: a daemon.json that holds it and that other
// users may read (an editor or a copy left it as the umask makes files) is made
// the owner's alone as it is read; one that holds none is left as it is.
TEST(DaemonConfigFile, AFileHoldingTheRelayPasswordIsMadeOwnerOnlyAsItIsRead) {
    const std::string with_password = R"({"relay_urls": ["turn:198.18.0.1:3478"], "relay_username": "u",
        "relay_password": "hunter2-relay"})";
    // Mode 0602 lets others write but not read, and it is tightened too, so the read bits alone do
    // not decide. The last row has a relay address but no password and keeps its 0644.
    const struct {
        const char* what;
        std::string text;
        unsigned mode, after;
    } cases[] = {
        {"readable by everyone", with_password, 0644, 0600},
        {"readable by the group", with_password, 0640, 0600},
        {"writable by others", with_password, 0602, 0600},
        {"already the owner's", with_password, 0600, 0600},
        {"no password in it", R"({"relay_urls": ["turn:198.18.0.1:3478"]})", 0644, 0644},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const auto path = dir / "daemon.json";
        write_text(path, c.text);
        // The mode is set explicitly because the one a new file gets depends on the umask of
        // whoever runs the tests.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.what;
        auto read = daemon_config_read_checked(path);
        ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().text();
        EXPECT_EQ(mode_of(path), c.after) << c.what;
        EXPECT_EQ(read_text(path), c.text) << c.what << ": the content is left as it is";
    }
}

// One that cannot be made the owner's (it belongs to another user) is refused:
// its relay account is not used, and the reason names the file, never the secret.
TEST(DaemonConfigFile, AFileHoldingTheRelayPasswordThatCannotBeMadeOwnerOnlyIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ScratchDir dir;
    const auto path = dir / "daemon.json";
    write_text(path, R"({"relay_username": "u", "relay_password": "hunter2-relay"})");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Root could normally change the mode of another user's file, so the refusal is about who owns
    // it. The mode is checked further down to be 0644 still.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto read = daemon_config_read_checked(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, DaemonConfigError::Kind::Exposed);
    EXPECT_TRUE(read.error().text().starts_with(path.string() + " holds the relay password and other users may "
                                                                "read it, and it cannot be made owner-only ("))
        << read.error().text();
    // Searching for the first part of the password also catches a message that quotes it only
    // partly.
    EXPECT_EQ(read.error().text().find("hunter2"), std::string::npos);
    EXPECT_EQ(mode_of(path), 0644u);
    EXPECT_FALSE(daemon_config_read(path).relay_password) << "the lenient read falls back to the defaults";
}

TEST(DaemonConfigFile, StartupEditsRewriteTheFileInItsNormalForm) {
    ScratchDir dir;
    const auto path = dir / "home" / "daemon.json";
    write_text(path, R"({"unlisted": 1, "sync_pull_period_ms": 7,
        "startup_endpoints": [{"id": "a", "adapter": "x"}, {"id": "b", "adapter": "y"}, {"id": "a", "adapter": "z"}]})");

    // The result holds true when an entry with the id was replaced and false when a new one was
    // appended. Comparing with the bool also fails on an error, since an error equals neither
    // value.
    EXPECT_EQ(startup_endpoint_set({"a", "claude:p", "/w"}, path), true);
    EXPECT_EQ(startup_endpoint_set({"c", "codex", std::nullopt}, path), false);
    DaemonConfig c = daemon_config_read(path);
    // Settings the edit has nothing to do with survive the rewrite.
    EXPECT_EQ(c.sync_pull_period, Millis{7});
    EXPECT_EQ(c.startup_endpoints, (std::vector<StartupEndpoint>{{"a", "claude:p", "/w"},
                                                                 {"b", "y", std::nullopt},
                                                                 {"a", "z", std::nullopt},
                                                                 {"c", "codex", std::nullopt}}));
    EXPECT_EQ(startup_endpoint_remove("a", path), true);
    EXPECT_EQ(daemon_config_read(path).startup_endpoints,
              (std::vector<StartupEndpoint>{{"b", "y", std::nullopt}, {"c", "codex", std::nullopt}}));

    // Removing an absent id still rewrites the file, normalised.
    write_text(path, R"({"unlisted": true})");
    EXPECT_EQ(startup_endpoint_remove("zz", path), false);
    // The unlisted key is gone, because the file is rendered from the parsed configuration and not
    // patched as text.
    EXPECT_EQ(read_text(path), *daemon_config_render(daemon_config_default()));
    // Nothing but the file and its lock is left beside it.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"daemon.json", "daemon.json.lock"}));
}

TEST(DaemonConfigFile, AnEditCreatesTheHomeAndTheFile) {
    ScratchDir dir;
    const auto path = dir / "fresh" / "home" / "daemon.json";
    // Both missing directory levels are created, and false says that the entry is new.
    EXPECT_EQ(startup_endpoint_set({"w", "claude", std::nullopt}, path), false);
    EXPECT_EQ(daemon_config_read(path).startup_endpoints,
              (std::vector<StartupEndpoint>{{"w", "claude", std::nullopt}}));
}

// An edit is a read, a change and a write of the whole file, so two that overlapped would drop one
// of the additions. Eight threads adding five distinct ids each must leave exactly 40 entries.
TEST(DaemonConfigFile, ConcurrentEditsLoseNothing) {
    ScratchDir dir;
    const auto path = dir / "daemon.json";
    constexpr int kWriters = 8;
    {
        // The enclosing block makes the jthreads join on destruction, so the count is taken after
        // the last edit.
        std::vector<std::jthread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] {
                for (int j = 0; j < 5; ++j) {
                    // This asks whether the edit succeeded; the bool it holds is false for a new
                    // id and is not looked at.
                    ASSERT_TRUE(startup_endpoint_set({fmt::format("e{}-{}", i, j), "x", std::nullopt}, path));
                }
            });
        }
    }
    EXPECT_EQ(daemon_config_read(path).startup_endpoints.size(), std::size_t{kWriters * 5});
}

TEST(DaemonConfigFile, SaveAndReadGiveTheSameRecord) {
    ScratchDir dir;
    DaemonConfig c;
    c.pulse_period = Millis{1};
    c.relay_disabled = true;
    c.docs_port = 1;
    // An empty text is a set value and must come back as one, not as absent.
    c.resources_blurb = "";
    c.detached_subnets = {"s"};
    ASSERT_TRUE(daemon_config_save(c, dir / "daemon.json"));
    EXPECT_EQ(daemon_config_read(dir / "daemon.json"), c);

    // 0xC3 opens a two-byte UTF-8 sequence that never continues, so the text cannot be written as
    // JSON. The empty blurb read back below shows that the failed save left the earlier file in
    // place.
    c.resources_blurb = std::string("\xc3");
    auto bad = daemon_config_save(c, dir / "daemon.json");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, DaemonConfigError::Kind::Serialise);
    EXPECT_EQ(daemon_config_read(dir / "daemon.json").resources_blurb, "");
}

}  // namespace
TEST(DaemonConfigFile, ARenameMovesTheStartupEntryAndTouchesNoFileWithoutOne) {
    ScratchDir dir;
    const auto path = dir / "home" / "daemon.json";
    // No file and no entry: nothing is created.
    EXPECT_EQ(startup_endpoint_rename("a", "b", path), false);
    // Removing an absent id rewrites the file, but a rename that finds no entry leaves the disk
    // alone.
    EXPECT_FALSE(std::filesystem::exists(path));

    write_text(path, R"({"startup_endpoints": [{"id": "a", "adapter": "x"}, {"id": "c", "adapter": "y"},
        {"id": "a", "adapter": "z"}]})");
    EXPECT_EQ(startup_endpoint_rename("a", "b", path), true);
    // The first "a" becomes "b" in its old place with its adapter x, and the second "a" is
    // dropped, so the new id has one entry.
    EXPECT_EQ(daemon_config_read(path).startup_endpoints,
              (std::vector<StartupEndpoint>{{"b", "x", std::nullopt}, {"c", "y", std::nullopt}}));
    // Onto an id that has an entry already: one entry per id, the first kept.
    EXPECT_EQ(startup_endpoint_rename("c", "b", path), true);
    // The entry for "b" stands earlier in the list, so its adapter x stays and the y that came
    // with "c" goes.
    EXPECT_EQ(daemon_config_read(path).startup_endpoints, (std::vector<StartupEndpoint>{{"b", "x", std::nullopt}}));
    const std::string before = read_text(path);
    EXPECT_EQ(startup_endpoint_rename("zz", "q", path), false);
    EXPECT_EQ(read_text(path), before);
}

}  // namespace vyn::daemon
