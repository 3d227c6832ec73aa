/*
 * Derives time-based codes from a seed with HMAC-SHA1, checks offered codes and writes the otpauth
 * URI that carries the seed. totp_step turns Unix seconds into a step number, totp_code hashes
 * that step, and code_text pads the number to fixed-width text. Issuing and matching both take
 * this path, so they agree on the text. No state is kept between calls.
 */
#include "vyn/net/pairing/totp.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "vyn/net/pairing/crypto.hpp"
#include "vyn/proto/base32.hpp"

namespace vyn::net {

TotpStep totp_step(std::uint64_t unix_secs) {
    return {unix_secs / TOTP_PERIOD_SECS, unix_secs % TOTP_PERIOD_SECS};
}

std::array<std::uint64_t, 3> totp_window(std::uint64_t step) {
    // Step 0 has no predecessor and the subtraction would wrap to the largest 64-bit value, so the
    // window there is {0, 0, 1}.
    return {step == 0 ? 0 : step - 1, step, step + 1};
}

std::uint32_t totp_code(const TotpSeed& seed, std::uint64_t step, unsigned digits) {
    // Nine digits is the limit because the modulus for ten, 10^10, does not fit in 32 bits.
    if (digits < 1 || digits > 9) throw std::invalid_argument("a time code has 1 to 9 digits");
    std::array<std::uint8_t, 8> message{};
    // Fills the message from its last byte, so the step is hashed big-endian: step 258 ends in the
    // bytes 01 02.
    for (int i = 7; i >= 0; --i, step >>= 8)
        message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(step);
    const Sha1Digest mac = hmac_sha1(seed, message);
    // The offset is 0 to 15, so the last byte read below is at most mac[18], inside the 20-byte
    // digest.
    const unsigned offset = mac[19] & 0x0F;
    const std::uint32_t bin = (std::uint32_t{mac[offset]} << 24 | std::uint32_t{mac[offset + 1]} << 16 |
                               std::uint32_t{mac[offset + 2]} << 8 | std::uint32_t{mac[offset + 3]}) &
                              0x7FFFFFFF;
    std::uint32_t modulus = 1;
    for (unsigned i = 0; i < digits; ++i)
        modulus *= 10;
    // Keeps the low decimal digits as a number, which loses leading zeros: with 6 digits, 5001234
    // gives 1234, and code_text has to pad it to "001234".
    return bin % modulus;
}

namespace {

std::string code_text(const TotpSeed& seed, std::uint64_t step) {
    return fmt::format("{:0{}}", totp_code(seed, step, TOTP_DIGITS), TOTP_DIGITS);
}

}  // namespace

std::string totp_code_at(const TotpSeed& seed, std::uint64_t unix_secs) {
    return code_text(seed, totp_step(unix_secs).step);
}

bool totp_matches(const TotpSeed& seed, std::string_view offered, std::uint64_t unix_secs) {
    // No early return: the time taken must not tell which step matched, or
    // whether any did.
    bool any = false;
    for (std::uint64_t step : totp_window(totp_step(unix_secs).step)) {
        // The |= evaluates its right side even once a match is found; || would skip the remaining
        // steps.
        any |= ct_equal(code_text(seed, step), offered);
    }
    return any;
}

std::uint64_t totp_code_left(std::uint64_t given_at) {
    // totp_window reaches one step back, so a code still matches during the step after its own and
    // ends where the second one starts. With a period of 30, a code given at 65 is of step 2 and
    // has 4 * 30 - 65 = 55 seconds left.
    return (totp_step(given_at).step + 2) * TOTP_PERIOD_SECS - given_at;
}

bool totp_step_in_window(std::uint64_t a, std::uint64_t b) {
    // Subtracts the smaller from the larger, as an unsigned difference the other way round would
    // wrap.
    return (a > b ? a - b : b - a) <= 1;
}

std::string uri_percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte above 0x7F would be negative and give a bad index into hex.
        // As unsigned, the UTF-8 bytes C3 A9 become "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string base32_encode_seed(const TotpSeed& seed) {
    return proto::base32_encode(seed);
}

std::string totp_provisioning_uri(const TotpSeed& seed, std::string_view issuer, std::string_view account) {
    const std::string issuer_text = uri_percent_encode(issuer);
    // A colon inside the issuer or account is encoded as %3A, so the literal one stays the only
    // separator in the label. The result contains the seed and must be kept as secret as the seed
    // itself.
    return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits={}&period={}",
                       issuer_text, uri_percent_encode(account), base32_encode_seed(seed), issuer_text,
                       TOTP_DIGITS, TOTP_PERIOD_SECS);
}

}  // namespace vyn::net
