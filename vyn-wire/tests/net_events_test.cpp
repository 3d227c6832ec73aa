// The network envelopes the broker writes, and what a client reads from them.

#include "vyn/wire/net_events.hpp"

#include <gtest/gtest.h>

#include "vyn/proto/base64.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::wire {
namespace {

// The expected payloads have id before addrs, so Json must keep keys in the order they were added;
// sorted keys would put addrs first.
const Json addr = Json{{"id", "ab"}, {"addrs", Json::array({"127.0.0.1:4433"})}};

// The presence makers leave seq at 0, as the rows without this helper show. Taking the event by
// value lets a row number a maker's result in place.
NetPresenceEvent numbered(NetPresenceEvent event, std::uint64_t seq) {
    event.seq = seq;
    return event;
}

TEST(NetEvents, EachEventHasItsKindAndRecord) {
    struct Case {
        Envelope envelope;
        std::string_view kind;
        std::string_view payload;
    };
    // The rows pin which empty values are written. A null address is left out of a presence event
    // but is null in net-dialed. Without a fourth argument op_id is left out, yet a given 0 is
    // written, so 0 does not mean none. A failed dial has conn_id 0, and "connect" with "timed
    // out" becomes "stage=connect: timed out". The first text is given its length, 5, because a
    // plain literal would stop at the zero byte.
    const Case cases[] = {
        {net_stream_data_event(4, 2, std::string_view("hi\n\0\xff", 5)), "net-stream-data",
         R"({"stream_id":4,"seq":2,"data_b64":"aGkKAP8="})"},
        {net_stream_data_event(4, 3, ""), "net-stream-data", R"({"stream_id":4,"seq":3,"data_b64":""})"},
        {net_stream_eof_event(4, 0), "net-stream-eof", R"({"stream_id":4,"next_seq":0})"},
        {net_presence_event(numbered(presence_connected(7, "ab", addr), 3)), "net-presence-event",
         R"({"seq":3,"kind":"connected","conn_id":7,"remote_id_hex":"ab","remote_addr":{"id":"ab","addrs":["127.0.0.1:4433"]}})"},
        // A peer whose addresses are unknown is connected all the same.
        {net_presence_event(presence_connected(7, "ab", nullptr)), "net-presence-event",
         R"({"seq":0,"kind":"connected","conn_id":7,"remote_id_hex":"ab"})"},
        {net_presence_event(numbered(presence_disconnected(7, "ab"), 4)), "net-presence-event",
         R"({"seq":4,"kind":"disconnected","conn_id":7,"remote_id_hex":"ab"})"},
        {net_presence_event(presence_dial_failed("cd", "connect", "timed out", addr)), "net-presence-event",
         R"({"seq":0,"kind":"dial-failed","conn_id":0,"remote_id_hex":"cd","reason":"stage=connect: timed out",)"
         R"("remote_addr":{"id":"ab","addrs":["127.0.0.1:4433"]}})"},
        {net_presence_event(presence_dial_failed("cd", "resolve", "no addresses", nullptr)),
         "net-presence-event",
         R"({"seq":0,"kind":"dial-failed","conn_id":0,"remote_id_hex":"cd","reason":"stage=resolve: no addresses"})"},
        {net_dialed_event(2, "ab", nullptr), "net-dialed",
         R"({"conn_id":2,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
        {net_dialed_event(2, "ab", addr, 9, false), "net-dialed",
         R"({"conn_id":2,"remote_id_hex":"ab","op_id":9,"applied_now":false,)"
         R"("remote_addr":{"id":"ab","addrs":["127.0.0.1:4433"]}})"},
        {net_dialed_event(2, "ab", addr, 0, true), "net-dialed",
         R"({"conn_id":2,"remote_id_hex":"ab","op_id":0,"applied_now":true,)"
         R"("remote_addr":{"id":"ab","addrs":["127.0.0.1:4433"]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.payload));
        EXPECT_EQ(c.envelope.kind, c.kind);
        // dump() gives the exact text, so the order of the keys is checked along with their
        // values.
        EXPECT_EQ(c.envelope.payload.dump(), c.payload);
        EXPECT_EQ(c.envelope.protocol_version, 1u);
    }
}

// Every peer byte the brain reads takes this road: the broker's event, its
// frame, and the record read back from the frame, Base64 and all.
TEST(NetEvents, ClientReadsBackTheBytesAndThePresence) {
    // 16 bytes (9 + 1 + 6) with a newline, a zero and 0xfe, which is not valid UTF-8 and so could
    // not stand in a JSON string as it is.
    const std::string bytes = std::string("line one\n", 9) + std::string(1, '\0') + "\xfe tail";
    auto frame = encode_frame(net_stream_data_event(6, 0, bytes));
    ASSERT_TRUE(frame.has_value());
    // Four bytes stand before the envelope in a frame; decode_envelope wants what follows them.
    auto envelope = decode_envelope(std::string_view(*frame).substr(4));
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->kind, "net-stream-data");
    auto data = decode_record<NetStreamData>(envelope->payload);
    ASSERT_TRUE(data.has_value()) << data.error().text();
    EXPECT_EQ(data->stream_id, 6u);
    EXPECT_EQ(proto::b64_decode(data->data_b64).value(), bytes);

    // The frame is a temporary that lives until this statement ends, so the view into it still
    // holds while decode_envelope reads.
    auto presence = decode_envelope(
        std::string_view(encode_frame(net_presence_event(presence_disconnected(3, "ef"))).value()).substr(4));
    ASSERT_TRUE(presence.has_value());
    auto event = decode_record<NetPresenceEvent>(presence->payload);
    ASSERT_TRUE(event.has_value()) << event.error().text();
    EXPECT_EQ(event->kind, presence_kind_disconnected);
    // The two absent keys read back differently: the reason as an empty optional, the address as a
    // JSON null. Code that asks whether one is there must use the matching test.
    EXPECT_FALSE(event->reason);
    EXPECT_TRUE(event->remote_addr.is_null());
}

}  // namespace
}  // namespace vyn::wire
