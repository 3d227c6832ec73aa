// The seal authenticator: this node's platform key that can admit a seal
// ceremony by signing its payload instead of the operator typing a time code.
// The enroll verb probes for it and exports its public key; the remote-control
// prompt signs with it and falls back to the time code when signing fails.
//
// Three operations sit behind `SealAuthenticator`:
//   - `HelloAuthenticator` runs them over a key-credential store (the platform's
//     key store, or a test's in-memory one) and words every refusal;
//   - `UnavailableAuthenticator` is what a platform without such a store gets:
//     the probe says there is no key surface and signing says no key is held,
//     so no key file is ever written in its place.
// Every failure is one text beginning "SEAL_AUTHENTICATOR_UNAVAILABLE: ".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vyn::cli::authseam {

// The one key's name in the platform store, the same for every subnet.
inline constexpr std::string_view hello_key_name = "vyn-seal-authenticator";
// What enrollments record as the key's backend; RSA PKCS#1 v1.5 over SHA-256.
inline constexpr std::string_view hello_backend_label = "hello-kcm-rs256";

// The steps a failure names.
inline constexpr std::string_view stage_probe = "probing Hello availability";
inline constexpr std::string_view stage_open = "opening the Hello key";
inline constexpr std::string_view stage_create = "creating the Hello key";
inline constexpr std::string_view stage_export = "exporting the Hello public key";
inline constexpr std::string_view stage_sign = "signing with the Hello key";

// The platform's key-credential status numbers.
namespace key_status {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t unknown_error = 1;
inline constexpr std::int32_t not_found = 2;
inline constexpr std::int32_t user_canceled = 3;
inline constexpr std::int32_t user_prefers_password = 4;
inline constexpr std::int32_t credential_already_exists = 5;
inline constexpr std::int32_t security_device_locked = 6;
}  // namespace key_status

// The public key (DER SubjectPublicKeyInfo) as lower-case hex, and the backend label.
struct HelloPublicKey {
    std::string pubkey_hex;
    std::string backend_kind;
    bool operator==(const HelloPublicKey&) const = default;
};

class SealAuthenticator {
  public:
    virtual ~SealAuthenticator() = default;
    // The backend label when keys can be held for this account.
    virtual std::expected<std::string, std::string> probe() = 0;
    // Opens the key, creating it only when none is held, and exports its public key.
    virtual std::expected<HelloPublicKey, std::string> get_or_create_key() = 0;
    // The key's signature of the message bytes.
    virtual std::expected<std::string, std::string> sign(std::string_view message) = 0;
};

// "SEAL_AUTHENTICATOR_UNAVAILABLE: " + detail.
std::string seal_authenticator_unavailable(std::string_view detail);
// Nothing for status 0, else the failure text for the status at that stage.
std::optional<std::string> hello_status_check(std::int32_t status, std::string_view stage);

// ---- The key-credential store under HelloAuthenticator --------------------------------

// An error the platform raised, with its message.
struct PlatformError {
    std::string message;
};

// One asynchronous platform operation: a completion handler is registered
// once and called once when it ends (a platform may also release it unsaid),
// and then its results are read.
template <class T>
class PlatformOp {
  public:
    virtual ~PlatformOp() = default;
    virtual std::expected<void, PlatformError> on_completed(std::function<void()> handler) = 0;
    virtual std::expected<T, PlatformError> results() = 0;
};
template <class T>
using PlatformOpPtr = std::unique_ptr<PlatformOp<T>>;

// The platform's key credential, held only for one operation.
class HelloKey {
  public:
    virtual ~HelloKey() = default;
    virtual std::expected<std::string, PlatformError> public_key() = 0;
    virtual std::expected<PlatformOpPtr<std::pair<std::int32_t, std::string>>, PlatformError> request_sign(
        std::string_view message) = 0;
};

// A status, and the key when the status is success.
struct KeyRetrieval {
    std::int32_t status = key_status::unknown_error;
    std::shared_ptr<HelloKey> key;
};

class KeyCredentialStore {
  public:
    virtual ~KeyCredentialStore() = default;
    virtual std::expected<PlatformOpPtr<bool>, PlatformError> is_supported() = 0;
    virtual std::expected<PlatformOpPtr<KeyRetrieval>, PlatformError> open(std::string_view name) = 0;
    // Never replaces a key of that name: one there answers status 5.
    virtual std::expected<PlatformOpPtr<KeyRetrieval>, PlatformError> request_create(
        std::string_view name) = 0;
};

class HelloAuthenticator final : public SealAuthenticator {
  public:
    explicit HelloAuthenticator(std::shared_ptr<KeyCredentialStore> store) : store_(std::move(store)) {}
    std::expected<std::string, std::string> probe() override;
    std::expected<HelloPublicKey, std::string> get_or_create_key() override;
    std::expected<std::string, std::string> sign(std::string_view message) override;

  private:
    // The key, none when no key is held, or the failure.
    std::expected<std::shared_ptr<HelloKey>, std::string> open_key();
    std::shared_ptr<KeyCredentialStore> store_;
};

class UnavailableAuthenticator final : public SealAuthenticator {
  public:
    std::expected<std::string, std::string> probe() override;
    std::expected<HelloPublicKey, std::string> get_or_create_key() override;
    std::expected<std::string, std::string> sign(std::string_view message) override;
};

// This platform's authenticator.
std::shared_ptr<SealAuthenticator> platform_authenticator();

}  // namespace vyn::cli::authseam
