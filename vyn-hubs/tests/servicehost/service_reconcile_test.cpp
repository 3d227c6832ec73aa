// The reconcile pass and the status report over a registry laid out by hand:
// what starts, what stops, what waits, and what the report lists.
#include "vyn/hubs/servicehost/service_reconcile.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "vyn/testing/hubs/service_fixture.hpp"

namespace vyn::hubs::servicehost {
namespace {

using runtime::manifest::ServiceStart;
using testing::hubs::LineLog;
using O = ServiceOutcome;

// The rows fix an order of precedence. A hold wins over everything, as the first row shows by
// being held and supervised at once and still answering Held. A running supervisor comes next,
// then the latch and the start mode. Among these rows a latch stops a start only under the Bind
// trigger.
TEST(ReconcileDecision, HeldThenSupervisedThenTheStartMode) {
    // The two latches differ in their detail: a GaveUp latch has none, while the text of a
    // StartupFault latch has to come back in the choice, as the row expecting "boom" checks.
    const LatchEntry gave_up{LatchKind::GaveUp, std::nullopt};
    const LatchEntry fault{LatchKind::StartupFault, "boom"};
    struct Case {
        ReconcileTrigger trigger;
        bool held, supervised;
        ServiceStart start;
        std::optional<LatchEntry> latch;
        ReconcileChoice choice;
    };
    const ReconcileChoice start{true};
    const std::vector<Case> cases{
        {ReconcileTrigger::Boot, true, true, ServiceStart::Boot, std::nullopt, {false, O::Held}},
        {ReconcileTrigger::ReconcileRequest, true, false, ServiceStart::Bind, gave_up, {false, O::Held}},
        {ReconcileTrigger::HoldRelease,
         false,
         true,
         ServiceStart::Bind,
         std::nullopt,
         {false, O::AlreadyRunning}},
        {ReconcileTrigger::Boot, false, false, ServiceStart::Boot, std::nullopt, start},
        // The three triggers of this system have cleared the latch already.
        {ReconcileTrigger::ReconcileRequest, false, false, ServiceStart::Boot, gave_up, start},
        {ReconcileTrigger::Boot, false, false, ServiceStart::Bind, std::nullopt, {false, O::BindDeferred}},
        {ReconcileTrigger::Bind, false, false, ServiceStart::Boot, gave_up, {false, O::Latched}},
        {ReconcileTrigger::Bind, false, false, ServiceStart::Bind, fault, {false, O::StartupFault, "boom"}},
        {ReconcileTrigger::Bind, false, false, ServiceStart::Bind, std::nullopt, start},
        {ReconcileTrigger::Bind, false, true, ServiceStart::Bind, fault, {false, O::AlreadyRunning}},
    };
    // The rows have no names, so a failure is traced by its index, counted from 0.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(reconcile_decision(c.trigger, c.held, c.supervised, c.start, c.latch), c.choice)
            << "case " << i;
    }
}

// The registry holds one adapter for each situation: a and b start at boot, c starts on bind, d is
// inactive, e has an empty service text and f has a manifest that does not parse. The tests name
// their options by these letters, so a change to one adapter here changes what several of them
// expect.
class Reconciled : public ::testing::Test {
  protected:
    // The members are built before this body runs, so the host exists before any adapter is on
    // disk. The script uses exec, which leaves the sleep as the supervised process itself instead
    // of a child of a shell.
    Reconciled() {
        for (const char* name : {"a", "b", "c", "d"})
            home.script(name, "svc.sh", "exec sleep 30\n");
        home.adapter("a", boot, true, "[profiles.p]\n");
        home.adapter("b", boot);
        home.adapter("c", "command = \"{adapter_dir}/svc.sh\"\nstart = \"bind\"");
        home.adapter("d", boot, false);
        home.adapter("e", "");
        // The record of f is well formed and only its manifest is broken. The expected lists below
        // name neither e nor f, so a broken manifest must not fail the pass for the others.
        testing::write_text(home.adapters() / "f" / "manifest.toml", "not toml [");
        runtime::registry::AdapterRecord broken;
        broken.name = "f";
        testing::write_text(home.adapters() / "f" / "record.toml",
                            runtime::registry::record_to_toml_text(broken));
    }
    // Without arguments this is a pass over the whole registry; a filter limits it to one adapter.
    std::vector<OptionOutcome> pass(std::optional<std::string> filter = std::nullopt,
                                    ReconcileTrigger trigger = ReconcileTrigger::ReconcileRequest) {
        return service_reconcile(*host, trigger, filter, restart_policy_default());
    }
    // Packs each status into one short string, so that a whole report compares at a glance:
    // "a/boot+" is option a with start mode boot and a supervisor, "c/bind" has no supervisor, and
    // "a:p+" is supervised with no start mode known.
    std::vector<std::string> options(const std::vector<ServiceStatus>& report) {
        std::vector<std::string> out;
        for (const auto& s : report)
            out.push_back(s.option + (s.start ? "/" + *s.start : "") + (s.supervised ? "+" : ""));
        return out;
    }

    static constexpr const char* boot = "command = \"{adapter_dir}/svc.sh\"\nstart = \"boot\"";
    // The order of these three members matters: the host is built from the home and the log, so
    // both must be declared above it.
    testing::hubs::ServiceHome home;
    std::shared_ptr<LineLog> log = std::make_shared<LineLog>();
    std::shared_ptr<ServiceHost> host = service_host_new(home.home(), log);
};

// The steps build on each other: each pass meets the supervisors that the one before it left
// running, so they cannot be reordered or run alone.
TEST_F(Reconciled, APassStartsTheDeclaredAndStopsWhatNoActiveAdapterDeclares) {
    // The filter limits starting as well as reporting: b is declared for boot too, yet stays down
    // until the unfiltered pass.
    EXPECT_EQ(pass("a"), (std::vector<OptionOutcome>{{"a", O::Started}}));
    EXPECT_FALSE(service_supervised(*host, "b"));
    EXPECT_EQ(pass(), (std::vector<OptionOutcome>{
                          {"a", O::AlreadyRunning}, {"b", O::Started}, {"c", O::BindDeferred}}));
    EXPECT_FALSE(service_supervised(*host, "c"));
    EXPECT_FALSE(service_supervised(*host, "d"));  // inactive: listed, never started

    // An option with a profile is seen only through its supervisor.
    runtime::manifest::Service service{"{adapter_dir}/svc.sh", ServiceStart::Boot, 30000};
    // The profile option is started directly, because the passes in this test report no outcome
    // for it. It belongs to adapter a and uses a's source, but has its own service directory.
    ASSERT_EQ(service_start(*host, "a:p", "a", home.source("a"), service, service_dir_of(*host, "a:p"),
                            restart_policy_default()),
              true);
    // The profile option comes after the registered adapters and shows no start mode. The inactive
    // d is listed here, although the pass gave it no outcome.
    EXPECT_EQ(options(service_status_report(*host, std::nullopt)),
              (std::vector<std::string>{"a/boot+", "b/boot+", "c/bind", "d/boot", "a:p+"}));
    // The filter names an adapter, not an option, so "a" also brings in "a:p".
    EXPECT_EQ(options(service_status_report(*host, "a")), (std::vector<std::string>{"a/boot+", "a:p+"}));

    // The manifest still has the table for p, so the pass leaves a:p running even though its
    // outcome list mentions only a.
    EXPECT_EQ(pass("a"), (std::vector<OptionOutcome>{{"a", O::AlreadyRunning}}));
    EXPECT_TRUE(service_supervised(*host, "a:p"));
    // The profile is gone from the manifest: its option is no longer declared.
    home.adapter("a", boot);
    // Stopping a:p adds nothing to the outcomes; only the supervisor check and the log line below
    // show it.
    EXPECT_EQ(pass("a"), (std::vector<OptionOutcome>{{"a", O::AlreadyRunning}}));
    EXPECT_FALSE(service_supervised(*host, "a:p"));
    EXPECT_TRUE(log->wait_for("SERVICE_STOPPING:a:p: no active adapter declares it any longer\n"));

    // Deregistered: stopped, with no outcome; another adapter is left alone.
    home.adapter("a", boot, false);
    EXPECT_EQ(pass("a"), std::vector<OptionOutcome>{});
    EXPECT_FALSE(service_supervised(*host, "a"));
    EXPECT_TRUE(service_supervised(*host, "b"));
    // The blank after "a:" keeps the earlier line for a:p out of this count, since that one reads
    // "a:p: no active".
    EXPECT_EQ(log->count("SERVICE_STOPPING:a: no active adapter declares it any longer\n"), 1u);
    EXPECT_EQ(log->count("SERVICE_STOPPING:b"), 0u);
}

TEST_F(Reconciled, APassClearsLatchesAndLeavesHeldOptionsDown) {
    {
        // The latches are planted by hand under their mutex, which saves provoking real failures.
        // The inner scope lets go of the lock before the host is used again.
        std::lock_guard lock(host->latches->mu);
        host->latches->entries["a"] = LatchEntry{LatchKind::GaveUp, std::nullopt};
        host->latches->entries["b"] = LatchEntry{LatchKind::StartupFault, "boom"};
    }
    // Asking for the report only reads: the latch and its detail are shown and stay until a pass
    // clears them.
    auto report = service_status_report(*host, "b");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0], (ServiceStatus{"b", "boot", false, false, ServiceLatch::StartupFault, "boom", {}}));

    // From here b has both a latch and a hold, so the pass has to treat the two separately.
    service_hold_set(*host, "b");
    testing::write_text(service_dir_of(*host, "b") / std::string(advisory_file_name), "waiting for update\n");
    EXPECT_EQ(pass(),
              (std::vector<OptionOutcome>{{"a", O::Started}, {"b", O::Held}, {"c", O::BindDeferred}}));
    EXPECT_EQ(service_latch(*host, "a"), std::nullopt);
    // The latch of b is gone although b was not started: the pass clears latches for held options
    // too.
    EXPECT_EQ(service_latch(*host, "b"), std::nullopt);
    // The advisory file ends in a newline, and the report gives its text without it.
    EXPECT_EQ(service_status_report(*host, "b"),
              (std::vector<ServiceStatus>{
                  {"b", "boot", false, true, ServiceLatch::None, {}, "waiting for update"}}));

    // Releasing the hold runs a pass of its own for this one option, so b starts here without
    // another call, and c does not appear in the outcomes.
    EXPECT_EQ(service_hold_release(*host, "b", restart_policy_default()),
              (std::vector<OptionOutcome>{{"b", O::Started}}));
    EXPECT_FALSE(service_held(*host, "b"));
    EXPECT_TRUE(service_supervised(*host, "b"));
}

TEST_F(Reconciled, AStartTheOrphanSweepRefusesIsReportedAsAStartupFault) {
    // A live process (this test) that the record cannot prove is the service: not killed, not started over.
    const auto self = static_cast<sys::Pid>(::getpid());
    // The file names a live process but leaves its second line blank, so nothing in it ties that
    // process to the service.
    testing::write_text(service_dir_of(*host, "a") / std::string(pid_file_name),
                        std::to_string(self) + "\n\n");
    // The same text must reach the caller as the outcome's detail and the log after the option
    // name, so it is built once here.
    const std::string refusal = "orphan sweep did not clear the option (Unverifiable(" +
                                std::to_string(self) + ")) — not starting a second instance";
    EXPECT_EQ(pass("a"), (std::vector<OptionOutcome>{{"a", O::StartupFault, refusal}}));
    EXPECT_TRUE(log->wait_for("SERVICE_NOT_STARTED:a: " + refusal + "\n"));
    EXPECT_FALSE(service_supervised(*host, "a"));
    // The record went with the refusal, so the next pass starts it.
    EXPECT_EQ(pass("a"), (std::vector<OptionOutcome>{{"a", O::Started}}));
}

}  // namespace
}  // namespace vyn::hubs::servicehost
