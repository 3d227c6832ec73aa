// Short forms of a turn payload: which sends and mints a payload asks for,
// what is recorded, and how the mint child is started (a stand-in program
// takes the place of the executable).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyn/cli/api/shortform.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/dispatchresults/dispatch_results.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::shortform_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::DispatchResult;
using store::DispatchStatus;
using test_support::TempDir;

TEST(Shortform, SendOutcomesBecomeStatuses) {
    // The pair is the send's exit code and its no-perch flag. Code 1 appears with both flag
    // values, so the flag decides between no_perch and not_delivered(1); other failures keep their
    // code, as 3 does.
    EXPECT_EQ(dispatch_status_from_send({0, false}), DispatchStatus::delivered());
    EXPECT_EQ(dispatch_status_from_send({1, true}), DispatchStatus::no_perch());
    EXPECT_EQ(dispatch_status_from_send({1, false}), DispatchStatus::not_delivered(1));
    EXPECT_EQ(dispatch_status_from_send({3, false}), DispatchStatus::not_delivered(3));
}

// Owns its strings, because the send callback receives views that need not outlive the call. The
// defaulted equality lets whole vectors of sends be compared.
struct Sent {
    std::string target, sender, body;
    bool operator==(const Sent&) const = default;
};

TEST(Shortform, EveryTargetOfEveryTagIsSentAndRecordedWithOneTime) {
    TempDir dir;
    proto::StringSink err;
    // Directory, time and error sink are all passed in, so the recorded time can be compared
    // exactly as 1234.
    const ShortformWorld world{dir.path, 1234, &err};
    std::vector<Sent> sent;
    auto send = [&](std::string_view target, std::string_view sender, std::string_view body) {
        sent.push_back({std::string(target), std::string(sender), std::string(body)});
        // Both special targets return code 1 and differ in the flag alone, which drives the two
        // failure statuses through the recording path.
        if (target == "gone") return ShortformSendOutcome{1, true};
        if (target == "shut") return ShortformSendOutcome{1, false};
        return ShortformSendOutcome{0, false};
    };

    // The marker sits between backticks, so it counts as code and must cause neither a send nor a
    // record.
    dispatch_shortform_tags_in("a1", "no markers here, `@<x y@>` is code", send, world);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(fs::exists(store::dispatch_results_path(dir.path))) << "no tag touches no file";

    // Two tags with two targets each give four sends, in text order. In the first tag the target
    // list "b2,b3" ends at the first space and the remainder, "hi there", goes unchanged to both.
    dispatch_shortform_tags_in("a1", "first @<b2,b3 hi there@> then @<gone,shut later@>", send, world);
    EXPECT_EQ(sent, (std::vector<Sent>{{"b2", "a1", "hi there"},
                                       {"b3", "a1", "hi there"},
                                       {"gone", "a1", "later"},
                                       {"shut", "a1", "later"}}));
    // One row per target in send order, failures included, and all four share the time 1234.
    EXPECT_EQ(store::dispatch_results_read(dir.path),
              (std::vector<DispatchResult>{{"a1", "b2", DispatchStatus::delivered(), 1234},
                                           {"a1", "b3", DispatchStatus::delivered(), 1234},
                                           {"a1", "gone", DispatchStatus::no_perch(), 1234},
                                           {"a1", "shut", DispatchStatus::not_delivered(1), 1234}}));
    EXPECT_EQ(err.str(), "");

    // Results that cannot be written are one warning; the sends stand.
    const ShortformWorld blocked{dir.path / "nowhere" / "deeper", 1, &err};
    // The parent is created so that a regular file can take the place of the results directory;
    // with a file at that path, nothing can be written beneath it.
    fs::create_directories(dir.path / "nowhere");
    std::ofstream(dir.path / "nowhere" / "deeper") << "a file where the directory should be";
    dispatch_shortform_tags_in("a1", "@<b2 again@>", send, blocked);
    // Four sends from before plus this one: the failed record neither prevents nor repeats the
    // send.
    EXPECT_EQ(sent.size(), 5u);
    EXPECT_TRUE(err.str().starts_with("DISPATCH_RESULTS_WARN:a1: ")) << err.str();
    // Exactly one newline means exactly one warning line.
    EXPECT_EQ(std::count(err.str().begin(), err.str().end(), '\n'), 1);
}

TEST(Shortform, ABareMarkerInAMidTurnSpanIsRefusedAndRecordedOtherwiseMinted) {
    // One closed pair followed by one bare marker. The pair yields "sealed one" in both cases;
    // what becomes of the bare marker depends on the mid-turn flag.
    const std::string text = "done ;;sealed one;; and then ;; the rest of it";
    const std::string refusal =
        "SEAL_BARE_MIDTURN: a bare `;;` seals through END OF OUTPUT, which a mid-turn span has not reached; "
        "close the pair, or place the marker in the turn's closing output\n";
    struct Case {
        const char* what;
        bool mid;
        std::vector<std::string> minted;
        std::string err;
        std::vector<DispatchResult> results;
    };
    // Mid-turn, the bare marker is refused with a line on the error sink and a row that has no
    // target. In closing output it mints everything after the marker, leading space included, and
    // records nothing.
    const Case cases[] = {
        {"mid-turn",
         true,
         {"sealed one"},
         refusal,
         {{"a1", std::nullopt, DispatchStatus::seal_refused("SEAL_BARE_MIDTURN"), 77}}},
        {"closing output", false, {"sealed one", " the rest of it"}, "", {}},
    };
    for (const auto& c : cases) {
        // A new directory per case, otherwise the refusal row from the first would show up in the
        // second.
        TempDir dir;
        proto::StringSink err;
        std::vector<std::string> minted;
        mint_shortform_seals_in(
            "a1", text, c.mid,
            [&](std::string_view id, std::string_view content) {
                // The views are checked and copied inside the callback, as they may not be valid
                // after it returns.
                EXPECT_EQ(id, "a1");
                minted.emplace_back(content);
            },
            ShortformWorld{dir.path, 77, &err});
        EXPECT_EQ(minted, c.minted) << c.what;
        EXPECT_EQ(err.str(), c.err) << c.what;
        EXPECT_EQ(store::dispatch_results_read(dir.path), c.results) << c.what;
    }
}

// A stand-in for the executable: a script that records what it was given.
fs::path stand_in(const fs::path& dir, const std::string& body) {
    const auto path = dir / "mint-stand-in";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before anything tries to run it.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // A newly written file has no execute permission, and without it the script could not be
    // started.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(Shortform, TheMintChildGetsItsArgumentsAndTheContentOnStandardInput) {
    TempDir dir;
    // The script writes the arguments first, then the content to a ".tmp" name, and renames that
    // last. Once this path exists, both files are therefore complete.
    const auto out = dir.path / "seen";
    const auto program =
        stand_in(dir.path, "printf '%s\\n' \"$@\" > '" + out.string() + ".args'\ncat > '" + out.string() +
                               ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n");
    proto::StringSink err;
    // The newline and the dashes would be easy to mangle or misread on a command line; standard
    // input must carry them byte for byte.
    const std::string content = "the decision\nwith two lines and -- dashes";
    spawn_shortform_mint_with(program, "a1", content, 5s, &err);
    EXPECT_EQ(err.str(), "");
    // The child may still be working when the spawn call returns, so the test polls for its last
    // step.
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(out); }, 10s));
    EXPECT_EQ(test_support::read_file(out), content);
    // One argument per line, five in all; the content is not among them.
    EXPECT_EQ(test_support::read_file(out.string() + ".args"),
              "seal\nmint\n--minter\na1\n--from-shortform\n");
}

TEST(Shortform, AMintChildThatDoesNotTakeItsContentInTimeIsStopped) {
    TempDir dir;
    const auto pid_file = dir.path / "pid";
    // exec replaces the shell without changing its process id, so the id written from $$ is that
    // of the sleeping process. It does not read standard input, which leaves the writer stuck once
    // the pipe is full.
    const auto program =
        stand_in(dir.path, "echo $$ > '" + pid_file.string() + ".tmp'\nmv '" + pid_file.string() + ".tmp' '" +
                               pid_file.string() + "'\nexec sleep 60\n");
    proto::StringSink err;
    // More than a pipe holds, so the write must wait on the reader.
    spawn_shortform_mint_with(program, "a1", std::string(1 << 20, 'x'), 1s, &err);
    // The limit of 1s passed above is reported in milliseconds, hence 1000 ms.
    EXPECT_EQ(
        err.str(),
        "SEAL_SHORTFORM_WARN:a1: could not start the mint (it did not take its content within 1000 ms, so "
        "it was stopped)\n");
    // A child stopped before it even wrote its pid is gone all the same.
    if (fs::exists(pid_file)) {
        const pid_t pid = std::stoi(test_support::read_file(pid_file));
        // Signal 0 delivers nothing and just tests whether the process exists. An exited child
        // that has not been reaped still exists for this test, so passing means it was reaped as
        // well.
        EXPECT_TRUE(test_support::eventually([&] { return ::kill(pid, 0) != 0; }, 10s))
            << "the child is gone";
    }

    proto::StringSink missing;
    // A program that cannot be started gives the same warning prefix as a timeout; the reason in
    // parentheses is left unchecked.
    spawn_shortform_mint_with(dir.path / "no-such-program", "a1", "x", 1s, &missing);
    EXPECT_TRUE(missing.str().starts_with("SEAL_SHORTFORM_WARN:a1: could not start the mint ("))
        << missing.str();
}

}  // namespace vyn::cli::api::shortform_test
