// The pairing frames as another node sends them: every kind round-trips, the
// byte layout is pinned where a swap would still round-trip (the Hello
// introduction, a roster member), every refusal of a hostile body has its
// text, the lenient rules hold (optional groups, any non-zero Done, trailing
// bytes), and the Abort reasons map to the joiner's errors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/net/pairing/pairing_frame.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net {
namespace {

// Builds frame bodies byte by byte, as a peer that follows no writer of ours.
struct Body {
    // Tests end a chain with .b. The chain may start from a temporary Body, since each step
    // returns a reference to it and .b is copied out before the full expression ends.
    proto::Bytes b;
    Body& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Big-endian: the shift runs from the top byte down and the cast keeps the low eight bits, so
    // 0x01020304 is appended as 1, 2, 3, 4.
    Body& u32(std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> s));
        return *this;
    }
    // Same order as u32 over eight bytes, so u64(9) appends seven zero bytes and then 9.
    Body& u64(std::uint64_t v) {
        for (int s = 56; s >= 0; s -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> s));
        return *this;
    }
    // Adds no length. text() puts one in front, and a test calls raw() directly to append stray
    // bytes after a complete body.
    Body& raw(std::string_view t) {
        b.insert(b.end(), t.begin(), t.end());
        return *this;
    }
    // The count comes first and the value second. Both are integers, so swapped arguments can
    // compile and build a different body.
    Body& fill(std::size_t n, std::uint8_t v) {
        b.insert(b.end(), n, v);
        return *this;
    }
    // A four-byte length and then the bytes: text("lab") is 0, 0, 0, 3 and the three letters. The
    // length counts bytes, not characters, and an empty text still takes its four length bytes.
    Body& text(std::string_view t) { return u32(static_cast<std::uint32_t>(t.size())).raw(t); }
    // A roster member with the given texts in order: pubkey, label, machine id, address, last seen.
    Body& member(std::string_view pubkey, std::string_view label, std::string_view machine_id,
                 std::string_view address, std::string_view last_seen, std::uint64_t lease) {
        // The five texts are length-prefixed and the lease is a bare eight bytes. An empty address
        // therefore still occupies four bytes and does not shift the fields after it.
        return text(pubkey).text(label).text(machine_id).text(address).text(last_seen).u64(lease);
    }
};

// Tag, 20 seed bytes and the epoch, 29 bytes in all, stopping where the member count would start.
// Tests append the groups they need. Expected frames must use seed_of(0x42) and epoch 9 to match
// it.
Body seed_head() {
    return Body{}.u8(7).fill(20, 0x42).u64(9);
}

TotpSeed seed_of(std::uint8_t byte) {
    TotpSeed s{};
    s.fill(byte);
    return s;
}

// One repeated byte fills the whole tag, so tag_of(5) is what fill(32, 5) spells on the wire, and
// tags made from different bytes cannot be mistaken for each other.
ConfirmTag tag_of(std::uint8_t byte) {
    ConfirmTag t{};
    t.fill(byte);
    return t;
}

store::RosterEntry roster_member(std::string key, std::string subnet, std::uint64_t lease) {
    store::RosterEntry e;
    e.pubkey_hex = std::move(key);
    e.subnet = std::move(subnet);
    e.label = "node " + e.pubkey_hex;
    e.machine_id = "m-" + e.pubkey_hex;
    e.last_seen = "1700000000";
    e.lease_epoch = lease;
    return e;
}

TEST(PairingFrame, EveryKindRoundTrips) {
    SeedFrame full;
    full.seed = seed_of(0x11);
    full.epoch = 7;
    // Subnets are left empty here and in the tombstones because they are not part of the encoding.
    // A named one would be missing after decoding and the comparison would fail.
    full.members = {roster_member("aa", "", 3), roster_member("bb", "", 4), roster_member("cc", "", 5)};
    // Together the three members cover the states of an address: a JSON object here, a JSON null
    // on the second, and none at all on the third.
    full.members[0].address = store::RosterAddress::parse(R"({"id":"aa","addrs":[{"Ip":"192.0.2.7:4433"}]})");
    full.members[1].address = store::RosterAddress(nullptr);  // a null address is an address
    full.tombstones = {store::Tombstone{"dd", "", "1700000001"}, store::Tombstone{"ee", "", "1700000002"}};
    full.admin_seed = seed_of(0x22);
    full.mode = store::AccessMode::Closed;
    // The counterpart of full: no members, no tombstones and no admin seed, but a mode of its own,
    // so the mode has to travel even when no admin seed does.
    SeedFrame bare;
    bare.seed = seed_of(0x33);
    bare.mode = store::AccessMode::Open;

    struct Case {
        std::string_view kind;
        PairingFrame frame;
    };
    // The values are picked to catch narrowing and miscounting. An Abort value of 300 does not fit
    // in one byte, the Announce step sets all 64 bits, and "lab ü" is longer in bytes than in
    // characters. A Spake1 message of exactly pairing_field_bytes and a list of exactly
    // pairing_expired_answers show that both limits are inclusive.
    const std::vector<Case> cases = {
        {"Abort", AbortFrame{2, 300}},
        {"Hello", HelloFrame{"lab", 57'000'000, std::nullopt}},
        {"Hello", HelloFrame{"lab ü", 0, JoinerIntro{"desk", "5f3c9a"}}},
        {"Announce", AnnounceFrame{~std::uint64_t{0}}},
        {"Spake1", Spake1Frame{proto::Bytes(32, 0xC1)}},
        {"Spake1", Spake1Frame{proto::Bytes(proto::limits::pairing_field_bytes, 0x01)}},
        {"Spake2", Spake2Frame{SpakeAnswerFields{proto::Bytes(32, 0xC2), tag_of(1)}, std::nullopt}},
        {"Spake2", Spake2Frame{SpakeAnswerFields{proto::Bytes(32, 0xC2), tag_of(1)},
                               SpakeAnswerFields{proto::Bytes(32, 0xC3), tag_of(2)}}},
        {"Spake2", Spake2Frame{SpakeAnswerFields{proto::Bytes(32, 0xC2), tag_of(1)},
                               SpakeAnswerFields{proto::Bytes(32, 0xC3), tag_of(2)},
                               {SpakeAnswerFields{proto::Bytes(32, 0xC4), tag_of(3)},
                                SpakeAnswerFields{proto::Bytes(32, 0xC5), tag_of(4)}}}},
        {"Spake2", Spake2Frame{SpakeAnswerFields{proto::Bytes(32, 0xC2), tag_of(1)},
                               std::nullopt,
                               std::vector<SpakeAnswerFields>(proto::limits::pairing_expired_answers,
                                                              SpakeAnswerFields{proto::Bytes(32, 0xC6), tag_of(5)})}},
        {"Confirm", ConfirmFrame{tag_of(3)}},
        {"Done", DoneFrame{true}},
        {"Done", DoneFrame{false}},
        {"Seed", full},
        {"Seed", bare},
        {"Seed", SeedFrame{}},
    };
    for (const Case& c : cases) {
        // Several cases share a kind, so the index is added to tell them apart. The pointer
        // subtraction needs c to be a reference into the vector; a copy would give a meaningless
        // number.
        SCOPED_TRACE(::testing::Message() << c.kind << " #" << (&c - cases.data()));
        EXPECT_EQ(pairing_frame_kind(c.frame), c.kind);
        const proto::Bytes body = pairing_frame_encode(c.frame);
        // This must stop the test on failure, because the next check reads body[0], which an empty
        // body does not have.
        ASSERT_FALSE(body.empty());
        // The tag byte is the index of the alternative held by PairingFrame. The order of the
        // variant's alternatives is thus part of the wire format: Abort is 0, Hello 1, and so on
        // to Seed at 7. Reordering them would change what peers read.
        EXPECT_EQ(body[0], c.frame.index());
        auto decoded = pairing_frame_decode(body);
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, c.frame);
    }
}

TEST(PairingFrame, TheLayoutOnTheWire) {
    // The introduction is the label, then the machine id.
    EXPECT_EQ(pairing_frame_encode(HelloFrame{"lab", 1, JoinerIntro{"desk", "m1"}}),
              Body{}.u8(1).text("lab").u64(1).text("desk").text("m1").b);
    EXPECT_EQ(pairing_frame_encode(AbortFrame{2, 30}), Body{}.u8(0).u8(2).u64(30).b);
    // The message carries a length but the tag does not, its size being fixed. With no admin
    // answer and no earlier answers the body ends right after the first group: 1 + 4 + 2 + 32 = 39
    // bytes.
    EXPECT_EQ(
        pairing_frame_encode(Spake2Frame{SpakeAnswerFields{proto::Bytes{9, 8}, tag_of(5)}, std::nullopt}),
        Body{}.u8(4).u32(2).u8(9).u8(8).fill(32, 5).b);
    // Earlier steps' answers follow the admin group, a count first; without an
    // admin seed an empty admin group holds its place, so a reader that knows
    // no more than the admin group finishes nothing it does not expect.
    EXPECT_EQ(pairing_frame_encode(Spake2Frame{SpakeAnswerFields{proto::Bytes{9}, tag_of(5)}, std::nullopt,
                                               {SpakeAnswerFields{proto::Bytes{7}, tag_of(6)}}}),
              Body{}.u8(4).u32(1).u8(9).fill(32, 5).u32(0).fill(32, 0).u32(1).u32(1).u8(7).fill(32, 6).b);

    // A Seed always carries both groups; a member's fields in their order,
    // the address as compact JSON, no admin seed as an empty field.
    SeedFrame seed;
    seed.seed = seed_of(0x42);
    seed.epoch = 9;
    seed.members = {roster_member("aa", "lab", 3)};  // the subnet does not travel
    // The spaces are deliberate: the expected bytes hold {"id":"aa"}, so the encoder has to write
    // the parsed value afresh, not pass on the source text.
    seed.members[0].address = store::RosterAddress::parse(R"({ "id" : "aa" })");
    // The subnet "lab" is absent from the expected bytes, as it is for members. The stamp travels
    // as the text "17", not as an integer.
    seed.tombstones = {store::Tombstone{"dd", "lab", "17"}};
    // The closing u32(0) is the length of the absent admin seed and u8(0) is the mode a SeedFrame
    // has by default. Both are written although nothing was set.
    EXPECT_EQ(pairing_frame_encode(seed),
              seed_head()
                  .u32(1)
                  .member("aa", "node aa", "m-aa", R"({"id":"aa"})", "1700000000", 3)
                  .u32(1)
                  .text("dd")
                  .text("17")
                  .u32(0)
                  .u8(0)
                  .b);
}

TEST(PairingFrame, HostileBodiesAreRefused) {
    // Eight spaces make a non-empty field without a JSON value, which is refused. A field of
    // length zero is different: it means the member has no address.
    const std::string blank(8, ' ');
    // Eighty arrays inside one another. The brackets balance, so the text is well-formed JSON and
    // the refusal has to come from the nesting bound. The test shows that 80 levels are too many,
    // not where the bound lies.
    std::string too_deep;
    for (int i = 0; i < 80; ++i)
        too_deep += '[';
    for (int i = 0; i < 80; ++i)
        too_deep += ']';
    struct Case {
        std::string_view name;
        proto::Bytes body;
        std::string text;
    };
    // Some texts also fix the order of checks. A length of 65,537 with nothing behind it is "out
    // of range", not "truncated", so the limit is tested before the remaining bytes; 33 claimed
    // with 32 present is within the limit and so truncated. Too many expired-code answers are
    // likewise refused by their count before one is read. A member count of 0xFFFFFFFF must end as
    // truncated, so the decoder cannot afford to allocate by the count it is told.
    const std::vector<Case> cases = {
        {"empty body", {}, "frame truncated"},
        {"tag 8", Body{}.u8(8).b, "unknown frame tag 8"},
        {"tag 255", Body{}.u8(255).fill(40, 0).b, "unknown frame tag 255"},
        {"Abort without its value", Body{}.u8(0).u8(1).u32(0).b, "frame truncated"},
        {"Hello with a label and no machine id", Body{}.u8(1).text("lab").u64(1).text("desk").b,
         "frame truncated"},
        {"Hello with a short step", Body{}.u8(1).text("lab").u32(1).b, "frame truncated"},
        {"subnet name not utf-8", Body{}.u8(1).text("la\xff").u64(1).b, "subnet name not utf-8"},
        {"intro label not utf-8", Body{}.u8(1).text("lab").u64(1).text("\xc0\x80").text("m").b,
         "intro label not utf-8"},
        {"intro machine id not utf-8", Body{}.u8(1).text("lab").u64(1).text("d").text("\xed\xa0\x80").b,
         "intro machine id not utf-8"},
        {"a field claiming more than the body", Body{}.u8(3).u32(33).fill(32, 1).b, "frame truncated"},
        {"field length 65,537 as the last field", Body{}.u8(3).u32(proto::limits::pairing_field_bytes + 1).b,
         "field length out of range"},
        {"field length 2^32 − 1", Body{}.u8(1).u32(0xFFFFFFFF).fill(64, 0).b, "field length out of range"},
        {"Spake2 admin message without its whole tag",
         Body{}.u8(4).u32(1).u8(0).fill(32, 1).u32(1).u8(0).fill(31, 2).b, "frame truncated"},
        {"Confirm of 31 bytes", Body{}.u8(5).fill(31, 1).b, "frame truncated"},
        {"Spake2 claiming more expired-code answers than it may",
         Body{}.u8(4).u32(1).u8(0).fill(32, 1).u32(1).u8(1).fill(32, 2).u32(proto::limits::pairing_expired_answers + 1)
             .b,
         fmt::format("{} expired-code answers, at most {}", proto::limits::pairing_expired_answers + 1,
                     proto::limits::pairing_expired_answers)},
        {"Spake2 with fewer expired-code answers than it counts",
         Body{}.u8(4).u32(1).u8(0).fill(32, 1).u32(0).fill(32, 0).u32(2).u32(1).u8(3).fill(32, 4).b,
         "frame truncated"},
        {"Done without its byte", Body{}.u8(6).b, "frame truncated"},
        {"Seed of 19 seed bytes", Body{}.u8(7).fill(19, 1).b, "frame truncated"},
        {"admin seed of 19 bytes", seed_head().u32(0).u32(0).u32(19).fill(19, 1).u8(0).b,
         "admin seed is 19 bytes, want 20"},
        {"admin seed of 21 bytes", seed_head().u32(0).u32(0).u32(21).fill(21, 1).u8(0).b,
         "admin seed is 21 bytes, want 20"},
        {"mode byte 3", seed_head().u32(0).u32(0).u32(0).u8(3).b, "unknown subnet mode byte 3"},
        {"admin group without its mode", seed_head().u32(0).u32(0).u32(0).b, "frame truncated"},
        {"a member count no body holds", seed_head().u32(0xFFFFFFFF).b, "frame truncated"},
        {"a tombstone count no body holds", seed_head().u32(0).u32(0xFFFFFFFF).text("dd").text("1").b,
         "frame truncated"},
        {"roster address not json", seed_head().u32(1).member("aa", "l", "m", "{id:1}", "1", 0).b,
         "roster address not json"},
        {"roster address of two documents", seed_head().u32(1).member("aa", "l", "m", "{} {}", "1", 0).b,
         "roster address not json"},
        {"roster address nested past the bound",
         seed_head().u32(1).member("aa", "l", "m", too_deep, "1", 0).b, "roster address not json"},
        {"roster address of blank space", seed_head().u32(1).member("aa", "l", "m", blank, "1", 0).b,
         "roster address not json"},
        {"roster pubkey", seed_head().u32(1).member("a\xff", "l", "m", "", "1", 0).b,
         "roster pubkey not utf-8"},
        {"roster label", seed_head().u32(1).member("aa", "\xff", "m", "", "1", 0).b,
         "roster label not utf-8"},
        {"roster machine_id", seed_head().u32(1).member("aa", "l", "\xff", "", "1", 0).b,
         "roster machine_id not utf-8"},
        {"roster last_seen", seed_head().u32(1).member("aa", "l", "m", "", "\xff", 0).b,
         "roster last_seen not utf-8"},
        {"the first bad member ends decoding",
         seed_head().u32(2).member("aa", "\xff", "m", "", "1", 0).member("bb", "l", "\xff", "", "1", 0).b,
         "roster label not utf-8"},
        {"tombstone pubkey", seed_head().u32(0).u32(1).text("\xff").text("1").b,
         "tombstone pubkey not utf-8"},
        {"tombstone stamp", seed_head().u32(0).u32(1).text("dd").text("\xff").b, "tombstone stamp not utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = pairing_frame_decode(c.body);
        // Stops the case here if the body was accepted, since the checks below read the error,
        // which a successful result does not hold.
        ASSERT_FALSE(decoded);
        // The first check compares the error as a value, the second pins the full sentence with
        // its prefix. The texts in the table are the part after that prefix.
        EXPECT_EQ(decoded.error(), CeremonyError::protocol(c.text));
        EXPECT_EQ(decoded.error().text(), "pairing wire protocol error: " + c.text);
    }
}

// These cases run one way, from bytes to frame. Encoding the frame again need not give the same
// bytes: a Done byte of 2 reads as true, just as 255 does.
TEST(PairingFrame, WhatAReaderAccepts) {
    struct Case {
        std::string_view name;
        proto::Bytes body;
        PairingFrame frame;
    };
    // The expected result of the member("aa", "l", "m", "null", "1", 3) bodies, so the values
    // roster_member derives from the key are overwritten below to match.
    SeedFrame members_only;
    members_only.seed = seed_of(0x42);
    members_only.epoch = 9;
    members_only.members = {roster_member("aa", "", 3)};
    // The four letters null are a JSON document and decode to an address holding null, which is
    // not equal to having no address.
    members_only.members[0].address = store::RosterAddress(nullptr);
    members_only.members[0].label = "l";
    members_only.members[0].machine_id = "m";
    members_only.members[0].last_seen = "1";
    // Copied once the other fields are final, so the two frames differ in the address alone.
    SeedFrame no_address = members_only;
    no_address.members[0].address.reset();
    // Shared by three bodies: one ending after the epoch, one after the tombstones, and one with
    // an empty admin seed and mode 0. Leaving a group out therefore has to decode to the same
    // frame as sending it empty.
    SeedFrame head_only;
    head_only.seed = seed_of(0x42);
    head_only.epoch = 9;

    // Extra bytes are ignored after a complete frame: the Confirm body is a tag byte, 32 bytes of
    // 7 and 7 spare ones, 40 in all. Hello needs more care, because bytes after its step begin an
    // introduction. None means no introduction, two empty texts mean an introduction with empty
    // fields, and a label alone is refused as truncated. A Spake2 message may even be empty, as
    // its length is not judged at this layer.
    const std::vector<Case> cases = {
        {"Done byte 2", Body{}.u8(6).u8(2).b, DoneFrame{true}},
        {"Done byte 255", Body{}.u8(6).u8(255).b, DoneFrame{true}},
        {"Confirm body of 40 bytes", Body{}.u8(5).fill(32, 7).fill(7, 9).b, ConfirmFrame{tag_of(7)}},
        {"Abort with trailing bytes and any reason", Body{}.u8(0).u8(9).u64(0).raw("xyz").b,
         AbortFrame{9, 0}},
        {"Announce with trailing bytes", Body{}.u8(2).u64(5).u8(0).b, AnnounceFrame{5}},
        {"Hello ending after the step", Body{}.u8(1).text("lab").u64(2).b,
         HelloFrame{"lab", 2, std::nullopt}},
        {"Hello with an empty introduction", Body{}.u8(1).text("lab").u64(2).text("").text("").b,
         HelloFrame{"lab", 2, JoinerIntro{"", ""}}},
        {"Spake1 of a 65,536-byte message",
         Body{}.u8(3).u32(proto::limits::pairing_field_bytes).fill(proto::limits::pairing_field_bytes, 4).b,
         Spake1Frame{proto::Bytes(proto::limits::pairing_field_bytes, 4)}},
        {"Spake2 message of any length", Body{}.u8(4).u32(0).fill(32, 6).b,
         Spake2Frame{SpakeAnswerFields{{}, tag_of(6)}, std::nullopt}},
        {"Seed ending after the epoch", seed_head().b, head_only},
        {"Seed ending after the tombstones", seed_head().u32(0).u32(0).b, head_only},
        {"Seed with the JSON text null as address",
         seed_head().u32(1).member("aa", "l", "m", "null", "1", 3).u32(0).b, members_only},
        {"Seed with an empty address", seed_head().u32(1).member("aa", "l", "m", "", "1", 3).u32(0).b,
         no_address},
        {"Seed with an empty admin seed and mode 0", seed_head().u32(0).u32(0).u32(0).u8(0).raw("tail").b,
         head_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = pairing_frame_decode(c.body);
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, c.frame);
    }
}

TEST(PairingFrame, AnAddressThatCannotBeWrittenTravelsAsNone) {
    SeedFrame seed;
    seed.members = {roster_member("aa", "", 1)};
    // The bytes ff fe are not valid UTF-8, so this value has no JSON text to send. Encoding must
    // still succeed and drop just the address, so that one bad address does not cost the joiner
    // the whole roster.
    seed.members[0].address = store::RosterAddress{{"id", std::string("\xff\xfe")}};
    auto decoded = pairing_frame_decode(pairing_frame_encode(seed));
    ASSERT_TRUE(decoded);
    const auto& back = std::get<SeedFrame>(*decoded);
    // Guards the indexing below, which would read past the end if the member had been dropped
    // along with its address.
    ASSERT_EQ(back.members.size(), 1u);
    EXPECT_EQ(back.members[0].address, std::nullopt);
    EXPECT_EQ(back.members[0].pubkey_hex, "aa");
}

TEST(PairingFrame, TheLengthPrefix) {
    struct Case {
        std::uint32_t length;
        bool accepted;
    };
    // Both ends of the accepted range and their neighbours: 1 and pairing_frame_bytes pass, 0 and
    // one more than the limit do not. Zero cannot be a frame, since a body holds at least its tag
    // byte.
    for (const Case& c : std::vector<Case>{{0, false},
                                           {1, true},
                                           {proto::limits::pairing_frame_bytes, true},
                                           {proto::limits::pairing_frame_bytes + 1, false},
                                           {0xFFFFFFFF, false}}) {
        SCOPED_TRACE(c.length);
        // Writing the prefix does not check the range, so refused lengths can be produced here
        // too. The check is in pairing_frame_length, on the reading side.
        const auto prefix = pairing_length_prefix(c.length);
        auto length = pairing_frame_length(prefix);
        if (c.accepted) {
            ASSERT_TRUE(length);
            EXPECT_EQ(*length, c.length);
        } else {
            ASSERT_FALSE(length);
            EXPECT_EQ(length.error().text(), "pairing wire protocol error: frame length " +
                                                 std::to_string(c.length) + " out of range");
        }
    }
    // The loop would pass with either byte order as long as writer and reader agreed. This pins
    // the most significant byte first.
    EXPECT_EQ(pairing_length_prefix(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(PairingFrame, AbortReasonsBecomeTheJoinersErrors) {
    struct Case {
        std::uint8_t reason;
        std::uint64_t value;
        CeremonyError error;
        std::string text;
    };
    // The value matters for reason 2, where it is the number of seconds to wait; reason 9 with
    // value 5 shows it left out of the text. Reasons 5 and 6 give the same error, so the joiner
    // cannot tell them apart. 0 and 7 sit just outside the known range of 1 to 6. The frame
    // decoder lets any reason byte through, so an unknown one is turned into an error at this
    // step.
    const std::vector<Case> cases = {
        {1, 0, CeremonyError::refused(RateLimitRefusal::busy()),
         "pairing refused: a pairing ceremony is already active for this subnet"},
        {2, 30, CeremonyError::refused(RateLimitRefusal::rate_limited(30)),
         "pairing refused: pairing rate-limited — retry in 30s"},
        {2, 300, CeremonyError::refused(RateLimitRefusal::rate_limited(300)),
         "pairing refused: pairing rate-limited — retry in 300s"},
        {3, 0, CeremonyError::step_outside_window(), "pairing rejected: TOTP step outside the ±1 window"},
        {4, 0, CeremonyError::unknown_subnet("lab"), "pairing rejected: unknown subnet lab"},
        {5, 0, CeremonyError::handshake(SpakeError::confirm_failed()),
         "key confirmation failed — pairing aborted"},
        {6, 0, CeremonyError::handshake(SpakeError::confirm_failed()),
         "key confirmation failed — pairing aborted"},
        {0, 0, CeremonyError::protocol("unknown abort reason 0"),
         "pairing wire protocol error: unknown abort reason 0"},
        {7, 0, CeremonyError::protocol("unknown abort reason 7"),
         "pairing wire protocol error: unknown abort reason 7"},
        {9, 5, CeremonyError::protocol("unknown abort reason 9"),
         "pairing wire protocol error: unknown abort reason 9"},
        {255, 0, CeremonyError::protocol("unknown abort reason 255"),
         "pairing wire protocol error: unknown abort reason 255"},
    };
    for (const Case& c : cases) {
        // An uint8_t would be streamed as a character, unreadable for values such as 0 or 255, so
        // it is widened to print as a number.
        SCOPED_TRACE(static_cast<int>(c.reason));
        // The name is the joiner's own, whatever the member knows.
        const CeremonyError error = pairing_abort_error(c.reason, c.value, "lab");
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.text(), c.text);
    }

    // A member's refusal crosses the wire and comes back as the same refusal.
    for (const RateLimitRefusal& refusal : {RateLimitRefusal::busy(), RateLimitRefusal::rate_limited(17)}) {
        auto decoded = pairing_frame_decode(pairing_frame_encode(pairing_refusal_abort(refusal)));
        ASSERT_TRUE(decoded);
        const auto& abort = std::get<AbortFrame>(*decoded);
        // pairing_refusal_abort and pairing_abort_error must stay inverse to each other. A wait of
        // 17 seconds has to leave as reason 2 with value 17, or the joiner would be told a
        // different wait or a different refusal.
        EXPECT_EQ(pairing_abort_error(abort.reason, abort.value, "lab"), CeremonyError::refused(refusal));
    }
}

TEST(PairingFrame, AFrameOfTheWrongKind) {
    // The first argument is the kind that was awaited, the frame is what arrived instead. Just the
    // frame's kind is named; the abort reason 6 does not appear in the text.
    EXPECT_EQ(pairing_unexpected_frame("Spake2", AbortFrame{6, 0}).text(),
              "pairing wire protocol error: expected Spake2, got Abort");
    EXPECT_EQ(pairing_unexpected_frame("Done", SeedFrame{}).text(),
              "pairing wire protocol error: expected Done, got Seed");
}

TEST(CeremonyErrors, TheOtherTexts) {
    EXPECT_EQ(CeremonyError::io("read len: stream reset").text(), "pairing wire io: read len: stream reset");
    // This handshake error gets a prefix before its detail, while the confirm_failed one in the
    // abort table is a whole sentence of its own. Both go through CeremonyError::handshake, so the
    // wording depends on the SpakeError inside.
    EXPECT_EQ(CeremonyError::handshake(SpakeError::handshake("invalid peer message")).text(),
              "SPAKE2 handshake failed: invalid peer message");
}

}  // namespace
}  // namespace vyn::net
