// show-code and create against a temporary home: every refusal, the code the
// authenticator would show, and nothing stored before the capture proof.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "vyn/cli/handlers/subnet/code.hpp"
#include "vyn/cli/handlers/subnet/create.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::subnet_code_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The RFC 6238 test seed: at second 59 its 6-digit code is 287082.
constexpr const char* rfc_seed_hex = "3132333435363738393031323334353637383930";

struct Printed {
    int code;
    std::string out, err;
};

template <class F>
Printed capture(F&& run) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = run();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, out, ::testing::internal::GetCapturedStderr()};
}

struct Home {
    test_support::TempDir dir;
    fs::path home = dir.path;
    Home() { fs::create_directories(store::identity_dir_in(home)); }
    void subnets(const std::string& records) {
        std::ofstream(store::subnet_path_in(home)) << R"({"subnets":[)" << records << "]}";
    }
    static std::string record(std::string_view name, std::string_view seed) {
        return fmt::format(R"({{"name":"{}","seed_hex":"{}","epoch":1,"created":"5"}})", name, seed);
    }
};

TEST(SubnetShowCode, RefusalsSayWhyOnStandardErrorAndPrintNoCode) {
    struct Case {
        std::string records;
        std::optional<std::string_view> name;
        bool elevated;
        int code;
        std::string err;
    };
    const std::string lab = Home::record("lab", rfc_seed_hex);
    const std::vector<Case> cases = {
        {"", std::nullopt, true, 2,
         "NO_SUBNETS: this node belongs to no subnet — mint one with `vyn subnet create <name>`\n"},
        {lab + "," + Home::record("b", rfc_seed_hex), std::nullopt, true, 2,
         "AMBIGUOUS_SUBNET: this node holds 2 subnets (lab, b) — name one: `vyn subnet show-code <name>`\n"},
        {lab, "nope", true, 2, "NO_SUCH_SUBNET:nope\n"},
        {Home::record("lab", "00"), "lab", true, 1,
         "CORRUPT_SEED:lab — stored seed is unreadable; re-pair to re-provision\n"},
        // Selection refusals come before elevation: nothing to re-run for.
        {"", std::nullopt, false, 2,
         "NO_SUBNETS: this node belongs to no subnet — mint one with `vyn subnet create <name>`\n"},
        {lab, std::nullopt, false, 3,
         "ELEVATION_REQUIRED: showing the code for subnet 'lab' off this node needs an elevated process (run "
         "as "
         "administrator / root). Without elevation, read the current code from your authenticator app "
         "instead — "
         "the seed was provisioned there at pairing.\nre-run elevated:\n  "},
    };
    for (const auto& c : cases) {
        Home h;
        h.subnets(c.records);
        // The hint names this program, its arguments and the home it works on.
        const std::string err = c.code == 3 ? c.err + manual_rerun_command(h.home.string()) + "\n" : c.err;
        for (bool json : {false, true}) {
            int reruns = 0;
            auto printed = capture([&] {
                return subnet_show_code_in(h.home, c.name, json, c.elevated, 59, [&] {
                    ++reruns;
                    return ElevatedRerun{};
                });
            });
            EXPECT_EQ(printed.code, c.code) << c.err;
            EXPECT_EQ(reruns, c.code == 3 ? 1 : 0) << c.err;
            if (c.code == 3) {
                EXPECT_THAT(err, HasSubstr("\n  sudo env VYN_HOME="));
            }
            EXPECT_EQ(printed.err, err);
            EXPECT_EQ(printed.out, "") << c.err;
        }
    }
}

TEST(SubnetShowCode, ElevatedShowsTheAuthenticatorsCodeUriAndQr) {
    Home h;
    h.subnets(Home::record("lab", rfc_seed_hex));
    auto text = capture([&] { return subnet_show_code_in(h.home, std::nullopt, false, true, 59); });
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.err, "TOTP:lab (elevated)\n");
    const std::string uri =
        "otpauth://totp/"
        "vyn:lab?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=vyn&algorithm=SHA1&digits=6&period=30";
    EXPECT_THAT(text.out, StartsWith("287082\n" + uri + "\n"));
    EXPECT_THAT(text.out, HasSubstr("█"));
    EXPECT_THAT(text.out, HasSubstr("Codes rotate every 30s — re-run for the next one"));

    auto json = capture([&] { return subnet_show_code_in(h.home, "lab", true, true, 59); });
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.err, "");
    auto view = nlohmann::ordered_json::parse(json.out);
    EXPECT_EQ(view.dump(),
              nlohmann::ordered_json({{"subnet", "lab"}, {"code", "287082"}, {"otpauth_uri", uri}}).dump());
}

TEST(SubnetCodeClock, AdminCodesOfTheStepBesideAreTakenTwoStepsOldAreNot) {
    auto seed = *store::decode_seed_hex(rfc_seed_hex);
    const std::uint64_t now = 1'000'000'005;
    EXPECT_TRUE(admin_code_matches(seed, net::totp_code_at(seed, now), now));
    EXPECT_TRUE(admin_code_matches(seed, net::totp_code_at(seed, now - 30), now));
    EXPECT_FALSE(admin_code_matches(seed, net::totp_code_at(seed, now - 60), now));
    EXPECT_FALSE(admin_code_matches(seed, " " + net::totp_code_at(seed, now), now));
    // Both ends of a step name the same minute: hh:00:29 and hh:00:30 expire in hh:01.
    EXPECT_EQ(code_expiry_clock(3600 + 29).substr(2), code_expiry_clock(3600 + 30).substr(2));
    EXPECT_FALSE(qr_text(std::string(8000, 'x')).has_value());
}

CreateRun create_run(const fs::path& home, bool elevated, int* daemon_calls = nullptr) {
    return {home, elevated, [] { return std::uint64_t{59}; },
            [daemon_calls](const fs::path&) {
                if (daemon_calls) ++*daemon_calls;
                return DaemonOnline{};
            }};
}

TEST(SubnetCreate, RefusalsLeaveNothingStored) {
    struct Case {
        std::string name;
        bool elevated, open, existing;
        int code;
        std::string err_start;
    };
    const std::vector<Case> cases = {
        {"lab", false, true, false, 3,
         "ELEVATION_REQUIRED: creating subnet 'lab' reveals its joining secret — re-run elevated (run as "
         "administrator / root)\nre-run elevated:\n  sudo env VYN_HOME="},
        {"../x", true, true, false, 2, "INVALID_SUBNET_NAME: '../x'"},
        {"a/b", true, true, false, 2, "INVALID_SUBNET_NAME: 'a/b'"},
        {"..", true, true, false, 2, "INVALID_SUBNET_NAME: '..'"},
        {"COM1", true, true, false, 2, "INVALID_SUBNET_NAME: 'COM1'"},
        {"a:b", true, true, false, 1, "subnet name may not contain ':' (reserved): a:b\n"},
        {"lab", true, true, true, 2,
         "SUBNET_EXISTS:lab — already a member; `vyn subnet show-code lab` shows its code\n"},
        // No flag and no terminal to ask on: the explanation, no prompt, no default.
        {"lab", true, false, false, 2, "Control-surface mode for subnet 'lab'"},
        // The admin key is never printed where no one can be looking at it.
        {"lab", true, true, false, 1,
         "CAPTURE_PROOF_REQUIRES_TERMINAL: the create ceremony proves the admin key was captured by an "
         "authenticator, which needs an interactive terminal. Nothing was changed.\n"},
    };
    for (const auto& c : cases) {
        Home h;
        if (c.existing) h.subnets(Home::record("lab", rfc_seed_hex));
        const std::string before = test_support::read_file(store::subnet_path_in(h.home));
        int daemon_calls = 0;
        auto printed = capture([&] {
            return subnet_create_in(create_run(h.home, c.elevated, &daemon_calls), c.name, c.open, false);
        });
        EXPECT_EQ(printed.code, c.code) << c.name;
        EXPECT_THAT(printed.err, StartsWith(c.err_start));
        EXPECT_EQ(printed.out, "") << c.name;
        EXPECT_EQ(test_support::read_file(store::subnet_path_in(h.home)), before) << c.name;
        EXPECT_FALSE(fs::exists(store::access_path_in(h.home))) << c.name;
        EXPECT_EQ(daemon_calls, 0);
    }
}

TEST(SubnetCreate, NoModeGivenAndNoTerminalIsModeRequired) {
    Home h;
    auto printed = capture([&] { return subnet_create_in(create_run(h.home, true), "lab", false, false); });
    EXPECT_EQ(printed.code, 2);
    EXPECT_THAT(printed.err, Not(HasSubstr("open or closed? ")));
    EXPECT_THAT(printed.err, HasSubstr("MODE_REQUIRED: subnet 'lab' not created"));
}

}  // namespace
}  // namespace vyn::cli::subnet_code_test
