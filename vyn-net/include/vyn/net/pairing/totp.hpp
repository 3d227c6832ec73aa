#pragma once
// The time code: the one definition of every 6-digit code of the system
// (member codes keyed by a subnet's seed, admin codes by its admin seed, and
// the codes an authenticator app shows from the provisioning URI). RFC 6238
// over HMAC-SHA1 with 30-second steps, reduced to 6 digits. Pure functions:
// the time is always the caller's (the ceremony clock for the pairing).
//
// A seed and a provisioning URI (which carries the seed) are never logged.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyn::net {

inline constexpr std::size_t TOTP_SEED_LEN = 20;
inline constexpr std::uint64_t TOTP_PERIOD_SECS = 30;
inline constexpr unsigned TOTP_DIGITS = 6;

using TotpSeed = std::array<std::uint8_t, TOTP_SEED_LEN>;

struct TotpStep {
    std::uint64_t step = 0;       // whole 30-second periods since the Unix epoch
    std::uint64_t secs_into = 0;  // seconds into that step, 0..29
    bool operator==(const TotpStep&) const = default;
};

TotpStep totp_step(std::uint64_t unix_secs);

// step − 1 (0 stays 0), step, step + 1: the steps whose codes are accepted.
std::array<std::uint64_t, 3> totp_window(std::uint64_t step);

// RFC 4226 dynamic truncation of HMAC-SHA1(seed, step as 8 big-endian bytes),
// mod 10^digits; digits 1 to 9 (the system always passes 6).
std::uint32_t totp_code(const TotpSeed& seed, std::uint64_t step, unsigned digits);

// The 6-digit text (zero-padded) of the step that holds `unix_secs`.
std::string totp_code_at(const TotpSeed& seed, std::uint64_t unix_secs);

// Whether `offered` is the code text of any step of the window around
// `unix_secs`. All three candidates are computed and compared in constant
// time whatever matches; the offered text is taken as it is (not trimmed).
bool totp_matches(const TotpSeed& seed, std::string_view offered, std::uint64_t unix_secs);

// Whether two steps differ by at most one: the member's test of the step a
// joiner announces.
bool totp_step_in_window(std::uint64_t a, std::uint64_t b);

// The seconds from `given_at` (the moment a code was read) until a member
// whose clock agrees stops taking the code of that moment's step: the end of
// the step after it. A join that has reached no member by then cannot use
// the code any more, however long its search may go on.
std::uint64_t totp_code_left(std::uint64_t given_at);

// "otpauth://totp/{issuer}:{account}?secret=…&issuer=…&algorithm=SHA1&digits=6&period=30",
// issuer and account percent-encoded, the secret in Base32.
std::string totp_provisioning_uri(const TotpSeed& seed, std::string_view issuer, std::string_view account);

// Every byte but A–Z, a–z, 0–9, "-", ".", "_" and "~" becomes %XX (upper-case hex).
std::string uri_percent_encode(std::string_view text);

// RFC 4648 Base32, upper case, no fill: 32 characters.
std::string base32_encode_seed(const TotpSeed& seed);

}  // namespace vyn::net
