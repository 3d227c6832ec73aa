/*
 * Makes the ids that go with peer requests, from the clock, a public key or random bytes, and
 * shortens node ids for display. The two minting functions initialise libsodium first and throw if
 * that fails, so a caller never gets an id made without it.
 */
#include "vyn/net/peerreq/peer_request.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "vyn/proto/hex.hpp"

namespace vyn::net::wire {

namespace {

void peer_request_sodium_ready() {
    // The static runs sodium_init once, even with several threads calling. It returns 1 when the
    // library was already initialised, which also counts as ready.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("cryptographic library failure: sodium_init");
}

}  // namespace

std::string node_placeholder(std::string_view node_id) {
    // Eight characters, not bytes: a continuation byte never starts one.
    std::size_t end = 0;
    for (int chars = 0; end < node_id.size() && chars < 8; ++chars) {
        ++end;
        while (end < node_id.size() && (static_cast<unsigned char>(node_id[end]) & 0xC0) == 0x80)
            ++end;
    }
    // The ellipsis is added even when nothing was cut, so "ab" becomes "ab…" and an empty id
    // becomes the ellipsis alone.
    return std::string(node_id.substr(0, end)) + "\u2026";
}

std::string time_ms_id(std::string_view prefix, std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A clock set before 1970 gives 0. Two calls in the same millisecond with the same prefix give
    // the same id.
    return std::string(prefix) + std::to_string(ms < 0 ? 0 : ms);
}

std::string knock_id_from_public_key(std::span<const std::uint8_t> public_key) {
    // Six bytes give 12 hex digits. The min is needed because first() with a count beyond the span
    // is undefined.
    return "k-" + proto::hex_encode(public_key.first(std::min<std::size_t>(6, public_key.size())));
}

std::string knock_id_mint() {
    peer_request_sodium_ready();
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    if (crypto_sign_keypair(pk.data(), sk.data()) != 0)
        throw std::runtime_error("cryptographic library failure: crypto_sign_keypair");
    // Only the public half goes into the id. sodium_memzero is used because a plain memset before
    // the end of scope may be optimised away.
    sodium_memzero(sk.data(), sk.size());
    return knock_id_from_public_key(pk);
}

std::string presence_id_mint() {
    peer_request_sodium_ready();
    std::array<std::uint8_t, 6> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return "p-" + proto::hex_encode(bytes);
}

}  // namespace vyn::net::wire
