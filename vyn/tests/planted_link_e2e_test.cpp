// Links planted in the home at names vyn writes or changes, through the built
// binary: nothing is written, removed or re-moded through one, and each
// refusal names the link.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using namespace std::chrono_literals;

TEST(PlantedLink, TheDaemonLogIsNotWrittenThroughALinkAndNamesIt) {
    test::BinaryHome h;
    const fs::path victim = h.file("victim.log");
    testing::write_text(victim, "someone else's log\n");
    const fs::path live = h.home() / "logs/daemon.stderr.log";
    fs::create_directories(live.parent_path());
    fs::create_symlink(victim, live);

    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return read_file(live).find("DOCS_SERVER_UP") != std::string::npos; }, 30s))
        << read_file(live);
    EXPECT_EQ(read_file(victim), "someone else's log\n");
    EXPECT_FALSE(fs::is_symlink(live));
    EXPECT_NE(read_file(live).find("STDERR_LOG_LINK_REFUSED: " + live.string() + " was a symbolic link (to " +
                                   victim.string() + "); vyn writes through none"),
              std::string::npos)
        << read_file(live);
    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
}

// Every entry below `root` with its content and mode, to tell that nothing
// there was made, removed, written or re-moded.
std::map<std::string, std::pair<std::string, unsigned>> tree_state(const fs::path& root) {
    std::map<std::string, std::pair<std::string, unsigned>> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        out[it->path().lexically_relative(root).string()] = {
            it->is_regular_file() ? read_file(it->path()) : std::string("<folder>"), st.st_mode & 07777};
    }
    return out;
}

// `vyn install` copies the shipped adapters into the home and removes the
// copy it replaces: a link at adapters/ or adapters/_shipped/ must carry
// neither the copy nor the removal outside, and the line says which folder.
TEST(PlantedLink, InstallCopiesAndRemovesNothingThroughALinkedAdaptersFolder) {
    struct Row {
        std::string linked;       // below the home
        std::string outside_kept; // below the outside folder: what a follow would remove
    };
    const std::vector<Row> rows = {{"adapters/_shipped", "bash/keep"}, {"adapters", "_shipped/bash/keep"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.linked);
        test::BinaryHome h;
        test_support::ScopedEnv user_bin("VYN_USER_BIN_DIR", h.file("ubin").c_str());
        const fs::path outside = h.file("outside");
        fs::create_directories((outside / row.outside_kept).parent_path());
        testing::write_text(outside / row.outside_kept, "someone else's\n");
        const auto before = tree_state(outside);
        const fs::path link = h.home() / row.linked;
        fs::create_directories(link.parent_path());
        fs::create_symlink(outside, link);

        auto installed = run_vyn({"install", "--dir", h.file("bin").string(), "--no-path"});
        EXPECT_EQ(tree_state(outside), before) << "the install changed a folder outside the home";
        EXPECT_NE(installed.err.find("INSTALL_ADAPTER_FAIL:bash: not registered: " + link.string() +
                                     " is a symbolic link, which vyn does not follow"),
                  std::string::npos)
            << installed.err;
        EXPECT_EQ(installed.out.find("INSTALL_ADAPTER:bash: registered"), std::string::npos) << installed.out;
        EXPECT_TRUE(fs::is_symlink(link));
        // Every shipped adapter refused: not an install that succeeded, said
        // before the last line, which stays the install's own.
        EXPECT_EQ(installed.exit_code, 1) << installed.err;
        EXPECT_NE(installed.err.find("INSTALL_INCOMPLETE: none of the shipped adapters in "),
                  std::string::npos)
            << installed.err;
        EXPECT_NE(installed.out.find("vyn install: in THIS terminal invoke it as "), std::string::npos)
            << installed.out;

        // Once the link is gone the same install copies and registers as always.
        fs::remove(link);
        auto again = run_vyn({"install", "--dir", h.file("bin").string(), "--no-path"});
        EXPECT_NE(again.out.find("INSTALL_ADAPTER:bash: registered from " +
                                 (h.home() / "adapters/_shipped/bash").string()),
                  std::string::npos)
            << again.out << again.err;
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(tree_state(outside), before);
    }
}

// daemon.json holds the relay's password, so a reader makes it owner-only:
// that change must not reach a file outside the home through a link or a
// second name, and no output or log shows the password.
TEST(PlantedLink, ADaemonConfigThatIsALinkOrASecondNameChangesNothingElsewhereAndShowsNoSecret) {
    const std::string secret = "relay-Secret-4711";
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
        test::BinaryHome h;
        const fs::path other = h.file("other.json");
        const std::string text = "{\"relay_password\":\"" + secret + "\"}\n";
        testing::write_text(other, text);
        fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
        const fs::path config = h.home() / "daemon.json";
        if (hard)
            fs::create_hard_link(other, config);
        else
            fs::create_symlink(other, config);

        std::string said;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"node", "status"}, {"subnet", "status"}}) {
            auto run = run_vyn(args);
            said += run.out + run.err;
            EXPECT_NE(run.err.find("DAEMON_CONFIG_UNUSABLE: cannot read " + config.string()), std::string::npos)
                << args.front() << " " << args.at(1) << ": " << run.err;
        }
        // The daemon reads it at its start, and says the same in its log.
        auto started = test::start_node();
        said += started.out + started.err;
        EXPECT_TRUE(eventually(
            [&] {
                return read_file(h.home() / "logs/daemon.stderr.log")
                           .find("DAEMON_CONFIG_UNUSABLE: cannot read " + config.string()) != std::string::npos;
            },
            30s))
            << read_file(h.home() / "logs/daemon.stderr.log");
        auto stopped = run_vyn({"node", "stop"});
        said += stopped.out + stopped.err + read_file(h.home() / "logs/daemon.stderr.log");
        EXPECT_EQ(fs::status(other).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
            << "the mode of a file outside the home was changed";
        EXPECT_EQ(read_file(other), text);
        EXPECT_EQ(said.find(secret), std::string::npos) << "the relay password was shown";
    }
}

}  // namespace
}  // namespace vyn
