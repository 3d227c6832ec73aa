// `vyn endpoint engine-room`: refuses an agent, an unjoined anchor subnet, an
// unknown adapter and an unelevated reset before anything is written; else
// writes a fresh engine-room record.
#include "vyn/cli/handlers/endpoint/engine_room.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/give_back.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::cli {

namespace {

// The endpoint type an engine room's harness must be able to host.
constexpr std::string_view engine_room_agent_type = "LiveAgent";

// The registered adapter's declared hostable types; none when it is not registered.
std::optional<std::vector<std::string>> er_adapter_types(const std::filesystem::path& home,
                                                         std::string_view adapter) {
    for (const auto& [record, manifest] : runtime::registry::registry_list(store::adapters_dir_in(home)))
        if (record.name == adapter) return manifest.adapter.hostable_types;
    return std::nullopt;
}

// An adapter that declares no types says nothing either way, and is taken.
bool er_types_host_agent(const std::vector<std::string>& types) {
    return types.empty() || std::ranges::find(types, std::string_view(engine_room_agent_type)) != types.end();
}

int er_refuse(std::string_view line, int code) {
    print_stderr(fmt::format("{}\n", line));
    return code;
}

constexpr std::string_view er_reset_refusal =
    "ERROR: an engine-room record already exists — resetting it rebinds this node's governance surface and "
    "needs an elevated shell; re-run elevated. A subnet code does not stand in for elevation here (it "
    "answers a different question).";

}  // namespace

CeremonyVerdict engine_room_verdict(const CeremonyFacts& facts) {
    if (facts.agent) return CeremonyVerdict::AgentCaller;
    if (!facts.joined) return CeremonyVerdict::Unjoined;
    if (!facts.adapter_registered) return CeremonyVerdict::AdapterUnknown;
    if (!facts.adapter_hosts_agent) return CeremonyVerdict::AdapterUnfit;
    if (!facts.record_exists) return CeremonyVerdict::Create;
    if (facts.elevation == ElevationStatus::Elevated) return CeremonyVerdict::Reset;
    return CeremonyVerdict::NeedsElevation;
}

int engine_room_command_in(const EngineRoomRun& run, std::string_view subnet, std::string_view adapter) {
    CeremonyFacts facts;
    facts.agent = run.agent;
    facts.elevation = run.elevation;
    // Later facts are not gathered for an agent: nothing of the home is read for one.
    if (!facts.agent) {
        facts.joined =
            store::subnet_store_find(store::subnet_store_read(store::subnet_path_in(run.home)), subnet) != nullptr;
        std::optional<std::vector<std::string>> types;
        if (facts.joined) types = er_adapter_types(run.home, adapter);
        facts.adapter_registered = types.has_value();
        if (types) facts.adapter_hosts_agent = er_types_host_agent(*types);
        if (facts.adapter_registered && facts.adapter_hosts_agent)
            facts.record_exists =
                policy::engineroom::engine_room_load_at(store::engine_room_path_in(run.home)).has_value() ||
                std::filesystem::exists(store::engine_room_path_in(run.home));
    }
    switch (engine_room_verdict(facts)) {
        case CeremonyVerdict::AgentCaller:
            return er_refuse(fmt::format("ERROR: the engine-room ceremony is never run by an VYN agent ({}). A "
                                         "human runs it from their own terminal.",
                                         describe_identity_source(*facts.agent)),
                             2);
        case CeremonyVerdict::Unjoined:
            return er_refuse(
                fmt::format("CEREMONY_UNJOINED: subnet '{0}' is not joined on this node — join it first (`vyn "
                            "subnet join {0}`). The engine room's anchor subnet must be one whose codes this "
                            "node can verify at bring-up.",
                            subnet),
                1);
        case CeremonyVerdict::AdapterUnknown:
            return er_refuse(
                fmt::format("CEREMONY_ADAPTER_UNKNOWN: adapter '{}' is not registered on this node (`vyn "
                            "adapter list`). Binding it now would only move the failure to bring-up, which "
                            "fails closed on a missing adapter.",
                            adapter),
                1);
        case CeremonyVerdict::AdapterUnfit:
            return er_refuse(
                fmt::format("CEREMONY_ADAPTER_UNFIT: adapter '{0}' hosts no agent (its manifest's hostable_types "
                            "leaves out {1}): it runs what it is typed, and the engine room types its session "
                            "briefing into its harness at every attach — rule subjects and subnet names would "
                            "run as input. Bind an agent harness (`vyn api --adapter {0} capability` prints "
                            "what an adapter hosts).",
                            adapter, engine_room_agent_type),
                1);
        case CeremonyVerdict::NeedsElevation:
            if (run.rerun_elevated)
                if (auto copy = run.rerun_elevated(); copy.handled) return copy.exit_code;
            return er_refuse(er_reset_refusal, 2);
        case CeremonyVerdict::Create:
        case CeremonyVerdict::Reset:
            break;
    }
    const std::uint64_t now = run.now_ms ? run.now_ms() : 0;
    auto bound =
        policy::engineroom::engine_room_provision(store::engine_room_path_in(run.home), subnet, adapter, now);
    if (!bound) return er_refuse(fmt::format("CEREMONY_FAIL: {}", bound.error()), 1);
    if (bound->replaced)
        print_stderr(fmt::format("ENGINE_ROOM_RESET: anchor subnet '{}', adapter '{}' (advertisement whitelist "
                                 "dropped; the gate ledger is retained).\n",
                                 subnet, adapter));
    else
        print_stderr(fmt::format("ENGINE_ROOM_CREATED: anchor subnet '{}', adapter '{}'. Bring it up with `vyn "
                                 "rc engine-room` (member or admin code).\n",
                                 subnet, adapter));
    return 0;
}

int engine_room_command(std::string_view subnet, std::string_view adapter) {
    auto home = store::elevated_run_home();
    if (!home) return er_refuse(fmt::format("CEREMONY_FAIL: {}", home.error().text()), 1);
    EngineRoomRun run;
    run.home = home->home;
    run.elevation = is_elevated();
    run.agent = caller_endpoint_evidence(hosted_session_refs(run.home), sys::process_ancestry());
    run.now_ms = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    run.rerun_elevated = rerun_elevated_same_args;
    const int code = engine_room_command_in(run, subnet, adapter);
    give_back_elevated_home(*home);
    return code;
}

std::optional<std::string> engine_room_discover_note(WhitelistVerdict verdict, std::string_view subject,
                                                     bool offline) {
    std::string whitelist;
    switch (verdict) {
        case WhitelistVerdict::NamesNobody:
            whitelist = "that whitelist names NOBODY, so this grant discloses the engine room to no one";
            break;
        case WhitelistVerdict::SubjectNotNamed:
            whitelist = fmt::format(
                "that whitelist does not name {}, so this grant discloses the engine room to no one it admits",
                subject);
            break;
        case WhitelistVerdict::WouldDisclose:
            if (!offline) return std::nullopt;
            whitelist = "the whitelist would disclose, and the posture withholds ahead of it";
            break;
    }
    return fmt::format(
        "ER_DISCOVER_CONJUNCTION: the rule landed and is in force, but being told the engine room EXISTS takes "
        "two things: this access rule AND the engine room's own advertisement whitelist, which is checked "
        "first. Right now {}. The whitelist is the engine room's own record, edited from its seat — not by "
        "this verb, which governs rules and must not write that authority. Engine-room posture: {} (posture "
        "withholds ahead of the whitelist, so a whitelisted viewer is still not told while it is offline).",
        whitelist, offline ? "offline (no controller is at the controls)" : "online (a controller is at the controls)");
}

void endpoint_action::define_engine_room(Command& cmd) {
    constexpr const char* about = "Create or reset this node's engine-room record (the ceremony)";
    cmd.arg(positional(&EngineRoom::subnet)
                .required()
                .help("The engine room's anchor subnet (already joined on this node)"))
        .arg(option(&EngineRoom::adapter)
                 .required()
                 .help("The agent harness adapter to bind (already registered on this node, and able to host "
                       "an agent: `LiveAgent` among its manifest's hostable_types, or no types declared)"))
        .about(about)
        .long_about(paragraphs(
            about, {"Binds the engine room's anchor subnet and its harness adapter — the only path that can "
                    "set either. Creating a first record needs no elevation (run the ceremony early: the "
                    "unelevated window closes at the first run); resetting an existing record must run in an "
                    "elevated shell. Never runnable from an agent session — run it from your own terminal. "
                    "The subnet must already be joined here and the adapter registered, so the record it "
                    "binds can actually come up. The engine room types its session briefing (posture, rules, "
                    "subnet names) into its harness at every attach, so the adapter must host an agent that "
                    "reads it: a shell or a REPL would run it as input, and the shipped `bash` and `python` "
                    "adapters, which host workers only, are refused."}));
}

int endpoint_action::handle_engine_room(const EngineRoom& room, const Invocation&) {
    return engine_room_command(room.subnet, room.adapter);
}

}  // namespace vyn::cli
