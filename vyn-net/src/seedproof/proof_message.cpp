/*
 * Encodes and decodes the messages of the seed proof, and computes the keys and tags they carry. A
 * message is one byte for its kind followed by a body; decoding picks a reader by that byte, and
 * each reader accepts a body only if it is used up exactly. For the tags, mesh_key derives a key
 * from a seed, proof_tag runs HMAC with it over the context of the exchange, and proof_verify
 * computes the same tag again to compare.
 */
#include "vyn/net/seedproof/proof_message.hpp"

#include <algorithm>

#include "vyn/net/pairing/crypto.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::net {

namespace {

void put_u32(proto::Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(proto::Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_raw(proto::Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_text(proto::Bytes& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    put_raw(out, text_bytes(text));
}

// Does no bounds check: the caller must have made sure that four bytes exist from this position
// on.
std::uint32_t be32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

std::uint64_t be64_at(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint64_t{be32_at(b, at)} << 32) | be32_at(b, at + 4);
}

// Value is the variant alternative to produce; the two kinds share this layout and differ only in
// type.
template <class Value>
std::optional<ProofMessage> read_value(std::span<const std::uint8_t> body) {
    if (body.size() != 32) return std::nullopt;
    Value v;
    std::copy(body.begin(), body.end(), v.value.begin());
    return v;
}

std::optional<ProofMessage> read_offer(std::span<const std::uint8_t> body) {
    if (body.size() < PROOF_NONCE_LEN + 4) return std::nullopt;
    Offer offer;
    std::copy_n(body.begin(), PROOF_NONCE_LEN, offer.nonce.begin());
    const std::uint32_t count = be32_at(body, PROOF_NONCE_LEN);
    // The count is the peer's claim; the names are taken as their bytes come.
    offer.subnets.reserve(std::min<std::size_t>(count, proto::limits::proof_offer_reserve));
    std::size_t at = PROOF_NONCE_LEN + 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The position never passes the end, so the subtraction cannot wrap. Comparing with what
        // is left also avoids adding a claimed length to the position.
        if (body.size() - at < 4) return std::nullopt;
        const std::uint32_t len = be32_at(body, at);
        at += 4;
        if (body.size() - at < len) return std::nullopt;
        std::string name(reinterpret_cast<const char*>(body.data() + at), len);
        if (!proto::is_valid_utf8(name)) return std::nullopt;
        offer.subnets.push_back(std::move(name));
        at += len;
    }
    // Bytes after the last name refuse the whole offer.
    if (at != body.size()) return std::nullopt;
    return offer;
}

std::optional<ProofMessage> read_proofs(std::span<const std::uint8_t> body) {
    if (body.size() < 4) return std::nullopt;
    const std::uint32_t count = be32_at(body, 0);
    if (count > PROOF_ENTRIES_MAX) return std::nullopt;
    // The size must fit the count exactly, so the loop below needs no checks of its own. With a
    // count of 2 the body must hold 4 + 2 * (8 + PROOF_TAG_LEN) bytes. The count is widened before
    // the multiplication.
    if (body.size() != 4 + std::size_t{count} * (8 + PROOF_TAG_LEN)) return std::nullopt;
    Proofs proofs;
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        ProofEntry entry;
        entry.epoch = be64_at(body, at);
        std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at + 8), PROOF_TAG_LEN, entry.tag.begin());
        proofs.entries.push_back(entry);
        at += 8 + PROOF_TAG_LEN;
    }
    return proofs;
}

}  // namespace

// These words go into the tag's input, so changing one changes the tags made for that role.
std::string_view role_word(ProofRole role) {
    return role == ProofRole::Dialer ? "dialer" : "acceptor";
}

ProofRole peer_role(ProofRole role) {
    return role == ProofRole::Dialer ? ProofRole::Acceptor : ProofRole::Dialer;
}

MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch) {
    proto::Bytes info;
    put_raw(info, text_bytes(MESH_KEY_LABEL));
    // The length in front of the name marks where it ends and the epoch begins, so two different
    // pairs of name and epoch cannot give the same input.
    put_text(info, subnet);
    put_u64(info, epoch);
    MeshKey key;
    hkdf_sha256(seed, {}, info, key.expose_mut());
    return key;
}

// The field order is part of the protocol: both sides must build identical bytes, with the
// dialer's key and nonce first whichever side is computing. The role word makes the two directions
// differ, so a side's own tag sent back to it does not pass as its peer's. The nonces tie the tag
// to one exchange.
ProofTag proof_tag(const ProofContext& ctx, const MeshKey& key, ProofRole role) {
    proto::Bytes message;
    put_raw(message, text_bytes(SEED_PROOF_LABEL));
    put_raw(message, text_bytes(role_word(role)));
    put_text(message, ctx.subnet);
    put_u64(message, ctx.epoch);
    put_raw(message, ctx.dialer_key.bytes());
    put_raw(message, ctx.acceptor_key.bytes());
    put_raw(message, ctx.dialer_nonce);
    put_raw(message, ctx.acceptor_nonce);
    return hmac_sha256(key.expose(), message);
}

// The role is that of the side that made the tag, not of the side checking it.
bool proof_verify(const ProofContext& ctx, const MeshKey& key, ProofRole role,
                  std::span<const std::uint8_t> tag) {
    if (tag.size() != PROOF_TAG_LEN) return false;
    const ProofTag expected = proof_tag(ctx, key, role);
    return ct_equal(expected, tag);
}

proto::Bytes proof_message_encode(const ProofMessage& message) {
    proto::Bytes out;
    // The position of the alternative in the variant is the number on the wire. Reordering the
    // alternatives would break the match with the case labels in proof_message_decode.
    out.push_back(static_cast<std::uint8_t>(message.index()));
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ProofValue0> || std::is_same_v<M, ProofValue1>) {
                put_raw(out, m.value);
            } else if constexpr (std::is_same_v<M, Offer>) {
                put_raw(out, m.nonce);
                put_u32(out, static_cast<std::uint32_t>(m.subnets.size()));
                for (const auto& name : m.subnets)
                    put_text(out, name);
            } else {
                put_u32(out, static_cast<std::uint32_t>(m.entries.size()));
                for (const auto& entry : m.entries) {
                    put_u64(out, entry.epoch);
                    put_raw(out, entry.tag);
                }
            }
        },
        message);
    return out;
}

std::optional<ProofMessage> proof_message_decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto body = bytes.subspan(1);
    switch (bytes[0]) {
        case 0:
            return read_value<ProofValue0>(body);
        case 1:
            return read_value<ProofValue1>(body);
        case 2:
            return read_offer(body);
        case 3:
            return read_proofs(body);
        default:
            return std::nullopt;
    }
}

}  // namespace vyn::net
