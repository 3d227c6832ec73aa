#include "vyn/web/firewall/inbound_udp_rule.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/lower_case.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/bounded_capture.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::web {

namespace {

using Verdict = store::InboundVerdict;

bool is_program_path(std::string_view value) {
    const bool anchored = (value.size() >= 2 && value[1] == ':') || value.starts_with("\\\\");
    if (!anchored || value.size() < 4) return false;
    std::string tail(value.substr(value.size() - 4));
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".exe";
}

}  // namespace

std::string normalize_program_path(std::string_view text) {
    std::string_view trimmed = proto::trim_unicode_white_space(text);
    if (trimmed.starts_with("\\\\?\\")) trimmed.remove_prefix(4);
    std::string slashed(trimmed);
    for (char& c : slashed)
        if (c == '/') c = '\\';
    return proto::full_lower_case(slashed);
}

std::vector<std::string> listed_programs(std::string_view listing) {
    std::vector<std::string> programs;
    while (!listing.empty()) {
        const auto lf = listing.find('\n');
        std::string_view line = listing.substr(0, lf);
        listing = lf == std::string_view::npos ? std::string_view() : listing.substr(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto value = proto::trim_unicode_white_space(line.substr(colon + 1));
        if (is_program_path(value)) programs.emplace_back(value);
    }
    return programs;
}

std::string udp_rule_fix_command(std::string_view program) {
    return fmt::format(
        "netsh advfirewall firewall delete rule name=\"{0}\" & netsh advfirewall firewall add rule name=\"{0}\" "
        "dir=in action=allow protocol=UDP program=\"{1}\"   (run elevated)",
        udp_rule_name, program);
}

Verdict probe_udp_rule(const UdpRuleListing& listing, std::string_view program) {
    std::string fix = udp_rule_fix_command(program);
    switch (listing.kind) {
        case UdpRuleListing::Kind::Unavailable:
            return Verdict::unknown();
        case UdpRuleListing::Kind::Absent:
            return Verdict::missing(std::move(fix));
        case UdpRuleListing::Kind::Listing:
            break;
    }
    const std::string expected = normalize_program_path(program);
    const auto programs = listed_programs(listing.text);
    for (const auto& listed : programs)
        if (normalize_program_path(listed) == expected) return Verdict::ok();
    if (!programs.empty()) return Verdict::path_mismatch(programs.front(), std::string(program), std::move(fix));
    return Verdict::unknown();
}

UdpRepairPlan plan_udp_rule_repair(const UdpRuleListing& listing, std::string_view program, bool elevated) {
    Verdict verdict = probe_udp_rule(listing, program);
    using K = Verdict::Kind;
    if (verdict.kind == K::Ok || verdict.kind == K::Unknown) return {};
    if (!elevated) return UdpRepairPlan{UdpRepairPlan::Kind::Leave, {}, {}, std::move(verdict)};
    if (verdict.kind == K::Missing) return UdpRepairPlan{UdpRepairPlan::Kind::Add, verdict.fix, {}, {}};
    if (verdict.kind == K::PathMismatch)
        return UdpRepairPlan{UdpRepairPlan::Kind::Replace, verdict.fix, verdict.rule_path, {}};
    return {};
}

std::optional<NetshRun> run_netsh(const std::vector<std::string>& args) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::optional<NetshRun>> outcome;  // outer: the worker has answered
    };
    auto slot = std::make_shared<Slot>();
    try {
        // Never joined: a netsh that outlives the wait is left to finish alone.
        std::thread([slot, args] {
            std::optional<NetshRun> run;
            sys::SpawnSpec spec;
            spec.program = "netsh";
            spec.args = args;
            if (auto child = sys::spawn_piped_process(std::move(spec), false)) {
                if (auto captured = sys::wait_captured(std::move(*child), {}, std::chrono::hours(24)))
                    run = NetshRun{captured->status.exit_code == 0, std::move(captured->out),
                                   std::move(captured->err)};
            }
            std::lock_guard lock(slot->mu);
            slot->outcome = std::move(run);
            slot->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, netsh_wait, [&] { return slot->outcome.has_value(); })) return std::nullopt;
    return std::move(*slot->outcome);
}

UdpRuleListing show_udp_rule(const NetshRunner& run) {
    auto shown = run({"advfirewall", "firewall", "show", "rule", fmt::format("name={}", udp_rule_name), "verbose"});
    if (!shown) return {};
    if (!shown->success) return UdpRuleListing{UdpRuleListing::Kind::Absent, {}};
    return UdpRuleListing{UdpRuleListing::Kind::Listing, proto::lossy_utf8(shown->out)};
}

bool replace_udp_rule(const NetshRunner& run, std::string_view program) {
    // A rule that is not there is no obstacle to the add.
    (void)run({"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", udp_rule_name)});
    auto added = run({"advfirewall", "firewall", "add", "rule", fmt::format("name={}", udp_rule_name), "dir=in",
                      "action=allow", "protocol=UDP", fmt::format("program={}", program)});
    return added && added->success;
}

UdpRuleHost netsh_udp_rule_host(NetshRunner run) {
    UdpRuleHost host;
    host.show = [run] { return show_udp_rule(run); };
    host.replace = [run](std::string_view program) { return replace_udp_rule(run, program); };
    host.elevated = [] { return sys::process_is_elevated(); };
    return host;
}

UdpRuleHost unmanaged_udp_rule_host() {
    UdpRuleHost host;
    host.show = [] { return UdpRuleListing{}; };
    host.replace = [](std::string_view) { return false; };
    host.elevated = [] { return sys::process_is_elevated(); };
    return host;
}

UdpRuleHost udp_rule_host() {
    return unmanaged_udp_rule_host();
}

UdpRuleOutcome ensure_udp_rule(std::string_view program, const UdpRuleHost& host) {
    using K = UdpRuleOutcome::Kind;
    if (proto::tunable_on("VYN_INSTALL_NO_FIREWALL")) return UdpRuleOutcome{K::Gated, {}, {}, {}};
    const bool elevated = host.elevated();
    const auto plan = plan_udp_rule_repair(host.show(), program, elevated);
    switch (plan.kind) {
        case UdpRepairPlan::Kind::Nothing:
            return UdpRuleOutcome{K::Unchanged, {}, {}, {}};
        case UdpRepairPlan::Kind::Leave:
            return UdpRuleOutcome{K::Skipped, {}, udp_rule_fix_command(program), plan.verdict};
        case UdpRepairPlan::Kind::Add:
        case UdpRepairPlan::Kind::Replace:
            break;
    }
    if (host.replace(program) && probe_udp_rule(host.show(), program).kind == Verdict::Kind::Ok) {
        if (plan.kind == UdpRepairPlan::Kind::Add) return UdpRuleOutcome{K::Created, {}, {}, {}};
        return UdpRuleOutcome{K::Repointed, plan.rule_program, {}, {}};
    }
    return UdpRuleOutcome{K::Unrepaired, {}, plan.fix, {}};
}

Verdict check_udp_rule(std::string_view program, std::uint16_t, const UdpRuleHost& host) {
    Verdict first = probe_udp_rule(host.show(), program);
    const bool repairable = first.kind == Verdict::Kind::Missing || first.kind == Verdict::Kind::PathMismatch;
    if (repairable && host.elevated() && host.replace(program)) return probe_udp_rule(host.show(), program);
    return first;
}

void spawn_udp_rule_check(std::uint16_t port) {
    try {
        std::thread([port] {
            sys::set_thread_name("inbound-check");
            auto exe = sys::current_executable();
            if (!exe) return;
            const std::string program = exe->string();
            const store::InboundRecord record{sys::current_pid(), program,
                                              check_udp_rule(program, port, udp_rule_host())};
            (void)store::inbound_record_write(record);
            if (auto warning = store::inbound_verdict_warning(record.verdict))
                (void)proto::emit_block(fmt::format("INBOUND_REACHABILITY: {}", *warning));
        }).detach();
    } catch (const std::system_error&) {
        // The check never holds up or fails the daemon's start.
    }
}

}  // namespace vyn::web
