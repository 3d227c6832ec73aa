#pragma once
// The PowerShell scripts that read, remove and write the two inbound rules
// admitting the LAN bootstrap listener (the admission pair) through the
// NetSecurity module, and how one of them is run: a fixed header, a prelude of
// six functions, then one of four bodies, passed to powershell.exe as an
// encoded command. The scripts only report facts and refuse shapes no
// admission may have; every judgement of what they report is the admission
// pair's (admission_pair.hpp).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::web {

// The two names the scripts own, in this order; they touch no other rule.
inline constexpr std::string_view bootstrap_rule_tailnet = "vyn-core-bootstrap-inbound-tcp";
inline constexpr std::string_view bootstrap_rule_lan = "vyn-core-bootstrap-inbound-tcp-lan";
inline constexpr std::string_view bootstrap_rule_group = "vyn-core bootstrap TCP";

// The leg names, which the runner prints in its trace line.
inline constexpr std::string_view leg_cleanup = "cleanup";
inline constexpr std::string_view leg_is_clean = "is-clean";
inline constexpr std::string_view leg_verify_query = "verify-query";
inline constexpr std::string_view leg_reconcile_write = "reconcile-write";

// Runs one leg with a script and gives its standard output, or a failure
// text. The admission pair reaches PowerShell only through it, so a test
// drives the whole logic with a substitute.
class NetSecurityRunner {
  public:
    virtual ~NetSecurityRunner() = default;
    virtual std::expected<std::string, std::string> run(std::string_view leg, std::string_view script) = 0;
};

// The production runner: powershell.exe -NoLogo -NoProfile -NonInteractive
// -EncodedCommand <script>, through run_firewall_leg with 30 seconds.
std::expected<std::string, std::string> run_netsecurity_script(std::string_view leg, std::string_view script);
class PowerShellRunner final : public NetSecurityRunner {
  public:
    std::expected<std::string, std::string> run(std::string_view leg, std::string_view script) override {
        return run_netsecurity_script(leg, script);
    }
};
// The five arguments after "powershell.exe".
std::vector<std::string> powershell_arguments(std::string_view script);

// The script's UTF-16 code units, each written low byte first, in padded
// standard Base64 on one line.
std::string encode_powershell_command(std::string_view script);

// The header line, the prelude and the body, each after a line break.
std::string netsecurity_script(std::string_view body);
std::string netsecurity_header();

// The four bodies.
std::string cleanup_body();
std::string is_clean_body();
std::string verify_query_body();
// The reconcile-write body: removes the owned persistent rules (after every
// effective one is shown to be ours and local), then runs the write commands
// given, in order. `binder_b64` is the Base64 of the binder path's UTF-8 bytes.
std::string reconcile_write_body(std::string_view binder_b64, const std::vector<std::string>& write_commands);

// One New-NetFirewallRule call over six lines (five ending in " `"), ended by a
// line break; the remotes are joined with "," and no program filter is passed.
std::string admission_write_command(std::string_view name, std::string_view profile,
                                    const std::vector<std::string>& remotes, std::uint16_t port);

// "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand <cleanup>":
// handed to a person to run by hand, never run here.
std::string bootstrap_cleanup_command();

}  // namespace vyn::web
