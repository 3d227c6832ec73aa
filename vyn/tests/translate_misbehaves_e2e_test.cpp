// A translation program that misbehaves, through the built binary on a fresh
// home and a real daemon, each a copy of the shipped bash adapter whose
// `translate` was edited as an adapter author's mistake would: one that floods
// its output is given up within its message's budget, with the daemon's memory
// bounded and the message kept; one that hangs never has its message answered
// SENT or marked delivered, and the message runs once a working program is
// back; one that ends after its first commit, while that message is still
// being typed, never has the next message typed into the same line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/spool_maintenance.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::translate_misbehaves {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::eventually;
using test_support::read_file;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();
const fs::path shipped_bash = vyn_bin_dir.parent_path() / "share" / "vyn" / "adapters" / "bash";

class MisbehavingHome : public BinaryHome {
  public:
    MisbehavingHome() {
        keep_access_policy();
        auto installed = run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
    }
    ~MisbehavingHome() { (void)run_vyn({"node", "stop", "--force"}); }
    fs::path dir(const std::string& id) const { return home() / "qavery" / id; }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
    fs::path copy() const { return file("bashx"); }
    // A copy of the shipped bash adapter, named `bashx`, whose `translate` is
    // `script`; the shipped program stays beside it as `translate.shipped`.
    void bash_copy_with(const std::string& script) const {
        fs::copy(shipped_bash, copy(), fs::copy_options::recursive);
        std::string manifest = read_file(copy() / "manifest.toml");
        const auto at = manifest.find("name = \"bash\"");
        ASSERT_NE(at, std::string::npos) << manifest;
        manifest.replace(at, 13, "name = \"bashx\"");
        std::ofstream(copy() / "manifest.toml", std::ios::trunc) << manifest;
        fs::rename(copy() / "translate", copy() / "translate.shipped");
        write_executable(copy() / "translate", script);
        ASSERT_TRUE(runtime::registry::registry_add(store::adapters_dir_in(home()), copy(), 1));
    }
    // The author mends it: the shipped program is back in its place.
    void mend_copy() const {
        fs::copy_file(copy() / "translate.shipped", copy() / "translate.new");
        fs::rename(copy() / "translate.new", copy() / "translate");
    }
    std::uint64_t waiting(const std::string& id) const {
        auto count = store::spool_count_pending(dir(id));
        return count ? *count : 0;
    }
};

// Resident memory of a process, in MiB.
long rss_mib(int pid) {
    std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
    return -1;
}

std::string file_text(const fs::path& path) {
    return fs::exists(path) ? read_file(path) : std::string();
}

TEST(TranslateMisbehaves, AFloodingProgramIsGivenUpWithinItsBudgetAndTheDaemonStaysSmall) {
    // The budget, not the deadline, is what gives it up here: on a loaded
    // machine the terminal takes the flood slowly enough that the default
    // deadline could come first (the hanging program's test holds that one).
    test_support::ScopedEnv deadline("VYN_INJECT_COMMIT_DEADLINE_MS", "60000");
    MisbehavingHome h;
    ASSERT_NO_FATAL_FAILURE(h.bash_copy_with("#!/bin/sh\nexec yes '{\"type\":\"text\",\"text\":\"y\"}'\n"));
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "bx", "--adapter", "bashx"}).exit_code, 0);
    (void)run_vyn({"endpoint", "start", "bx"});
    const auto pid = h.daemon_pid();
    ASSERT_TRUE(pid);
    const fs::path ran = h.file("qa");
    auto sent = run_vyn_with(fmt::format("echo A-RAN > {}\n", ran.string()), {"send", "bx"});
    EXPECT_THAT(sent.err + sent.out, Not(HasSubstr("SENT:bx"))) << sent.err;
    // The program is given up for typing more than the message can become,
    // and the listing says so.
    ASSERT_TRUE(eventually([&] { return h.log().find("INJECT_OVERRUN:bx: it typed more than") != std::string::npos; },
                           60s))
        << h.log();
    auto listed = run_vyn({"endpoint", "list"});
    EXPECT_THAT(listed.out + listed.err, HasSubstr("bx: its translation program failed (it typed more than"));
    // The message is kept: waiting, or parked for `vyn msg show` when the
    // flood was typed before it.
    EXPECT_TRUE(h.waiting("bx") > 0 || h.log().find("INJECT_PARKED:bx") != std::string::npos) << h.log();
    EXPECT_FALSE(fs::exists(ran));
    // Every send rebuilds the program, which floods again: the daemon holds
    // at most the bound of unread commands for it, whatever it prints.
    long most = 0;
    for (int i = 0; i < 3; ++i) {
        (void)run_vyn_with(fmt::format("echo B{}\n", i), {"send", "bx"});
        most = std::max(most, rss_mib(static_cast<int>(*pid)));
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, rss_mib(static_cast<int>(*pid)));
        std::this_thread::sleep_for(200ms);
    }
    // Generous for a sanitized build; the flood grew it past a gigabyte.
    EXPECT_LT(most, 700) << "MiB resident at most";
}

TEST(TranslateMisbehaves, AHangingProgramNeverHasItsMessageAnsweredSentAndItRunsOnceMended) {
    // A shorter deadline for the program's answer keeps the test short; the
    // default only makes each miss longer.
    test_support::ScopedEnv deadline("VYN_INJECT_COMMIT_DEADLINE_MS", "1500");
    MisbehavingHome h;
    ASSERT_NO_FATAL_FAILURE(h.bash_copy_with("#!/bin/sh\nexec sleep 100000\n"));
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "bx", "--adapter", "bashx"}).exit_code, 0);
    (void)run_vyn({"endpoint", "start", "bx"});
    const fs::path ran = h.file("qa");
    for (int i = 0; i < 2; ++i) {
        auto sent = run_vyn_with(fmt::format("echo A{}-RAN >> {}\n", i, ran.string()), {"send", "bx"});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_THAT(sent.err + sent.out, Not(HasSubstr("SENT:bx"))) << sent.err;
        EXPECT_THAT(sent.err, HasSubstr("QUEUED:bx")) << sent.err;
    }
    // It is shown broken, as one that ends is.
    ASSERT_TRUE(eventually(
        [&] {
            auto listed = run_vyn({"endpoint", "list"});
            return (listed.out + listed.err).find("bx: its translation program failed (it did not answer") !=
                   std::string::npos;
        },
        30s));
    // The daemon's drains retry it through the hanging program: the messages
    // stay waiting, never taken for delivered, and are counted while a drain
    // holds them for a try.
    ASSERT_TRUE(eventually([&] { return h.log().find("TRANSLATION_COMMIT_MISS_AGAIN:bx") != std::string::npos; },
                           60s))
        << h.log();
    EXPECT_EQ(h.waiting("bx"), 2u) << h.log();
    EXPECT_FALSE(fs::exists(ran));

    h.mend_copy();
    ASSERT_TRUE(eventually([&] { return file_text(ran) == "A0-RAN\nA1-RAN\n"; }, 120s))
        << file_text(ran) << "\n" << h.log();
    // Settled once the drain has the broker's answer, which may come after
    // the program ran them.
    EXPECT_TRUE(eventually([&] { return h.waiting("bx") == 0u; }, 30s)) << h.waiting("bx");
    std::this_thread::sleep_for(3s);  // a second typing would show by now
    EXPECT_EQ(file_text(ran), "A0-RAN\nA1-RAN\n");
}

// A send to an idle session whose program hangs waits out both tries of its
// message, and the fault line it gets says so, not one deadline.
TEST(TranslateMisbehaves, AHangingProgramsLineCountsTheTriesItsSenderWaitedOut) {
    test_support::ScopedEnv deadline("VYN_INJECT_COMMIT_DEADLINE_MS", "1500");
    MisbehavingHome h;
    ASSERT_NO_FATAL_FAILURE(h.bash_copy_with("#!/bin/sh\nexec sleep 100000\n"));
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "bx", "--adapter", "bashx"}).exit_code, 0);
    (void)run_vyn({"endpoint", "start", "bx"});
    ASSERT_TRUE(eventually(
        [&] {
            auto dir = store::endpoint_dir_in(h.home() / "qavery", "bx");
            return dir && store::is_idle_in(*dir);
        },
        30s));
    const auto began = std::chrono::steady_clock::now();
    auto sent = run_vyn_with("echo never\n", {"send", "bx"});
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(sent.err.ends_with("QUEUED:bx\n")) << sent.err;
    EXPECT_GE(waited, 3000ms);
    EXPECT_THAT(sent.err, HasSubstr("TRANSLATION_FAULT:bx: its translation program failed (it did not answer "
                                    "within 1500 ms, 2 tries in a row)"))
        << sent.err << h.log();
    EXPECT_EQ(h.waiting("bx"), 1u);
}

// A drain that is killed while it waits on the hanging program for the
// messages it took (a sender stopped with Ctrl-C, a brain killed) leaves them
// waiting for the next one, not taken for delivered by no one.
TEST(TranslateMisbehaves, MessagesADrainTookWhenItIsKilledRunOnceMended) {
    test_support::ScopedEnv deadline("VYN_INJECT_COMMIT_DEADLINE_MS", "1500");
    MisbehavingHome h;
    ASSERT_NO_FATAL_FAILURE(h.bash_copy_with("#!/bin/sh\nexec sleep 100000\n"));
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "bx", "--adapter", "bashx"}).exit_code, 0);
    (void)run_vyn({"endpoint", "start", "bx"});
    const fs::path ran = h.file("qa");
    for (int i = 0; i < 2; ++i) {
        auto sent = run_vyn_with(fmt::format("echo A{}-RAN >> {}\n", i, ran.string()), {"send", "bx"});
        EXPECT_THAT(sent.err, HasSubstr("QUEUED:bx")) << sent.err;
    }
    // A drain other than the daemon's own holds them: it is killed.
    const auto daemon = h.daemon_pid();
    ASSERT_TRUE(daemon);
    std::optional<std::uint32_t> killed;
    ASSERT_TRUE(eventually(
        [&] {
            auto rows = store::spool_audit(h.dir("bx"));
            if (!rows || rows->size() != 2) return false;
            for (const auto& row : *rows)
                if (!row.delivered || !row.taken_pid || *row.taken_pid == *daemon) return false;
            killed = *(*rows)[0].taken_pid;
            return ::kill(static_cast<pid_t>(*killed), SIGKILL) == 0;
        },
        60s))
        << h.log();
    h.mend_copy();
    ASSERT_TRUE(eventually([&] { return file_text(ran) == "A0-RAN\nA1-RAN\n"; }, 120s))
        << "killed " << *killed << ": " << file_text(ran) << "\n" << h.log();
    std::this_thread::sleep_for(3s);  // a second typing would show by now
    EXPECT_EQ(file_text(ran), "A0-RAN\nA1-RAN\n");
}

TEST(TranslateMisbehaves, AMessageIsNeverTypedIntoTheLineOfOneAnEndedProgramStillTypes) {
    MisbehavingHome h;
    // It answers its first message and ends, as a program that crashes after
    // its commit would; every rebuild of it does the same.
    ASSERT_NO_FATAL_FAILURE(
        h.bash_copy_with("#!/bin/sh\nhead -n 2 | \"$(dirname \"$0\")/translate.shipped\"\n"));
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "bx", "--adapter", "bashx"}).exit_code, 0);
    (void)run_vyn({"endpoint", "start", "bx"});
    const fs::path qa = h.file("qa"), qb = h.file("qb");
    std::string text;
    for (int i = 0; text.size() < 600'000; ++i)
        text += fmt::format("{}Q", i);
    vyn::test::Run first;
    std::thread long_send([&] {
        first = run_vyn_with(fmt::format("printf %s '{}' > {}\n", text, qa.string()), {"send", "bx"});
    });
    // The program has ended while its one message is still being typed.
    const bool ended = eventually(
        [&] { return h.log().find("TRANSLATION_FAULT:bx: the translation program ended by itself") != std::string::npos; },
        30s);
    auto second = run_vyn_with(fmt::format("echo B-RAN > {}\n", qb.string()), {"send", "bx"});
    long_send.join();
    ASSERT_TRUE(ended) << h.log();
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(second.exit_code, 0) << second.err;
    ASSERT_TRUE(eventually([&] { return fs::exists(qb) && fs::exists(qa) && file_text(qa).size() >= text.size(); },
                           90s))
        << fs::exists(qa) << " " << fs::exists(qb) << " " << file_text(qb).size() << "\n" << h.log();
    EXPECT_EQ(file_text(qa), text);
    EXPECT_EQ(file_text(qb), "B-RAN\n");
}

// A program that types part of a line and ends: the message is parked (its
// sender told so, exit 1), and the listing's note, which says the waiting
// messages are typed once the program is mended, says the parked one is not,
// naming it; `vyn msg show` of it shows what was sent.
TEST(TranslateMisbehaves, AMessageAProgramDiedTypingIsNamedParkedByTheListingNotPromisedTyped) {
    MisbehavingHome h;
    ASSERT_NO_FATAL_FAILURE(
        h.bash_copy_with("#!/bin/sh\nread init\nread event\necho '{\"text\":\"echo PART\"}'\nexit 0\n"));
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "bx", "--adapter", "bashx"}).exit_code, 0);
    (void)run_vyn({"endpoint", "start", "bx"});
    // Sent to the idle session, so the sender is the one told.
    ASSERT_TRUE(eventually(
        [&] {
            auto dir = store::endpoint_dir_in(h.home() / "qavery", "bx");
            return dir && store::is_idle_in(*dir);
        },
        30s));
    const fs::path ran = h.file("qa");
    auto sent = run_vyn_with(fmt::format("echo A-RAN >> {}\n", ran.string()), {"send", "bx"});
    EXPECT_EQ(sent.exit_code, 1) << sent.err << h.log();
    std::smatch id;
    ASSERT_TRUE(
        std::regex_search(sent.err, id, std::regex("INJECT_PARKED:bx: .* \\(vyn msg show ([A-Z2-9]+)\\)")))
        << sent.err;
    std::string note;
    ASSERT_TRUE(eventually(
        [&] {
            auto listed = run_vyn({"endpoint", "list"});
            note = listed.out + listed.err;
            return note.find("bx: its translation program failed") != std::string::npos;
        },
        30s))
        << note;
    EXPECT_THAT(note,
                HasSubstr(fmt::format("then types them (no restart needed); one typed in part and stopped is "
                                      "parked, never typed again (the latest: vyn msg show {})",
                                      id[1].str())));
    auto shown = run_vyn({"msg", "show", id[1].str()});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr(fmt::format("---\necho A-RAN >> {}\n", ran.string()))) << shown.out;
    EXPECT_FALSE(fs::exists(ran));
}

// What a program printed last, from the end of its `.translation-errors`: the
// number of its last whole "translate debug N:" line (0 when none is there yet).
long last_debug_count(const fs::path& errors) {
    std::ifstream in(errors, std::ios::binary | std::ios::ate);
    if (!in) return 0;
    const std::streamoff size = in.tellg();
    const std::streamoff from = std::max<std::streamoff>(0, size - 4096);
    in.seekg(from);
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    tail.resize(static_cast<std::size_t>(in.gcount()));
    long last = 0;
    static const std::regex line("translate debug ([0-9]+): [^\n]*\n");
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), line); it != std::sregex_iterator(); ++it)
        last = std::stol((*it)[1].str());
    return last;
}

// A program that prints debug lines on its standard error in a loop while it
// runs: its `.translation-errors` stays near its bound however much it
// prints, ends with what it printed last, and when it then fails the
// listing shows those last lines.
TEST(TranslateMisbehaves, AProgramThatPrintsWithoutEndKeepsItsErrorsFileBoundedWithItsLatestLines) {
    MisbehavingHome h;
    const fs::path stop = h.file("stop-printing");
    // About 100 bytes a line.
    ASSERT_NO_FATAL_FAILURE(h.bash_copy_with(fmt::format(
        "#!/bin/sh\ni=0\nwhile [ ! -e '{}' ]; do i=$((i+1)); echo \"translate debug $i: a line it prints again "
        "and again, as a program left at its most talkative does\" >&2; done\n"
        "echo \"translate gives up after $i lines\" >&2\nexit 3\n",
        stop.string())));
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "bx", "--adapter", "bashx"}).exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "start", "bx"}).exit_code, 0);
    const fs::path errors = h.dir("bx") / ".translation-errors";
    constexpr std::uint64_t line_bytes = 100;
    constexpr auto bound = proto::limits::translation_errors_bytes;
    std::uint64_t largest = 0;
    long printed = 0;
    // Until it has printed many times what the file may hold.
    const bool long_enough = eventually(
        [&] {
            std::error_code ec;
            largest = std::max<std::uint64_t>(largest, fs::file_size(errors, ec));
            printed = last_debug_count(errors);
            return static_cast<std::uint64_t>(printed) * line_bytes > 16 * bound;
        },
        90s);
    // Past the bound only by what it prints before the daemon looks.
    EXPECT_LE(largest, 2 * bound) << printed << " lines printed";
    ASSERT_TRUE(long_enough) << printed << " lines printed, the file at most " << largest << " bytes";
    std::ofstream(stop) << "";
    std::string listed;
    ASSERT_TRUE(eventually(
        [&] {
            auto run = run_vyn({"endpoint", "list"});
            listed = run.out + run.err;
            return listed.find("translate gives up after") != std::string::npos;
        },
        30s))
        << listed << h.log();
    std::smatch last;
    ASSERT_TRUE(std::regex_search(listed, last, std::regex("translate gives up after ([0-9]+) lines"))) << listed;
    const long count = std::stol(last[1].str());
    // It may have seen the stop file right after the last look.
    EXPECT_GE(count, printed);
    // The lines before it are the ones it printed just before.
    EXPECT_THAT(listed, HasSubstr(fmt::format("translate debug {}: a line it prints", count))) << listed;
    EXPECT_THAT(listed, HasSubstr(fmt::format("translate debug {}: a line it prints", count - 1))) << listed;
    EXPECT_LE(fs::file_size(errors), 2 * bound);
    EXPECT_EQ(last_debug_count(errors), count);
    EXPECT_EQ(read_file(errors).find('\0'), std::string::npos) << "a hole where the head was cut";
}

}  // namespace
}  // namespace vyn::test::translate_misbehaves
