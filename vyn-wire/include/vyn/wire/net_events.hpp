#pragma once
// The envelopes the network side of the broker pushes or answers with: a
// stream's chunks and its end to the stream's subscriber, presence events to
// the presence subscriber, and the answer to a dial. They are built here only,
// so every writer spells them alike and keeps their rules: a dial that failed
// in the background names no connection (0), a closed connection carries
// neither reason nor address, an unstamped dial always did its work.
//
//     auto event = presence_dial_failed(peer_hex, "connect", "timed out", addr);
//     event.seq = next_presence_seq++;            // the network host numbers it
//     push(net_presence_event(event));

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vyn::wire {

struct Envelope;
struct NetPresenceEvent;

// "net-stream-data": one chunk of what the peer sent, its bytes in Base64.
Envelope net_stream_data_event(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes);
// "net-stream-eof": the peer finished; `next_seq` is the count of chunks it sent.
Envelope net_stream_eof_event(std::uint64_t stream_id, std::uint64_t next_seq);

// Presence events as the network host publishes them, before it numbers them
// (`seq` is left 0). An address is the endpoint address as JSON, null for none.
NetPresenceEvent presence_connected(std::uint64_t conn_id, std::string remote_id_hex,
                                    const nlohmann::ordered_json& remote_addr);
NetPresenceEvent presence_disconnected(std::uint64_t conn_id, std::string remote_id_hex);
// `reason` is "stage={stage}: {error}", naming the step of the dial that failed.
NetPresenceEvent presence_dial_failed(std::string remote_id_hex, std::string_view stage,
                                      std::string_view error, const nlohmann::ordered_json& remote_addr);
// "net-presence-event".
Envelope net_presence_event(const NetPresenceEvent& event);

// "net-dialed" for a dial without a stamp (and the loopback connection, whose
// address is null): `applied_now` true, no `op_id`.
Envelope net_dialed_event(std::uint64_t conn_id, std::string_view remote_id_hex,
                          const nlohmann::ordered_json& remote_addr);
// "net-dialed" for a stamped dial: `applied_now` false when the stamp had
// already been applied and the connection recorded for it is reported.
Envelope net_dialed_event(std::uint64_t conn_id, std::string_view remote_id_hex,
                          const nlohmann::ordered_json& remote_addr, std::uint64_t op_id, bool applied_now);

}  // namespace vyn::wire
