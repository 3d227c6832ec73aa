#include "vyn/cli/brokerlink/broker_session.hpp"

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli {

namespace {

std::expected<std::optional<wire::SessionInfo>, std::string> listed_session(wire::BrokerClient& client,
                                                                            std::string_view endpoint) {
    auto session = wire::broker_session_of(client, endpoint);
    if (!session) return std::unexpected(session.error().text());
    return std::move(*session);
}

}  // namespace

std::expected<wire::BrokerClient, std::string> connect_broker_client() {
    auto socket = daemon::broker_socket_name();
    if (!socket) return std::unexpected("broker connect: " + socket.error().text());
    auto client = wire::broker_connect_with_reader(*socket, wire::now_unix_ms(), broker_client_read_deadline,
                                                   !wire::pump_trace_enabled());
    if (!client) return std::unexpected("broker connect: " + client.error().text());
    return std::move(*client);
}

std::expected<wire::BrokerClient, std::string> connect_broker_client_polled() {
    auto socket = daemon::broker_socket_name();
    if (!socket) return std::unexpected("broker connect: " + socket.error().text());
    auto client = wire::broker_connect_polled(*socket, wire::now_unix_ms(), broker_client_read_deadline);
    if (!client) return std::unexpected("broker connect: " + client.error().text());
    return std::move(*client);
}

std::expected<std::optional<std::uint64_t>, std::string> broker_session_id_of(wire::BrokerClient& client,
                                                                              std::string_view endpoint) {
    auto info = listed_session(client, endpoint);
    if (!info) return std::unexpected(std::move(info.error()));
    if (!*info) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{(*info)->session_id};
}

std::optional<wire::SessionInfo> broker_session_info(wire::BrokerClient& client, std::string_view endpoint) {
    auto info = listed_session(client, endpoint);
    if (!info) return std::nullopt;
    return std::move(*info);
}

bool broker_has_session(wire::BrokerClient& client, std::string_view endpoint) {
    return broker_session_info(client, endpoint).has_value();
}

bool session_defunct(const wire::SessionInfo& info) {
    if (!info.pid) return false;
    return !sys::pid_alive(static_cast<sys::Pid>(*info.pid));
}

SessionLiveness broker_session_liveness(wire::BrokerClient& client, std::string_view endpoint) {
    auto info = listed_session(client, endpoint);
    if (!info) return SessionLiveness::Unknown;
    if (!*info) return SessionLiveness::NoSession;
    return session_defunct(**info) ? SessionLiveness::Defunct : SessionLiveness::Live;
}

std::optional<bool> broker_session_is_live(wire::BrokerClient& client, std::string_view endpoint) {
    const auto liveness = broker_session_liveness(client, endpoint);
    if (liveness == SessionLiveness::Unknown) return std::nullopt;
    return liveness == SessionLiveness::Live;
}

}  // namespace vyn::cli
