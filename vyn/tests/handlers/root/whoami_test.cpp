// The SELF block's lines and the two sentences that name how a caller was
// recognised as an endpoint's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/cli/handlers/root/whoami.hpp"

namespace vyn::cli::whoami_test {
namespace {

TEST(SelfStatusBlock, LinesInOrderAndEmptyTextsLeaveNothing) {
    struct Case {
        std::optional<std::string> note;
        std::optional<std::string> at;
        SelfDetail extras;
        std::string want;
    };
    SelfDetail all;
    all.psyche_host_error = store::PsycheHostError{"spawn failed", "T1", 1, {}};
    all.drop_dir = "/w/drop";
    all.translation_fault = "bad map";
    all.host_error = "pty gone";
    SelfDetail empties;
    empties.drop_dir = "";
    empties.translation_fault = "";
    empties.host_error = "";
    SelfDetail plural;
    plural.psyche_host_error = store::PsycheHostError{"x", "T2", 0, {}};
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {}, "SELF: ep1  live_agent  ready=true alive=false"},
        {"", "", empties, "SELF: ep1  live_agent  ready=true alive=false"},
        {"reviews code",
         "box (12345678\u2026)",
         {},
         "SELF: ep1  live_agent  ready=true alive=false  \u2014 reviews code  (self @ box (12345678\u2026))"},
        {std::nullopt, std::nullopt, plural,
         "SELF: ep1  live_agent  ready=true alive=false\n  psyche-host: FAILED (x; 0 attempts; T2)"},
        {std::nullopt, "n", all,
         "SELF: ep1  live_agent  ready=true alive=false  (self @ n)\n"
         "  psyche-host: FAILED (spawn failed; 1 attempt; T1)\n"
         "  commune drop dir: /w/drop\n"
         "  input-translation: FAILED (bad map) \u2014 typed input may not reach this session; start a fresh "
         "one "
         "with `vyn endpoint start <id>`\n"
         "  host: FAILED \u2014 the daemon could not host or resume this endpoint (pty gone)"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(self_status_block("ep1", "live_agent  ready=true alive=false", cases[i].note, cases[i].at,
                                    cases[i].extras),
                  cases[i].want)
            << "case " << i;
    EXPECT_EQ(self_status_block("ep2", "(no local perch)", std::nullopt, "n", {}),
              "SELF: ep2  (no local perch)  (self @ n)");
}

TEST(IdentitySource, SentenceAndRemedyPerKind) {
    const CallerEvidence env{CallerEvidence::Kind::EnvVar, "QAV_SESSION_ID"};
    const CallerEvidence hosted{CallerEvidence::Kind::HostedSession, "ep1"};
    EXPECT_EQ(describe_identity_source(env), "$QAV_SESSION_ID is set");
    EXPECT_EQ(describe_identity_source(hosted), "this process runs inside hosted session 'ep1'");
    EXPECT_EQ(identity_source_remedy(env),
              "if you are a human whose shell inherited this, clear it and re-run: unset QAV_SESSION_ID");
    EXPECT_EQ(
        identity_source_remedy(hosted),
        "run this from a terminal of your own \u2014 a shell that is not descended from an agent's hosted "
        "session");
}

}  // namespace
}  // namespace vyn::cli::whoami_test
