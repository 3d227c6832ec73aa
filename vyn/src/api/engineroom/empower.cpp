// `vyn api empower`: the engine room proves a subnet's admin code and holds
// authority over that subnet's posture for the rest of its session. The code
// check is throttled by the empower gate's ledger, so guesses cannot outrun
// the lockout, and a fourth wrong code in a row is reported to the engine room.
#include <fmt/format.h>

#include <variant>

#include "vyn/cli/api/engine_room.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/shutdown.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/policy/empower/empowerments.hpp"
#include "vyn/policy/engineroom/gate_ledger.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

namespace {

constexpr std::string_view empower_gate_file = "engine-room-empower-gate.json";

void empower_line(std::string_view text) {
    (void)proto::emit_line(text);
}

void engine_room_probe_notice(EngineRoomCaller caller, std::string_view id, std::string_view subnet) {
    const std::string body = engine_room_probe_body(caller, id, subnet);
    auto posted =
        engine_room_notify(subnet, body, store::NotifScope::Node, std::string("vyn-core:engine-room-probe"));
    if (!posted)
        empower_line(fmt::format("ENGINE_ROOM_PROBE_UNRAISED:{}: {} \u2014 {}", id, posted.error(), body));
}

void empower_brute_force_notice(std::uint32_t failures, std::string_view subnet) {
    const std::string body = empower_brute_force_body(failures, subnet);
    auto posted = engine_room_notify(subnet, body, store::NotifScope::Subnet, std::nullopt);
    if (!posted)
        empower_line(
            fmt::format("EMPOWER_BRUTE_FORCE_UNRAISED:{}: {} \u2014 {}", subnet, posted.error(), body));
}

// Whole seconds, rounded up.
std::uint64_t empower_seconds_left(std::uint64_t ms) {
    return ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
}

}  // namespace

int api_empower(const api_verb::Empower& verb) {
    return api_empower_with(verb, engine_room_clock_default());
}

int api_empower_with(const api_verb::Empower& verb, const EngineRoomClock& clock) {
    const std::string& subnet = verb.subnet;
    const std::string& id = verb.id;
    const auto caller = engine_room_caller_check(id, verb.auth);
    if (caller != EngineRoomCaller::Authorised) {
        if (caller == EngineRoomCaller::NotEngineRoom || caller == EngineRoomCaller::Refused)
            engine_room_probe_notice(caller, id, subnet);
        return engine_room_refusal(caller, id);
    }

    const auto subnets = store::subnet_store_load();
    const store::SubnetRecord* record = store::subnet_store_find(subnets, subnet);
    if (!record) {
        empower_line(fmt::format(
            "NO_SUBNET:{} \u2014 this node is not a member of that subnet, so there is no admin key here to "
            "verify against. Nothing was changed.",
            subnet));
        return 1;
    }
    const auto admin_seed = store::subnet_record_admin_seed(*record);
    if (!admin_seed) {
        empower_line(fmt::format(
            "NO_ADMIN_KEY:{} was created before subnets had an admin key, so it has no admin authority to "
            "grant. Re-minting the subnet is the only way to give it one. Nothing was changed.",
            subnet));
        return 1;
    }

    auto trust = store::trust_dir();
    if (!trust) {
        empower_line(
            fmt::format("EMPOWER_LEDGER_UNWRITABLE: {}. Nothing was changed.", trust.error().text()));
        return 1;
    }
    namespace er = policy::engineroom;
    // Load, judge, fold in and save under the ledger's lock: parallel attempts
    // are counted one after the other.
    auto verdict = er::gate_ledger_run(*trust / empower_gate_file, clock.wall_ms(), [&] {
        const net::TotpSeed& seed = *admin_seed;
        return net::totp_matches(seed, verb.admin_code, clock.code_secs()) ? er::GateAttempt::Correct
                                                                           : er::GateAttempt::Wrong;
    });
    if (!verdict) {
        empower_line(fmt::format("EMPOWER_LEDGER_UNWRITABLE: {}. Nothing was changed.", verdict.error()));
        return 1;
    }

    if (const auto* failed = std::get_if<er::GateFailed>(&*verdict)) {
        empower_line(
            fmt::format("EMPOWER_REFUSED:{} \u2014 that is not this subnet's current admin code (attempt "
                        "{}). Nothing was "
                        "changed.",
                        subnet, failed->failures));
        if (failed->brute_force) empower_brute_force_notice(failed->failures, subnet);
        return 1;
    }
    if (const auto* locked = std::get_if<er::GateLocked>(&*verdict)) {
        empower_line(
            fmt::format("EMPOWER_THROTTLED: too many wrong admin codes \u2014 try again in {}s. This attempt "
                        "was not counted "
                        "against the limit. Nothing was changed.",
                        empower_seconds_left(locked->retry_after_ms)));
        return 1;
    }
    if (!std::holds_alternative<er::GateAllowed>(*verdict)) {
        // The gate was always shown a code; any other verdict grants nothing.
        empower_line(fmt::format(
            "EMPOWER_REFUSED:{} \u2014 that is not this subnet's current admin code. Nothing was changed.",
            subnet));
        return 1;
    }

    const auto seat = endpoint_session_id(id);
    if (!seat) {
        empower_line(
            fmt::format("NO_SESSION:{} has no session recorded, and an empowerment lasts exactly one session "
                        "\u2014 there is "
                        "nothing for it to live in. Nothing was changed.",
                        id));
        return 1;
    }
    if (auto granted = policy::empower::empower_seat(*seat, subnet); !granted) {
        empower_line(fmt::format("EMPOWER_SAVE:{}: {}", subnet, granted.error()));
        return 1;
    }
    // Authority lives in one seat at a time.
    (void)policy::empower::empowerments_revoke_others(*seat);
    (void)sys::write_std(
        sys::StdStream::Out,
        fmt::format("empowered over {} \u2014 until this session ends or the controller detaches\n", subnet));
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_empower(Command& cmd) {
    cmd.arg(positional(&Empower::subnet).required().help("The subnet to gain authority over"))
        .arg(positional(&Empower::id).required().help(calling_id_help))
        .arg(option(&Empower::admin_code).required().secret().help("The subnet's current admin code"));
    auth_flags_define(cmd);
    engine_room_about(cmd,
                      "Gain authority over a subnet's control-surface modes by proving that subnet's admin "
                      "code, for the rest of this session",
                      "Only this node's engine room may run it. The grant ends when the session ends or the "
                      "controller detaches — it is never stored.");
}

}  // namespace vyn::cli::api_verb
