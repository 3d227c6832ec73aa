// The caller proof on a perch as the start-up verbs leave one: the token,
// the recorded session, the dead-owner rescue with its guards, the worker
// proof, the flag resolution and the wrapper's refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "vyn/cli/api/auth.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/apitoken/api_token.hpp"
#include "vyn/store/custody/psyche_custody.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::caller_proof_test {

using test_support::ScopedEnv;
using test_support::TempDir;

// Checks who may act as an endpoint, by laying out endpoint directories under a temporary root and
// running the proof functions over them. Perches writes the records and owns the sink that a
// ProofWorld points to, so a test can compare the outcome, the printed lines and the session left
// on disk. A dead-owner rescue rewrites the recorded session, so cases that might trigger one get
// a fresh Perches, while the worker table shares one. The pid of this process stands for a live
// owner and gone_pid for a dead one.
constexpr const char* token = "0123456789abcdef0123456789abcdef";

// A pid that no process holds any more: a child that exited and was reaped.
std::uint32_t gone_pid() {
    pid_t child = ::fork();
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which could
    // otherwise print test output twice.
    if (child == 0) ::_exit(0);
    // An exited child keeps its pid as a zombie until it is waited for, so the wait has to come
    // before the pid is handed out as dead.
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

class Perches {
  public:
    Perches() : root_(dir_.path / "qavery") { std::filesystem::create_directories(root_); }

    // An endpoint record as a bind writes one: its session, its owner's pid and its token.
    store::Path add(const std::string& id, const std::string& session, store::PidValue pid,
                    std::optional<std::string> token_text = std::nullopt) {
        auto dir = store::endpoint_dir_in(root_, id);
        EXPECT_TRUE(dir);
        std::filesystem::create_directories(*dir);
        auto record = store::info_json_new(id, "2026-01-01T00:00:00Z", 1, session, "ready");
        // The record is built with pid 1 and then gets the caller's value, so a case can record a
        // live number, a dead one or a text.
        record.pid = std::move(pid);
        EXPECT_TRUE(store::info_write_locked(*dir, record));
        // Without a token text no token file is written, which leaves the session as the only
        // possible proof.
        if (token_text) {
            EXPECT_TRUE(store::write_api_token(*dir, *token_text));
        }
        return *dir;
    }
    std::string session_of(const std::string& id) const {
        auto record = store::info_read(*store::endpoint_dir_in(root_, id));
        return record ? record->session_id : "<none>";
    }
    // The world points at this object's own sink, so it must not outlive the Perches it came from.
    // Lines from successive calls add up in that sink.
    ProofWorld world() { return ProofWorld{root_, &err_}; }
    std::string lines() const { return err_.str(); }
    const store::Path& root() const { return root_; }

  private:
    // Members are initialised in the order they are declared, and root_ is built from dir_.path,
    // so dir_ has to stay first.
    TempDir dir_;
    store::Path root_;
    proto::StringSink err_;
};

// The token comes first and the session second; both have the same type, so swapped arguments
// would still compile.
ApiAuth with(std::optional<std::string> tok, std::optional<std::string> sid) {
    return ApiAuth{std::move(tok), std::move(sid)};
}

TEST(ApiProof, TokenAndRecordedSession) {
    // A live owner keeps the dead-owner rescue out of play, so a session that does not match is
    // refused and not adopted.
    const auto alive = store::PidValue::number(static_cast<std::uint32_t>(::getpid()));
    struct Case {
        const char* what;
        ApiAuth auth;
        AuthOutcome want;
    };
    // One matching proof is enough: "ffff" with "s1" passes on the session although the token is
    // wrong. Matching is exact, so "S1" and "s1 " fail. A line break is tolerated in the stored
    // token but not in the presented one.
    const Case cases[] = {
        {"token alone", with(token, std::nullopt), AuthOutcome::Authorized},
        {"token beats a wrong session of a live owner", with(token, "zz"), AuthOutcome::Authorized},
        {"wrong token, recorded session", with("ffff", "s1"), AuthOutcome::Authorized},
        {"token with a line break presented", with(std::string(token) + "\n", std::nullopt),
         AuthOutcome::Refused},
        {"wrong token, no session", with("ffff", std::nullopt), AuthOutcome::Refused},
        {"session differs only in case", with(std::nullopt, "S1"), AuthOutcome::Refused},
        {"session with a blank", with(std::nullopt, "s1 "), AuthOutcome::Refused},
        {"nothing", with(std::nullopt, std::nullopt), AuthOutcome::Refused},
    };
    for (const auto& c : cases) {
        Perches perches;
        // The stored token carries a line break, as a hand-written file would.
        auto dir = perches.add("a1", "s1", alive);
        ASSERT_TRUE(store::write_api_token(dir, std::string(token) + "\n"));
        EXPECT_EQ(api_auth_check("a1", c.auth, perches.world()), c.want) << c.what;
        EXPECT_EQ(perches.lines(), "") << c.what;
        EXPECT_EQ(perches.session_of("a1"), "s1") << c.what;
    }
}

TEST(ApiProof, NoRecordIsNoEndpointWhateverIsPresented) {
    Perches perches;
    auto dir = store::endpoint_dir_in(perches.root(), "a1");
    std::filesystem::create_directories(*dir);
    // The directory and the matching token exist, but no info record does. Both checks must
    // therefore answer NoEndpoint, even to a caller whose token is right.
    ASSERT_TRUE(store::write_api_token(*dir, token));
    EXPECT_EQ(api_auth_check("a1", with(token, "s1"), perches.world()), AuthOutcome::NoEndpoint);
    EXPECT_EQ(api_worker_auth_check("a1", with(token, "s1"), perches.world()), AuthOutcome::NoEndpoint);
}

TEST(ApiProof, AnEndpointWithoutARecordedSessionIsProvedOnlyByItsToken) {
    Perches perches;
    // The dead pid alone would invite a rescue. With an empty recorded session there is none to
    // replace, so "s2" is refused and the record stays empty.
    perches.add("a1", "", store::PidValue::number(gone_pid()), token);
    EXPECT_EQ(api_auth_check("a1", with(std::nullopt, "s2"), perches.world()), AuthOutcome::Refused);
    EXPECT_EQ(perches.session_of("a1"), "");
    EXPECT_EQ(api_auth_check("a1", with(token, std::nullopt), perches.world()), AuthOutcome::Authorized);
}

TEST(ApiProof, DeadOwnerRescueRepinsOnceAndThenProvesBySession) {
    Perches perches;
    const auto pid = gone_pid();
    // The token is stored but never presented here, so the first success can come only from the
    // rescue.
    perches.add("a1", "s1", store::PidValue::number(pid), token);
    EXPECT_EQ(api_auth_check("a1", with(std::nullopt, "s2"), perches.world()), AuthOutcome::Authorized);
    EXPECT_EQ(perches.lines(), "SESSION_REPIN:a1: dead owner (pid " + std::to_string(pid) +
                                   ") — re-pinned session s1 -> s2 (dead-owner rescue)\n");
    EXPECT_EQ(perches.session_of("a1"), "s2");
    // From now on the new session proves itself by the record, without a line.
    const auto lines_after_repin = perches.lines();
    // The sink still holds the first line, so unchanged text shows that the second call matched
    // the record and did not re-pin again.
    EXPECT_EQ(api_auth_check("a1", with(std::nullopt, "s2"), perches.world()), AuthOutcome::Authorized);
    EXPECT_EQ(perches.lines(), lines_after_repin);
}

TEST(ApiProof, RescueRefusals) {
    struct Case {
        const char* what;
        std::function<void(Perches&)> setup;
        std::string line;  // what the proof prints
    };
    // Each case breaks one condition of the rescue: the owner lives, or "s2" already belongs to a
    // top-level endpoint, a nested one or a psyche. The other holders have dead owners too, so a
    // recorded session counts as held whatever its owner's state. Only the custody case prints a
    // line.
    const Case cases[] = {
        {"owner alive",
         [](Perches& p) {
             p.add("a1", "s1", store::PidValue::number(static_cast<std::uint32_t>(::getpid())));
         },
         ""},
        {"session held by another top-level endpoint",
         [](Perches& p) {
             p.add("a1", "s1", store::PidValue::number(gone_pid()));
             p.add("b1", "s2", store::PidValue::number(gone_pid()));
         },
         ""},
        {"session held by a nested endpoint",
         [](Perches& p) {
             p.add("a1", "s1", store::PidValue::number(gone_pid()));
             p.add("b1", "s9", store::PidValue::number(gone_pid()));
             p.add("b1-w1", "s2", store::PidValue::number(gone_pid()));
         },
         ""},
        {"session is a psyche's custody",
         [](Perches& p) {
             p.add("a1", "s1", store::PidValue::number(gone_pid()));
             auto psyche = store::endpoint_dir_in(p.root(), "b1-psyche");
             std::filesystem::create_directories(*psyche);
             // ASSERT needs a function returning void, which this lambda is; a failure leaves the
             // lambda only, not the whole test.
             ASSERT_TRUE(store::psyche_custody_write(*psyche, "s2"));
         },
         "PSYCHE_CUSTODY_SQUAT:a1 dead-owner re-pin refused — the presented session id is psyche b1-psyche's "
         "own "
         "custody sid\n"},
    };
    for (const auto& c : cases) {
        Perches perches;
        c.setup(perches);
        EXPECT_EQ(api_auth_check("a1", with(std::nullopt, "s2"), perches.world()), AuthOutcome::Refused)
            << c.what;
        EXPECT_EQ(perches.lines(), c.line) << c.what;
        // The refusal must also leave "s1" recorded, or the next call with "s2" would pass as a
        // plain match.
        EXPECT_EQ(perches.session_of("a1"), "s1") << c.what;
    }
}

TEST(ApiProof, ATextPidCountsAsADeadOwnerAndShowsAsQuestionMark) {
    Perches perches;
    // The text looks like a number but is not read as one, so no process is looked up for it and
    // the line shows no pid.
    perches.add("a1", "s1", store::PidValue::text("1234"));
    EXPECT_EQ(api_auth_check("a1", with(std::nullopt, "s2"), perches.world()), AuthOutcome::Authorized);
    EXPECT_EQ(perches.lines(),
              "SESSION_REPIN:a1: dead owner (pid ?) — re-pinned session s1 -> s2 (dead-owner rescue)\n");
}

TEST(WorkerProof, OwnSessionOrParentsCurrentSessionNeverAToken) {
    // One set of perches serves the whole table because the worker check is expected to write
    // nothing. Both owners are dead, yet "stranger" is refused and no line appears, so this proof
    // has no rescue.
    Perches perches;
    perches.add("a1", "parent-sid", store::PidValue::number(gone_pid()), token);
    perches.add("a1-w1", "worker-sid", store::PidValue::number(gone_pid()), token);
    struct Case {
        const char* id;
        ApiAuth auth;
        AuthOutcome want;
    };
    // The relation runs one way: "a1-w1" accepts its own session and that of "a1", but "a1" does
    // not accept the worker's. "a1-w2" has no record, so even its parent's session gives
    // NoEndpoint.
    const Case cases[] = {
        {"a1-w1", with(std::nullopt, "worker-sid"), AuthOutcome::Authorized},
        {"a1-w1", with(std::nullopt, "parent-sid"), AuthOutcome::Authorized},
        {"a1-w1", with(token, std::nullopt), AuthOutcome::Refused},
        {"a1-w1", with(token, "stranger"), AuthOutcome::Refused},
        {"a1-w1", with(std::nullopt, ""), AuthOutcome::Refused},
        {"a1", with(std::nullopt, "parent-sid"), AuthOutcome::Authorized},
        {"a1", with(std::nullopt, "worker-sid"), AuthOutcome::Refused},
        {"a1-w2", with(std::nullopt, "parent-sid"), AuthOutcome::NoEndpoint},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api_worker_auth_check(c.id, c.auth, perches.world()), c.want)
            << c.id << " " << c.auth.token.value_or("-") << " " << c.auth.session_id.value_or("-");
    EXPECT_EQ(perches.lines(), "");
    EXPECT_EQ(perches.session_of("a1-w1"), "worker-sid");
}

TEST(ProofFlags, FlagsWinTheEnvironmentFillsInAndEmptyMeansAbsent) {
    struct Case {
        const char* what;
        AuthFlags flags;
        const char* env_token;
        const char* env_session;
        ApiAuth want;
    };
    // An empty flag still counts as given: {"", ""} blocks "T" and "S" from the environment and
    // then resolves to nothing. Blanks are kept as they are, and environment bytes that are not
    // UTF-8 are treated as absent.
    const Case cases[] = {
        {"flags", {"t", "s"}, "T", "S", {"t", "s"}},
        {"environment", {std::nullopt, std::nullopt}, "T", "S", {"T", "S"}},
        {"empty flags do not fall back", {"", ""}, "T", "S", {std::nullopt, std::nullopt}},
        {"empty environment", {std::nullopt, std::nullopt}, "", "", {std::nullopt, std::nullopt}},
        {"no trimming", {" t ", std::nullopt}, nullptr, " S", {" t ", " S"}},
        {"not UTF-8", {std::nullopt, std::nullopt}, "\xff", "\xc3", {std::nullopt, std::nullopt}},
        {"unset", {std::nullopt, std::nullopt}, nullptr, nullptr, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        ScopedEnv env_token("VYN_API_TOKEN", c.env_token);
        ScopedEnv env_session("QAV_SESSION_ID", c.env_session);
        // Both entry points must give the same answer for the same flags and environment.
        EXPECT_EQ(resolve_auth_flags(c.flags), c.want) << c.what;
        EXPECT_EQ(api_auth_from_flags(c.flags), c.want) << c.what;
    }
}

TEST(ProofWrapper, RefusesBeforeTheVerbAndPassesItsCodeThrough) {
    ScopedEnv env_token("VYN_API_TOKEN", nullptr);
    // This is the recorded session of "a1", so a case without flags passes through the
    // environment, while an empty session flag must hide it and be refused.
    ScopedEnv env_session("QAV_SESSION_ID", "s1");
    Perches perches;
    perches.add("a1", "s1", store::PidValue::number(static_cast<std::uint32_t>(::getpid())));
    perches.add("a1-w1", "w", store::PidValue::number(static_cast<std::uint32_t>(::getpid())));
    struct Case {
        const char* what;
        std::string id;
        AuthFlags flags;
        ProofKind kind;
        int want;
        std::string line;  // empty: the verb ran
    };
    // The verb returns 7, which differs from the refusal code 1, so a 7 can only have come from
    // the verb. The two INVALID_ID lines stop after the colon because the reason that follows is
    // not pinned.
    const Case cases[] = {
        {"session from the environment", "a1", {}, ProofKind::Api, 7, ""},
        {"empty session flag does not fall back",
         "a1",
         {std::nullopt, ""},
         ProofKind::Api,
         1,
         "AUTH_REFUSED:a1 (need --token or matching --session-id)\n"},
        {"worker refusal names the worker proof",
         "a1-w1",
         {std::nullopt, "nope"},
         ProofKind::Worker,
         1,
         "AUTH_REFUSED:a1-w1 (need a matching --session-id: the parent's current or the worker's "
         "registration "
         "sid)\n"},
        {"unknown endpoint",
         "ghost",
         {},
         ProofKind::Api,
         1,
         "NO_ENDPOINT:ghost has no perch to authenticate against\n"},
        {"path-like id", "../x", {}, ProofKind::Api, 1, "INVALID_ID:../x: "},
        {"nested path-like id", "a1/../../x", {}, ProofKind::Worker, 1, "INVALID_ID:a1/../../x: "},
    };
    for (const auto& c : cases) {
        Perches* p = &perches;
        // Each case gets its own sink, while the perches are shared, so one case's text cannot
        // satisfy the next.
        proto::StringSink err;
        ProofWorld world{p->root(), &err};
        bool ran = false;
        int code = with_api_auth_in(c.id, c.flags, c.kind, world, [&] {
            ran = true;
            return 7;
        });
        EXPECT_EQ(code, c.want) << c.what;
        EXPECT_EQ(ran, c.line.empty()) << c.what;
        // Only the beginning is compared, as long as the expected line. An empty expectation would
        // match any text here, so the check below separately demands that a verb that ran printed
        // nothing.
        EXPECT_EQ(err.str().substr(0, c.line.size()), c.line) << c.what;
        if (c.line.empty()) {
            EXPECT_EQ(err.str(), "") << c.what;
        }
    }
}

}  // namespace vyn::cli::api::caller_proof_test
