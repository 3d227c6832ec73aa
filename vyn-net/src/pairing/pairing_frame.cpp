/*
 * Turns pairing frames into bytes and back: one tag byte, then the frame's fields in a fixed
 * order, with integers big-endian and variable-length fields behind a four-byte length. Encoding
 * picks a write_pairing_fields overload by frame type and reports no error; decoding switches on
 * the tag and stops with a protocol error at the first field that does not fit. Optional groups
 * stand at the end of a frame and are recognised only by bytes being left over, so writer and
 * reader must agree on the order exactly. The four-byte prefix that announces a body's length is
 * built and checked by separate functions, and encoding does not add it.
 */
#include "vyn/net/pairing/pairing_frame.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::net {

namespace {

// Indexed by the variant index, which is also the tag byte on the wire: tag 4 is "Spake2". The
// order must follow the alternatives of PairingFrame, and a new alternative needs a name here or
// the lookup runs past the end.
constexpr std::array<std::string_view, 8> pairing_kind_names = {"Abort",  "Hello",   "Announce", "Spake1",
                                                                "Spake2", "Confirm", "Done",     "Seed"};

// ---- writing ----

struct PairingBodyWriter {
    proto::Bytes out;

    void byte(std::uint8_t b) { out.push_back(b); }
    void u32(std::uint32_t v) {
        // Most significant byte first: 0x01020304 goes out as 01 02 03 04, the cast keeping the
        // low eight bits of each shift.
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void u64(std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    // No length is written, so this suits only contents whose size the reader knows beforehand,
    // such as confirm tags and seeds.
    void raw(std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
    // The writer does not bound a field: an oversized one is the reader's to refuse.
    void bytes(std::span<const std::uint8_t> b) {
        // An empty field still takes four zero bytes. That is how an empty value keeps its place
        // when other fields follow it.
        u32(static_cast<std::uint32_t>(b.size()));
        raw(b);
    }
    // UTF-8 is not checked on this side; the text() of the reader refuses a field that is not.
    void text(std::string_view t) { bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}); }
};

// A writer that cannot serialise an address (a text that is no UTF-8) sends
// none rather than failing the whole Seed.
std::string pairing_roster_address_text(const std::optional<store::RosterAddress>& address) {
    // Empty text is the wire form of "no address", and read_roster_member leaves the address unset
    // for it. An address holding JSON null dumps as the four characters "null" and so stays
    // distinct.
    if (!address) return {};
    try {
        return address->dump();
    } catch (const nlohmann::ordered_json::exception&) {
        return {};
    }
}

// These numbers are wire values and must match the switch in read_seed_frame: 0 is unset, 1 is
// Open, 2 is Closed.
std::uint8_t pairing_mode_byte(const std::optional<store::AccessMode>& mode) {
    if (!mode) return 0;
    return *mode == store::AccessMode::Open ? 1 : 2;
}

void write_pairing_fields(PairingBodyWriter& w, const AbortFrame& f) {
    w.byte(f.reason);
    w.u64(f.value);
}
void write_pairing_fields(PairingBodyWriter& w, const HelloFrame& f) {
    w.text(f.subnet);
    w.u64(f.step);
    // No flag announces the intro; the reader takes any bytes after the step as one. An intro of
    // two empty texts still writes eight bytes, so it comes back as present.
    if (f.intro) {
        w.text(f.intro->label);
        w.text(f.intro->machine_id);
    }
}
void write_pairing_fields(PairingBodyWriter& w, const AnnounceFrame& f) {
    w.u64(f.epoch);
}
void write_pairing_fields(PairingBodyWriter& w, const Spake1Frame& f) {
    w.bytes(f.message);
}
void write_pairing_fields(PairingBodyWriter& w, const Spake2Frame& f) {
    w.bytes(f.answer.message);
    w.raw(f.answer.tag);
    // The reader tells the groups apart by position alone. With expired answers but no admin
    // group, an empty message and a blank tag fill the second place; without them the count and
    // the first expired answer would be read as the admin group.
    if (f.admin) {
        w.bytes(f.admin->message);
        w.raw(f.admin->tag);
    } else if (!f.expired.empty()) {
        w.bytes({});
        w.raw(ConfirmTag{});
    }
    // Without expired answers not even a zero count is sent, so a frame with only the main answer
    // ends right after its tag.
    if (f.expired.empty()) return;
    w.u32(static_cast<std::uint32_t>(f.expired.size()));
    for (const auto& a : f.expired) {
        w.bytes(a.message);
        w.raw(a.tag);
    }
}
void write_pairing_fields(PairingBodyWriter& w, const ConfirmFrame& f) {
    w.raw(f.tag);
}
void write_pairing_fields(PairingBodyWriter& w, const DoneFrame& f) {
    w.byte(f.accepted ? 1 : 0);
}
// Every group is written here even when its list is empty, while the reader also accepts a Seed
// that ends after the epoch or after the tombstones.
void write_pairing_fields(PairingBodyWriter& w, const SeedFrame& f) {
    w.raw(f.seed);
    w.u64(f.epoch);
    w.u32(static_cast<std::uint32_t>(f.members.size()));
    for (const store::RosterEntry& m : f.members) {
        w.text(m.pubkey_hex);
        w.text(m.label);
        w.text(m.machine_id);
        w.text(pairing_roster_address_text(m.address));
        w.text(m.last_seen);
        w.u64(m.lease_epoch);
    }
    w.u32(static_cast<std::uint32_t>(f.tombstones.size()));
    // Only the key and the stamp travel. The reader fills the field between them with its default
    // value.
    for (const store::Tombstone& t : f.tombstones) {
        w.text(t.pubkey_hex);
        w.text(t.stamp);
    }
    // The mode byte comes after the admin seed, so a missing seed is sent as an empty field to
    // hold its place.
    if (f.admin_seed)
        w.bytes(*f.admin_seed);
    else
        w.bytes({});
    w.byte(pairing_mode_byte(f.mode));
}

// ---- reading ----

using PairingFail = std::unexpected<CeremonyError>;

PairingFail pairing_protocol_failure(std::string text) {
    return PairingFail(CeremonyError::protocol(std::move(text)));
}

// A cursor over a body it does not own. Only take() moves the position, and never past the end, so
// remaining() cannot wrap below zero. The spans from take() and bytes() point into the body and
// are valid no longer than it is; fixed() and text() return copies.
class PairingBodyReader {
  public:
    explicit PairingBodyReader(std::span<const std::uint8_t> body) : body_(body) {}

    std::size_t remaining() const { return body_.size() - pos_; }

    std::expected<std::span<const std::uint8_t>, CeremonyError> take(std::size_t n) {
        // Comparing with what remains avoids adding n to the position, which could overflow. A
        // refused take leaves the position where it was.
        if (n > remaining()) return pairing_protocol_failure("frame truncated");
        auto out = body_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    std::expected<std::uint8_t, CeremonyError> byte() {
        auto b = take(1);
        if (!b) return PairingFail(b.error());
        return (*b)[0];
    }
    std::expected<std::uint32_t, CeremonyError> u32() {
        auto b = take(4);
        if (!b) return PairingFail(b.error());
        std::uint32_t v = 0;
        // Each step moves the earlier bytes up by eight bits: 00 00 01 02 gives 0x0102, which is
        // 258.
        for (std::uint8_t x : *b)
            v = v << 8 | x;
        return v;
    }
    std::expected<std::uint64_t, CeremonyError> u64() {
        auto b = take(8);
        if (!b) return PairingFail(b.error());
        std::uint64_t v = 0;
        for (std::uint8_t x : *b)
            v = v << 8 | x;
        return v;
    }
    // The size comes from the type and not from the wire, the counterpart of raw() in the writer.
    template <std::size_t N>
    std::expected<std::array<std::uint8_t, N>, CeremonyError> fixed() {
        auto b = take(N);
        if (!b) return PairingFail(b.error());
        std::array<std::uint8_t, N> out{};
        std::copy(b->begin(), b->end(), out.begin());
        return out;
    }
    // The length is checked against the field bound before the body: a
    // length past it is refused even when it is the last field.
    std::expected<std::span<const std::uint8_t>, CeremonyError> bytes() {
        auto len = u32();
        if (!len) return PairingFail(len.error());
        if (*len > proto::limits::pairing_field_bytes)
            return pairing_protocol_failure("field length out of range");
        // A length within the bound can still exceed the bytes left, and take() then reports a
        // truncated frame.
        return take(*len);
    }
    // The context names the field in the error text; the refused content itself is not repeated
    // there.
    std::expected<std::string, CeremonyError> text(std::string_view context) {
        auto b = bytes();
        if (!b) return PairingFail(b.error());
        std::string out(reinterpret_cast<const char*>(b->data()), b->size());
        if (!proto::is_valid_utf8(out)) return pairing_protocol_failure(fmt::format("{} not utf-8", context));
        return out;
    }

  private:
    std::span<const std::uint8_t> body_;
    std::size_t pos_ = 0;
};

// Propagates the reader's failure out of the enclosing function.
#define VYN_PAIRING_READ(var, expr) \
    auto var = (expr);              \
    if (!var) return PairingFail(std::move(var).error())

std::expected<PairingFrame, CeremonyError> read_hello_frame(PairingBodyReader& r) {
    HelloFrame f;
    VYN_PAIRING_READ(subnet, r.text("subnet name"));
    VYN_PAIRING_READ(step, r.u64());
    f.subnet = std::move(*subnet);
    f.step = *step;
    // One byte after the step is enough to demand the whole intro: a label without a machine id is
    // refused as truncated.
    if (r.remaining() > 0) {
        VYN_PAIRING_READ(label, r.text("intro label"));
        VYN_PAIRING_READ(machine_id, r.text("intro machine id"));
        f.intro = JoinerIntro{std::move(*label), std::move(*machine_id)};
    }
    return f;
}

// Reads one message and tag pair, used alike for the main answer, the admin group and each expired
// answer. The message is copied out of the body, so the frame can outlive the buffer it came from.
std::expected<SpakeAnswerFields, CeremonyError> read_spake_answer(PairingBodyReader& r) {
    VYN_PAIRING_READ(message, r.bytes());
    VYN_PAIRING_READ(tag, r.fixed<TAG_LEN>());
    return SpakeAnswerFields{proto::Bytes(message->begin(), message->end()), *tag};
}

std::expected<PairingFrame, CeremonyError> read_spake2_frame(PairingBodyReader& r) {
    Spake2Frame f;
    VYN_PAIRING_READ(answer, read_spake_answer(r));
    f.answer = std::move(*answer);
    if (r.remaining() > 0) {
        // A placeholder is read in full, tag included, so that the reader stands at the count
        // afterwards.
        VYN_PAIRING_READ(admin, read_spake_answer(r));
        // An empty message only holds the place of an admin group.
        if (!admin->message.empty()) f.admin = std::move(*admin);
    }
    if (r.remaining() > 0) {
        VYN_PAIRING_READ(count, r.u32());
        // Checked before the loop, so a count over the limit is refused before any expired answer
        // is read. A count of zero is accepted and leaves the list empty.
        if (*count > proto::limits::pairing_expired_answers)
            return std::unexpected(CeremonyError::protocol(fmt::format(
                "{} expired-code answers, at most {}", *count, proto::limits::pairing_expired_answers)));
        for (std::uint32_t i = 0; i < *count; ++i) {
            VYN_PAIRING_READ(answer, read_spake_answer(r));
            f.expired.push_back(std::move(*answer));
        }
    }
    return f;
}

// Reads the fields in the order in which the Seed writer puts them. A single bad field fails the
// member, and with it the whole Seed.
std::expected<store::RosterEntry, CeremonyError> read_roster_member(PairingBodyReader& r) {
    store::RosterEntry m;
    VYN_PAIRING_READ(pubkey, r.text("roster pubkey"));
    VYN_PAIRING_READ(label, r.text("roster label"));
    VYN_PAIRING_READ(machine_id, r.text("roster machine_id"));
    // Taken as plain bytes because an empty field has a meaning of its own here and any other
    // content is left to the JSON reader to judge.
    VYN_PAIRING_READ(address, r.bytes());
    VYN_PAIRING_READ(last_seen, r.text("roster last_seen"));
    VYN_PAIRING_READ(lease_epoch, r.u64());
    m.pubkey_hex = std::move(*pubkey);
    m.label = std::move(*label);
    m.machine_id = std::move(*machine_id);
    if (!address->empty()) {
        // Bounded in depth like every JSON from outside; the text "null" is
        // an address whose value is null, not a missing one.
        auto value = proto::json_read<store::RosterAddress>(
            std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
        if (!value) return pairing_protocol_failure("roster address not json");
        m.address = std::move(*value);
    }
    m.last_seen = std::move(*last_seen);
    m.lease_epoch = *lease_epoch;
    return m;
}

std::expected<PairingFrame, CeremonyError> read_seed_frame(PairingBodyReader& r) {
    SeedFrame f;
    VYN_PAIRING_READ(seed, r.fixed<TOTP_SEED_LEN>());
    VYN_PAIRING_READ(epoch, r.u64());
    f.seed = *seed;
    f.epoch = *epoch;
    // Members and tombstones come as one group: once the member count is there, the tombstone
    // count must follow, even if it is zero.
    if (r.remaining() > 0) {
        // A count is only a claim: nothing is reserved for it, and every
        // element takes bytes of the body, so the body bounds the loop.
        VYN_PAIRING_READ(member_count, r.u32());
        // A member takes at least 28 bytes, five empty fields of four bytes and an eight-byte
        // epoch. With 280 bytes left, a count of four billion therefore fails as truncated after
        // ten members at the latest.
        for (std::uint32_t i = 0; i < *member_count; ++i) {
            VYN_PAIRING_READ(member, read_roster_member(r));
            f.members.push_back(std::move(*member));
        }
        VYN_PAIRING_READ(tombstone_count, r.u32());
        for (std::uint32_t i = 0; i < *tombstone_count; ++i) {
            VYN_PAIRING_READ(pubkey, r.text("tombstone pubkey"));
            VYN_PAIRING_READ(stamp, r.text("tombstone stamp"));
            f.tombstones.push_back(store::Tombstone{std::move(*pubkey), {}, std::move(*stamp)});
        }
    }
    // The admin seed and the mode byte also belong together; a body that ends between them is
    // refused as truncated.
    if (r.remaining() > 0) {
        VYN_PAIRING_READ(admin_seed, r.bytes());
        // Only two lengths are accepted: the exact seed length, which sets the admin seed, and
        // zero, which leaves it unset. The copy into the fixed array relies on this test.
        if (admin_seed->size() == TOTP_SEED_LEN) {
            f.admin_seed.emplace();
            std::copy(admin_seed->begin(), admin_seed->end(), f.admin_seed->begin());
        } else if (!admin_seed->empty()) {
            return pairing_protocol_failure(
                fmt::format("admin seed is {} bytes, want {}", admin_seed->size(), TOTP_SEED_LEN));
        }
        VYN_PAIRING_READ(mode, r.byte());
        // An unknown mode is refused and not treated as unset, so a caller never mistakes it for a
        // peer that stated no mode.
        switch (*mode) {
            case 0:
                break;
            case 1:
                f.mode = store::AccessMode::Open;
                break;
            case 2:
                f.mode = store::AccessMode::Closed;
                break;
            default:
                return pairing_protocol_failure(fmt::format("unknown subnet mode byte {}", *mode));
        }
    }
    return f;
}

#undef VYN_PAIRING_READ

}  // namespace

// The tag is the position of the alternative in PairingFrame. Reordering the variant changes the
// wire format, and the switch in pairing_frame_decode and the name table must then change with it.
proto::Bytes pairing_frame_encode(const PairingFrame& frame) {
    PairingBodyWriter w;
    w.byte(static_cast<std::uint8_t>(frame.index()));
    std::visit([&w](const auto& f) { write_pairing_fields(w, f); }, frame);
    // The buffer is a member and not a local variable, so it would be copied without the explicit
    // move.
    return std::move(w.out);
}

// Expects the body without its length prefix. An empty body already fails at the tag, as a
// truncated frame.
std::expected<PairingFrame, CeremonyError> pairing_frame_decode(std::span<const std::uint8_t> body) {
    PairingBodyReader r(body);
    auto tag = r.byte();
    if (!tag) return PairingFail(tag.error());
    switch (*tag) {
        case 0: {
            auto reason = r.byte();
            if (!reason) return PairingFail(reason.error());
            auto value = r.u64();
            if (!value) return PairingFail(value.error());
            return AbortFrame{*reason, *value};
        }
        case 1:
            return read_hello_frame(r);
        case 2: {
            auto epoch = r.u64();
            if (!epoch) return PairingFail(epoch.error());
            return AnnounceFrame{*epoch};
        }
        case 3: {
            auto message = r.bytes();
            if (!message) return PairingFail(message.error());
            return Spake1Frame{proto::Bytes(message->begin(), message->end())};
        }
        case 4:
            return read_spake2_frame(r);
        case 5: {
            auto t = r.fixed<TAG_LEN>();
            if (!t) return PairingFail(t.error());
            return ConfirmFrame{*t};
        }
        case 6: {
            auto b = r.byte();
            if (!b) return PairingFail(b.error());
            // Any byte other than zero reads as accepted, although the writer sends only 1 or 0.
            return DoneFrame{*b != 0};
        }
        case 7:
            return read_seed_frame(r);
        default:
            return pairing_protocol_failure(fmt::format("unknown frame tag {}", *tag));
    }
}

std::string_view pairing_frame_kind(const PairingFrame& frame) {
    return pairing_kind_names[frame.index()];
}

CeremonyError pairing_unexpected_frame(std::string_view expected, const PairingFrame& frame) {
    return CeremonyError::protocol(fmt::format("expected {}, got {}", expected, pairing_frame_kind(frame)));
}

std::expected<std::uint32_t, CeremonyError> pairing_frame_length(std::span<const std::uint8_t, 4> prefix) {
    // Each byte is widened to 32 unsigned bits before the shift. A bare byte would be promoted to
    // signed int, where a top byte of 0x80 or more reaches the sign bit.
    const std::uint32_t len = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                              std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
    // Zero is out of range because every body holds at least its tag byte.
    if (len == 0 || len > proto::limits::pairing_frame_bytes)
        return pairing_protocol_failure(fmt::format("frame length {} out of range", len));
    return len;
}

// The inverse of pairing_frame_length, without its range check: a body of 258 bytes gives 00 00 01
// 02.
std::array<std::uint8_t, 4> pairing_length_prefix(std::uint32_t body_length) {
    return {static_cast<std::uint8_t>(body_length >> 24), static_cast<std::uint8_t>(body_length >> 16),
            static_cast<std::uint8_t>(body_length >> 8), static_cast<std::uint8_t>(body_length)};
}

// Translates a refusal from the rate limiter for the peer. The seconds to wait travel in the value
// field; Busy knows no waiting time and sends 0.
AbortFrame pairing_refusal_abort(const RateLimitRefusal& refusal) {
    if (refusal.kind == RateLimitRefusal::Kind::Busy)
        return {static_cast<std::uint8_t>(AbortReason::Busy), 0};
    return {static_cast<std::uint8_t>(AbortReason::RateLimited), refusal.retry_secs};
}

}  // namespace vyn::net
