#pragma once
// The seal ceremony as this broker hosts it: "seal-ceremony" and "seal-enroll"
// open a ceremony on the controller of the endpoint's live session,
// "seal-ceremony-code" carries the controller's answer, and a connection that
// ends or unsubscribes aborts the ceremonies it took part in. The ceremony's
// book (seal_ceremony.hpp) keeps the pending table; the gate and the mints
// here judge the answers and persist what an admitted ceremony yields.
//
// What tests replace comes in through `SealCeremonyHooks`: the clocks and the
// alert poster.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyn::broker {

struct BrokerState;
class BrokerServer;

struct SealCeremonyHooks {
    // Wall milliseconds: the gate ledger, offers and the mint time; empty: the system clock.
    std::function<std::uint64_t()> wall_ms;
    // Unix seconds codes are judged at; empty: the ceremony clock.
    std::function<std::uint64_t()> code_secs;
    // Posts an alert to a subnet; empty: the engine room's notification poster.
    std::function<std::expected<void, std::string>(std::string_view subnet, std::string_view body)> notify;
};

// The host lives in the broker's state; set its hooks before the first request.
void seal_ceremony_set_hooks(BrokerState& broker, SealCeremonyHooks hooks);

void seal_ceremony_register_handlers(BrokerServer& server, BrokerState& broker);

// Ends, as "cancelled", every ceremony the connection requested or hosts.
void seal_ceremonies_abort_for_conn(BrokerState& broker, std::uint64_t conn_id);

// How many ceremonies are pending.
std::size_t seal_ceremonies_pending(BrokerState& broker);

// The endpoint whose hosted session the process `pid` runs in: the nearest of
// the process and its ancestors that is a session's program. None when it runs
// outside every session (an operator's shell, say).
std::optional<std::string> seal_requester_session(
    std::uint32_t pid, const std::vector<std::pair<std::uint32_t, std::string>>& session_pids,
    const std::function<std::optional<std::uint32_t>(std::uint32_t)>& parent_of);

}  // namespace vyn::broker
