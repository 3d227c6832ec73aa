// `vyn subnet join`: elevation at the right moment, the name and code, a
// daemon, an optional meet, up to three codes, then the new subnet's code.
#include "vyn/cli/handlers/subnet/join.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <system_error>
#include <thread>

#include "vyn/brain/registryhost/registry_host.hpp"
#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/subnet.hpp"
#include "vyn/cli/handlers/subnet/code.hpp"
#include "vyn/cli/handlers/subnet/definitions.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/quic/relay.hpp"
#include "vyn/net/pairing/join_outcome.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/give_back.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli {

namespace {

// An elevated copy of the command does the join when one can be started;
// else the refusal, whose re-run hint shows the code's value as <CODE>.
int elevation_refusal(const JoinRun& run) {
    if (run.rerun_elevated)
        if (auto copy = run.rerun_elevated(); copy.handled) return copy.exit_code;
    (void)proto::emit_block(
        rerun_elevated_text("ELEVATION_REQUIRED: joining a subnet enrolls this machine into its "
                            "trust fabric — re-run elevated (run as administrator / root)",
                            manual_rerun_command(run.home.string())) +
        "\n");
    return 3;
}

// While a member is searched for: a line every 3 s with the time so far,
// until the search ends. Stopping joins it at once (it looks every 250 ms),
// so no line of it comes after the search's own.
class SearchTicker {
  public:
    SearchTicker() {
        try {
            thread_ = std::jthread([](std::stop_token stop) { tick(stop); });
        } catch (const std::system_error&) {
            // No thread to spare: the search runs without its ticker.
        }
    }
    ~SearchTicker() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }

  private:
    static void tick(const std::stop_token& stop) {
        using namespace std::chrono_literals;
        const auto started = std::chrono::steady_clock::now();
        auto next = started + 3s;
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(250ms);
            const auto now = std::chrono::steady_clock::now();
            if (stop.stop_requested() || now < next) continue;
            next += 3s;
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
            (void)proto::emit_line(
                fmt::format("  …still searching ({}s elapsed, ~75s deadline) — Ctrl-C to stop", secs));
        }
    }

    std::jthread thread_;  // not joinable when no thread could be started
};

}  // namespace

std::string join_failure_text(std::string_view name, const wire::PairJoinReply& reply) {
    const std::string cls = reply.failure_class.value_or("");
    if (cls == "wrong-code")
        return fmt::format(
            "JOIN_FAIL:{}: wrong code — read the CURRENT code off the member machine (`vyn subnet "
            "show-code`) and retry",
            name);
    if (cls == "expired-code")
        return fmt::format(
            "JOIN_FAIL:{}: expired code — that code's 30-second step has passed; read the CURRENT code off the "
            "member machine (`vyn subnet show-code`) and retry",
            name);
    if (cls == "rate-limited" && reply.retry_after_secs)
        return fmt::format("JOIN_RATE_LIMITED:{}: too many failed attempts — retry in {}s", name,
                           *reply.retry_after_secs);
    if (cls == "rate-limited")
        return fmt::format(
            "JOIN_BUSY:{}: the member is mid-ceremony with another machine — retry in a moment", name);
    if (cls == "no-seed-holder")
        return fmt::format(
            "NO_SEED_HOLDER:{}: no member answered the rendezvous.\n- Is a member machine online (its "
            "vyn daemon running)?\n- Same subnet name on both sides? (names are exact)\n- Are both "
            "clocks within ±30s? (the rendezvous derives from the time)\ndetail: {}",
            name, reply.detail);
    if (cls == "clock-skew")
        return fmt::format(
            "JOIN_FAIL:{}: the member rejected this machine's clock — sync time (within ±30s) and retry",
            name);
    if (cls == "unknown-subnet")
        return fmt::format("JOIN_FAIL:{}: the answering machine holds no subnet by that name", name);
    return fmt::format("JOIN_FAIL:{}: {}", name, reply.detail);
}

JoinMeans join_means_in(const std::filesystem::path& home) {
    const auto config = daemon::daemon_config_read(daemon::daemon_config_path_in(home));
    const auto discovery = proto::tunable_text("VYN_NET_LOCAL_DISCOVERY");
    // A record directory stands in for the local network's discovery (the
    // tests' own), and is searched like it.
    const auto records = proto::tunable_text("VYN_NET_DISCOVERY_DIR");
    JoinMeans means;
    means.lan = !(discovery && *discovery == "off") || (records && !records->empty());
    means.relay_disabled = config.relay_disabled;
    means.relay = !config.relay_disabled && std::ranges::any_of(config.relay_urls, [](const std::string& url) {
        return net::quic::turn_url_addr(url).has_value();
    });
    means.lookup = !config.lookup_bootstrap.empty();
    return means;
}

std::string join_means_text(const JoinMeans& means) {
    std::string out;
    for (const auto& [used, word] : {std::pair{means.lan, "LAN"}, {means.relay, "relay"}, {means.lookup, "lookup"}})
        if (used) out += (out.empty() ? "" : " + ") + std::string(word);
    return out.empty() ? "no LAN, relay or lookup" : out;
}

std::string join_missing_text(const JoinMeans& means) {
    std::string out;
    if (!means.lan)
        out += "- LAN discovery is off (VYN_NET_LOCAL_DISCOVERY=off): a member on this network is not found on it\n";
    if (!means.lookup)
        out += "- `lookup_bootstrap` is empty in daemon.json: a member on another network is not looked up\n";
    if (means.relay_disabled)
        out += "- the relay is off (`\"relay\": \"disabled\"` in daemon.json): a member behind a NAT is not "
               "reached through one\n";
    else if (!means.relay)
        out += "- no relay is configured (`relay_urls` in daemon.json): a member behind a NAT is not reached "
               "through one\n";
    return out;
}

namespace {

// A member's code is six digits; blanks around it, as a paste brings them,
// are dropped. Anything else can never match, and a join sent with it would
// search for a member for over a minute before saying so.
std::optional<std::string> join_code_of(std::string_view typed) {
    const auto first = typed.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    typed = typed.substr(first, typed.find_last_not_of(" \t\r\n") - first + 1);
    if (typed.size() != 6 || !std::ranges::all_of(typed, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::string(typed);
}

// The code is a secret: the line never repeats what was typed.
constexpr std::string_view join_code_malformed_text =
    "USAGE: a subnet code is the 6 digits a member shows now (`vyn subnet show-code` on it) — the code given "
    "is not 6 digits";

// Asks until six digits come, three times at most; none when no answer comes.
std::optional<std::string> prompt_join_code(std::string_view prompt) {
    for (int asked = 0; asked < 3; ++asked) {
        auto typed = prompt_line(asked == 0 ? prompt : "6-digit code: ");
        if (!typed) return std::nullopt;
        if (auto code = join_code_of(*typed)) return code;
        (void)proto::emit_line(join_code_malformed_text);
    }
    return std::nullopt;
}

}  // namespace

int subnet_join_in(const JoinRun& run, std::optional<std::string_view> name_arg,
                   std::optional<std::string_view> code_arg, bool verbose) {
    const bool code_given = code_arg.has_value();
    if (!run.elevated && code_given) return elevation_refusal(run);
    std::string name;
    if (name_arg)
        name = std::string(*name_arg);
    else if (auto typed = prompt_line("Subnet name: "))
        name = *typed;
    else {
        (void)proto::emit_line(
            "USAGE: a subnet name is required — `vyn subnet join <name>` (or run interactively)");
        return 2;
    }
    // The name becomes a file name once the daemon records the subnet.
    if (!subnet_name_is_safe_segment(name)) {
        (void)proto::emit_line(unsafe_subnet_name_text(name));
        return 2;
    }
    if (store::subnet_store_find(store::subnet_store_read(store::subnet_path_in(run.home)), name)) {
        (void)proto::emit_line(
            fmt::format("ALREADY_MEMBER:{} — this machine already holds the subnet", name));
        return 0;
    }
    // Looked at before anything starts: the join would search for a member
    // for over a minute with a code that can never match.
    std::optional<std::string> given_code;
    if (code_given) {
        given_code = join_code_of(*code_arg);
        if (!given_code) {
            (void)proto::emit_line(join_code_malformed_text);
            return 2;
        }
    }
    if (auto online = run.bring_daemon_online(run.home); online.start_failure) {
        (void)proto::emit_line(fmt::format("DAEMON_START_FAIL: {}", *online.start_failure));
        return 1;
    }
    auto client = run.connect();
    if (!client) {
        (void)proto::emit_line(fmt::format("BROKER_CONNECT_FAIL: {}", client.error().text()));
        return 1;
    }
    const JoinMeans means = join_means_in(run.home);
    (void)proto::emit_line(fmt::format("Searching for a \"{}\" member ({})…", name, join_means_text(means)));
    // A failure to find or reach a member says what the search went without;
    // one where a member answered (a wrong or expired code, a busy or
    // refusing member) found one.
    const auto missing = [&means](std::string text) {
        const auto hints = join_missing_text(means);
        return hints.empty() ? text + "\n" : text + "\nthis search went without:\n" + hints;
    };
    // With no LAN discovery, relay or lookup there is no way to find a member
    // at all: said now, not once the search's whole window has passed.
    if (!means.lan && !means.relay && !means.lookup) {
        (void)proto::emit_block(missing(fmt::format(
            "NO_SEED_HOLDER:{}: nothing to search by — LAN discovery, the relay and the address lookup are all "
            "off",
            name)));
        return 1;
    }
    const auto found_none = [](const wire::PairJoinReply& r) {
        static constexpr std::string_view answered[] = {"wrong-code", "expired-code", "rate-limited", "clock-skew",
                                                        "unknown-subnet"};
        return !r.failure_class || std::ranges::find(answered, *r.failure_class) == std::end(answered);
    };
    if (verbose)
        (void)proto::emit_line(
            fmt::format("  ceremony clock: {}", net::clock_reading_text(net::ceremony_clock_reading())));

    std::optional<std::uint64_t> met_session;
    if (!code_given) {
        SearchTicker ticker;
        auto met = wire::broker_pair_meet(*client, name, verbose);
        ticker.stop();
        if (!met) {
            (void)proto::emit_block(missing(fmt::format("JOIN_FAIL:{}: {}", name, met.error().text())));
            return 1;
        }
        if (auto* refused = std::get_if<wire::PairJoinReply>(&*met)) {
            const auto text = join_failure_text(name, *refused);
            (void)proto::emit_block(found_none(*refused) ? missing(text) : text + "\n");
            return 1;
        }
        const auto& member = std::get<wire::MetMember>(*met);
        if (!run.elevated) return elevation_refusal(run);
        (void)proto::emit_line(fmt::format("Found a \"{}\" member ({}…) — enter its CURRENT 6-digit code.",
                                           name, member.member_hex.substr(0, 12)));
        met_session = member.session_id;
    }
    std::string code;
    if (given_code)
        code = *given_code;
    else if (auto typed = prompt_join_code("6-digit code: "))
        code = *typed;
    else {
        (void)proto::emit_line(
            "USAGE: the current 6-digit code is required — `--code <CODE>` (or run interactively)");
        return 2;
    }
    std::optional<wire::PairJoinReply> joined;
    for (int attempt = 1; attempt <= 3 && !joined; ++attempt) {
        auto reply = met_session ? wire::broker_pair_code_submit(*client, code, *met_session)
                                 : wire::broker_pair_join(*client, name, std::nullopt, code);
        if (!reply) {
            (void)proto::emit_line(fmt::format("JOIN_FAIL:{}: {}", name, reply.error().text()));
            return 1;
        }
        if (reply->ok) {
            joined = std::move(*reply);
            break;
        }
        const bool expired = reply->failure_class == std::optional<std::string>("expired-code");
        if ((expired || reply->failure_class == std::optional<std::string>("wrong-code")) && !code_given &&
            attempt < 3) {
            auto again =
                prompt_join_code(expired ? "Expired code (codes rotate every 30s) — enter the CURRENT code: "
                                         : "Wrong code (codes rotate every 30s) — enter the CURRENT code: ");
            if (!again) {
                (void)proto::emit_line(fmt::format("JOIN_FAIL:{}: {} code", name, expired ? "expired" : "wrong"));
                return 1;
            }
            code = *again;
            continue;
        }
        const auto text = join_failure_text(name, *reply);
        (void)proto::emit_block(found_none(*reply) ? missing(text) : text + "\n");
        return 1;
    }
    if (!joined) return 1;
    print_stdout(fmt::format("JOINED SUBNET: {}\n", name));
    // Nothing after the join changes its exit code: the subnet is held now.
    std::cout.flush();
    sync_home_line(adopt_homeless_endpoints_in(run.home));
    // The registry pass at once, not at the next period's: the members learn
    // of this node's endpoints, and of this node, which makes each of them
    // pass its own here. Asked only now, so that the pass finds the endpoints
    // homed and this command has named them.
    brain::registryhost::advertise_now_touch(run.home);
    auto subnets = store::subnet_store_read(store::subnet_path_in(run.home));
    const SeedMaterial material = subnet_seed_material(subnets, name, std::nullopt);
    if (auto shown = render_show_code(material, run.now_secs(), run.elevated); shown.body)
        print_stdout(*shown.body);
    std::cout.flush();
    if (joined->detail == "Pinned")
        (void)proto::emit_line(
            "This machine and the member that answered now recognize and trust each other.");
    else if (joined->detail == "AlreadyTrusted")
        (void)proto::emit_line("The machines already trusted each other — membership refreshed.");
    (void)proto::emit_line(
        fmt::format("Machines in \"{}\" will see each other shortly (the first sync can take a "
                    "minute) — check with `vyn subnet status --nodes` on either machine.",
                    name));
    pause_if_elevated();
    return 0;
}

void subnet_action::define_join(Command& cmd) {
    describe(cmd, "Pair this machine into an existing subnet (guided)",
             "Finds a member machine over LAN + relay rendezvous and runs the code-authenticated "
             "pairing ceremony against it. Prompts for the name and code when omitted (interactive "
             "terminals). Gated behind OS elevation — joining enrolls this whole machine.")
        .arg(positional(&Join::name).help("The subnet to join (as named on the member machine)"))
        // The pairing code authenticates the ceremony: never echoed in a parse error.
        .arg(option(&Join::code)
                 .secret()
                 .help("The current 6-digit code (`vyn subnet show-code` on a "
                       "member machine, or your authenticator "
                       "app)"))
        .arg(flag(&Join::verbose)
                 .help("Print a detailed discovery trace (rendezvous attempts, elapsed vs "
                       "deadline, the last concrete "
                       "error) when the search struggles or fails — for diagnosing a join "
                       "that can't find a member"));
}

int subnet_action::handle_join(const Join& join, const Invocation&) {
    auto home = store::elevated_run_home();
    if (!home) {
        (void)proto::emit_line(fmt::format("JOIN_FAIL: the home cannot be found: {}", home.error().text()));
        return 1;
    }
    const std::filesystem::path at = home->home;
    JoinRun run{at,
                !needs_elevation(is_elevated()),
                [] { return static_cast<std::uint64_t>(std::time(nullptr)); },
                daemon_online_report,
                [at] {
                    return wire::broker_connect(
                        daemon::daemon_socket_name_in(at, daemon::DaemonSocket::Broker), wire::now_unix_ms());
                },
                rerun_elevated_same_args};
    std::optional<std::string_view> name, code;
    if (join.name) name = *join.name;
    if (join.code) code = *join.code;
    const int exit_code = subnet_join_in(run, name, code, join.verbose);
    give_back_elevated_home(*home);
    return exit_code;
}

}  // namespace vyn::cli
