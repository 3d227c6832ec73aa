// Hosted shell records: names that fill gaps and never collide, references by
// name or alias, the locked change of a record, removal that never follows a
// link, and the effective status through the liveness of the shell's process.
#include "vyn/store/shellinfo/shell_info.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "store_test_support.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/children.hpp"

namespace vyn::store::shell_info_test {
namespace {

namespace fs = std::filesystem;
using test_support::gone_pid;
using test_support::own_pid;
using testing::mode_of;
using testing::names_in;
using testing::slurp;
using testing::TempDir;

constexpr std::string_view owner = "ep";

struct Shells {
    TempDir tmp;
    Path root = tmp / "qavery";
    Path shells = root / "ep" / "shells";

    Path dir(std::string_view name) const { return shells / std::string(name); }
    void make_dir(std::string_view name) const { fs::create_directories(dir(name)); }
    void put_record(std::string_view name, const std::string& json) const {
        make_dir(name);
        std::ofstream(dir(name) / "info.json", std::ios::binary) << json;
    }
    void put_shell(std::string_view name, std::optional<std::string> alias = std::nullopt) const {
        auto info = shell_info_new(owner, "tool");
        info.alias = std::move(alias);
        ASSERT_TRUE(shell_record_write(dir(name), info));
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        for (const auto& e : shell_list(root, owner))
            out.push_back(e.name);
        return out;
    }
};

TEST(ShellNames, FillGapsAndCountOnlyNumberedDirectories) {
    struct Case {
        const char* name;
        std::vector<std::string> dirs;
        std::vector<std::string> files;
        std::string adapter;
        std::string next;
    } cases[] = {
        {"no shells directory", {}, {}, "tool", "tool-0"},
        {"a gap is filled first", {"tool-0", "tool-2"}, {}, "tool", "tool-1"},
        {"leading zeros name the same number", {"tool-0", "tool-00"}, {}, "tool", "tool-1"},
        {"not numbers",
         {"tool-", "tool-x1", "tool-+1", "tool-4294967296", "tool-1a", "tools-0", "tool_0"},
         {"tool-0"},
         "tool",
         "tool-0"},
        {"a directory counts without a record",
         {"tool-0", "tool-1", "tool-2", "tool-3"},
         {},
         "tool",
         "tool-4"},
        {"the largest number is passed over", {"tool-4294967295"}, {}, "tool", "tool-0"},
        {"the prefix ends at the first colon", {"tool-0"}, {}, "tool:debug:x", "tool-1"},
        {"another adapter's numbers", {"other-0", "other-1"}, {}, "other:x", "other-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shells s;
        for (const auto& d : c.dirs)
            s.make_dir(d);
        for (const auto& f : c.files) {
            fs::create_directories(s.shells);
            std::ofstream(s.dir(f)) << "x";
        }
        EXPECT_EQ(shell_next_name(s.root, owner, c.adapter), c.next);
    }
    // A link is not a directory, whatever it points at.
    Shells s;
    s.make_dir("elsewhere");
    fs::create_directory_symlink(s.dir("elsewhere"), s.dir("tool-0"));
    EXPECT_EQ(shell_next_name(s.root, owner, "tool"), "tool-0");
}

TEST(ShellCreate, WritesTheRecordUnderANewNumber) {
    Shells s;
    EXPECT_TRUE(shell_list(s.root, owner).empty());
    EXPECT_EQ(shell_create(s.root, owner, "tool:debug", std::nullopt), "tool-0");
    EXPECT_EQ(shell_create(s.root, owner, "tool:debug", "main"), "tool-1");
    EXPECT_EQ(slurp(s.dir("tool-1") / "info.json"),
              "{\n  \"type\": \"Shell\",\n  \"owner\": \"ep\",\n  \"adapter_name\": \"tool:debug\",\n"
              "  \"status\": \"offline\",\n  \"alias\": \"main\"\n}");
    EXPECT_EQ(mode_of(s.dir("tool-1")), 0700u);
    EXPECT_EQ(mode_of(s.dir("tool-1") / "info.json"), 0600u);
    EXPECT_FALSE(fs::exists(s.dir("tool-1") / "shell.launch.json"));

    auto all = shell_list(s.root, owner);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0],
              (ShellEntry{"tool-0", ShellInfo{"Shell", "ep", "tool:debug", "offline", std::nullopt}}));

    // A taken alias writes nothing at all.
    auto before = names_in(s.shells);
    auto refused = shell_create(s.root, owner, "tool", "main");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "alias already in use: main");
    EXPECT_EQ(names_in(s.shells), before);
    // So does an alias that is a shell's name.
    EXPECT_EQ(shell_create(s.root, owner, "tool", "tool-0").error().kind, ShellError::Kind::AliasTaken);

    // A plain file holding the next name is stepped over, not reused or replaced.
    std::ofstream(s.dir("tool-2")) << "keep";
    EXPECT_EQ(shell_create(s.root, owner, "tool", std::nullopt), "tool-3");
    EXPECT_EQ(slurp(s.dir("tool-2")), "keep");

    // The owner id is checked before any path is built.
    auto bad = shell_create(s.root, "../x", "tool", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ShellError::Kind::Io);
    EXPECT_TRUE(bad.error().text().starts_with("io: invalid endpoint id")) << bad.error().text();
    EXPECT_TRUE(shell_list(s.root, "../x").empty());
}

// Creations racing for one owner and adapter each get a name of their own.
TEST(ShellCreate, ConcurrentCreationsNeverShareAName) {
    Shells s;
    constexpr int children = 8;
    constexpr int per_child = 4;
    auto kids = testing::fork_children(children, [&](int) {
        for (int i = 0; i < per_child; ++i)
            if (!shell_create(s.root, owner, "tool", std::nullopt)) return false;
        return true;
    });
    testing::expect_children_succeed(kids);
    auto names = s.listed();
    EXPECT_EQ(names.size(), std::size_t{children * per_child});
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size());
    for (int n = 0; n < children * per_child; ++n)
        EXPECT_TRUE(distinct.contains("tool-" + std::to_string(n))) << n;
}

TEST(ShellRecords, OnlyExactShellRecordsInRealDirectoriesAreListed) {
    Shells s;
    s.put_shell("tool-1");
    s.put_shell("tool-0");
    s.make_dir("tool-3");  // no record
    s.put_record("tool-4", R"({"type":"shell","owner":"ep","adapter_name":"tool","status":"offline"})");
    s.put_record("tool-5", R"({"type":"Shell","owner":"ep","adapter_name":"tool"})");
    s.put_record("tool-6", R"({"type":"Shell","owner":"ep","adapter_name":"tool","status":"offline")");
    s.put_record("tool-7",
                 R"({"type":"Shell","owner":"ep","adapter_name":"tool","status":"online","x":[1]})");
    s.put_record("tool-8",
                 R"({"type":"Shell","owner":"ep","adapter_name":"tool","status":"online","alias":null})");
    std::ofstream(s.dir("tool-9")) << R"({"type":"Shell"})";
    s.put_shell("target");
    fs::create_directory_symlink(s.dir("target"), s.dir("link"));
    EXPECT_EQ(s.listed(), (std::vector<std::string>{"target", "tool-0", "tool-1", "tool-7", "tool-8"}));
    EXPECT_EQ(shell_record_read(s.dir("tool-8"))->alias, std::nullopt);
}

TEST(ShellFind, ANameBeatsAnotherShellsAlias) {
    Shells s;
    s.put_shell("tool-0", "main");
    s.put_shell("tool-1", "dup");
    s.put_shell("tool-2", "dup");
    EXPECT_EQ(shell_find(s.root, owner, "main")->name, "tool-0");
    EXPECT_EQ(shell_find(s.root, owner, "dup")->name, "tool-1");  // the first by name
    EXPECT_EQ(shell_find(s.root, owner, "tool-2")->name, "tool-2");
    EXPECT_FALSE(shell_find(s.root, owner, "nothing"));
    EXPECT_FALSE(shell_alias_free(s.root, owner, "tool-2"));
    EXPECT_FALSE(shell_alias_free(s.root, owner, "main"));
    EXPECT_TRUE(shell_alias_free(s.root, owner, "free"));

    s.put_shell("main");
    EXPECT_EQ(shell_find(s.root, owner, "main")->name, "main");

    // References that are not one plain segment only ever match an alias.
    for (std::string ref : {".", "..", "a/b", "..\\x", "", "x/../tool-0"}) {
        SCOPED_TRACE(ref);
        EXPECT_FALSE(shell_find(s.root, owner, ref));
    }
    s.put_shell("tool-3", "a/b");
    EXPECT_EQ(shell_find(s.root, owner, "a/b")->name, "tool-3");

    // A link named like a shell is not one, even when it points at a shell.
    fs::create_directory_symlink(s.dir("tool-0"), s.dir("tool-9"));
    EXPECT_FALSE(shell_find(s.root, owner, "tool-9"));
}

TEST(ShellAlias, RefusalsWriteNothingAndTheOwnAliasIsKept) {
    Shells s;
    s.put_shell("tool-0", "main");
    s.put_shell("tool-1");
    const std::string before = slurp(s.dir("tool-1") / "info.json");

    struct Case {
        const char* reference;
        const char* alias;
        std::string error;
    } refused[] = {
        {"tool-1", "main", "alias already in use: main"},
        {"tool-1", "tool-1", "alias already in use: tool-1"},  // its own name too
        {"tool-1", "tool-0", "alias already in use: tool-0"},
        {"nope", "x", "no shell instance matches: nope"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.alias);
        auto r = shell_set_alias(s.root, owner, c.reference, c.alias);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(slurp(s.dir("tool-1") / "info.json"), before);

    EXPECT_EQ(shell_set_alias(s.root, owner, "main", "main"), "tool-0");  // the alias it has
    EXPECT_EQ(shell_set_alias(s.root, owner, "tool-1", "second"), "tool-1");
    EXPECT_EQ(shell_find(s.root, owner, "second")->name, "tool-1");
    EXPECT_EQ(shell_set_alias(s.root, owner, "second", "third"), "tool-1");
    EXPECT_TRUE(shell_alias_free(s.root, owner, "second"));
}

// An alias and a status written from two processes at once both survive:
// every change reads the record afresh under the shell's lock.
TEST(ShellInfoUpdate, ConcurrentChangesOfOneRecordAreNeverLost) {
    Shells s;
    s.put_shell("tool-0");
    const Path dir = s.dir("tool-0");
    constexpr int rounds = 150;
    auto kids = testing::fork_children(2, [&](int which) {
        for (int i = 0; i < rounds; ++i) {
            auto r = which == 0 ? shell_info_update(
                                      dir, [&](ShellInfo& info) { info.alias = "a" + std::to_string(i); })
                                : shell_info_update(dir, [&](ShellInfo& info) {
                                      info.status = "s" + std::to_string(i);
                                      info.adapter_name += "+";
                                  });
            if (!r) return false;
        }
        return true;
    });
    testing::expect_children_succeed(kids);
    auto info = shell_record_read(dir);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->alias, "a" + std::to_string(rounds - 1));
    EXPECT_EQ(info->status, "s" + std::to_string(rounds - 1));
    EXPECT_EQ(info->adapter_name, "tool" + std::string(rounds, '+'));  // every change applied once

    // A change to a shell that is not there creates nothing.
    auto missing = shell_info_update(s.dir("tool-7"), [](ShellInfo& i) { i.status = "online"; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "no shell instance matches: tool-7");
    EXPECT_FALSE(fs::exists(s.dir("tool-7")));
    s.make_dir("tool-8");  // a directory without a record is no shell either
    EXPECT_EQ(shell_info_update(s.dir("tool-8"), [](ShellInfo&) {}).error().kind, ShellError::Kind::NotFound);
    EXPECT_FALSE(fs::exists(s.dir("tool-8") / "info.json"));
}

TEST(ShellRemove, RemovesByAliasAndNeverFollowsALink) {
    Shells s;
    s.put_shell("tool-0", "main");
    std::ofstream(s.dir("tool-0") / "shell.pid") << "1";
    fs::create_directories(s.dir("tool-0") / "sub");
    // What lies outside the shell stays, even when the shell links to it.
    const Path outside = s.tmp / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "keep";
    fs::create_directory_symlink(outside, s.dir("tool-0") / "sub" / "out");

    EXPECT_EQ(shell_remove(s.root, owner, "main"), "tool-0");
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.dir("tool-0"))));
    EXPECT_EQ(slurp(outside / "keep"), "keep");
    EXPECT_EQ(names_in(s.root / "ep"), std::vector<std::string>{"shells"})
        << "nothing left beside the shells";
    EXPECT_EQ(shell_remove(s.root, owner, "main").error().text(), "no shell instance matches: main");
    // A change that comes too late does not bring the shell back.
    EXPECT_EQ(shell_info_update(s.dir("tool-0"), [](ShellInfo&) {}).error().kind, ShellError::Kind::NotFound);
    EXPECT_FALSE(fs::exists(s.dir("tool-0")));

    // A link in the place of a shell is not a shell: neither resolved nor removed.
    s.put_shell("real");
    fs::create_directory_symlink(s.dir("real"), s.dir("tool-1"));
    EXPECT_EQ(shell_remove(s.root, owner, "tool-1").error().kind, ShellError::Kind::NotFound);
    EXPECT_TRUE(shell_record_read(s.dir("real")));
    EXPECT_EQ(shell_remove(s.root, owner, "real"), "real");
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.dir("real"))));
    EXPECT_TRUE(fs::is_symlink(s.dir("tool-1"))) << "the dangling link is nobody's shell";
}

TEST(ShellLaunch, RecordsClosesAndIdentifiesTheProcess) {
    Shells s;
    s.put_shell("tool-0");
    const Path dir = s.dir("tool-0");

    ASSERT_TRUE(shell_launch_record(dir, 0, 17));
    EXPECT_EQ(slurp(dir / "shell.launch.json"), "{\n  \"pid\": 0,\n  \"launched_ms\": 17\n}");
    EXPECT_EQ(slurp(dir / "shell.pid"), "0");
    EXPECT_EQ(shell_process_identity(dir), (ShellProcessIdentity{0, std::nullopt}));

    ASSERT_TRUE(shell_launch_record(dir, own_pid(), 42));
    EXPECT_EQ(shell_launch_load(dir), (ShellLaunch{own_pid(), sys::process_start_stamp(own_pid()), 42}));
    EXPECT_EQ(slurp(dir / "shell.pid"), std::to_string(own_pid()));
    EXPECT_EQ(mode_of(dir / "shell.launch.json"), 0600u);

    ASSERT_TRUE(shell_mark_closed(dir));
    EXPECT_EQ(shell_launch_load(dir), (ShellLaunch{0, std::nullopt, 42}));
    EXPECT_FALSE(fs::exists(dir / "shell.pid"));
    EXPECT_TRUE(shell_mark_closed(dir)) << "no pid file is fine";

    // Closing a shell never launched writes pid 0 and launched_ms 0.
    s.put_shell("tool-1");
    ASSERT_TRUE(shell_mark_closed(s.dir("tool-1")));
    EXPECT_EQ(shell_launch_load(s.dir("tool-1")), (ShellLaunch{0, std::nullopt, 0}));

    // A launch does not create the directory.
    EXPECT_FALSE(shell_launch_record(s.dir("tool-5"), 1, 1));
    EXPECT_FALSE(fs::exists(s.dir("tool-5")));

    // Without a launch record, the pid file's number, trimmed.
    struct Case {
        const char* pid_file;
        std::optional<ShellProcessIdentity> identity;
    } cases[] = {
        {"1234\n", ShellProcessIdentity{1234, std::nullopt}},
        {" 7 ", ShellProcessIdentity{7, std::nullopt}},
        {"+8", ShellProcessIdentity{8, std::nullopt}},
        {"4294967295", ShellProcessIdentity{4294967295u, std::nullopt}},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"12x", std::nullopt},
        {"", std::nullopt},
    };
    s.make_dir("tool-2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid_file);
        std::ofstream(s.dir("tool-2") / "shell.pid", std::ios::trunc) << c.pid_file;
        EXPECT_EQ(shell_process_identity(s.dir("tool-2")), c.identity);
    }
    // A launch record without a pid lends its stamp to the pid file's pid.
    std::ofstream(s.dir("tool-2") / "shell.launch.json") << R"({"pid_started_at":9,"launched_ms":1})";
    std::ofstream(s.dir("tool-2") / "shell.pid", std::ios::trunc) << "55";
    EXPECT_EQ(shell_process_identity(s.dir("tool-2")), (ShellProcessIdentity{55, 9}));
    fs::remove(s.dir("tool-2") / "shell.pid");
    EXPECT_EQ(shell_process_identity(s.dir("tool-2")), std::nullopt);
}

sys::ProcessLiveness unknown_probe(std::optional<std::uint32_t>, std::optional<std::uint64_t>) {
    return sys::ProcessLiveness::Unknown;
}

// "online" reads "offline" only once the shell's process is proven gone.
TEST(ShellStatus, OnlineTurnsOfflineOnlyOnProof) {
    const std::uint32_t me = own_pid();
    const std::uint64_t my_stamp = *sys::process_start_stamp(me);
    const std::uint32_t dead = gone_pid();
    struct Case {
        const char* name;
        std::string status;
        std::optional<std::string> launch;  // shell.launch.json
        std::optional<std::string> pid_file;
        std::string effective;
        bool unknown = false;  // liveness cannot be judged
    } cases[] = {
        {"alive, same stamp", "online",
         fmt::format(R"({{"pid":{},"pid_started_at":{},"launched_ms":1}})", me, my_stamp), std::nullopt,
         "online"},
        {"alive, no stamp", "online", fmt::format(R"({{"pid":{},"launched_ms":1}})", me), std::nullopt,
         "online"},
        {"another start stamp", "online",
         fmt::format(R"({{"pid":{},"pid_started_at":{},"launched_ms":1}})", me, my_stamp + 1), std::nullopt,
         "offline"},
        {"process gone", "online", fmt::format(R"({{"pid":{},"launched_ms":1}})", dead), std::nullopt,
         "offline"},
        {"gone by the pid file", "online", std::nullopt, std::to_string(dead), "offline"},
        {"closed: pid 0", "online", R"({"pid":0,"launched_ms":1})", std::nullopt, "online"},
        {"no launch record, no pid file", "online", std::nullopt, std::nullopt, "online"},
        {"liveness unknown", "online", fmt::format(R"({{"pid":{},"launched_ms":1}})", dead), std::nullopt,
         "online", true},
        {"offline stays", "offline", fmt::format(R"({{"pid":{},"launched_ms":1}})", me), std::nullopt,
         "offline"},
        {"other words are not tested", "Online", fmt::format(R"({{"pid":{},"launched_ms":1}})", dead),
         std::nullopt, "Online"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shells s;
        auto info = shell_info_new(owner, "tool");
        info.status = c.status;
        ASSERT_TRUE(shell_record_write(s.dir("tool-0"), info));
        if (c.launch) std::ofstream(s.dir("tool-0") / "shell.launch.json") << *c.launch;
        if (c.pid_file) std::ofstream(s.dir("tool-0") / "shell.pid") << *c.pid_file;
        const std::string got = c.unknown ? shell_status_text(s.dir("tool-0"), info, &unknown_probe)
                                          : shell_status_text(s.dir("tool-0"), info);
        EXPECT_EQ(got, c.effective);
        EXPECT_EQ(c.unknown ? shell_is_online(s.dir("tool-0"), info, &unknown_probe)
                            : shell_is_online(s.dir("tool-0"), info),
                  c.effective == "online");
    }
}

}  // namespace
}  // namespace vyn::store::shell_info_test
