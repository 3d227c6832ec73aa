// The wire forms of the network records of the broker socket: each record's
// table of texts read and written back, and the faults a reader reports.
// An endpoint address inside a record passes through as it was read; the
// tables read with the plain JSON type, which keeps object keys sorted.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "record_table.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::wire {
namespace {

using test_support::expect_wire_table;
using test_support::written;

TEST(NetRecords, StreamSubscriptionAndItsEvents) {
    // 18446744073709551615 is the largest u64 and must survive the round trip digit for digit,
    // which a signed or floating-point step would spoil. -1 is refused and does not wrap round to
    // that same value. Both keys are required: a missing from_seq is not taken as 0.
    expect_wire_table<NetStreamSubscribeReq>({
        {R"({"stream_id":3,"from_seq":0,"extra":true})", R"({"stream_id":3,"from_seq":0})"},
        {R"({"stream_id":3,"from_seq":18446744073709551615})",
         R"({"stream_id":3,"from_seq":18446744073709551615})"},
        {R"({"stream_id":3})", std::nullopt},
        {R"({"from_seq":0})", std::nullopt},
        {R"({"stream_id":3,"from_seq":-1})", std::nullopt},
    });
    // An empty data_b64 is a valid chunk, but the key itself must be there: leaving it out or
    // sending null is refused, so a sender with no bytes still writes "".
    expect_wire_table<NetStreamData>({
        {R"({"data_b64":"aGk=","seq":2,"stream_id":1})", R"({"stream_id":1,"seq":2,"data_b64":"aGk="})"},
        {R"({"stream_id":1,"seq":0,"data_b64":""})", R"({"stream_id":1,"seq":0,"data_b64":""})"},
        {R"({"stream_id":1,"seq":2})", std::nullopt},
        {R"({"stream_id":1,"data_b64":""})", std::nullopt},
        {R"({"stream_id":1,"seq":2,"data_b64":null})", std::nullopt},
    });
    // A next_seq of 0 reads like another number, and leaving it out is refused, so an end with
    // nothing before it has to say so.
    expect_wire_table<NetStreamEof>({
        {R"({"stream_id":1,"next_seq":0})", R"({"stream_id":1,"next_seq":0})"},
        {R"({"stream_id":1})", std::nullopt},
    });
}

TEST(NetRecords, PresenceSubscriptionAndEvents) {
    // from_seq has no default here either, so an empty object does not subscribe from the start.
    expect_wire_table<NetPresenceSubscribeReq>({
        {R"({"from_seq":18446744073709551615})", R"({"from_seq":18446744073709551615})"},
        {R"({"from_seq":0})", R"({"from_seq":0})"},
        {R"({})", std::nullopt},
    });
    // seq, kind, conn_id and remote_id_hex are required; reason and remote_addr are optional, and
    // for them null means the same as absent. kind is open text, which is why "relay-changed"
    // passes through unchanged, but it must be a string: 7 is refused. An empty addrs list inside
    // the address is kept.
    expect_wire_table<NetPresenceEvent>({
        {R"({"seq":0,"kind":"connected","conn_id":4,"remote_id_hex":"ab","remote_addr":{"addrs":[],"id":"ab"}})",
         R"({"seq":0,"kind":"connected","conn_id":4,"remote_id_hex":"ab","remote_addr":{"addrs":[],"id":"ab"}})"},
        // Nothing to say is left out, however the sender wrote it.
        {R"({"seq":1,"kind":"disconnected","conn_id":4,"remote_id_hex":"ab","reason":null,"remote_addr":null})",
         R"({"seq":1,"kind":"disconnected","conn_id":4,"remote_id_hex":"ab"})"},
        {R"({"seq":2,"kind":"dial-failed","conn_id":0,"remote_id_hex":"cd","reason":"stage=connect: timed out"})",
         R"({"seq":2,"kind":"dial-failed","conn_id":0,"remote_id_hex":"cd","reason":"stage=connect: timed out"})"},
        // A kind this reader does not know still reads.
        {R"({"seq":3,"kind":"relay-changed","conn_id":9,"remote_id_hex":"ef"})",
         R"({"seq":3,"kind":"relay-changed","conn_id":9,"remote_id_hex":"ef"})"},
        {R"({"seq":3,"kind":7,"conn_id":9,"remote_id_hex":"ef"})", std::nullopt},
        {R"({"seq":3,"kind":"connected","remote_id_hex":"ef"})", std::nullopt},
        {R"({"kind":"connected","conn_id":9,"remote_id_hex":"ef"})", std::nullopt},
        {R"({"seq":3,"kind":"connected","conn_id":9})", std::nullopt},
    });
}

TEST(NetRecords, DialRecords) {
    // addr must be present, though its content is not looked at: null passes and is written back
    // as null, while a request with op_id alone is refused. minter is a closed set, unlike the
    // kind of a presence event, so "root" fails where "cli" and "pump" read. The optional keys are
    // left out when unset, and within_ms takes no negative number.
    expect_wire_table<NetDialReq>({
        {R"({"addr":{"addrs":["127.0.0.1:4433"],"id":"ab"}})",
         R"({"addr":{"addrs":["127.0.0.1:4433"],"id":"ab"}})"},
        {R"({"minter":"cli","op_id":7,"addr":{"id":"ab"}})",
         R"({"addr":{"id":"ab"},"op_id":7,"minter":"cli"})"},
        // A message send's, with what is left of its sender's bound.
        {R"({"addr":{"id":"ab"},"reuse":true,"send_b64":"aGkK","within_ms":2500})",
         R"({"addr":{"id":"ab"},"reuse":true,"send_b64":"aGkK","within_ms":2500})"},
        {R"({"addr":{"id":"ab"},"within_ms":-1})", std::nullopt},
        // A minter without an op id reads; the broker ignores it.
        {R"({"addr":{"id":"ab"},"minter":"pump"})", R"({"addr":{"id":"ab"},"minter":"pump"})"},
        // The address is read as one by the broker, not here.
        {R"({"addr":null})", R"({"addr":null})"},
        {R"({"addr":{"id":"ab"},"op_id":7,"minter":"root"})", std::nullopt},
        {R"({"op_id":7})", std::nullopt},
    });
    // The absent values are treated in three ways: applied_now reads as false and is written,
    // remote_addr is written as null, and op_id is left out. A reader of the written text can
    // therefore count on the first two keys but not on op_id.
    expect_wire_table<NetDialed>({
        {R"({"conn_id":1,"remote_id_hex":"ab"})",
         R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"},
        {R"({"conn_id":1,"remote_id_hex":"ab","op_id":3,"applied_now":true,"remote_addr":{"id":"ab"}})",
         R"({"conn_id":1,"remote_id_hex":"ab","op_id":3,"applied_now":true,"remote_addr":{"id":"ab"}})"},
        {R"({"remote_id_hex":"ab"})", std::nullopt},
        {R"({"conn_id":1})", std::nullopt},
    });
}

TEST(NetRecords, PairingRecords) {
    // A null responder_addr is dropped on writing, in contrast to the addr of a dial request,
    // which keeps its null. Subnet and code are both required.
    expect_wire_table<PairJoinReq>({
        {R"({"subnet":"home","code":"123456"})", R"({"subnet":"home","code":"123456"})"},
        {R"({"subnet":"home","code":"123456","responder_addr":{"id":"ab"}})",
         R"({"subnet":"home","code":"123456","responder_addr":{"id":"ab"}})"},
        {R"({"subnet":"home","code":"123456","responder_addr":null})",
         R"({"subnet":"home","code":"123456"})"},
        {R"({"subnet":"home"})", std::nullopt},
        {R"({"code":"123456"})", std::nullopt},
    });
    // `ok` is the one required key and must be a real boolean; the string "true" is refused.
    // `detail` falls back to an empty string and is still written, while `class` and
    // `retry_after_secs` disappear when they are not given.
    expect_wire_table<PairJoinReply>({
        {R"({"ok":true,"detail":"joined subnet 'home'"})", R"({"ok":true,"detail":"joined subnet 'home'"})"},
        {R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})",
         R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})"},
        {R"({"ok":false})", R"({"ok":false,"detail":""})"},
        {R"({"detail":"joined subnet 'home'"})", std::nullopt},
        {R"({"ok":"true"})", std::nullopt},
    });
    // verbose reads as false when absent and is then written out, so the text written can be
    // longer than the text read.
    expect_wire_table<PairMeetReq>({
        {R"({"subnet":"home"})", R"({"subnet":"home","verbose":false})"},
        {R"({"subnet":"home","verbose":true})", R"({"subnet":"home","verbose":true})"},
        {R"({"verbose":true})", std::nullopt},
    });
    expect_wire_table<MetMember>({
        {R"({"session_id":1,"member_hex":"ab"})", R"({"session_id":1,"member_hex":"ab"})"},
        {R"({"session_id":1})", std::nullopt},
        {R"({"member_hex":"ab"})", std::nullopt},
    });
    // The code travels as a string, which keeps its leading zeros: "000000" comes back with six
    // digits, where a number would come back as 0.
    expect_wire_table<PairCodeSubmit>({
        {R"({"code":"000000","session_id":1})", R"({"session_id":1,"code":"000000"})"},
        {R"({"session_id":1})", std::nullopt},
        {R"({"code":"000000"})", std::nullopt},
    });
}

// `enabled` alone is required; the three counts fall back to 0 and are written. Absent values
// differ by key: addr becomes null, while node_id_hex and departed are left out. departed must be
// a list, so the bare string "aa" is refused even though it names one entry.
TEST(NetRecords, StatusAndImageRecords) {
    // The answers that say "none" with null keep their keys.
    expect_wire_table<NetStatusReply>({
        {R"({"enabled":false})",
         R"({"enabled":false,"addr":null,"conn_count":0,"streams_held":0,"stream_seats":0})"},
        {R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab"},"conn_count":2,"streams_held":3,"stream_seats":1})",
         R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab"},"conn_count":2,"streams_held":3,"stream_seats":1})"},
        {R"({"enabled":true,"departed":["aa","bb"]})",
         R"({"enabled":true,"addr":null,"conn_count":0,"streams_held":0,"stream_seats":0,"departed":["aa","bb"]})"},
        {R"({"enabled":true,"departed":"aa"})", std::nullopt},
        {R"({"node_id_hex":"ab"})", std::nullopt},
    });
    // An empty object reads, with version as an empty string and both pids as null. 4294967296 is
    // 2 to the power of 32, one more than 32 bits can hold, and it is refused, not cut down to 0.
    expect_wire_table<BrokerImageReply>({
        {R"({})", R"({"version":"","supervisor_pid":null,"broker_pid":null})"},
        {R"({"version":"1.0","supervisor_pid":7,"broker_pid":7})",
         R"({"version":"1.0","supervisor_pid":7,"broker_pid":7})"},
        {R"({"broker_pid":4294967296})", std::nullopt},
    });
    // A missing generation reads as 0, so the reader cannot tell it from a 0 that was sent.
    expect_wire_table<CoordinatorImageAnnounce>({
        {R"({})", R"({"version":"","generation":0})"},
        {R"({"version":"1.0","generation":4})", R"({"version":"1.0","generation":4})"},
    });
    // A reply without the key reads as not accepted, so acceptance has to be stated.
    expect_wire_table<CoordinatorImageAnnounceReply>({
        {R"({})", R"({"accepted":false})"},
        {R"({"accepted":true})", R"({"accepted":true})"},
    });
    // No version is null here, whereas the broker's reply and the announcement use an empty
    // string. A caller that checks for "no version" needs a different test for this record.
    expect_wire_table<CoordinatorImageReply>({
        {R"({})", R"({"version":null})"},
        {R"({"version":"1.0"})", R"({"version":"1.0"})"},
    });
    // 1700000000000 is far above what 32 bits hold, so last_ms needs a 64-bit field. Both values
    // fall back to 0.
    expect_wire_table<StallEvictsReply>({
        {R"({})", R"({"count":0,"last_ms":0})"},
        {R"({"count":2,"last_ms":1700000000000})", R"({"count":2,"last_ms":1700000000000})"},
    });
}

TEST(NetRecords, StreamOpenAndItsLifetime) {
    // Built in code and not read from text: this pins that a fresh request already has the durable
    // lifetime, since setting conn_id alone writes nothing more.
    NetStreamOpenReq open;
    open.conn_id = 5;
    EXPECT_EQ(written(open), R"({"conn_id":5})");
    // "durable" is the default and is left out even when the sender spelled it, so
    // {"conn_id":5,"lifetime":"durable"} comes back as {"conn_id":5}. The match is exact: a
    // capital letter, an underscore for the hyphen and an empty string are refused. So is null,
    // which the optional keys elsewhere take as absent; to get the default, the key must be left
    // out.
    expect_wire_table<NetStreamOpenReq>({
        {R"({"conn_id":5})", R"({"conn_id":5})"},
        {R"({"conn_id":5,"lifetime":"durable"})", R"({"conn_id":5})"},
        {R"({"conn_id":5,"lifetime":"connection-bound"})", R"({"conn_id":5,"lifetime":"connection-bound"})"},
        {R"({"lifetime":"connection-bound","minter":"rc","op_id":9,"conn_id":5})",
         R"({"conn_id":5,"op_id":9,"minter":"rc","lifetime":"connection-bound"})"},
        {R"({"conn_id":5,"lifetime":"Durable"})", std::nullopt},
        {R"({"conn_id":5,"lifetime":"connection_bound"})", std::nullopt},
        {R"({"conn_id":5,"lifetime":""})", std::nullopt},
        {R"({"conn_id":5,"lifetime":null})", std::nullopt},
        {R"({"conn_id":5,"lifetime":1})", std::nullopt},
        {R"({"lifetime":"durable"})", std::nullopt},
    });
    // A missing applied_now reads as false and is written, while op_id is written when it was
    // given. Both ids are required.
    expect_wire_table<NetStreamOpened>({
        {R"({"stream_id":9,"conn_id":5})", R"({"stream_id":9,"conn_id":5,"applied_now":false})"},
        {R"({"stream_id":9,"conn_id":5,"op_id":9,"applied_now":true})",
         R"({"stream_id":9,"conn_id":5,"op_id":9,"applied_now":true})"},
        {R"({"conn_id":5})", std::nullopt},
        {R"({"stream_id":9})", std::nullopt},
    });
}

TEST(NetRecords, StreamSendRetireAndUnsubscribe) {
    // An empty data_b64 is accepted, so a send can carry a finish without bytes, but the key may
    // not be missing. op_id and minter are left out when unset.
    expect_wire_table<NetStreamSendReq>({
        // A finish of false is still written.
        {R"({"stream_id":1,"data_b64":""})", R"({"stream_id":1,"data_b64":"","finish":false})"},
        {R"({"stream_id":1,"data_b64":"aGk=","op_id":2,"minter":"shell","finish":true})",
         R"({"stream_id":1,"data_b64":"aGk=","op_id":2,"minter":"shell","finish":true})"},
        {R"({"stream_id":1})", std::nullopt},
        {R"({"data_b64":""})", std::nullopt},
    });
    // op_id is required here, though the send request treats it as optional: an answer that does
    // not say which operation it belongs to is refused.
    expect_wire_table<NetSent>({
        {R"({"stream_id":1,"op_id":4})", R"({"stream_id":1,"op_id":4,"applied_now":false})"},
        {R"({"stream_id":1})", std::nullopt},
    });
    // terminal is written when true and dropped when false, the reverse of finish in the send
    // request. Making the two alike would change the text of one of them.
    expect_wire_table<NetStreamRetireReq>({
        // A terminal of false is left out.
        {R"({"stream_id":1,"terminal":false})", R"({"stream_id":1})"},
        {R"({"stream_id":1,"terminal":true})", R"({"stream_id":1,"terminal":true})"},
        {R"({"terminal":true})", std::nullopt},
    });
    // `removed` follows the usual pattern for answers: false when absent, and written either way.
    expect_wire_table<NetStreamRetired>({
        {R"({"stream_id":1})", R"({"stream_id":1,"removed":false})"},
        {R"({"stream_id":1,"removed":true})", R"({"stream_id":1,"removed":true})"},
        {R"({"removed":true})", std::nullopt},
    });
    expect_wire_table<NetStreamUnsubscribeReq>({
        {R"({"stream_id":1})", R"({"stream_id":1})"},
        {R"({})", std::nullopt},
    });
    // A removed of false is an ordinary answer and reads as such; what makes the record fail is
    // the missing stream_id.
    expect_wire_table<NetStreamUnsubscribed>({
        {R"({"stream_id":1,"removed":false})", R"({"stream_id":1,"removed":false})"},
        {R"({"removed":false})", std::nullopt},
    });
}

TEST(NetRecords, ListingAndOpener) {
    // A reply with no streams still writes its key with an empty array.
    EXPECT_EQ(written(NetStreamsReply{}), R"({"streams":[]})");
    // stream_id, conn_id, remote_id_hex and next_seq are required, and one row leaves out each in
    // turn. The lifetime follows the rule of the open request: a spelled "durable" disappears,
    // "connection-bound" is written, and "bound" is refused. A finished of 1 is refused too, since
    // a number is not taken for a boolean.
    expect_wire_table<NetStreamInfo>({
        // What a reply leaves out reads as nothing finished, taken from a peer, floor 0, durable.
        {R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0})",
         R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0,"finished":false,)"
         R"("initiated_locally":false,"floor_seq":0})"},
        {R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":9,"finished":true,)"
         R"("initiated_locally":true,"floor_seq":4,"lifetime":"durable"})",
         R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":9,"finished":true,)"
         R"("initiated_locally":true,"floor_seq":4})"},
        {R"({"lifetime":"connection-bound","next_seq":3,"remote_id_hex":"ab","conn_id":2,"stream_id":1})",
         R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":false,)"
         R"("initiated_locally":false,"floor_seq":0,"lifetime":"connection-bound"})"},
        // A pinned first line rides along, after the rest.
        {R"({"opener_b64":"e30=","stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":1})",
         R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":1,"finished":false,)"
         R"("initiated_locally":false,"floor_seq":0,"opener_b64":"e30="})"},
        {R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab"})", std::nullopt},
        {R"({"stream_id":1,"conn_id":2,"next_seq":0})", std::nullopt},
        {R"({"stream_id":1,"remote_id_hex":"ab","next_seq":0})", std::nullopt},
        {R"({"conn_id":2,"remote_id_hex":"ab","next_seq":0})", std::nullopt},
        {R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0,"finished":1})", std::nullopt},
        {R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0,"lifetime":"bound"})", std::nullopt},
    });
    // A missing list reads as an empty one, but an object in its place is refused. Entries gain
    // their defaults when written again: the first one goes in with four keys and comes out with
    // finished, initiated_locally and floor_seq added.
    expect_wire_table<NetStreamsReply>({
        {R"({})", R"({"streams":[]})"},
        {R"({"streams":[]})", R"({"streams":[]})"},
        {R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0},)"
         R"({"stream_id":4,"conn_id":2,"remote_id_hex":"ab","next_seq":1,"lifetime":"connection-bound"}]})",
         R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0,"finished":false,)"
         R"("initiated_locally":false,"floor_seq":0},{"stream_id":4,"conn_id":2,"remote_id_hex":"ab",)"
         R"("next_seq":1,"finished":false,"initiated_locally":false,"floor_seq":0,"lifetime":"connection-bound"}]})"},
        // The entries are records now: one that does not read spoils the listing.
        {R"({"streams":[{"stream_id":1}]})", std::nullopt},
        {R"({"streams":{}})", std::nullopt},
    });
    // The second row holds a near miss: `stream` is skipped as an unknown key, so the request
    // fails for want of stream_id.
    expect_wire_table<NetStreamOpenerReq>({
        {R"({"stream_id":3})", R"({"stream_id":3})"},
        {R"({"stream":3})", std::nullopt},
    });
    // An empty string and null are kept apart: "" comes back as "" and is not folded into the null
    // that stands for no opener. Code that reads the reply must test for null, not for emptiness.
    expect_wire_table<NetStreamOpenerReply>({
        // No opener yet is written as the key with null.
        {R"({"stream_id":3})", R"({"stream_id":3,"opener_b64":null})"},
        {R"({"stream_id":3,"opener_b64":null})", R"({"stream_id":3,"opener_b64":null})"},
        {R"({"stream_id":3,"opener_b64":""})", R"({"stream_id":3,"opener_b64":""})"},
        {R"({"stream_id":3,"opener_b64":"aGk="})", R"({"stream_id":3,"opener_b64":"aGk="})"},
        {R"({"opener_b64":"aGk="})", std::nullopt},
    });
}

// The text a payload's reader fails with; empty when it reads.
template <class R>
std::string read_error(std::string_view in) {
    // parse() throws on malformed text, so the inputs have to be valid JSON with the fault in the
    // record. The error returned then comes from the record's reader.
    auto read = proto::decode_record<R>(nlohmann::json::parse(in));
    return read ? std::string() : read.error().text();
}

// A reader's error names the field and what is wrong with it, never what was
// read there: a pairing request carries a time code.
TEST(NetRecords, ReadErrorsNameTheFieldAndNotTheValue) {
    struct Case {
        // A plain function pointer lets one array hold rows for different records: each instance
        // of read_error has the same signature whatever its record type.
        std::string (*read)(std::string_view);
        std::string_view in;
        std::string_view text;
        // The part of the input that must not turn up in the error text. It may not be empty,
        // because find("") succeeds at position 0 and the last check would fail.
        std::string_view value;
    };
    // The second row has a good entry first, so the index in `streams[1].lifetime` must be counted
    // and not assumed. In two rows the code is well formed and another field is at fault, subnet
    // or session_id; the code must stay out of the message there as well. The rest give the code
    // as a number, a list or an object, where an error quoting the value would reveal it.
    const Case cases[] = {
        {&read_error<NetStreamOpenReq>, R"({"conn_id":5,"lifetime":"forever"})",
         R"(field `lifetime`: expected one of "durable", "connection-bound")", "forever"},
        {&read_error<NetStreamsReply>,
         R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0},)"
         R"({"stream_id":2,"conn_id":2,"remote_id_hex":"ab","next_seq":0,"lifetime":"forever"}]})",
         R"(field `streams[1].lifetime`: expected one of "durable", "connection-bound")", "forever"},
        {&read_error<PairJoinReq>, R"({"subnet":"home","code":482913})", "field `code`: expected a string",
         "482913"},
        {&read_error<PairJoinReq>, R"({"subnet":"home","code":["482913"]})",
         "field `code`: expected a string", "482913"},
        {&read_error<PairJoinReq>, R"({"subnet":5,"code":"482913"})", "field `subnet`: expected a string",
         "482913"},
        {&read_error<PairCodeSubmit>, R"({"session_id":1,"code":{"v":"482913"}})",
         "field `code`: expected a string", "482913"},
        {&read_error<PairCodeSubmit>, R"({"session_id":-1,"code":"482913"})",
         "field `session_id`: expected u64", "482913"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        // An input that reads by mistake returns an empty string here, so the comparison with the
        // expected text fails and no separate check is needed.
        const std::string error = c.read(c.in);
        EXPECT_EQ(error, c.text);
        // Stated apart from the exact comparison, so that whoever edits an expected text later
        // still cannot let the value into it.
        EXPECT_EQ(error.find(c.value), std::string::npos);
    }
}

}  // namespace
}  // namespace vyn::wire
