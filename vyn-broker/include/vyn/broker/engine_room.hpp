#pragma once
// The engine room in the broker: its bring-up ("bring-up": the code gate, the
// harness launch, the wait for its session row, a one-time admit ticket), the
// gate on its controls at "subscribe", and what taking the controls does (the
// admin empowerment, the briefing sweep and spool, the presenter). The gate's
// wrong codes are counted in a ledger on disk, judged one attempt at a time.
//
// What the broker cannot reach itself comes in through `EngineRoomHooks`: the
// harness launcher (the daemon fills it with the harness host), and for tests
// the clocks and the alert poster.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/broker/admit_ticket.hpp"
#include "vyn/broker/broker_conn.hpp"

namespace vyn::runtime::manifest {
struct Manifest;
}

namespace vyn::broker {

struct BrokerState;
struct BrokerRequest;
class BrokerServer;

// What the launcher needs to enter the engine room's harness.
struct EngineRoomLaunch {
    std::string broker_socket;
    std::string endpoint;
    std::string adapter;
    std::shared_ptr<const runtime::manifest::Manifest> manifest;
    std::filesystem::path install_dir;  // the adapter record's source directory
    std::optional<std::filesystem::path> cwd;  // the sequestered working directory, when it could be made
    std::string launch_id;
};
// Enters the harness, which sends its own "spawn" to the broker; the error as text.
using HarnessLauncher = std::function<std::expected<void, std::string>(const EngineRoomLaunch&)>;

// Posts `message` to the engine room of `subnet` on a thread of its own, so a
// refusal never waits for the notification store; `notify` empty posts through
// the home's store at `wall_ms()`. A post that fails writes `unraised(error)`.
using EngineRoomNotify = std::function<std::expected<void, std::string>(std::string_view subnet, std::string_view body)>;
void engine_room_alert_detached(std::string subnet, std::string message, EngineRoomNotify notify,
                                std::function<std::uint64_t()> wall_ms, LineSink sink,
                                std::function<std::string(std::string_view error)> unraised);

struct EngineRoomHooks {
    // Wall milliseconds for the ledger; empty: the system clock.
    std::function<std::uint64_t()> wall_ms;
    // Unix seconds the codes are judged at; empty: the ceremony clock.
    std::function<std::uint64_t()> code_secs;
    // Empty: "ENGINE_ROOM_SPAWN_FAIL" (no harness host attached).
    HarnessLauncher launch;
    // Posts an alert to a subnet; empty: the engine room's notification poster.
    std::function<std::expected<void, std::string>(std::string_view subnet, std::string_view body)> notify;
    // How long a bring-up waits for the session row, and the presenter for the perch.
    std::chrono::milliseconds ready_wait{30'000};
    std::chrono::milliseconds presenter_wait{30'000};
};

// Read by every connection's thread; set by the daemon (the launcher) or a test.
class EngineRoomSlot {
  public:
    EngineRoomHooks get() const {
        std::lock_guard lock(mu_);
        return hooks_;
    }
    void set(EngineRoomHooks hooks) {
        std::lock_guard lock(mu_);
        hooks_ = std::move(hooks);
    }
    void set_launcher(HarnessLauncher launch) {
        std::lock_guard lock(mu_);
        hooks_.launch = std::move(launch);
    }

  private:
    mutable std::mutex mu_;
    EngineRoomHooks hooks_;
};

// ---- the gate ----

struct GateRefusal {
    std::string message;
    std::string refusal_class;
};
// Writes "ENGINE_ROOM_BRINGUP_REFUSED: {class} — {message}" as it builds it.
GateRefusal bring_up_refusal(std::string message, std::string refusal_class, const LineSink& sink);

// Whether `code` is a current member code (tested first) or admin code of the
// record's home subnet at `now_secs`; none for neither or an unknown subnet.
std::optional<CodeKind> engine_room_code_kind(std::string_view home_subnet, std::string_view code,
                                              std::uint64_t now_secs);

// The bring-up gate: the code kind, or why not. Wrong codes are counted in
// "engine-room-gate.json" before the refusal is answered.
std::expected<CodeKind, GateRefusal> engine_room_gate(const std::optional<std::string>& code,
                                                      const EngineRoomHooks& hooks, const LineSink& sink);

// ---- bring-up ----

// The first session of the table hosting the endpoint.
std::optional<std::uint64_t> live_session_of(BrokerState& broker, std::string_view endpoint);
// 16 lower-case hex digits of 8 fresh random bytes.
std::string launch_id_new();

// Writes exactly one "brought-up" on the connection; fails only on a payload
// that does not decode ("bad bring-up payload: {error}").
std::expected<void, std::string> engine_room_bring_up(BrokerState& broker, const BrokerRequest& request,
                                                      std::chrono::milliseconds ready_wait);

// ---- the controls ----

// What the controls-taking path made of a subscription to the engine room.
struct ControlsVerdict {
    std::optional<AdmitGrant> grant;  // none: refused
    bool by_ticket = false;           // admitted by a bring-up's ticket
    std::string refusal;              // the busy_controlled text when refused
    bool unredeemed = false;          // refused for want of the live ticket
};
ControlsVerdict engine_room_controls_judge(BrokerState& broker, std::uint64_t session_id,
                                           const std::optional<std::string>& code);
// The four effects of taking the controls, in order; none refuses them.
void engine_room_take_controls_effects(BrokerState& broker, const AdmitGrant& grant);

// For the engine room only: the seat's empowerments go with its controller.
void engine_room_authority_drop(std::string_view endpoint, const LineSink& sink);

// True only when the file system says the path does not exist.
bool path_absent(const std::filesystem::path& path);

void engine_room_register_handlers(BrokerServer& server, BrokerState& broker);

}  // namespace vyn::broker
