// The api verb table walked in-process: every verb reaches its arm, the
// caller proof first exactly where the table's proof column says, and an
// unknown id never becomes a directory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "group_test_support.hpp"
#include "vyn/cli/api/dispatch.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/store/apitoken/api_token.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::verb_table_test {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

void no_warm_up() {}

// One line per verb (both `seal` sub-verbs), the endpoint id as "{ID}".
const std::vector<std::vector<std::string>> verb_lines = {
    {"seed", "--pid", "1", "--session-id", "s"},
    {"listen", "{ID}", "--once"},
    {"bind", "{ID}"},
    {"bind-shell", "--link", "L"},
    {"state", "busy", "{ID}"},
    {"echo-gate", "set", "{ID}"},
    {"poll", "{ID}"},
    {"psyche-download", "{ID}"},
    {"worker-start", "{ID}"},
    {"worker-stop", "{ID}"},
    {"worker-poll", "{ID}"},
    {"boundary", "clear", "{ID}", "--to-session-id", "s9"},
    {"session-end", "{ID}"},
    {"presence", "{ID}"},
    {"driven-by", "{ID}"},
    {"endpoint-info", "{ID}"},
    {"seal", "describe", "tok"},
    {"seal", "verify", "tok"},
    {"history-log", "{ID}"},
    {"digest-entry", "{ID}"},
    {"emit", "{ID}", "--type", "text", "p", "--link", "L"},
    {"drive-poll", "{ID}", "--link", "L"},
    {"tunnel", "{ID}", "send", "--link", "L"},
    {"access-refresh", "lab", "{ID}"},
    {"empower", "lab", "{ID}", "--admin-code", "C"},
    {"access-node-mode", "closed", "{ID}"},
    {"access-node-surface-mode", "msg", "open", "{ID}"},
    {"capability"},
    {"hint", "--session", "s"},
    {"io-events", "{ID}"},
    {"now-signal", "{ID}", "--session", "s"},
    {"shutdown", "{ID}"},
    {"owner-shutdown", "{ID}", "--link", "L"},
};

// Bodies that only read, so the walk may let the proof pass and run them in this process.
bool reads_only(const std::vector<std::string>& line) {
    for (const char* verb : {"presence", "driven-by", "io-events"})
        if (line[0] == verb) return true;
    return false;
}

std::string verb_name(const std::vector<std::string>& line) {
    return line[0] == "seal" ? line[0] + " " + line[1] : line[0];
}

struct Outcome {
    int code = -1;
    std::string err;
};

// Parses `api <line>` with "{ID}" replaced and runs the dispatcher in this process.
Outcome dispatch_line(std::vector<std::string> line, const std::string& id) {
    for (auto& word : line)
        if (word == "{ID}") word = id;
    line.insert(line.begin(), "api");
    const auto api = testing::command_of<command::Api>(line);
    CaptureStderr();
    CaptureStdout();
    const int code = api_dispatch_with(api.args, false, no_warm_up);
    (void)GetCapturedStdout();
    return Outcome{code, GetCapturedStderr()};
}

class PerchHome {
  public:
    PerchHome() : env_home_("VYN_HOME", dir_.path.c_str()) {}
    void perch(const std::string& id, const std::string& session) {
        auto dir = *store::endpoint_dir_in(dir_.path / "qavery", id);
        fs::create_directories(dir);
        // The owner is this live process: no rescue can take the perch.
        ASSERT_TRUE(store::info_write_locked(
            dir, store::info_json_new(id, "t", static_cast<std::uint32_t>(::getpid()), session, "ready")));
        ASSERT_TRUE(store::write_api_token(dir, "0123456789abcdef0123456789abcdef"));
    }
    fs::path root() const { return dir_.path / "qavery"; }

  private:
    TempDir dir_;
    ScopedEnv env_home_;
};

// The verb table names its verbs as the group's table does, row for row: the
// records of both are held to one variant while compiling, the words here.
TEST(ApiVerbTable, NamesTheGroupTablesVerbsInItsOrder) {
    std::vector<std::string_view> proof_words;
    for (const auto& row : api_verb_proofs())
        proof_words.push_back(row.word);
    const auto& names = api_verb::table.names();
    EXPECT_EQ(proof_words, std::vector<std::string_view>(names.begin(), names.end()));
}

TEST(ApiVerbTable, EveryVerbReachesItsArmProofFirstWhereTheTableSays) {
    std::map<std::string, Proof> proof_of;
    for (const auto& row : api_verb_proofs())
        proof_of[std::string(row.word)] = row.proof;
    ASSERT_EQ(proof_of.size(), 32u);
    std::set<std::string> walked;
    for (const auto& line : verb_lines)
        walked.insert(line[0]);
    ASSERT_EQ(walked, [&] {
        std::set<std::string> words;
        for (const auto& [word, proof] : proof_of)
            words.insert(word);
        return words;
    }()) << "every verb of the table has a line here";

    PerchHome home;
    home.perch("a1", "s1");
    home.perch("a1-w1", "w1");
    ScopedEnv token("VYN_API_TOKEN", nullptr);
    ScopedEnv session("QAV_SESSION_ID", "s1");
    std::size_t proved = 0;
    for (const auto& line : verb_lines) {
        const auto proof = proof_of.at(line[0]);
        if (proof != Proof::Api && proof != Proof::Worker) continue;
        ++proved;
        const std::string verb = verb_name(line);
        const std::string owner = proof == Proof::Worker ? "a1-w1" : "a1";
        // No perch: the proof refuses before the body runs, and no directory is made.
        auto ghost = dispatch_line(line, "ghost");
        EXPECT_EQ(ghost.code, 1) << verb;
        EXPECT_EQ(ghost.err, "NO_ENDPOINT:ghost has no perch to authenticate against\n") << verb;
        EXPECT_FALSE(fs::exists(home.root() / "ghost")) << verb;
        // Another session of a live owner is refused with the table's proof.
        {
            ScopedEnv stranger("QAV_SESSION_ID", "s2");
            auto other = dispatch_line(line, owner);
            EXPECT_EQ(other.code, 1) << verb;
            EXPECT_EQ(other.err,
                      proof == Proof::Worker
                          ? "AUTH_REFUSED:a1-w1 (need a matching --session-id: the parent's current or the "
                            "worker's registration sid)\n"
                          : "AUTH_REFUSED:a1 (need --token or matching --session-id)\n")
                << verb;
        }
        // The perch's own session passes the proof and reaches the body.
        if (reads_only(line)) {
            auto own = dispatch_line(line, owner);
            EXPECT_FALSE(own.err.starts_with("AUTH_REFUSED:") || own.err.starts_with("NO_ENDPOINT:"))
                << verb << ": " << own.err;
        }
    }
    // The filter above must admit the proved verbs, or the walk asserts nothing.
    EXPECT_GE(proved, 15u);
}

TEST(ApiVerbTable, PathLikeIdsAreRefusedBeforeAnyPathWhereAVerbNamesAnEndpoint) {
    PerchHome home;
    ScopedEnv session("QAV_SESSION_ID", "s1");
    for (const auto& line : verb_lines) {
        const auto verb = verb_name(line);
        const bool names_endpoint = [&] {
            for (const auto& row : api_verb_proofs())
                if (row.word == line[0]) return row.proof == Proof::Api || row.proof == Proof::Worker;
            return false;
        }() || line[0] == "endpoint-info";
        if (!names_endpoint) continue;
        auto escaped = dispatch_line(line, "../x");
        EXPECT_EQ(escaped.code, 1) << verb;
        EXPECT_TRUE(escaped.err.starts_with("INVALID_ID:../x: ")) << verb << ": " << escaped.err;
        EXPECT_EQ(std::count(escaped.err.begin(), escaped.err.end(), '\n'), 1) << verb;
    }
}

TEST(ApiVerbTable, PollWithALinkNeverAsksTheProof) {
    PerchHome home;
    ScopedEnv session("QAV_SESSION_ID", nullptr);
    auto linked = dispatch_line({"poll", "ghost", "--include-deferred", "--link", "L"}, "");
    EXPECT_EQ(linked.code, 1);
    EXPECT_EQ(linked.err, "AUTH_REFUSED:ghost: no instance holds this link token\n");
    auto proved = dispatch_line({"poll", "ghost", "--include-deferred"}, "");
    EXPECT_EQ(proved.err, "NO_ENDPOINT:ghost has no perch to authenticate against\n");
}

}  // namespace vyn::cli::api::verb_table_test
