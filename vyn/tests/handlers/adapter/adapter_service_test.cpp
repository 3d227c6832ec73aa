// `vyn adapter service list|status` and the ADAPTER_SERVICE lines of add and
// update, against a stand-in for the daemon's service socket.
#include <gtest/gtest.h>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli::adapter_service_test {

namespace svc = hubs::servicehost;
using svc::ServiceLatch;
using svc::ServiceStatus;

// The rows fix the precedence of states: the second is both running and held, and the line speaks
// of the hold. A missing start value reads as "no longer declared" whatever the rest says.
TEST(AdapterServiceView, StatusLinesSayTheStartAndTheFirstStateThatApplies) {
    // The fields are, in order, option, start, supervised, held, latch, detail and advisory. The
    // detail goes in parentheses after the latch's text, and the advisory follows a middle dot at
    // the end.
    const std::vector<std::pair<ServiceStatus, std::string>> cases{
        {{"a", "boot", true, false, ServiceLatch::None, {}, {}}, "a: start = \"boot\" — running"},
        {{"a", "boot", true, true, ServiceLatch::None, {}, {}},
         "a: start = \"boot\" — held for an update — stopped until the hold releases"},
        {{"a:p", std::nullopt, false, false, ServiceLatch::None, {}, {}},
         "a:p: no longer declared — not running"},
        {{"a", "bind", false, false, ServiceLatch::GaveUp, "x", {}},
         "a: start = \"bind\" — not running: relaunch suppressed after repeated crashes (x)"},
        {{"a", "boot", false, false, ServiceLatch::StartupFault, {}, "ready"},
         "a: start = \"boot\" — not running: a configuration fault · advisory: ready"},
        {{"a", "boot", false, false, ServiceLatch::Unrecognized, {}, {}},
         "a: start = \"boot\" — not running: a suppression this vyn does not recognize (newer daemon)"},
    };
    for (const auto& [status, line] : cases)
        EXPECT_EQ(service_status_line(status), line);
}

// The sinks belong to the fixture and keep growing over several runs, so a test resets one before
// it compares the text of the next run.
struct ServiceCommand : ::testing::Test {
    proto::StringSink out, err;
    std::vector<std::optional<std::string>> asked;
    // A test sets either a list of statuses or a transport error here; until then the daemon
    // answers with an empty list.
    std::expected<std::vector<ServiceStatus>, wire::IoError> answer = std::vector<ServiceStatus>{};
    bool alive = false;

    // Returns the command's exit code. The registry path leads nowhere, so the statuses printed
    // come from `answer` alone.
    int run(std::optional<std::string> option, bool json = false) {
        AdapterEnv env;
        env.out = &out;
        env.err = &err;
        env.json = json;
        env.adapters = "/nonexistent";
        // The lambda reads `answer` when it is called, so a test may change it between runs. It
        // also records the adapter it was asked for, which can differ from the option typed.
        env.services.status = [this](const std::optional<std::string>& adapter) {
            asked.push_back(adapter);
            return answer;
        };
        env.services.daemon_alive = [this] { return alive; };
        return adapter_service_command(env, option);
    }
};

// The kind of error is looked at before liveness. `alive` is still false in the first run, yet a
// timeout reports a daemon that did not answer; only for a closed connection does `alive` choose
// between an old daemon and none.
TEST_F(ServiceCommand, AFailedQueryTellsASilentDaemonFromAnOldOneFromNone) {
    answer = std::unexpected(wire::IoError::timed_out("late"));
    EXPECT_EQ(run(std::nullopt), 1);
    EXPECT_EQ(err.str(),
              "ADAPTER_SERVICE_NO_ANSWER: the daemon did not answer — it may predate this command; "
              "restart the daemon to pick up the installed bits\n");
    // Without this reset the next comparison would also see the first run's message.
    err = {};
    answer = std::unexpected(wire::IoError::unexpected_eof());
    alive = true;
    EXPECT_EQ(run("a"), 1);
    EXPECT_EQ(err.str(),
              "ADAPTER_SERVICE_NO_ANSWER: the daemon is running but does not serve this command — its "
              "bits predate it; restart the daemon to pick up the installed bits\n");
    err = {};
    alive = false;
    EXPECT_EQ(run("a"), 1);
    EXPECT_EQ(err.str(), "ADAPTER_SERVICE_NO_DAEMON: the daemon is not running\n");
    // None of the three failures wrote to standard output, so a caller that reads it gets no half
    // answer.
    EXPECT_EQ(out.str(), "");
}

// The query is made for the whole adapter and the filtering is done afterwards: `a:p` asks for
// `a`, receives both statuses and keeps one. The bare name `a` keeps its profiles as well.
TEST_F(ServiceCommand, AProfileKeepsOnlyItsOwnOptionAndAnEmptyAnswerIsSaid) {
    answer = std::vector<ServiceStatus>{{"a", "boot", true, false, ServiceLatch::None, {}, {}},
                                        {"a:p", std::nullopt, true, false, ServiceLatch::None, {}, {}}};
    EXPECT_EQ(run("a:p"), 0);
    EXPECT_EQ(asked.back(), std::optional<std::string>("a"));
    EXPECT_EQ(out.str(), "a:p: no longer declared — running\n");
    out = {};
    EXPECT_EQ(run("a"), 0);
    EXPECT_EQ(out.str(), "a: start = \"boot\" — running\na:p: no longer declared — running\n");

    out = {};
    // A named option that matches nothing is an error with exit code 1. Asking for everything and
    // getting an empty list, as below, is an ordinary answer on standard output with exit code 0.
    EXPECT_EQ(run("a:q"), 1);
    EXPECT_EQ(err.str(),
              "ADAPTER_SERVICE_UNKNOWN:a:q: no registered adapter declares a service for this option, "
              "and none is supervised\n");
    answer = std::vector<ServiceStatus>{};
    err = {};
    EXPECT_EQ(run(std::nullopt), 0);
    EXPECT_EQ(asked.back(), std::nullopt);
    EXPECT_EQ(out.str(), "no registered adapter declares a service\n");
    EXPECT_EQ(err.str(), "");
}

TEST_F(ServiceCommand, JsonIsTheListViewOfTheKeptStatuses) {
    // In JSON an option without a match gives an empty list and exit code 0, so a reader can
    // always parse the output.
    EXPECT_EQ(run("a", true), 0);
    EXPECT_EQ(out.str(), "{\n  \"services\": []\n}\n");
    out = {};
    // The detail is unset and its key is left out of the object, while the two booleans are
    // written even when false.
    answer = std::vector<ServiceStatus>{{"a", "boot", false, true, ServiceLatch::GaveUp, {}, "ready"}};
    EXPECT_EQ(run(std::nullopt, true), 0);
    EXPECT_EQ(out.str(),
              "{\n  \"services\": [\n    {\n      \"option\": \"a\",\n      \"start\": \"boot\",\n"
              "      \"supervised\": false,\n      \"held\": true,\n      \"latch\": \"gave_up\",\n"
              "      \"advisory\": \"ready\"\n    }\n  ]\n}\n");
    EXPECT_EQ(err.str(), "");
}

// The three calls differ in the manifest and in the daemon's answer: declared and answered,
// undeclared and unreachable, declared and unreachable.
TEST(AdapterServiceReconcile, OneLinePerOutcomeOrOnePendingLine) {
    using O = svc::ServiceOutcome;
    runtime::manifest::Manifest with;
    with.service = runtime::manifest::Service{"svc", runtime::manifest::ServiceStart::Boot, 1000};
    const runtime::manifest::Manifest without;

    std::vector<std::string> asked;
    AdapterServiceLink link;
    // All outcomes are for the same option, so the lines can be matched to them by order alone.
    // Only the startup fault carries a detail, which ends up in parentheses.
    std::expected<std::vector<svc::OptionOutcome>, wire::IoError> answer = std::vector<svc::OptionOutcome>{
        {"a", O::Started},      {"a", O::AlreadyRunning},
        {"a", O::Held},         {"a", O::BindDeferred},
        {"a", O::Latched},      {"a", O::StartupFault, "orphan sweep did not clear the option"},
        {"a", O::Unrecognized},
    };
    // Captured by reference, so the error assigned to `answer` further down is what the later
    // calls see.
    link.reconcile = [&](std::string_view adapter) {
        asked.emplace_back(adapter);
        return answer;
    };
    proto::StringSink err;
    report_service_reconcile(err, link, with, "a");
    EXPECT_EQ(
        err.str(),
        "ADAPTER_SERVICE:a: started\n"
        "ADAPTER_SERVICE:a: already running\n"
        "ADAPTER_SERVICE:a: held for an update — starts when the hold releases\n"
        "ADAPTER_SERVICE:a: start = \"bind\" — starts at the adapter's first shell bind\n"
        "ADAPTER_SERVICE:a: relaunch suppressed after repeated crashes — see the daemon log\n"
        "ADAPTER_SERVICE:a: NOT started: a configuration fault — see the daemon log (orphan sweep did not "
        "clear the option)\n"
        "ADAPTER_SERVICE:a: reported an outcome this vyn does not recognize (newer daemon)\n");

    // Without `[service]` the daemon is still asked (a service no longer declared stops) and nothing is said.
    proto::StringSink quiet;
    answer = std::unexpected(wire::IoError::unexpected_eof());
    report_service_reconcile(quiet, link, without, "a");
    EXPECT_EQ(quiet.str(), "");
    // Two calls so far. The empty text above could also mean that the daemon was never asked, and
    // this count rules that out.
    EXPECT_EQ(asked.size(), 2u);

    proto::StringSink pending;
    // The error is the same as in the quiet call; only the declared service makes it worth a line,
    // and one pending line replaces the list of outcomes.
    report_service_reconcile(pending, link, with, "a");
    EXPECT_EQ(pending.str(),
              "ADAPTER_SERVICE_PENDING:a: service declared, but the daemon is not running — it "
              "starts at the next daemon boot\n");
}

}  // namespace vyn::cli::adapter_service_test
