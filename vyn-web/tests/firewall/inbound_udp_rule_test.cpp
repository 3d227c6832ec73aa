// The inbound UDP rule: the netsh listing read as tables, the verdict and the
// repair plan, and the install and daemon flows over a stand-in host that
// records every run.
#include <gtest/gtest.h>

#include "vyn/testing/fixtures.hpp"
#include "vyn/web/firewall/inbound_udp_rule.hpp"

namespace vyn::web {
namespace {

using store::InboundVerdict;
using test_support::ScopedEnv;
using Listing = UdpRuleListing;

// The verbatim form of the path, \\?\C:\tools\app.exe. Listings below spell it C:/Tools/App.exe or
// c:\tools\APP.exe, so they match only after both sides are normalized.
const std::string program = "\\\\?\\C:\\tools\\app.exe";

Listing listing(std::string text) {
    return Listing{Listing::Kind::Listing, std::move(text)};
}

TEST(InboundUdpRule, ListedProgramsAndTheirForm) {
    // Line endings are mixed on purpose: CRLF, bare LF, trailing blanks, and a last line with no
    // ending at all.
    const std::string text =
        "Rule Name:                            vyn-core inbound UDP\r\n"
        "Program:                              C:/Tools/App.exe\r\n"
        "Program:   \\\\server\\share\\vyn.EXE  \n"
        "Program:                              C:\\Tools\\App.exe.bak\n"
        "Program:                              Any\n"
        "Program:                              tools\\app.exe\n"
        "No colon here C:\\x.exe\n"
        "Program: D:\\a:b\\x.exe";
    // Three of the eight lines survive, in listing order and with their own spelling. The rule
    // name, the .bak file, Any, the relative path and the line without a colon drop out; vyn.EXE
    // stays, so the extension's case is ignored. The last value keeps its inner colons because the
    // line is split at the first one.
    EXPECT_EQ(listed_programs(text),
              (std::vector<std::string>{"C:/Tools/App.exe", "\\\\server\\share\\vyn.EXE", "D:\\a:b\\x.exe"}));
    EXPECT_EQ(normalize_program_path(" \\\\?\\C:/Tools/ÄPP.exe "), "c:\\tools\\äpp.exe");
    EXPECT_EQ(normalize_program_path("C:/Tools/App.exe"), normalize_program_path(program));
    // In the Windows shell a single & runs the add even when the delete fails, as it does when no
    // rule exists yet. The quotes keep a program path with spaces in one piece.
    EXPECT_EQ(udp_rule_fix_command("C:\\vyn.exe"),
              "netsh advfirewall firewall delete rule name=\"vyn-core inbound UDP\" & netsh advfirewall firewall add "
              "rule name=\"vyn-core inbound UDP\" dir=in action=allow protocol=UDP program=\"C:\\vyn.exe\"   (run "
              "elevated)");
}

TEST(InboundUdpRule, VerdictsAndPlans) {
    // Built from the path as given, prefix included; normalizing serves the comparison, not the
    // text shown to the user.
    const std::string fix = udp_rule_fix_command(program);
    using K = InboundVerdict::Kind;
    // A listing may hold several rules, and one that names our program is enough for ok. A rule
    // without a program restriction gives unknown, which keeps the repair away from it.
    const struct {
        const char* what;
        Listing listing;
        InboundVerdict verdict;
    } cases[] = {
        {"unavailable", Listing{}, InboundVerdict::unknown()},
        {"absent", Listing{Listing::Kind::Absent, {}}, InboundVerdict::missing(fix)},
        {"same program", listing("Program: C:/Tools/App.exe\n"), InboundVerdict::ok()},
        {"second rule is ours", listing("Program: C:\\other.exe\nProgram: c:\\tools\\APP.exe\n"),
         InboundVerdict::ok()},
        {"another program", listing("Program: C:\\Other\\Vyn.exe\n"),
         InboundVerdict::path_mismatch("C:\\Other\\Vyn.exe", program, fix)},
        {"no restriction", listing("Program: Any\n"), InboundVerdict::unknown()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe_udp_rule(c.listing, program), c.verdict) << c.what;
        const auto elevated = plan_udp_rule_repair(c.listing, program, true);
        const auto plain = plan_udp_rule_repair(c.listing, program, false);
        // For these two verdicts elevation makes no difference: either there is nothing to repair
        // or too little is known to touch the rule.
        if (c.verdict.kind == K::Ok || c.verdict.kind == K::Unknown) {
            EXPECT_EQ(elevated.kind, UdpRepairPlan::Kind::Nothing) << c.what;
            EXPECT_EQ(plain.kind, UdpRepairPlan::Kind::Nothing) << c.what;
            continue;
        }
        // Without elevation the plan carries the verdict and leaves its own command and program
        // fields empty; the fix command travels inside the verdict.
        EXPECT_EQ(plain, (UdpRepairPlan{UdpRepairPlan::Kind::Leave, {}, {}, c.verdict})) << c.what;
        // Both elevated plans carry the same command, since deleting before adding also suits an
        // absent rule. Replace additionally names the program that was found, in its listed
        // spelling.
        if (c.verdict.kind == K::Missing)
            EXPECT_EQ(elevated, (UdpRepairPlan{UdpRepairPlan::Kind::Add, fix, {}, {}}));
        else
            EXPECT_EQ(elevated, (UdpRepairPlan{UdpRepairPlan::Kind::Replace, fix, "C:\\Other\\Vyn.exe", {}}));
    }
}

// A host whose listings come from a script; it records shows and replaces.
struct ScriptedHost {
    // Used up from the front, one listing for each show. When none is left, show answers a default
    // Listing, which is the unavailable case above.
    std::vector<Listing> shows;
    bool add_succeeds = true;
    bool elevated = true;
    std::vector<std::string> calls;
    // The lambdas point back into this object, so it must stay in place while the returned host is
    // used. Asking for elevated is not recorded, so the call counts cover shows and replaces
    // alone.
    UdpRuleHost host() {
        UdpRuleHost h;
        h.show = [this] {
            calls.push_back("show");
            Listing next = shows.empty() ? Listing{} : shows.front();
            if (!shows.empty()) shows.erase(shows.begin());
            return next;
        };
        h.replace = [this](std::string_view p) {
            calls.push_back("replace " + std::string(p));
            return add_succeeds;
        };
        h.elevated = [this] { return elevated; };
        return h;
    }
};

TEST(InboundUdpRule, InstallAndDaemonFlows) {
    // Keeps an opt-out set in the surrounding environment from gating the flows of the table.
    ScopedEnv no_opt_out("VYN_INSTALL_NO_FIREWALL", nullptr);
    using O = UdpRuleOutcome::Kind;
    const Listing absent{Listing::Kind::Absent, {}}, ours = listing("Program: C:\\tools\\app.exe\n"),
                  other = listing("Program: C:\\old\\app.exe\n");
    // The calls column tells how far a flow went: 1 is a show alone, 2 a show and a failed
    // replace, 3 a show, a replace and a second show. In "still wrong" the replace reports
    // success, yet the second listing names another program, so the listing decides and the
    // outcome is Unrepaired.
    const struct {
        const char* what;
        std::vector<Listing> shows;
        bool elevated, add_succeeds;
        UdpRuleOutcome outcome;
        std::size_t calls;
    } cases[] = {
        {"already ours", {ours}, true, true, {O::Unchanged, {}, {}, {}}, 1},
        {"created", {absent, ours}, true, true, {O::Created, {}, {}, {}}, 3},
        {"repointed", {other, ours}, true, true, {O::Repointed, "C:\\old\\app.exe", {}, {}}, 3},
        {"add failed", {absent}, true, false, {O::Unrepaired, {}, udp_rule_fix_command(program), {}}, 2},
        {"still wrong", {absent, other}, true, true, {O::Unrepaired, {}, udp_rule_fix_command(program), {}}, 3},
        {"not elevated",
         {absent},
         false,
         true,
         {O::Skipped, {}, udp_rule_fix_command(program), InboundVerdict::missing(udp_rule_fix_command(program))},
         1},
    };
    for (const auto& c : cases) {
        // The order differs from the table's: ScriptedHost takes add_succeeds before elevated, and
        // swapping these two bools would still compile.
        ScriptedHost host{c.shows, c.add_succeeds, c.elevated, {}};
        EXPECT_EQ(ensure_udp_rule(program, host.host()), c.outcome) << c.what;
        EXPECT_EQ(host.calls.size(), c.calls) << c.what;
    }

    // The opt-out gates the install and runs nothing; the daemon's check still repairs.
    ScopedEnv opt_out("VYN_INSTALL_NO_FIREWALL", "");
    ScriptedHost gated{{absent, ours}, true, true, {}};
    EXPECT_EQ(ensure_udp_rule(program, gated.host()).kind, O::Gated);
    EXPECT_TRUE(gated.calls.empty());
    // The gated install consumed no listing, so the same host still has absent and ours to give:
    // the check sees the rule missing, replaces it and then finds it.
    EXPECT_EQ(check_udp_rule(program, 4242, gated.host()), InboundVerdict::ok());
    // The replace gets the path as the caller gave it, not its normalized form.
    EXPECT_EQ(gated.calls, (std::vector<std::string>{"show", "replace " + program, "show"}));
    ScriptedHost plain{{absent}, true, false, {}};  // not elevated
    EXPECT_EQ(check_udp_rule(program, 4242, plain.host()).kind, InboundVerdict::Kind::Missing);
    EXPECT_EQ(plain.calls.size(), 1u);
    // Here nothing is listed: unknown, and nothing to do.
    EXPECT_EQ(check_udp_rule(program, 4242, udp_rule_host()), InboundVerdict::unknown());
}

TEST(InboundUdpRule, NetshArgumentsAndExitStatus) {
    std::vector<std::vector<std::string>> runs;
    // Consumed in order by five runs: three shows, then the delete and the add of one replace. A
    // failed run reads as no such rule, while no run at all reads as unavailable.
    std::vector<std::optional<NetshRun>> answers{NetshRun{true, "Program: C:\\x.exe\xff\n", ""}, NetshRun{false, "", ""},
                                                 std::nullopt, NetshRun{false, "", ""}, NetshRun{true, "", ""}};
    // Takes the front answer without checking for one, so a sixth run must not happen.
    NetshRunner run = [&](const std::vector<std::string>& args) {
        runs.push_back(args);
        auto next = answers.front();
        answers.erase(answers.begin());
        return next;
    };
    // The byte 0xFF is not valid UTF-8 and comes back as the replacement character, EF BF BD; the
    // rest of the listing is kept.
    EXPECT_EQ(show_udp_rule(run), listing("Program: C:\\x.exe\xEF\xBF\xBD\n"));
    EXPECT_EQ(show_udp_rule(run).kind, Listing::Kind::Absent);
    EXPECT_EQ(show_udp_rule(run).kind, Listing::Kind::Unavailable);
    // The delete's failure is no obstacle; the add's success is the answer.
    EXPECT_TRUE(replace_udp_rule(run, "C:\\x.exe"));
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"advfirewall", "firewall", "show", "rule",
                                                 "name=vyn-core inbound UDP", "verbose"}));
    // Runs 0 to 2 were the shows. The delete goes first, so that the add does not leave a second
    // rule under the same name.
    EXPECT_EQ(runs[3], (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule",
                                                 "name=vyn-core inbound UDP"}));
    EXPECT_EQ(runs[4], (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=vyn-core inbound UDP",
                                                 "dir=in", "action=allow", "protocol=UDP", "program=C:\\x.exe"}));
}

}  // namespace
}  // namespace vyn::web
