/*
 * Builds network notices as records and wraps them in envelopes: stream bytes and their end, the
 * presence of peers, and dial results. Presence takes two steps: a maker fills a record with seq
 * 0, and net_presence_event wraps the record it is handed unchanged, so a real number has to be
 * set in between. The other makers go straight to an envelope. Nothing here keeps state, so ids
 * and stream numbers are the caller's to supply.
 */
#include "vyn/wire/net_events.hpp"

#include <fmt/format.h>

#include <utility>

#include "vyn/proto/base64.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::wire {

Envelope net_stream_data_event(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes) {
    // The payload is JSON, which cannot hold arbitrary bytes, so they travel as base64 text.
    return envelope_of<kind::NetStreamData>(NetStreamData{stream_id, seq, proto::b64_encode(bytes)});
}

Envelope net_stream_eof_event(std::uint64_t stream_id, std::uint64_t next_seq) {
    return envelope_of<kind::NetStreamEof>(NetStreamEof{stream_id, next_seq});
}

NetPresenceEvent presence_connected(std::uint64_t conn_id, std::string remote_id_hex,
                                    const Json& remote_addr) {
    return NetPresenceEvent{.seq = 0,
                            .kind = std::string(presence_kind_connected),
                            .conn_id = conn_id,
                            .remote_id_hex = std::move(remote_id_hex),
                            .reason = std::nullopt,
                            .remote_addr = remote_addr};
}

NetPresenceEvent presence_disconnected(std::uint64_t conn_id, std::string remote_id_hex) {
    return NetPresenceEvent{.seq = 0,
                            .kind = std::string(presence_kind_disconnected),
                            .conn_id = conn_id,
                            .remote_id_hex = std::move(remote_id_hex),
                            .reason = std::nullopt,
                            .remote_addr = nullptr};
}

// Stage and error are joined into one reason: "connect" and "refused" give "stage=connect:
// refused".
NetPresenceEvent presence_dial_failed(std::string remote_id_hex, std::string_view stage,
                                      std::string_view error, const Json& remote_addr) {
    // A dial that failed never had a connection: `conn_id` 0 stands for none.
    return NetPresenceEvent{.seq = 0,
                            .kind = std::string(presence_kind_dial_failed),
                            .conn_id = 0,
                            .remote_id_hex = std::move(remote_id_hex),
                            .reason = fmt::format("stage={}: {}", stage, error),
                            .remote_addr = remote_addr};
}

Envelope net_presence_event(const NetPresenceEvent& event) {
    return envelope_of<kind::NetPresenceEvent>(event);
}

// The short form carries no operation id and marks the dial as applied now; the longer overload
// lets the caller set both.
Envelope net_dialed_event(std::uint64_t conn_id, std::string_view remote_id_hex, const Json& remote_addr) {
    return envelope_of<kind::NetDialed>(
        NetDialed{conn_id, std::string(remote_id_hex), std::nullopt, true, remote_addr});
}

Envelope net_dialed_event(std::uint64_t conn_id, std::string_view remote_id_hex, const Json& remote_addr,
                          std::uint64_t op_id, bool applied_now) {
    return envelope_of<kind::NetDialed>(
        NetDialed{conn_id, std::string(remote_id_hex), op_id, applied_now, remote_addr});
}

}  // namespace vyn::wire
