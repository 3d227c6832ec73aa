// A message sent while a person has part of a line typed at a hosted prompt,
// through `vyn rc` into the shipped bash and python adapters: it never joins
// their line. The send says it waits for the person's line and is queued;
// the person's own command runs as they typed it once they enter it, and the
// message after it, as it was written. A line the person clears instead
// (Ctrl-U) has the message typed at once, and a long message that waited is
// typed after the person's line, never wiping it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "pty_screen.hpp"
#include "run_binary.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::persons_line {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();

class AdapterHome : public BinaryHome {
  public:
    AdapterHome() {
        keep_access_policy();
        auto installed = run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
        fs::create_directories(out());
    }
    ~AdapterHome() { (void)run_vyn({"node", "stop", "--force"}); }
    fs::path out() const { return file("o"); }
    void bring_up(const std::string& id, const std::string& adapter) const {
        auto created = run_vyn({"endpoint", "create", id, "--adapter", adapter});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        auto started = run_vyn({"endpoint", "start", id});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        ASSERT_TRUE(eventually([&] { return idle(id); }, 30s)) << log();
    }
    bool idle(const std::string& id) const {
        auto dir = store::endpoint_dir_in(home() / "qavery", id);
        return dir && store::is_idle_in(*dir);
    }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
};

// How a program of each adapter writes a word into a file: the person's
// command and the message are both such writes, so what ran shows in the files.
struct Adapter {
    const char* name;
    std::function<std::string(const fs::path&, const std::string&)> write;
    std::string content(const std::string& word) const {
        return name == std::string("bash") ? word + "\n" : word;
    }
};

const std::vector<Adapter> adapters = {
    {"bash", [](const fs::path& file,
                const std::string& word) { return fmt::format("echo {} > {}", word, file.string()); }},
    {"python",
     [](const fs::path& file, const std::string& word) {
         return fmt::format("open('{}','w').write('{}')", file.string(), word);
     }},
};

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out.insert(entry.path().filename().string());
    return out;
}

// The file holds the word: a program that writes it opens the file first.
bool written(const fs::path& file, const std::string& word) {
    return fs::exists(file) && read_file(file) == word;
}

// A send while the person's line is begun: queued, after the line that says
// it waits for the person's line, and not reported sent.
void expect_waits(const AdapterHome& h, const std::string& id, const std::string& message) {
    auto sent = run_vyn_with(message + "\n", {"send", id});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    const auto waits = sent.err.find("WAITS_FOR_LINE:" + id + ": a person is typing a line at its prompt");
    const auto queued = sent.err.find("QUEUED:" + id);
    EXPECT_NE(waits, std::string::npos) << sent.err << h.log();
    EXPECT_NE(queued, std::string::npos) << sent.err;
    EXPECT_LT(waits, queued) << "the warning after the success line: " << sent.err;
    EXPECT_THAT(sent.err, Not(HasSubstr("SENT:"))) << h.log();
}

// The person types half a command, a message is sent, then the person enters
// their line: both run as written, the person's first.
TEST(PersonsLine, AMessageWaitsForTheLineAPersonIsTypingThenRunsAfterIt) {
    AdapterHome h;
    for (const auto& a : adapters) {
        SCOPED_TRACE(a.name);
        const std::string id = std::string("pl-") + a.name;
        ASSERT_NO_FATAL_FAILURE(h.bring_up(id, a.name));
        const fs::path dir = h.out() / a.name;
        fs::create_directories(dir);
        PtyScreen rc({VYN_BINARY, "rc", id});
        ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
        const std::string theirs = a.write(dir / "u", "A");
        rc.type(theirs);
        // Their keys echoed: the broker has them.
        ASSERT_TRUE(rc.wait_for(theirs.substr(theirs.size() - 4), 30s)) << rc.text();
        ASSERT_NO_FATAL_FAILURE(expect_waits(h, id, a.write(dir / "s", "S")));
        EXPECT_TRUE(files_in(dir).empty()) << "typed before the person's line was done";
        rc.type("\r");
        // A file is there once it is opened, its word once it is written.
        ASSERT_TRUE(eventually(
            [&] { return written(dir / "u", a.content("A")) && written(dir / "s", a.content("S")); }, 30s))
            << read_file(dir / "u") << "|" << read_file(dir / "s") << "\n"
            << rc.text() << h.log();
        EXPECT_EQ(files_in(dir), (std::set<std::string>{"s", "u"}));
    }
}

// A line the person clears with Ctrl-U: the message that waited is typed at
// once, and nothing of the cleared line runs.
TEST(PersonsLine, ALineThePersonClearsHasTheWaitingMessageTypedAtOnce) {
    AdapterHome h;
    for (const auto& a : adapters) {
        SCOPED_TRACE(a.name);
        const std::string id = std::string("cl-") + a.name;
        ASSERT_NO_FATAL_FAILURE(h.bring_up(id, a.name));
        const fs::path dir = h.out() / a.name;
        fs::create_directories(dir);
        PtyScreen rc({VYN_BINARY, "rc", id});
        ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
        rc.type(a.write(dir / "cleared", "X").substr(0, 12));
        ASSERT_TRUE(rc.wait_for(a.write(dir / "cleared", "X").substr(0, 12), 30s)) << rc.text();
        ASSERT_NO_FATAL_FAILURE(expect_waits(h, id, a.write(dir / "s", "S")));
        rc.type("\x15");
        ASSERT_TRUE(eventually([&] { return written(dir / "s", a.content("S")); }, 30s))
            << read_file(dir / "s") << "\n"
            << rc.text() << h.log();
        EXPECT_EQ(files_in(dir), std::set<std::string>{"s"});
    }
}

// A long message sent while the person's line is begun waits too: the
// person's text is neither joined nor wiped, their Enter runs it as typed,
// and the long line runs whole after it.
TEST(PersonsLine, ALongMessageNeverWipesThePersonsLine) {
    AdapterHome h;
    std::string text;
    for (int i = 0; text.size() < 6000; ++i)
        text += fmt::format("{}Q", i);
    for (const auto& a : adapters) {
        SCOPED_TRACE(a.name);
        const std::string id = std::string("ll-") + a.name;
        ASSERT_NO_FATAL_FAILURE(h.bring_up(id, a.name));
        const fs::path dir = h.out() / a.name;
        fs::create_directories(dir);
        PtyScreen rc({VYN_BINARY, "rc", id});
        ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
        const std::string theirs = a.write(dir / "u", "A");
        rc.type(theirs);
        ASSERT_TRUE(rc.wait_for(theirs.substr(theirs.size() - 4), 30s)) << rc.text();
        ASSERT_NO_FATAL_FAILURE(expect_waits(h, id, a.write(dir / "long", text)));
        rc.type("\r");
        ASSERT_TRUE(
            eventually([&] { return written(dir / "u", a.content("A")) && fs::exists(dir / "long"); }, 60s))
            << read_file(dir / "u") << "\n"
            << rc.text() << h.log();
        ASSERT_TRUE(eventually([&] { return read_file(dir / "long") == a.content(text); }, 30s))
            << read_file(dir / "long").size() << " bytes\n"
            << h.log();
    }
}

}  // namespace
}  // namespace vyn::test::persons_line
