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
using ::testing::internal::GetCapturedStderr;

void no_warm_up() {}

std::string not_built(const std::string& verb) {
    return "NOT_BUILT: `vyn api " + verb + "` is not part of this build yet; nothing was done\n";
}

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

// Verbs with a body of their own are tested beside it, not walked here.
bool has_body(const std::vector<std::string>& line) {
    for (const char* verb : {"seed", "listen", "bind", "state", "echo-gate", "presence", "driven-by", "io-events",
                             "poll", "worker-start", "worker-stop", "worker-poll", "shutdown", "emit", "hint",
                             "now-signal", "access-refresh", "empower", "access-node-mode",
                             "access-node-surface-mode", "endpoint-info", "boundary", "session-end", "history-log",
                             "digest-entry", "psyche-download", "capability", "seal", "bind-shell", "drive-poll",
                             "tunnel", "owner-shutdown"})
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
    const int code = api_dispatch_with(api.args, false, no_warm_up);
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
    for (const auto& line : verb_lines) {
        if (has_body(line)) continue;
        const auto proof = proof_of.at(line[0]);
        const bool wrapped = proof == Proof::Api || proof == Proof::Worker;
        const std::string verb = verb_name(line);
        // No perch: a wrapped verb is refused by the proof and its body never runs.
        auto ghost = dispatch_line(line, "ghost");
        EXPECT_EQ(ghost.code, 1) << verb;
        EXPECT_EQ(ghost.err,
                  wrapped ? "NO_ENDPOINT:ghost has no perch to authenticate against\n" : not_built(verb))
            << verb;
        EXPECT_FALSE(fs::exists(home.root() / "ghost")) << verb;
        // The perch's own session, from the environment, passes to the body.
        auto own = dispatch_line(line, proof == Proof::Worker ? "a1-w1" : "a1");
        EXPECT_EQ(own.code, 1) << verb;
        EXPECT_EQ(own.err, not_built(verb)) << verb;
        // Another session of a live owner: refused where the table proves, else the body runs.
        ScopedEnv stranger("QAV_SESSION_ID", "s2");
        auto other = dispatch_line(line, proof == Proof::Worker ? "a1-w1" : "a1");
        const std::string refusal =
            proof == Proof::Worker
                ? "AUTH_REFUSED:a1-w1 (need a matching --session-id: the parent's current or the "
                  "worker's registration sid)\n"
                : "AUTH_REFUSED:a1 (need --token or matching --session-id)\n";
        EXPECT_EQ(other.err, wrapped ? refusal : not_built(verb)) << verb;
    }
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
