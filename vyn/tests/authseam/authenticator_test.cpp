// The authenticator's operations over an in-memory key-credential store: the
// status-to-text table, get-or-create that never creates twice, signing that
// never signs without a key, and the waits on the platform's operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "vyn/cli/authseam/authenticator.hpp"

namespace vyn::cli::authseam::authenticator_test {
namespace {

using ::testing::StartsWith;

// An operation that completes at once, later on another thread, or never
// (the handler is dropped unsaid); or whose registration or results fail.
enum class OpMode { Now, Later, Dropped, RegisterFails, ResultsFail };

template <class T>
class MemoryOp final : public PlatformOp<T> {
  public:
    using Mode = OpMode;
    MemoryOp(T value, Mode mode) : value_(std::move(value)), mode_(mode) {}
    ~MemoryOp() override {
        if (worker_.joinable()) worker_.join();
    }
    std::expected<void, PlatformError> on_completed(std::function<void()> handler) override {
        switch (mode_) {
            case Mode::RegisterFails:
                return std::unexpected(PlatformError{"Class not registered"});
            case Mode::Dropped:
                return {};  // released without a call
            case Mode::Later:
                worker_ = std::thread([h = std::move(handler)] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    h();
                });
                return {};
            default:
                handler();
                return {};
        }
    }
    std::expected<T, PlatformError> results() override {
        if (mode_ == Mode::ResultsFail) return std::unexpected(PlatformError{"The device is not ready."});
        return value_;
    }

  private:
    T value_;
    Mode mode_;
    std::thread worker_;
};

struct MemoryKey final : HelloKey {
    std::string spki;
    std::int32_t sign_status = key_status::success;
    int* signs = nullptr;
    std::expected<std::string, PlatformError> public_key() override { return spki; }
    std::expected<PlatformOpPtr<std::pair<std::int32_t, std::string>>, PlatformError> request_sign(
        std::string_view message) override {
        ++*signs;
        return std::make_unique<MemoryOp<std::pair<std::int32_t, std::string>>>(
            std::pair{sign_status, "sig:" + std::string(message)}, OpMode::Now);
    }
};

struct MemoryStore final : KeyCredentialStore {
    bool supported = true;
    std::shared_ptr<MemoryKey> held;
    std::int32_t open_status = key_status::success;    // when a key is held
    std::int32_t create_status = key_status::success;  // when none is
    OpMode mode = OpMode::Now;
    int creates = 0, signs = 0;

    template <class T>
    PlatformOpPtr<T> op(T value) {
        return std::make_unique<MemoryOp<T>>(std::move(value), mode);
    }
    std::expected<PlatformOpPtr<bool>, PlatformError> is_supported() override { return op(supported); }
    std::expected<PlatformOpPtr<KeyRetrieval>, PlatformError> open(std::string_view name) override {
        EXPECT_EQ(name, "vyn-seal-authenticator");
        if (!held) return op(KeyRetrieval{key_status::not_found, nullptr});
        return op(KeyRetrieval{open_status, open_status == 0 ? held : nullptr});
    }
    std::expected<PlatformOpPtr<KeyRetrieval>, PlatformError> request_create(std::string_view) override {
        ++creates;
        if (held) return op(KeyRetrieval{key_status::credential_already_exists, nullptr});
        if (create_status != key_status::success) return op(KeyRetrieval{create_status, nullptr});
        held = std::make_shared<MemoryKey>();
        held->spki = std::string("\x30\x82\x01\x0a\x00\xab", 6);
        held->signs = &signs;
        return op(KeyRetrieval{key_status::success, held});
    }
};

TEST(AuthenticatorStatus, EachStatusHasItsText) {
    const std::string pre = "SEAL_AUTHENTICATOR_UNAVAILABLE: ";
    EXPECT_EQ(hello_status_check(0, stage_sign), std::nullopt);
    const std::vector<std::pair<std::int32_t, std::string>> table = {
        {2,
         "no Hello seal-authenticator key is held (signing with the Hello key) — run `vyn seal "
         "enroll-authenticator` first."},
        {3,
         "the Windows Hello prompt was cancelled (signing with the Hello key) — retry and complete the Hello "
         "gesture."},
        {4,
         "this account is set to prefer a password over Windows Hello (signing with the Hello key) — set up "
         "a "
         "Hello PIN or biometric and retry."},
        {5,
         "a Hello seal-authenticator key already exists (signing with the Hello key) — this node's key is "
         "get-or-create and must not be replaced; re-enrollment is stop-and-refer."},
        {6,
         "the Windows Hello security device is locked (signing with the Hello key) — unlock it (sign out and "
         "back in, or clear the lockout) and retry."},
        {1,
         "the Windows Hello key store refused (signing with the Hello key, KeyCredentialStatus 1) — is "
         "Windows "
         "Hello set up on this account? Set up a Hello PIN and retry."},
        {-3,
         "the Windows Hello key store refused (signing with the Hello key, KeyCredentialStatus -3) — is "
         "Windows "
         "Hello set up on this account? Set up a Hello PIN and retry."},
    };
    for (const auto& [status, detail] : table)
        EXPECT_EQ(hello_status_check(status, stage_sign), pre + detail) << status;
}

TEST(HelloAuthenticatorTest, GetOrCreateCreatesOnceAndExportsTheSameKey) {
    auto store = std::make_shared<MemoryStore>();
    HelloAuthenticator auth(store);
    EXPECT_EQ(auth.probe(), std::string("hello-kcm-rs256"));
    auto first = auth.get_or_create_key();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (HelloPublicKey{"3082010a00ab", "hello-kcm-rs256"}));
    EXPECT_EQ(auth.get_or_create_key(), first);
    EXPECT_EQ(store->creates, 1);
    EXPECT_EQ(auth.sign("payload"), std::string("sig:payload"));
}

TEST(HelloAuthenticatorTest, RefusalsNameTheirStageAndNothingIsSignedWithoutAKey) {
    auto store = std::make_shared<MemoryStore>();
    HelloAuthenticator auth(store);
    EXPECT_EQ(auth.sign("payload"),
              std::unexpected(
                  std::string("SEAL_AUTHENTICATOR_UNAVAILABLE: no Hello seal-authenticator key is held — "
                              "run `vyn seal enroll-authenticator` first.")));
    EXPECT_EQ(store->signs, 0);

    store->create_status = 7;
    EXPECT_EQ(
        auth.get_or_create_key().error(),
        "SEAL_AUTHENTICATOR_UNAVAILABLE: the Windows Hello key store refused (creating the Hello key, "
        "KeyCredentialStatus 7) — is Windows Hello set up on this account? Set up a Hello PIN and retry.");

    store->create_status = key_status::success;
    ASSERT_TRUE(auth.get_or_create_key());
    store->held->sign_status = key_status::user_canceled;
    EXPECT_EQ(auth.sign("payload").error(),
              "SEAL_AUTHENTICATOR_UNAVAILABLE: the Windows Hello prompt was cancelled (signing with the "
              "Hello key) — "
              "retry and complete the Hello gesture.");
    store->open_status = key_status::security_device_locked;
    EXPECT_THAT(auth.get_or_create_key().error(), ::testing::HasSubstr("is locked (opening the Hello key)"));

    store->supported = false;
    EXPECT_EQ(auth.probe().error(),
              "SEAL_AUTHENTICATOR_UNAVAILABLE: Windows Hello reports no usable key surface for this account "
              "— set up "
              "a Hello PIN or biometric and retry.");
}

TEST(HelloAuthenticatorTest, TheWaitEndsOnCompletionOrWhenThePlatformDropsTheHandler) {
    auto store = std::make_shared<MemoryStore>();
    HelloAuthenticator auth(store);
    store->mode = OpMode::Later;
    EXPECT_EQ(auth.probe(), std::string("hello-kcm-rs256"));
    store->mode = OpMode::Dropped;
    EXPECT_EQ(
        auth.probe().error(),
        "SEAL_AUTHENTICATOR_UNAVAILABLE: the Windows Hello call (probing Hello availability) never signalled "
        "completion.");
    store->mode = OpMode::RegisterFails;
    EXPECT_EQ(
        auth.get_or_create_key().error(),
        "SEAL_AUTHENTICATOR_UNAVAILABLE: the Windows Hello key store could not be reached (opening the Hello "
        "key: Class not registered) — is Windows Hello set up on this account?");
    store->mode = OpMode::ResultsFail;
    EXPECT_THAT(auth.probe().error(),
                ::testing::HasSubstr("(probing Hello availability: The device is not ready.)"));
}

TEST(UnavailableAuthenticatorTest, ThisPlatformHasNoKeySurfaceAndSignsNothing) {
    auto auth = platform_authenticator();
    EXPECT_EQ(auth->probe().error(),
              "SEAL_AUTHENTICATOR_UNAVAILABLE: Windows Hello reports no usable key surface for this account "
              "— set up "
              "a Hello PIN or biometric and retry.");
    EXPECT_THAT(auth->get_or_create_key().error(), StartsWith("SEAL_AUTHENTICATOR_UNAVAILABLE: "));
    EXPECT_EQ(auth->sign("payload").error(),
              "SEAL_AUTHENTICATOR_UNAVAILABLE: no Hello seal-authenticator key is held — run `vyn seal "
              "enroll-authenticator` first.");
}

}  // namespace
}  // namespace vyn::cli::authseam::authenticator_test
