#pragma once
// The one firewall rule that admits the peer network's inbound UDP to the
// executable running the daemon, "vyn-core inbound UDP", kept through `netsh
// advfirewall firewall` on Windows: the listing is read and judged against a
// program path (an InboundVerdict), repaired when the process is elevated
// (delete, then add for the program), and otherwise answered with the command
// an operator can run elevated. `vyn install` calls ensure_udp_rule; the
// daemon checks the rule after each bind of its network endpoint
// (spawn_udp_rule_check) and records the verdict in inbound.json.
//
// On this platform netsh does not exist and the firewall is not managed: the
// listing is unavailable, so the verdict is unknown and nothing is repaired.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/inbound/inbound_verdict.hpp"

namespace vyn::web {

inline constexpr std::string_view udp_rule_name = "vyn-core inbound UDP";
inline constexpr std::chrono::seconds netsh_wait{3};

struct UdpRuleListing {
    enum class Kind {
        Unavailable,  // netsh could not run, or took longer than 3 s
        Absent,       // netsh ran and failed: no such rule
        Listing,      // netsh's standard output, invalid UTF-8 replaced
    } kind = Kind::Unavailable;
    std::string text;
    bool operator==(const UdpRuleListing&) const = default;
};

struct UdpRepairPlan {
    enum class Kind { Add, Replace, Nothing, Leave } kind = Kind::Nothing;
    std::string fix;           // Add, Replace
    std::string rule_program;  // Replace: the program the rule admits now
    store::InboundVerdict verdict;  // Leave
    bool operator==(const UdpRepairPlan&) const = default;
};

struct UdpRuleOutcome {
    enum class Kind { Unchanged, Gated, Created, Repointed, Skipped, Unrepaired } kind = Kind::Unchanged;
    std::string former_program;     // Repointed
    std::string fix;                // Skipped, Unrepaired
    store::InboundVerdict verdict;  // Skipped
    bool operator==(const UdpRuleOutcome&) const = default;
};

// Trimmed, one leading "\\?\" dropped, "/" made "\", then fully lower-cased:
// the form two program paths are compared in.
std::string normalize_program_path(std::string_view text);
// The values after the first ":" of each line that name an absolute ".exe"
// (a drive path or a UNC path), trimmed and as written, in listing order.
std::vector<std::string> listed_programs(std::string_view listing);
// netsh advfirewall firewall delete rule name="vyn-core inbound UDP" & netsh ...
// add rule ... program="<program>"   (run elevated)
std::string udp_rule_fix_command(std::string_view program);
store::InboundVerdict probe_udp_rule(const UdpRuleListing& listing, std::string_view program);
UdpRepairPlan plan_udp_rule_repair(const UdpRuleListing& listing, std::string_view program, bool elevated);

// What one netsh run gave: its exit status and both outputs.
struct NetshRun {
    bool success = false;
    std::string out;
    std::string err;
};
// Runs netsh with the arguments on a worker thread and waits at most 3 s;
// none when it could not start, ran out of time (it is left running) or its
// worker ended without an outcome.
using NetshRunner = std::function<std::optional<NetshRun>(const std::vector<std::string>& args)>;
std::optional<NetshRun> run_netsh(const std::vector<std::string>& args);

// What the rule's operations reach outside themselves.
struct UdpRuleHost {
    std::function<UdpRuleListing()> show;
    std::function<bool(std::string_view program)> replace;  // true when the add succeeded
    std::function<bool()> elevated;
};
// The Windows form over netsh (`run` in production: run_netsh).
UdpRuleListing show_udp_rule(const NetshRunner& run);
bool replace_udp_rule(const NetshRunner& run, std::string_view program);
UdpRuleHost netsh_udp_rule_host(NetshRunner run);
// This platform's: no listing, no repair.
UdpRuleHost unmanaged_udp_rule_host();
UdpRuleHost udp_rule_host();

// At install time: gated by VYN_INSTALL_NO_FIREWALL, else the plan carried out.
UdpRuleOutcome ensure_udp_rule(std::string_view program, const UdpRuleHost& host);
// At daemon time (the port is not used: the rule is per program); repairs a
// missing or mismatched rule when elevated, whatever the opt-out says.
store::InboundVerdict check_udp_rule(std::string_view program, std::uint16_t port, const UdpRuleHost& host);
// A detached "inbound-check" thread: checks the rule for the running
// executable, records the verdict in inbound.json and writes its warning on
// standard error as "INBOUND_REACHABILITY: <warning>".
void spawn_udp_rule_check(std::uint16_t port);

}  // namespace vyn::web
