// A message sent while a person has part of a line typed at a hosted prompt,
// through `vyn rc` into the shipped bash and python adapters and into agents'
// front ends of every shape: it never joins their line. The send says it
// waits for the person's line and is queued; the person's own line reaches
// the program as they typed it once they enter it, and the message after it,
// as it was written. A line the person clears instead (Ctrl-U the program
// answers by clearing it) has the message typed at once, and a long message
// that waited is typed after the person's line, never wiping it.
//
// Any key the person types holds the line, whatever it is and wherever the
// program draws it, until the screen shows the line empty at the idle
// prompt, or their Enter or Ctrl-C: typed while a front end works or at its
// prompt, at bash's prompt before its report lands, or after a full-screen
// program took its own key. A held message says what holds it and what
// frees it, in the send, the listing and `msg show`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "binary_home.hpp"
#include "pty_screen.hpp"
#include "run_binary.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/test_seams.hpp"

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
    // When the program's prompt report last rewrote the idle marker (none: busy).
    std::optional<fs::file_time_type> prompt_reported(const std::string& id) const {
        std::error_code ec;
        const auto at = fs::last_write_time(home() / "qavery" / id / ".idle", ec);
        if (ec) return std::nullopt;
        return at;
    }
    // A copy of the installed shipped adapter under `name`, with `change`
    // made to its manifest or its files, added as the user's own.
    void copy_shipped(const std::string& shipped, const std::string& name,
                      const std::function<void(const fs::path&)>& change) const {
        const fs::path copy = file(name);
        fs::copy(home() / "adapters" / "_shipped" / shipped, copy, fs::copy_options::recursive);
        replace_in(copy / "manifest.toml", "name = \"" + shipped + "\"", "name = \"" + name + "\"");
        change(copy);
        auto added = run_vyn({"adapter", "add", copy.string()});
        ASSERT_EQ(added.exit_code, 0) << added.err;
    }
    static void replace_in(const fs::path& path, const std::string& was, const std::string& now) {
        std::string text = read_file(path);
        const auto at = text.find(was);
        ASSERT_NE(at, std::string::npos) << path << ": " << text;
        text.replace(at, was.size(), now);
        std::ofstream(path, std::ios::trunc) << text;
    }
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

// The shell's prompt, when the last thing drawn since `since` (a count of
// bytes) is one.
std::optional<std::string> shell_prompt(PtyScreen& rc, std::size_t since) {
    const std::string shown = rc.text();
    if (shown.size() <= since) return std::nullopt;
    static const std::regex escapes("\x1b(\\[[0-9;?]*[A-Za-z]|\\][^\x07]*\x07)");
    const std::string plain = std::regex_replace(shown.substr(since), escapes, "");
    auto last = plain.substr(plain.find_last_of('\n') + 1);
    if (!last.ends_with("$ ") && !last.ends_with("# ")) return std::nullopt;
    return last.substr(last.find_last_of('\r') + 1);
}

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

// Agents' front ends of every shape (tests/fronts/front_end.py): one that
// echoes at the terminal's cursor, one that draws its input box with a caret
// of its own and hides the cursor below the frame and a hint row, the same in
// the alternate screen, one that reads no keys while it works, and one that
// reports idle before it draws its prompt.
struct FrontShape {
    const char* name;
    std::vector<std::string> args;
};

// Named in a test's name and its failures by its shape.
void PrintTo(const FrontShape& shape, std::ostream* os) {
    *os << shape.name;
}

const std::vector<FrontShape> front_shapes = {
    {"cursor", {"--reads-while-working"}},
    {"frame", {"--shape", "frame", "--reads-while-working"}},
    {"alt", {"--shape", "alt", "--reads-while-working"}},
    {"deaf", {}},
    {"early", {"--report-first"}},
};

// Keys of every kind a person types, and the line the front end's editor
// makes of them (`last` is the line entered before them, which Up recalls).
// Each ends with the caret at the line's end, after a character of its own,
// so the line's echo shows all of them arrived.
struct FrontKeys {
    const char* what;
    std::string keys;
    std::function<std::string(const std::string& last)> line;
};

const std::vector<FrontKeys> front_keys = {
    {"plain text", "HALFZ", [](const std::string&) { return std::string("HALFZ"); }},
    {"an Escape, then text", "\x1b" "HALFZ", [](const std::string&) { return std::string("HALFZ"); }},
    {"Left and Right", "HALF\x1b[D\x1b[DX\x1b[C\x1b[CZ", [](const std::string&) { return std::string("HAXLFZ"); }},
    {"Up", "\x1b[AZ", [](const std::string& last) { return last + "Z"; }},
    {"Ctrl-A and Ctrl-E", "HALF\x01X\x05Z", [](const std::string&) { return std::string("XHALFZ"); }},
    {"wide characters", "\xe6\xbc\xa2\xe5\xad\x97HALFZ",
     [](const std::string&) { return std::string("\xe6\xbc\xa2\xe5\xad\x97HALFZ"); }},
    {"more than 4,096 bytes", std::string(4'200, 'x') + "HALFZ",
     [](const std::string&) { return std::string(4'200, 'x') + "HALFZ"; }},
    {"Backspace", "HALFX\x7fZ", [](const std::string&) { return std::string("HALFZ"); }},
};

class PersonsLineFronts : public ::testing::TestWithParam<FrontShape> {};

// Keys of every kind, typed while the front end works (the message sent
// meanwhile) and at its idle prompt (the message sent once they show): the
// message is never typed onto them (never SENT); the person's Enter hands the
// front end their line as they made it, and the message arrives after it,
// as written.
TEST_P(PersonsLineFronts, NoMessageIsTypedOntoThePersonsKeys) {
    const FrontShape& shape = GetParam();
    AdapterHome h;
    const fs::path got = h.file("got");
    std::string command = fmt::format("python3 {} {} 0.5", VYN_FRONT_END, got.string());
    for (const auto& arg : shape.args)
        command += " " + arg;
    ASSERT_NO_FATAL_FAILURE(h.copy_shipped("bash", "front", [&](const fs::path& copy) {
        AdapterHome::replace_in(copy / "manifest.toml", "command = \"bash --rcfile {adapter_dir}/session.bashrc -i\"",
                                fmt::format("command = \"{}\"", command));
    }));
    const std::string id = std::string("fe-") + shape.name;
    ASSERT_NO_FATAL_FAILURE(h.bring_up(id, "front"));
    PtyScreen rc({VYN_BINARY, "rc", id});
    ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
    std::string lines;
    int n = 0;
    for (const bool while_working : {true, false}) {
        for (const auto& k : front_keys) {
            SCOPED_TRACE(fmt::format("{}, {}", k.what, while_working ? "typed while it works" : "at its prompt"));
            ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << h.log();
            // A line of its own first: what Up brings back, and the work.
            const std::string work = fmt::format("w{}", n);
            const std::string message = fmt::format("M{}", n);
            ++n;
            std::size_t from = rc.size();
            const auto reported = h.prompt_reported(id);
            // Back at its prompt after the work: its report since `reported`.
            auto prompt_back = [&] {
                return eventually(
                    [&] {
                        const auto now = h.prompt_reported(id);
                        return now && now != reported;
                    },
                    30s);
            };
            rc.type(work + "\r");
            lines += work + "\n";
            const std::string theirs = k.line(work);
            auto send = [&] {
                auto sent = run_vyn_with(message + "\n", {"send", id});
                EXPECT_EQ(sent.exit_code, 0) << sent.err;
                EXPECT_THAT(sent.err, HasSubstr("QUEUED:" + id)) << sent.err << h.log();
                EXPECT_THAT(sent.err, Not(HasSubstr("SENT:"))) << sent.err << h.log();
            };
            auto echoed = [&] {
                return rc.wait_for(theirs.substr(theirs.size() - std::min<std::size_t>(theirs.size(), 5)), 30s, from);
            };
            if (while_working) {
                // The message is sent while it works too: the drain at its
                // idle report, before it has read or drawn the keys, finds
                // them the person's.
                ASSERT_TRUE(eventually([&] { return read_file(got) == lines; }, 30s)) << read_file(got);
                rc.type(k.keys);
                send();
                ASSERT_TRUE(prompt_back()) << h.log();
                ASSERT_TRUE(echoed()) << rc.text().substr(from);
            } else {
                ASSERT_TRUE(prompt_back()) << h.log();
                from = rc.size();
                rc.type(k.keys);
                ASSERT_TRUE(echoed()) << rc.text().substr(from);
                send();
            }
            EXPECT_EQ(read_file(got), lines) << "entered before the person's Enter";
            rc.type("\r");
            lines += theirs + "\n" + message + "\n";
            ASSERT_TRUE(eventually([&] { return read_file(got) == lines; }, 30s))
                << read_file(got) << "\n---\n"
                << lines << h.log();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PersonsLineFronts, ::testing::ValuesIn(front_shapes),
                         [](const auto& info) { return std::string(info.param.name); });

// A full-screen program left with a key other than Enter (`less`, then q):
// the key was the program's, and once the shell's idle prompt shows empty
// again a message is typed at once; a half line the person starts there is
// theirs, the message waits for it, and after their Enter both run as written.
TEST(PersonsLine, AShellAfterAFullScreenProgramFreesItsPromptAndHoldsTheNextHalfLine) {
    AdapterHome h;
    const fs::path dir = h.out() / "shells";
    fs::create_directories(dir);
    const fs::path text = dir / "t.txt";
    std::ofstream(text) << "a page of text\n";
    const fs::path repo = h.file("repo");
    fs::create_directories(repo);
    const std::string git = fmt::format("git -C {} -c user.name=n -c user.email=n@e", repo.string());
    // More than a screen of log, so that its pager stays for the q.
    ASSERT_EQ(std::system((git + " init -q && for i in $(seq 40); do " + git +
                           " commit -q --allow-empty -m \"change $i\" || exit 1; done")
                              .c_str()),
              0);
    struct Case {
        const char* adapter;
        std::string command;
        std::string shows;
        std::string quit;
    };
    const std::vector<Case> cases = {
        {"bash", "less " + text.string(), "a page of text", "q"},
        {"bash", "git -C " + repo.string() + " log", "change 40", "q"},
        {"bash", "top", "load average", "q"},
        {"bash", "vim -u NONE " + text.string(), "a page of text", "ZZ"},
        {"bash", "read -n1 -p 'ok? ' a; echo got-$a", "ok? ", "y"},
        // Keys typed while a raw-mode program runs that it throws away
        // unread as it gives the terminal back.
        {"bash",
         "python3 -c 'import termios, time, tty; old = termios.tcgetattr(0); tty.setraw(0); "
         "print(\"flush\" + \"ing\", end=\"\\r\\n\", flush=True); time.sleep(1); "
         "termios.tcsetattr(0, termios.TCSAFLUSH, old)'",
         "flushing", "HALF"},
        {"python", "help(len)", "Return the number of items", "q"},
    };
    std::map<std::string, std::string> endpoints;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const Adapter& a = c.adapter == std::string("bash") ? adapters[0] : adapters[1];
        const std::string id = std::string("fs-") + c.adapter;
        if (!endpoints.contains(id)) {
            ASSERT_NO_FATAL_FAILURE(h.bring_up(id, c.adapter));
            endpoints[id] = id;
        }
        PtyScreen rc({VYN_BINARY, "rc", id});
        ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
        // The program run and left with its key; its shell's prompt back.
        auto run_and_quit = [&] {
            ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << h.log();
            const std::size_t from = rc.size();
            rc.type(c.command + "\r");
            ASSERT_TRUE(rc.wait_for(c.shows, 30s, from)) << rc.text().substr(from);
            ASSERT_TRUE(eventually([&] { return !h.idle(id); }, 30s)) << h.log();
            rc.type(c.quit);
            ASSERT_TRUE(eventually([&] { return h.idle(id); }, 30s)) << h.log();
        };
        // The person's half line there holds the message sent meanwhile.
        ASSERT_NO_FATAL_FAILURE(run_and_quit());
        const fs::path theirs = dir / fmt::format("p{}", n), message = dir / fmt::format("m{}", n);
        const std::string half = a.write(theirs, "P");
        const std::size_t typed_from = rc.size();
        rc.type(half);
        ASSERT_TRUE(rc.wait_for(half.substr(half.size() - 4), 30s, typed_from)) << rc.text().substr(typed_from);
        ASSERT_NO_FATAL_FAILURE(expect_waits(h, id, a.write(message, "M")));
        EXPECT_FALSE(fs::exists(theirs) || fs::exists(message)) << rc.text().substr(typed_from);
        rc.type("\r");
        ASSERT_TRUE(eventually([&] { return written(theirs, a.content("P")) && written(message, a.content("M")); },
                               30s))
            << read_file(theirs) << "|" << read_file(message) << "\n"
            << rc.text().substr(typed_from) << h.log();
        // Nothing typed after the program's key: the message is typed at once.
        ASSERT_NO_FATAL_FAILURE(run_and_quit());
        const fs::path freed = dir / fmt::format("s{}", n);
        ++n;
        auto sent = run_vyn_with(a.write(freed, "S") + "\n", {"send", id});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_THAT(sent.err, Not(HasSubstr("WAITS_FOR_LINE"))) << sent.err << h.log();
        ASSERT_TRUE(eventually([&] { return written(freed, a.content("S")); }, 30s)) << rc.text() << h.log();
    }
}

// Keys typed right after an Enter, in a write of their own, are the start of
// the person's next line however soon or late the prompt's report lands: a
// message waits for that line. With the shipped bash, and with a copy whose
// prompt report comes a second late, as from a daemon short of descriptors.
TEST(PersonsLine, KeysRightAfterAnEnterAreThePersonsLineHoweverLateThePromptReport) {
    AdapterHome h;
    ASSERT_NO_FATAL_FAILURE(h.copy_shipped("bash", "slowbash", [](const fs::path& copy) {
        AdapterHome::replace_in(copy / "session.bashrc", "\"$__vyn_bin\" api state idle",
                                "sleep 1; \"$__vyn_bin\" api state idle");
    }));
    for (const std::string adapter : {"bash", "slowbash"}) {
        SCOPED_TRACE(adapter);
        const std::string id = "ae-" + adapter;
        ASSERT_NO_FATAL_FAILURE(h.bring_up(id, adapter));
        const fs::path dir = h.out() / adapter;
        fs::create_directories(dir);
        PtyScreen rc({VYN_BINARY, "rc", id});
        ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
        // The prompt as the shell draws it after an empty Enter, and its
        // report landed.
        const auto first = h.prompt_reported(id);
        const std::size_t from = rc.size();
        rc.type("\r");
        std::optional<std::string> prompt;
        ASSERT_TRUE(eventually(
            [&] {
                const auto now = h.prompt_reported(id);
                return now && now != first && (prompt = shell_prompt(rc, from)).has_value();
            },
            30s))
            << rc.text();
        // The line wraps onto the next row (the terminal is 80 wide), its
        // last character at the very margin, where the line editor moves
        // the cursor to the next row's start before the next key comes.
        const std::string head = fmt::format("echo P > {}/", dir.string());
        std::size_t name = 1;
        while ((prompt->size() + head.size() + name) % 80 != 0 || prompt->size() + head.size() + name < 80)
            ++name;
        const std::string f(name, 'f');
        const std::string theirs = head + f;
        const std::size_t before = rc.size();
        const auto reported = h.prompt_reported(id);
        rc.type("true\r");
        if (adapter == "slowbash") {
            // The prompt is back (the line editor reads keys), its report not yet.
            ASSERT_TRUE(rc.wait_for("true\r\n", 30s, before)) << rc.text();
            const std::size_t entered = rc.text().find("true\r\n", before) + 6;
            ASSERT_TRUE(eventually([&] { return rc.text().find_first_of("$#", entered) != std::string::npos; }, 30s))
                << rc.text();
            const auto now = h.prompt_reported(id);
            ASSERT_TRUE(!now || now == reported) << "the report came before the keys";
        }
        rc.type(theirs);
        // Echoed to its end (where it wraps, the line editor writes more).
        ASSERT_TRUE(rc.wait_for(theirs.substr(theirs.size() - 20), 30s, before)) << rc.text();
        ASSERT_TRUE(eventually(
            [&] {
                const auto now = h.prompt_reported(id);
                return now && now != reported;
            },
            30s))
            << h.log();
        ASSERT_NO_FATAL_FAILURE(expect_waits(h, id, fmt::format("touch {}", (dir / "g").string())));
        EXPECT_TRUE(files_in(dir).empty()) << rc.text();
        rc.type("\r");
        ASSERT_TRUE(eventually([&] { return written(dir / f, "P\n") && fs::exists(dir / "g"); }, 30s))
            << read_file(dir / f) << "\n"
            << rc.text() << h.log();
        EXPECT_EQ(files_in(dir), (std::set<std::string>{f, "g"}));
    }
}

// Keys whose effect on the line only the screen shows: once it shows the
// line empty where it began, a message is typed at once and runs as written;
// where it shows text of the person's, the message waits.
TEST(PersonsLine, KeysThatLeaveThePromptEmptyHoldNoMail) {
    AdapterHome h;
    ASSERT_NO_FATAL_FAILURE(h.bring_up("em", "bash"));
    const fs::path dir = h.out() / "em";
    fs::create_directories(dir);
    PtyScreen rc({VYN_BINARY, "rc", "em"});
    ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
    // The next prompt's report, after `reported`: the command before it is done.
    auto prompt_after = [&](const std::optional<fs::file_time_type>& reported) {
        return eventually(
            [&] {
                const auto now = h.prompt_reported("em");
                return now && now != reported;
            },
            30s);
    };
    // The prompt drawn on the screen since `since`, as a person waits for it
    // before typing: its report can come before the shell has drawn it, and
    // keys typed before it would begin the line where no prompt stands.
    auto prompt_drawn = [&](std::size_t since) {
        return eventually([&] { return shell_prompt(rc, since).has_value(); }, 30s);
    };
    // Something in the history to bring back.
    const auto first = h.prompt_reported("em");
    const std::size_t drawn_from = rc.size();
    rc.type("true\r");
    ASSERT_TRUE(prompt_after(first)) << h.log();
    ASSERT_TRUE(prompt_drawn(drawn_from)) << rc.text();
    struct Case {
        const char* what;
        std::string keys;
        bool waits;
    };
    const std::vector<Case> cases = {
        {"history up, then down", "\x1b[A\x1b[B", false},
        {"Ctrl-G", "\x07", false},
        {"Escape, then Ctrl-C", "\x1b\x03", false},
        {"history up, then Ctrl-U", "\x1b[A\x15", false},
        {"a word, Ctrl-A, Ctrl-K", "ls -l\x01\x0b", false},
        {"a cursor move, then Ctrl-U keeps what was right of it", "echo Q\x1b[D\x15", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = fmt::format("s{}", n++);
        const std::size_t before = rc.size();
        rc.type(c.keys);
        // The broker has the keys once the terminal drew something for them.
        ASSERT_TRUE(eventually([&] { return rc.size() > before; }, 30s)) << rc.text();
        const std::string message = fmt::format("echo S > {}", (dir / file).string());
        const auto reported = h.prompt_reported("em");
        ASSERT_TRUE(eventually([&] { return h.idle("em"); }, 30s)) << h.log();
        if (c.waits) {
            // Queued, never typed onto the person's text: said to wait for
            // the line, or, on a loaded machine where the session still read
            // as busy, queued behind it; either way it runs as written (below)
            // only once the person's Ctrl-C has dropped that text.
            auto sent = run_vyn_with(message + "\n", {"send", "em"});
            EXPECT_EQ(sent.exit_code, 0) << sent.err;
            EXPECT_THAT(sent.err, HasSubstr("QUEUED:em")) << sent.err << h.log();
            EXPECT_THAT(sent.err, Not(HasSubstr("SENT:"))) << sent.err;
            rc.type("\x03");
        } else {
            auto sent = run_vyn_with(message + "\n", {"send", "em"});
            EXPECT_EQ(sent.exit_code, 0) << sent.err;
            // Typed at once, or queued while the broker still reads the screen
            // (a slow build): never held for a person who typed nothing.
            EXPECT_THAT(sent.err, Not(HasSubstr("WAITS_FOR_LINE"))) << sent.err << h.log();
        }
        ASSERT_TRUE(eventually([&] { return written(dir / file, "S\n"); }, 30s))
            << read_file(dir / file) << "\n"
            << rc.text() << h.log();
        ASSERT_TRUE(prompt_after(reported)) << h.log();
        ASSERT_TRUE(prompt_drawn(before)) << rc.text();
    }
    EXPECT_EQ(files_in(dir).size(), cases.size());
}

// A person who typed half a line and left holds mail for as long as the
// line is theirs: the send names the message and what frees it, the listing
// (text and JSON) and `msg show` say what holds it, and the person's Ctrl-U
// when they come back has it typed.
TEST(PersonsLine, MailHeldByALeftHalfLineIsShownAsHeld) {
    AdapterHome h;
    ASSERT_NO_FATAL_FAILURE(h.bring_up("hl", "bash"));
    const fs::path dir = h.out() / "hl";
    fs::create_directories(dir);
    {
        PtyScreen rc({VYN_BINARY, "rc", "hl"});
        ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
        rc.type("echo half");
        ASSERT_TRUE(rc.wait_for("echo half", 30s)) << rc.text();
        rc.kill();
    }
    const std::string message = fmt::format("echo S > {}", (dir / "s").string());
    auto sent = run_vyn_with(message + "\n", {"send", "hl"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    const auto named = sent.err.find("(vyn msg show ");
    ASSERT_NE(named, std::string::npos) << sent.err;
    const std::string id = sent.err.substr(named + 14, 8);
    EXPECT_THAT(sent.err, HasSubstr("to free it: `vyn rc hl`, then Enter, or Ctrl-U to clear the line)"));
    EXPECT_THAT(sent.err, HasSubstr("QUEUED:hl"));

    const std::string holds = "a person's line at its prompt holds it (for ";
    auto listed = run_vyn({"endpoint", "list"});
    EXPECT_THAT(listed.out + listed.err, HasSubstr("hl: mail waits for it: " + holds)) << listed.out;
    EXPECT_THAT(listed.out + listed.err, HasSubstr("vyn rc hl")) << listed.out;
    EXPECT_THAT(listed.out + listed.err, HasSubstr(", then Enter, or Ctrl-U to clear it")) << listed.out;
    auto json = run_vyn({"--json", "endpoint", "list"});
    EXPECT_THAT(json.out, HasSubstr("\"held_by_line_since_ms\"")) << json.out;
    EXPECT_THAT(json.out, HasSubstr("\"held_by_line\": \"" + holds)) << json.out;
    auto shown = run_vyn({"msg", "show", id});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("held: " + holds)) << shown.out;

    PtyScreen back({VYN_BINARY, "rc", "hl"});
    ASSERT_TRUE(back.wait_for("echo half", 30s)) << back.text();
    back.type("\x15");
    ASSERT_TRUE(eventually([&] { return written(dir / "s", "S\n"); }, 30s)) << back.text() << h.log();
    EXPECT_EQ(files_in(dir), std::set<std::string>{"s"});
    auto after = run_vyn({"endpoint", "list"});
    EXPECT_THAT(after.out + after.err, Not(HasSubstr("mail waits for it"))) << after.out;
}

// A send stopped with Ctrl-C once the daemon took its message whole, while
// the daemon has yet to answer that a person's half line keeps the session
// from taking it: the send waits for that answer, keeps the message in the
// spool itself and says it is kept. Before, it said at once that the daemon
// held the message, which then was in no spool and never ran.
TEST(PersonsLine, ASendStoppedWhileTheDaemonDeclinesItForAPersonsLineKeepsTheMessageAndSaysSo) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_DECLINE_DELAY_MS");
    test_support::ScopedEnv delay("VYN_TEST_DECLINE_DELAY_MS", "2000");
    AdapterHome h;
    ASSERT_NO_FATAL_FAILURE(h.bring_up("hc", "bash"));
    const fs::path dir = h.out() / "hc";
    fs::create_directories(dir);
    {
        PtyScreen rc({VYN_BINARY, "rc", "hc"});
        ASSERT_TRUE(eventually([&] { return rc.size() > 0; }, 30s));
        rc.type("echo half");
        ASSERT_TRUE(rc.wait_for("echo half", 30s)) << rc.text();
        rc.kill();
    }
    const auto input = h.out() / "m.txt";
    std::ofstream(input) << fmt::format("echo C > {}\n", (dir / "c").string());
    const auto out = h.out() / "send.out", err = h.out() / "send.err";
    const auto declines = [&] {
        const std::string log = h.log();
        std::size_t n = 0;
        for (auto at = log.find("TEST_DECLINE_DELAY:"); at != std::string::npos;
             at = log.find("TEST_DECLINE_DELAY:", at + 1))
            ++n;
        return n;
    };
    const auto before = declines();
    const pid_t sender = spawn_vyn({"send", "hc"}, out.string(), err.string(), input.string());
    ASSERT_GT(sender, 0);
    ASSERT_TRUE(eventually([&] { return declines() > before; }, 30s)) << h.log();
    ::kill(sender, SIGINT);
    EXPECT_EQ(wait_vyn(sender), 128 + SIGINT);
    EXPECT_EQ(read_file(err),
              "SEND_WAITING:hc: the daemon took the message whole and is answering — waiting for its answer to say "
              "what became of it (Ctrl-C again to stop now)\n"
              "SEND_INTERRUPTED:hc: stopped after the message was kept in hc's spool — it waits there and goes "
              "to hc from there, once (not taken back: do not send it again)\n");
    // Kept, as said: it runs once the person's line is cleared.
    PtyScreen back({VYN_BINARY, "rc", "hc"});
    ASSERT_TRUE(back.wait_for("echo half", 30s)) << back.text();
    back.type("\x15");
    ASSERT_TRUE(eventually([&] { return written(dir / "c", "C\n"); }, 30s)) << back.text() << h.log();
}

}  // namespace
}  // namespace vyn::test::persons_line
