// The proof primitives against known answers (fixed labels, so a change of
// label or byte order shows here), and the message codec at its edges: every
// length rule, the bound on what an offer reserves, and exact consumption.
#include "vyn/net/seedproof/proof_message.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "vyn/net/pairing/crypto.hpp"
#include "vyn/proto/hex.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocation hook: sees the size of every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace vyn::net {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The largest single allocation made on the watching thread while it watches.
std::atomic<std::thread::id> watched_thread;
// Holds a maximum, not a sum: ten allocations of 100 bytes leave 100 here. The bound under test
// concerns one large block, so a sum would say the wrong thing.
std::atomic<std::size_t> largest_allocation{0};
// Runs inside the allocator on whichever thread allocates, so it touches only atomics; an
// allocation made here would call the hook again.
void note_allocation(const volatile void*, std::size_t size) {
    // A default-constructed id equals that of no running thread, so outside a measurement each
    // call returns here.
    if (watched_thread.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this size is stored or a size at
    // least as large is already there.
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
}
// The installer takes its hooks as a pair; a free cannot change a maximum, so there is nothing to
// do.
void note_free(const volatile void*) {}

// Runs `f` on the calling thread and returns the largest block it asked for. The two globals are
// shared, so measurements must not overlap or nest, and work that `f` hands to other threads is
// not seen.
template <class F>
std::size_t largest_allocation_of(F f) {
    // The static is one per type of `F`: repeated calls with the same callable install the hooks
    // once. A second installation for another type would report the same sizes again, which a
    // maximum does not notice.
    static const int installed = __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free);
    (void)installed;
    // Reset before the thread is named, so that nothing but what happens from then on is counted.
    largest_allocation = 0;
    watched_thread = std::this_thread::get_id();
    f();
    watched_thread = std::thread::id();
    return largest_allocation;
}
#endif

std::string hex(std::span<const std::uint8_t> bytes) {
    return proto::hex_encode(bytes);
}

// The same fill always gives the same key, which is what lets fixed hex strings stand as expected
// answers.
proto::NodePublicKey key_of_seed(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return proto::signing_key_from_bytes(seed).public_key();
}

ProofNonce nonce_of(std::uint8_t fill) {
    ProofNonce n{};
    n.fill(fill);
    return n;
}

const std::string_view kSeed = "12345678901234567890";

// The two sides get different keys and different nonces, so code that mixed up dialer and acceptor
// would produce another tag.
ProofContext known_context() {
    return ProofContext{"lab", 3, key_of_seed(0x01), key_of_seed(0x02), nonce_of(0x11), nonce_of(0x22)};
}

TEST(ProofPrimitives, KnownAnswers) {
    // Asserted rather than expected: both tags below take these keys as input, so a changed key
    // derivation stops here instead of showing up as wrong tags.
    ASSERT_EQ(proto::public_key_hex(key_of_seed(0x01)),
              "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c");
    // The name and epoch repeat those in `known_context`; the mesh key and the context are
    // separate inputs, and a tag depends on both.
    const MeshKey key = mesh_key(text_bytes(kSeed), "lab", 3);
    EXPECT_EQ(hex(key.expose()), "184e954546a21ae471d3fe65d4b61f064dfc6cf918070c15122f18b3158fab57");
    EXPECT_EQ(hex(proof_tag(known_context(), key, ProofRole::Dialer)),
              "d98b28d8e7e6fa043b3cea422351da5836f7d506120637f6ff3e00fe5d0d61d6");
    EXPECT_EQ(hex(proof_tag(known_context(), key, ProofRole::Acceptor)),
              "ef5387d7711d864fd1951300d203fc8e64a306710d87930da9dff78553892c6d");
    EXPECT_EQ(role_word(ProofRole::Dialer), "dialer");
    EXPECT_EQ(role_word(ProofRole::Acceptor), "acceptor");
}

// One tag is made from the base context, then checked against contexts, keys and roles that differ
// from the base in one respect at a time, so each refusal points to a single input.
TEST(ProofPrimitives, EveryBoundFieldChangesTheTag) {
    const MeshKey key = mesh_key(text_bytes(kSeed), "lab", 3);
    const ProofContext base = known_context();
    const ProofTag tag = proof_tag(base, key, ProofRole::Dialer);
    // The unchanged inputs must verify first; without this, a `proof_verify` that refused
    // everything would pass the rest of the test.
    EXPECT_TRUE(proof_verify(base, key, ProofRole::Dialer, tag));

    std::vector<std::pair<const char*, ProofContext>> changed;
    // Each edit works on a fresh copy of `base`, so changes do not pile up from one case to the
    // next.
    auto with = [&](const char* what, auto edit) {
        ProofContext c = base;
        edit(c);
        changed.emplace_back(what, c);
    };
    // Only the context changes here; the key is still the one for "lab" at epoch 3. The refusal
    // therefore shows that the tag itself covers the name, not just the key derivation.
    with("subnet", [](ProofContext& c) { c.subnet = "lab2"; });
    with("epoch", [](ProofContext& c) { c.epoch = 4; });
    // Both keys are still present, only in each other's place, so this fails if the tag covers
    // them without regard to which side holds which.
    with("keys swapped", [](ProofContext& c) { std::swap(c.dialer_key, c.acceptor_key); });
    // One flipped bit in the last byte of one nonce and the first byte of the other: a tag that
    // covered only part of a nonce could miss such a change.
    with("dialer nonce", [](ProofContext& c) { c.dialer_nonce[31] ^= 1; });
    with("acceptor nonce", [](ProofContext& c) { c.acceptor_nonce[0] ^= 1; });
    for (const auto& [what, ctx] : changed)
        EXPECT_FALSE(proof_verify(ctx, key, ProofRole::Dialer, tag)) << what;

    EXPECT_FALSE(proof_verify(base, key, ProofRole::Acceptor, tag)) << "the other role's tag";
    // Here the context stays as it was and only the key moves, the reverse of the cases above.
    EXPECT_FALSE(proof_verify(base, mesh_key(text_bytes(kSeed), "lab", 4), ProofRole::Dialer, tag))
        << "another epoch's key";
    EXPECT_FALSE(
        proof_verify(base, mesh_key(text_bytes("12345678901234567891"), "lab", 3), ProofRole::Dialer, tag))
        << "another seed's key";

    // The first 32 bytes are the right tag, so a comparison over the expected length alone would
    // accept this. The 31-byte prefix below tests the opposite slip, comparing only as many bytes
    // as were given.
    proto::Bytes longer(tag.begin(), tag.end());
    longer.push_back(0);
    EXPECT_FALSE(proof_verify(base, key, ProofRole::Dialer, longer));
    EXPECT_FALSE(proof_verify(base, key, ProofRole::Dialer, std::span(tag).first(31)));
}

// An empty name is a valid input, not an error: key and tag are still derived from it, and the
// epoch still separates one key from another.
TEST(ProofPrimitives, AnEmptySubnetNameStillBindsItsLength) {
    const MeshKey key = mesh_key(text_bytes(kSeed), "", 0);
    ProofContext ctx = known_context();
    ctx.subnet = "";
    ctx.epoch = 0;
    const ProofTag tag = proof_tag(ctx, key, ProofRole::Acceptor);
    EXPECT_TRUE(proof_verify(ctx, key, ProofRole::Acceptor, tag));
    EXPECT_NE(hex(mesh_key(text_bytes(kSeed), "", 0).expose()),
              hex(mesh_key(text_bytes(kSeed), "", 1).expose()));
}

// Streaming a key must show its size and none of its bytes, so a key that ends up in a log line or
// a test failure reveals nothing more.
TEST(ProofPrimitives, AMeshKeyPrintsAsAPlaceholder) {
    std::ostringstream out;
    out << mesh_key(text_bytes(kSeed), "lab", 3);
    EXPECT_EQ(out.str(), "<secret: 32 bytes>");
}

TEST(ProofMessages, EncodeToTheirExactBytes) {
    Offer offer{nonce_of(0xAB), {"lab", "ü"}};
    const proto::Bytes bytes = proof_message_encode(offer);
    // An offer is the kind byte 2, the 32 nonce bytes, a four-byte count with the high byte first,
    // then each name as a four-byte length and its UTF-8 bytes.
    proto::Bytes want{2};
    want.insert(want.end(), 32, 0xAB);
    // Lengths count bytes, not characters: "ü" is one character but is sent as 0xC3 0xBC, so its
    // length is 2.
    const proto::Bytes names = {0, 0, 0, 2, 0, 0, 0, 3, 'l', 'a', 'b', 0, 0, 0, 2, 0xC3, 0xBC};
    want.insert(want.end(), names.begin(), names.end());
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(proof_message_decode(bytes), ProofMessage(offer));

    Proofs proofs{{{5, {}}, {4, {}}}};
    proofs.entries[0].tag.fill(0x5A);
    const proto::Bytes p = proof_message_encode(proofs);
    // One kind byte and a four-byte count make 5; each entry is an eight-byte epoch and a 32-byte
    // tag, 40 in all, so two entries give 85 bytes.
    ASSERT_EQ(p.size(), 5u + 2 * 40);
    EXPECT_EQ(p[0], 3);
    // Skips the kind byte and reads the count, 2, followed by the first epoch, 5, in eight bytes.
    EXPECT_EQ(hex(std::span(p).subspan(1, 12)), "000000020000000000000005");
    EXPECT_EQ(proof_message_decode(p), ProofMessage(proofs));

    // 1 kind byte + 32 nonce bytes + 4 count bytes = 37: an offer without names still carries its
    // count.
    EXPECT_EQ(proof_message_encode(Offer{}).size(), 37u);
    EXPECT_EQ(proof_message_decode(proof_message_encode(Offer{})), ProofMessage(Offer{}));
    EXPECT_EQ(proof_message_encode(Proofs{}), (proto::Bytes{3, 0, 0, 0, 0}));
    EXPECT_EQ(proof_message_decode(proto::Bytes{3, 0, 0, 0, 0}), ProofMessage(Proofs{}));
    EXPECT_EQ(proof_message_encode(ProofValue1{}).size(), 33u);
}

TEST(ProofMessages, MalformedBytesDecodeToNothing) {
    // Builds a body from its first bytes plus a run of zeros, so a case can state its exact length
    // in the table.
    auto filled = [](std::initializer_list<std::uint8_t> head, std::size_t zeros) {
        proto::Bytes b(head);
        b.insert(b.end(), zeros, 0);
        return b;
    };
    proto::Bytes offer_one_name = proof_message_encode(Offer{nonce_of(1), {"a"}});
    proto::Bytes offer_trailing = proof_message_encode(Offer{});
    offer_trailing.push_back(0);
    proto::Bytes offer_bad_utf8 = proof_message_encode(Offer{nonce_of(1), {"ab"}});
    // Overwrites the "b" with a byte that never occurs in UTF-8. The lengths still add up, so only
    // the text check can refuse it.
    offer_bad_utf8.back() = 0xFF;
    proto::Bytes offer_short_name = offer_one_name;
    // The name still announces one byte, but none is left.
    offer_short_name.pop_back();
    proto::Bytes proofs_trailing = proof_message_encode(Proofs{{{1, {}}}});
    proofs_trailing.push_back(0);
    proto::Bytes proofs_short = proof_message_encode(Proofs{{{1, {}}}});
    proofs_short.pop_back();

    // Where a length is at fault it misses by one byte: 35 where nonce and count need 36, or 39
    // where one entry needs 40. The case with count 3 is different: 3 × 40 is exactly its 120
    // bytes, so its refusal does not rest on length.
    const std::vector<std::pair<const char*, proto::Bytes>> cases = {
        {"empty", {}},
        {"kind 0 alone", {0}},
        {"kind 1 alone", {1}},
        {"kind 2 alone", {2}},
        {"kind 3 alone", {3}},
        {"kind 0 with 31 bytes", filled({0}, 31)},
        {"kind 0 with 33 bytes", filled({0}, 33)},
        {"kind 1 with 31 bytes", filled({1}, 31)},
        {"unknown kind", filled({4}, 32)},
        {"offer shorter than nonce and count", filled({2}, 35)},
        {"offer with a trailing byte", offer_trailing},
        {"offer name cut short", offer_short_name},
        {"offer name not utf-8", offer_bad_utf8},
        {"proofs count 3 with 120 bytes of entries", filled({3, 0, 0, 0, 3}, 120)},
        {"proofs count past the body", filled({3, 0, 0, 0, 1}, 39)},
        {"proofs entry cut short", proofs_short},
        {"proofs with a trailing byte", proofs_trailing},
        {"proofs shorter than a count", filled({3}, 3)},
    };
    for (const auto& [what, bytes] : cases)
        EXPECT_EQ(proof_message_decode(bytes), std::nullopt) << what;

    // The same zero bytes at exactly 32 are accepted, which shows that the 31- and 33-byte cases
    // above were refused for their length alone.
    EXPECT_TRUE(proof_message_decode(filled({0}, 32)).has_value());
    EXPECT_TRUE(proof_message_decode(filled({1}, 32)).has_value());
}

TEST(ProofMessages, AnOfferAnnouncingAMillionNamesReservesNoRoomForThem) {
    Offer two{nonce_of(7), {"a", "b"}};
    proto::Bytes bytes = proof_message_encode(two);
    // count 1,000,000 with only the two names present
    bytes[33] = 0x00;
    // The count sits at offsets 33 to 36, after the kind byte and the 32 nonce bytes; 0x000F4240
    // is 1,000,000.
    bytes[34] = 0x0F;
    bytes[35] = 0x42;
    bytes[36] = 0x40;
    EXPECT_EQ(proof_message_decode(bytes), std::nullopt);
#if defined(__SANITIZE_ADDRESS__)
    // Only a build with the address sanitizer can measure this; other builds check the refusal
    // above and skip the bound.
    const std::size_t largest = largest_allocation_of([&] { (void)proof_message_decode(bytes); });
    EXPECT_LE(largest, 64 * sizeof(std::string)) << "room made ahead for at most 64 names";
#endif

    // A long offer whose names are all there still reads: the reservation is
    // a bound on what is made ahead, not on the names.
    Offer many{nonce_of(7), {}};
    // 300 names go well past the 64 that may be reserved, so the list has to grow while it is
    // being read.
    for (int i = 0; i < 300; ++i)
        many.subnets.push_back("s" + std::to_string(i));
    EXPECT_EQ(proof_message_decode(proof_message_encode(many)), ProofMessage(many));
}

}  // namespace
}  // namespace vyn::net
