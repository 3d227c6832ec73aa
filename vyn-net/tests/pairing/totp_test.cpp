// The time code is a cross-node format: two machines must compute and accept
// the same codes, and an authenticator app must show them from the URI.
#include "vyn/net/pairing/totp.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "vyn/proto/base32.hpp"

namespace vyn::net {
namespace {

TotpSeed rfc_seed() {
    const std::string_view ascii = "12345678901234567890";
    TotpSeed seed{};
    std::copy(ascii.begin(), ascii.end(), seed.begin());
    return seed;
}

TEST(Totp, Rfc6238VectorsReducedToSixDigits) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
    };
    for (auto [secs, code] : cases)
        EXPECT_EQ(totp_code_at(rfc_seed(), secs), code) << secs;
    // The published 8-digit value of the same truncation.
    EXPECT_EQ(totp_code(rfc_seed(), 1, 8), 94287082u);
    EXPECT_THROW(totp_code(rfc_seed(), 1, 0), std::invalid_argument);
    EXPECT_THROW(totp_code(rfc_seed(), 1, 10), std::invalid_argument);
}

TEST(Totp, StepsAndWindows) {
    EXPECT_EQ(totp_step(0), (TotpStep{0, 0}));
    EXPECT_EQ(totp_step(29), (TotpStep{0, 29}));
    EXPECT_EQ(totp_step(30), (TotpStep{1, 0}));
    EXPECT_EQ(totp_step(59), (TotpStep{1, 29}));
    EXPECT_EQ(totp_window(0), (std::array<std::uint64_t, 3>{0, 0, 1}));
    EXPECT_EQ(totp_window(1), (std::array<std::uint64_t, 3>{0, 1, 2}));
    EXPECT_EQ(totp_window(37037036), (std::array<std::uint64_t, 3>{37037035, 37037036, 37037037}));

    const std::tuple<std::uint64_t, std::uint64_t, bool> in_window[] = {
        {10, 11, true},  {11, 10, true},  {0, 0, true},
        {10, 12, false}, {12, 10, false}, {0, std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (auto [a, b, want] : in_window)
        EXPECT_EQ(totp_step_in_window(a, b), want) << a << " " << b;
}

// A code read at any second of its step is taken until the next step ends,
// where a member whose clock agrees stops taking it: the search for a member
// has that long, counted from the reading.
TEST(Totp, ACodeIsTakenUntilTheEndOfTheStepAfterTheOneItWasReadIn) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {1111111080, 60}, {1111111089, 51}, {1111111109, 31}, {0, 60}, {29, 31},
    };
    for (auto [read, left] : cases) {
        EXPECT_EQ(totp_code_left(read), left) << read;
        EXPECT_TRUE(totp_step_in_window(totp_step(read + left - 1).step, totp_step(read).step)) << read;
        EXPECT_FALSE(totp_step_in_window(totp_step(read + left).step, totp_step(read).step)) << read;
    }
}

TEST(Totp, MatchesTheWindowAndNothingElse) {
    const TotpSeed seed = rfc_seed();
    const std::uint64_t now = 1111111109;  // step 37037036
    const std::uint64_t step = totp_step(now).step;
    auto code_of = [&](std::uint64_t s) { return totp_code_at(seed, s * 30); };
    EXPECT_TRUE(totp_matches(seed, code_of(step - 1), now));
    EXPECT_TRUE(totp_matches(seed, code_of(step), now));
    EXPECT_TRUE(totp_matches(seed, code_of(step + 1), now));
    EXPECT_FALSE(totp_matches(seed, code_of(step - 2), now));
    EXPECT_FALSE(totp_matches(seed, code_of(step + 2), now));

    // "005924" at 1234567890: the text is compared as given.
    const std::uint64_t padded = 1234567890;
    EXPECT_TRUE(totp_matches(seed, "005924", padded));
    for (const char* offered : {"5924", " 005924", "005924 ", "", "00592", "0059240"}) {
        EXPECT_FALSE(totp_matches(seed, offered, padded)) << '"' << offered << '"';
    }
    // At step 0 the window holds 0 twice and 1; a code of another seed never matches.
    EXPECT_TRUE(totp_matches(seed, totp_code_at(seed, 45), 0));
    TotpSeed other = seed;
    other[0] ^= 1;
    EXPECT_FALSE(totp_matches(other, code_of(step), now));
}

TEST(Totp, ProvisioningUri) {
    EXPECT_EQ(totp_provisioning_uri(rfc_seed(), "vyn", "team a"),
              "otpauth://totp/vyn:team%20a?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=vyn&algorithm=SHA1&"
              "digits=6&period=30");
    EXPECT_EQ(totp_provisioning_uri(rfc_seed(), "vyn", "lab (admin)"),
              "otpauth://totp/vyn:lab%20%28admin%29?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=vyn&"
              "algorithm=SHA1&digits=6&period=30");

    const std::pair<std::string_view, std::string_view> encoded[] = {
        {"\xC3\xBC", "%C3%BC"},
        {"a:b", "a%3Ab"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"/?&=%#+", "%2F%3F%26%3D%25%23%2B"},
        {std::string_view("\0\x7F\xFF", 3), "%00%7F%FF"},
    };
    for (auto [plain, want] : encoded)
        EXPECT_EQ(uri_percent_encode(plain), want);

    std::mt19937 rng(6238);
    for (int i = 0; i < 200; ++i) {
        TotpSeed seed{};
        for (auto& b : seed)
            b = static_cast<std::uint8_t>(rng());
        const std::string secret = base32_encode_seed(seed);
        ASSERT_EQ(secret.size(), 32u);
        EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << secret;
        EXPECT_EQ(proto::base32_decode(secret), proto::Bytes(seed.begin(), seed.end()));
    }
}

}  // namespace
}  // namespace vyn::net
