/*
 * Fixes the JSON form of the records that spawn, list, attach to, feed and end sessions. Most
 * checks are tables that decode a text, encode the record again and compare the bytes; nullopt
 * marks a text that must not decode. Records built in code go through `written`, and a few direct
 * decodes look at field values or at the error text, which the tables don't compare. Records
 * differ in how they treat an unset field (left out, written as null, or written as a default), so
 * a change to one policy shows up as a changed text.
 */
#include <gtest/gtest.h>

#include "record_table.hpp"
#include "vyn/wire/endpoint_input_records.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/spawn_records.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::wire {
namespace {

using test_support::expect_wire_table;
using test_support::written;

TEST(SpawnRecords, SpawnReqWireForm) {
    // A missing `args` or `endpoint` is written as its empty default, but an unset or empty `env`
    // is left out. Rows and columns are 16-bit: 65535 and 0 are read, while 65536, -1, 24.5 and
    // "24" are refused rather than cut or converted. Arrays and maps are checked inside too, so a
    // number as an env value makes the whole request unreadable.
    expect_wire_table<SpawnReq>({
        {R"({"program":"sh","rows":24,"cols":80})",
         R"({"program":"sh","args":[],"rows":24,"cols":80,"endpoint":""})"},
        {R"({"program":"a","args":["-x","y"],"rows":1,"cols":2,"endpoint":"e","cwd":"/w","env":{"B":"2","A":"1"},)"
         R"("translation_binary":["t","--flag"],"adapter":"ad","install_dir":"/i","extra":1})",
         R"({"program":"a","args":["-x","y"],"rows":1,"cols":2,"endpoint":"e","cwd":"/w","env":{"A":"1","B":"2"},)"
         R"("translation_binary":["t","--flag"],"adapter":"ad","install_dir":"/i"})"},
        {R"({"program":"p","rows":65535,"cols":0,"env":{}})",
         R"({"program":"p","args":[],"rows":65535,"cols":0,"endpoint":""})"},
        {R"({"program":"p","rows":65536,"cols":80})", std::nullopt},
        {R"({"program":"p","rows":24,"cols":-1})", std::nullopt},
        {R"({"program":"p","rows":24.5,"cols":80})", std::nullopt},
        {R"({"program":"p","rows":"24","cols":80})", std::nullopt},
        {R"({"program":"p","cols":80})", std::nullopt},
        {R"({"rows":24,"cols":80})", std::nullopt},
        {R"({"program":"p","rows":24,"cols":80,"translation_binary":"t"})", std::nullopt},
        {R"({"program":"p","rows":24,"cols":80,"env":{"A":1}})", std::nullopt},
    });
}

// Order comes from the names' bytes, not from insertion or the alphabet: B, A, a go in and A
// (0x41), B (0x42), a (0x61) come out. The same environment thus gives the same text each time.
TEST(SpawnRecords, EnvIsWrittenInByteOrderOfNames) {
    SpawnReq req;
    req.program = "p";
    req.rows = 24;
    req.cols = 80;
    req.env["B"] = "2";
    req.env["A"] = "1";
    req.env["a"] = "3";
    EXPECT_EQ(
        written(req),
        R"({"program":"p","args":[],"rows":24,"cols":80,"endpoint":"","env":{"A":"1","B":"2","a":"3"}})");
}

TEST(SpawnRecords, SpawnedConflictAndApply) {
    // An unknown pid is written as null, not left out, unlike `pid_started_at` in the rows below.
    EXPECT_EQ(written(Spawned{7, std::nullopt}), R"({"session_id":7,"pid":null})");
    // The pid is limited to 32 bits: 4294967296 is 2^32, one too many, and is refused.
    expect_wire_table<Spawned>({
        {R"({"session_id":7})", R"({"session_id":7,"pid":null})"},
        {R"({"session_id":7,"pid":12})", R"({"session_id":7,"pid":12})"},
        {R"({"session_id":7,"pid":12,"pid_started_at":5})",
         R"({"session_id":7,"pid":12,"pid_started_at":5})"},
        {R"({"pid":12})", std::nullopt},
        {R"({"session_id":7,"pid":4294967296})", std::nullopt},
    });
    // The session id is what a conflict must carry; without an endpoint it is still readable, with
    // "" in its place.
    expect_wire_table<SpawnConflict>({
        {R"({"session_id":3})", R"({"endpoint":"","session_id":3})"},
        {R"({"endpoint":"e"})", std::nullopt},
    });
    expect_wire_table<AdapterApplyReq>({
        {R"({"adapter":"a","staging_dir":"/s","install_dir":"/i"})",
         R"({"adapter":"a","staging_dir":"/s","install_dir":"/i"})"},
        {R"({"adapter":"a","install_dir":"/i"})", std::nullopt},
    });
}

TEST(SubscribeRecords, SubscribeReqDefaultsAndPolicies) {
    // Sequence numbers use the full unsigned 64-bit range, so 2^64 - 1 must survive the round trip
    // without passing through a signed or floating type. `intent` and `gen` are written even at
    // their defaults, while the false flags are dropped. Intent words match by exact case, and 1
    // does not count as true.
    expect_wire_table<SubscribeReq>({
        {R"({"session_id":1,"from_seq":0})", R"({"session_id":1,"from_seq":0,"intent":"control","gen":0})"},
        {R"({"session_id":1,"from_seq":18446744073709551615,"intent":"viewer","by":"me","gen":4,"code":"c",)"
         R"("seal_ceremony":true})",
         R"({"session_id":1,"from_seq":18446744073709551615,"intent":"viewer","by":"me","gen":4,"code":"c",)"
         R"("seal_ceremony":true})"},
        {R"({"session_id":1,"from_seq":2,"intent":"take","seal_ceremony":false})",
         R"({"session_id":1,"from_seq":2,"intent":"take","gen":0})"},
        // Binary frames asked for: written only when asked, so an older broker reads what it always did.
        {R"({"session_id":1,"from_seq":2,"binary":true})", R"({"session_id":1,"from_seq":2,"intent":"control","gen":0,"binary":true})"},
        {R"({"session_id":1,"from_seq":2,"binary":false})", R"({"session_id":1,"from_seq":2,"intent":"control","gen":0})"},
        {R"({"session_id":1,"from_seq":2,"binary":1})", std::nullopt},
        {R"({"session_id":1,"from_seq":0,"intent":"Control"})", std::nullopt},
        {R"({"session_id":1,"from_seq":0,"intent":"watch"})", std::nullopt},
        {R"({"session_id":1})", std::nullopt},
        {R"({"session_id":1,"from_seq":-1})", std::nullopt},
    });
    // The smallest readable request again, this time checked by its decoded fields, since a table
    // row compares text and not values.
    auto req = proto::decode_record<SubscribeReq>(nlohmann::json::parse(R"({"session_id":1,"from_seq":0})"));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->intent, AttachIntent::Control);
    EXPECT_FALSE(req->by);
    EXPECT_FALSE(req->code);
    EXPECT_EQ(req->gen, 0u);
    EXPECT_FALSE(req->seal_ceremony);
}

// The outcome is no nested object: its word goes under `role` and its `by`, if it has one, sits
// next to `session_id`.
TEST(SubscribeRecords, SubscribedReplyCarriesItsOutcomeUnderRole) {
    EXPECT_EQ(written(SubscribedReply{9, SubscribeOutcome::controller(), std::nullopt}),
              R"({"session_id":9,"role":"controller"})");
    // `by` is free text, here a reason rather than a name.
    EXPECT_EQ(
        written(SubscribedReply{9, SubscribeOutcome::busy_controlled("viewer cap reached"), std::nullopt}),
        R"({"session_id":9,"role":"busy_controlled","by":"viewer cap reached"})");
    EXPECT_EQ(written(SubscribedReply{9, SubscribeOutcome::took_control(), "taking its controls. x"}),
              R"({"session_id":9,"role":"took_control","note":"taking its controls. x"})");
    // Keys are read in any order but written as session_id, role, by, note. For busy_controlled
    // `by` must be a string: "" is accepted and kept, while null or a missing key is refused. The
    // `binary` flag is written when true and dropped when false.
    expect_wire_table<SubscribedReply>({
        {R"({"session_id":9,"role":"viewer"})", R"({"session_id":9,"role":"viewer"})"},
        // `by` belongs to busy_controlled only; elsewhere it is an unknown key.
        {R"({"session_id":9,"role":"viewer","by":"x"})", R"({"session_id":9,"role":"viewer"})"},
        {R"({"note":"n","by":"alice","role":"busy_controlled","session_id":9})",
         R"({"session_id":9,"role":"busy_controlled","by":"alice","note":"n"})"},
        {R"({"session_id":9,"role":"busy_controlled","by":""})",
         R"({"session_id":9,"role":"busy_controlled","by":""})"},
        {R"({"session_id":9,"role":"controller","binary":true})", R"({"session_id":9,"role":"controller","binary":true})"},
        {R"({"session_id":9,"role":"controller","binary":false})", R"({"session_id":9,"role":"controller"})"},
        {R"({"session_id":9,"role":"busy_controlled"})", std::nullopt},
        {R"({"session_id":9,"role":"busy_controlled","by":null})", std::nullopt},
        {R"({"session_id":9,"role":"owner"})", std::nullopt},
        {R"({"session_id":9,"role":"Controller"})", std::nullopt},
        {R"({"session_id":9})", std::nullopt},
        {R"({"role":"viewer"})", std::nullopt},
    });
    // The table shows only that this text fails; here the error must also name the field that the
    // role made necessary.
    auto missing = proto::decode_record<SubscribedReply>(
        nlohmann::json::parse(R"({"session_id":9,"role":"busy_controlled"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "missing field `by`");
}

TEST(SubscribeRecords, SessionEventsAndUnsubscribe) {
    // 70000 does not fit the 16 bits of a row count.
    expect_wire_table<SizeEvent>({
        {R"({"session_id":1,"rows":24,"cols":512})", R"({"session_id":1,"rows":24,"cols":512})"},
        {R"({"session_id":1,"rows":70000,"cols":80})", std::nullopt},
    });
    expect_wire_table<ViewerEvictedEvent>(
        {{R"({"session_id":4})", R"({"session_id":4})"}, {"{}", std::nullopt}});
    // Empty and missing differ: "" is a valid `by`, but the key has to be there.
    expect_wire_table<DisplacedEvent>({
        {R"({"session_id":4,"by":""})", R"({"session_id":4,"by":""})"},
        {R"({"session_id":4})", std::nullopt},
    });
    // `gen` is optional here, so 0 is a real value and is written back, while null reads as unset.
    // In a SubscribeReq a missing `gen` becomes 0 instead.
    expect_wire_table<UnsubscribeReq>({
        {R"({"session_id":4})", R"({"session_id":4})"},
        {R"({"session_id":4,"gen":0})", R"({"session_id":4,"gen":0})"},
        {R"({"session_id":4,"gen":null})", R"({"session_id":4})"},
        {R"({"session_id":4,"gen":"1"})", std::nullopt},
    });
}

TEST(SessionListRecords, LenientReadAndPolicies) {
    // Leniency covers missing keys, not wrong types: a bare session id is enough, yet the string
    // "8" for `resume_seq` is refused. An absent controller is written as null, whereas an absent
    // `pid` or `adapter` is left out.
    expect_wire_table<SessionInfo>({
        {R"({"session_id":3})",
         R"({"session_id":3,"endpoint":"","resume_seq":0,"controller_by":null,"spawned_ms_ago":0})"},
        {R"({"session_id":3,"endpoint":"e","resume_seq":8,"controller_by":"bob","pid":77,"adapter":"ad",)"
         R"("spawned_ms_ago":1500})",
         R"({"session_id":3,"endpoint":"e","resume_seq":8,"controller_by":"bob","pid":77,"adapter":"ad",)"
         R"("spawned_ms_ago":1500})"},
        {R"({"endpoint":"e"})", std::nullopt},
        {R"({"session_id":3,"resume_seq":"8"})", std::nullopt},
    });
    // One unreadable session makes the whole reply unreadable; it is not skipped. A missing
    // `sessions` reads as an empty list.
    expect_wire_table<SessionsReply>({
        {"{}", R"({"sessions":[]})"},
        {R"({"sessions":[],"bringing_up":["engine-room"]})",
         R"({"sessions":[],"bringing_up":["engine-room"]})"},
        {R"({"sessions":[{"session_id":1},{"endpoint":"x"}]})", std::nullopt},
    });
    // The error gives the path to the bad element, counted from zero: element 0 has its id, the
    // empty object is element 1.
    auto bad =
        proto::decode_record<SessionsReply>(nlohmann::json::parse(R"({"sessions":[{"session_id":1},{}]})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "missing field `sessions[1].session_id`");
}

TEST(EndpointInputRecords, WireForm) {
    // `native` is written even when false, unlike the `binary` flag of a subscription.
    expect_wire_table<EndpointInputReq>({
        {R"({"endpoint":"e","data_b64":"aGk="})", R"({"endpoint":"e","data_b64":"aGk=","native":false})"},
        {R"({"endpoint":"e","data_b64":"aGk=","native":true})",
         R"({"endpoint":"e","data_b64":"aGk=","native":true})"},
        {R"({"endpoint":"e"})", std::nullopt},
    });
    // `delivered` has no default, so a reply that leaves it out cannot be taken for a failed
    // delivery; `spool_deferred` falls back to false.
    expect_wire_table<EndpointInjected>({
        {R"({"endpoint":"e","delivered":true})",
         R"({"endpoint":"e","delivered":true,"spool_deferred":false})"},
        {R"({"endpoint":"e","delivered":false,"spool_deferred":true})",
         R"({"endpoint":"e","delivered":false,"spool_deferred":true})"},
        {R"({"endpoint":"e","spool_deferred":true})", std::nullopt},
        {R"({"endpoint":"e","delivered":1})", std::nullopt},
    });
}

TEST(SessionRecords, InputReq) {
    // Leaving out `ack` means true, so a sender that wants no acknowledgement has to say false,
    // and the value is written either way. `op_id` and `minter` are independent and dropped when
    // unset. A minter word is matched by exact case, and an unknown one refuses the request rather
    // than falling back to a default.
    expect_wire_table<InputReq>({
        {R"({"session_id":1,"data_b64":"aGk=","op_id":5})",
         R"({"session_id":1,"data_b64":"aGk=","op_id":5,"ack":true})"},
        {R"({"session_id":1,"data_b64":"","ack":false})", R"({"session_id":1,"data_b64":"","ack":false})"},
        {R"({"session_id":1,"data_b64":"","op_id":2,"minter":"shell"})",
         R"({"session_id":1,"data_b64":"","op_id":2,"minter":"shell","ack":true})"},
        {R"({"session_id":1,"data_b64":"","minter":"wake"})",
         R"({"session_id":1,"data_b64":"","minter":"wake","ack":true})"},
        {R"({"session_id":1,"data_b64":"","minter":"RC"})", std::nullopt},
        {R"({"session_id":1,"data_b64":"","minter":"agent"})", std::nullopt},
        {R"({"session_id":1})", std::nullopt},
        {R"({"session_id":1,"data_b64":"","ack":"yes"})", std::nullopt},
    });
    // Covers the words the table does not reach. The first entry spells out std::pair because the
    // list's element type is deduced from it; the braced entries then convert to that type.
    for (auto [minter, word] : {std::pair{Minter::Legacy, "legacy"},
                                {Minter::Cli, "cli"},
                                {Minter::Pump, "pump"},
                                {Minter::Rc, "rc"},
                                {Minter::Shell, "shell"},
                                {Minter::Wake, "wake"}})
        EXPECT_EQ(proto::enum_word(minter), word);
}

TEST(SessionRecords, ControlRequests) {
    expect_wire_table<ResizeReq>({
        {R"({"session_id":1,"rows":50,"cols":200})", R"({"session_id":1,"rows":50,"cols":200})"},
        {R"({"session_id":1,"rows":70000,"cols":200})", std::nullopt},
    });
    // A kill must name its session, whereas the teardown below is readable with neither of its
    // keys.
    expect_wire_table<KillReq>({{R"({"session_id":1})", R"({"session_id":1})"}, {"{}", std::nullopt}});
    EXPECT_EQ(written(TeardownReq{5, std::nullopt}), R"({"session_id":5,"endpoint":null})");
    // Both keys are written even when unset, as null. An empty endpoint stays "" and is not turned
    // into null, so the two remain distinguishable to the reader.
    expect_wire_table<TeardownReq>({
        {"{}", R"({"session_id":null,"endpoint":null})"},
        {R"({"session_id":5,"endpoint":""})", R"({"session_id":5,"endpoint":""})"},
        {R"({"endpoint":"e"})", R"({"session_id":null,"endpoint":"e"})"},
        {R"({"session_id":-5})", std::nullopt},
    });
}

TEST(SessionRecords, OutputExitApplied) {
    // Sequence 0 is a valid position, so a missing `seq` is refused instead of being read as 0.
    // `sync` appears in the text when it is true.
    expect_wire_table<OutputEvent>({
        {R"({"session_id":1,"seq":0,"data_b64":"aGk="})", R"({"session_id":1,"seq":0,"data_b64":"aGk="})"},
        {R"({"session_id":1,"seq":3,"data_b64":"","sync":true})",
         R"({"session_id":1,"seq":3,"data_b64":"","sync":true})"},
        {R"({"session_id":1,"data_b64":""})", std::nullopt},
    });
    // The 32 status bits are reread as a signed number: 0xFFFFFFFF gives -1, 0x80000000 gives
    // INT32_MIN, and values up to 0x7FFFFFFF stay as they are.
    EXPECT_EQ(exit_code_from_status(0xFFFFFFFFu), -1);
    EXPECT_EQ(exit_code_from_status(0x80000000u), INT32_MIN);
    EXPECT_EQ(exit_code_from_status(0x7FFFFFFFu), INT32_MAX);
    EXPECT_EQ(written(ExitEvent{2, exit_code_from_status(0xFFFFFFFFu)}), R"({"session_id":2,"code":-1})");
    // An exit without a code is written as null, which keeps it apart from code 0. The range is
    // that of a signed 32-bit number, so 2147483648, one above INT32_MAX, is refused and not
    // wrapped to a negative code.
    expect_wire_table<ExitEvent>({
        {R"({"session_id":2})", R"({"session_id":2,"code":null})"},
        {R"({"session_id":2,"code":-2147483648})", R"({"session_id":2,"code":-2147483648})"},
        {R"({"session_id":2,"code":2147483648})", std::nullopt},
    });
    // Without `applied_now` the event reads as false, and that false is written out.
    expect_wire_table<AppliedEvent>({
        {R"({"session_id":2,"op_id":9})", R"({"session_id":2,"op_id":9,"applied_now":false})"},
        {R"({"session_id":2,"op_id":9,"applied_now":true})",
         R"({"session_id":2,"op_id":9,"applied_now":true})"},
        {R"({"session_id":2})", std::nullopt},
    });
    // "applied" after "adapter-apply" carries null: it is no AppliedEvent.
    EXPECT_FALSE(proto::decode_record<AppliedEvent>(nlohmann::json(nullptr)));
}

}  // namespace
}  // namespace vyn::wire
