// The command line's connection to the local broker, and the look-ups of the
// broker's session list that rc, the endpoint bring-up, `vyn go` and the stop
// path share. Each look-up lists the sessions once and picks the one whose
// endpoint is the id given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/session_list_records.hpp"

namespace vyn::cli {

// How long each request on the connection waits for its reply.
inline constexpr std::chrono::milliseconds broker_client_read_deadline{10'000};

// Connects to this home's broker socket with a reply reader; the failure is
// "broker connect: <error>".
std::expected<wire::BrokerClient, std::string> connect_broker_client();
// The same with every read on the caller's own thread (no reader thread), for
// the one thread of rc that waits on the connection and what is typed at once.
std::expected<wire::BrokerClient, std::string> connect_broker_client_polled();

// The listed session's id, or none; only this look-up passes a failed request
// on (the client's error text).
std::expected<std::optional<std::uint64_t>, std::string> broker_session_id_of(wire::BrokerClient& client,
                                                                              std::string_view endpoint);
// The others count a failed request as no session.
std::optional<wire::SessionInfo> broker_session_info(wire::BrokerClient& client, std::string_view endpoint);
bool broker_has_session(wire::BrokerClient& client, std::string_view endpoint);

// Unknown: the list could not be read (a broker too slow for the read
// deadline, a connection lost). That is not "no session": the caller lets the
// endpoint's record decide rather than start one beside a session it missed.
enum class SessionLiveness { NoSession, Defunct, Live, Unknown };
// A listed session is defunct when it names a process that is gone: its record
// outlived it. A session that names no process is never defunct.
bool session_defunct(const wire::SessionInfo& info);
SessionLiveness broker_session_liveness(wire::BrokerClient& client, std::string_view endpoint);
// Live or not; none when the list could not be read.
std::optional<bool> broker_session_is_live(wire::BrokerClient& client, std::string_view endpoint);

}  // namespace vyn::cli
