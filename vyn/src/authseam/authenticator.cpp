#include "vyn/cli/authseam/authenticator.hpp"
#include "vyn/proto/hex.hpp"

#include <fmt/format.h>

#include <future>

namespace vyn::cli::authseam {

namespace {

std::string hello_unreachable(std::string_view stage, std::string_view message) {
    return seal_authenticator_unavailable(
        fmt::format("the Windows Hello key store could not be reached ({}: {}) — is Windows Hello set up on "
                    "this account?",
                    stage, message));
}

constexpr std::string_view no_key_surface_detail =
    "Windows Hello reports no usable key surface for this account — set up a Hello PIN or biometric and "
    "retry.";
constexpr std::string_view no_key_detail =
    "no Hello seal-authenticator key is held — run `vyn seal enroll-authenticator` first.";

// Waits without a time limit: the platform's prompt waits on the person. The
// handler only signals; a platform that drops it unsaid breaks the promise,
// which is the one way the wait ends without a result.
template <class T>
std::expected<T, std::string> hello_await(PlatformOp<T>& op, std::string_view stage) {
    auto signal = std::make_shared<std::promise<void>>();
    auto done = signal->get_future();
    {
        auto handler = [signal]() mutable {
            if (!signal) return;
            try {
                signal->set_value();
            } catch (const std::future_error&) {
                // Called twice: the first call already signalled.
            }
            signal.reset();
        };
        auto registered = op.on_completed(std::move(handler));
        signal.reset();  // the handler holds the only reference now
        if (!registered) return std::unexpected(hello_unreachable(stage, registered.error().message));
    }
    try {
        done.get();
    } catch (const std::future_error&) {
        return std::unexpected(seal_authenticator_unavailable(
            fmt::format("the Windows Hello call ({}) never signalled completion.", stage)));
    }
    auto results = op.results();
    if (!results) return std::unexpected(hello_unreachable(stage, results.error().message));
    return std::move(*results);
}

}  // namespace

std::string seal_authenticator_unavailable(std::string_view detail) {
    return fmt::format("SEAL_AUTHENTICATOR_UNAVAILABLE: {}", detail);
}

std::optional<std::string> hello_status_check(std::int32_t status, std::string_view stage) {
    std::string detail;
    switch (status) {
        case key_status::success:
            return std::nullopt;
        case key_status::not_found:
            detail = fmt::format(
                "no Hello seal-authenticator key is held ({}) — run `vyn seal enroll-authenticator` first.",
                stage);
            break;
        case key_status::user_canceled:
            detail = fmt::format(
                "the Windows Hello prompt was cancelled ({}) — retry and complete the Hello gesture.", stage);
            break;
        case key_status::user_prefers_password:
            detail = fmt::format(
                "this account is set to prefer a password over Windows Hello ({}) — set up a Hello PIN or "
                "biometric "
                "and retry.",
                stage);
            break;
        case key_status::credential_already_exists:
            detail = fmt::format(
                "a Hello seal-authenticator key already exists ({}) — this node's key is get-or-create and "
                "must not "
                "be replaced; re-enrollment is stop-and-refer.",
                stage);
            break;
        case key_status::security_device_locked:
            detail = fmt::format(
                "the Windows Hello security device is locked ({}) — unlock it (sign out and back in, or "
                "clear the "
                "lockout) and retry.",
                stage);
            break;
        default:
            detail = fmt::format(
                "the Windows Hello key store refused ({}, KeyCredentialStatus {}) — is Windows Hello set up "
                "on this "
                "account? Set up a Hello PIN and retry.",
                stage, status);
            break;
    }
    return seal_authenticator_unavailable(detail);
}

// ---- HelloAuthenticator ------------------------------------------------------------------

std::expected<std::string, std::string> HelloAuthenticator::probe() {
    auto op = store_->is_supported();
    if (!op) return std::unexpected(hello_unreachable(stage_probe, op.error().message));
    auto supported = hello_await(**op, stage_probe);
    if (!supported) return std::unexpected(supported.error());
    if (!*supported) return std::unexpected(seal_authenticator_unavailable(no_key_surface_detail));
    return std::string(hello_backend_label);
}

std::expected<std::shared_ptr<HelloKey>, std::string> HelloAuthenticator::open_key() {
    auto op = store_->open(hello_key_name);
    if (!op) return std::unexpected(hello_unreachable(stage_open, op.error().message));
    auto retrieved = hello_await(**op, stage_open);
    if (!retrieved) return std::unexpected(retrieved.error());
    if (retrieved->status == key_status::not_found) return std::shared_ptr<HelloKey>();
    if (auto refused = hello_status_check(retrieved->status, stage_open)) return std::unexpected(*refused);
    if (!retrieved->key)
        return std::unexpected(hello_unreachable(stage_open, "the result carried no credential"));
    return retrieved->key;
}

std::expected<HelloPublicKey, std::string> HelloAuthenticator::get_or_create_key() {
    auto key = open_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) {
        auto op = store_->request_create(hello_key_name);
        if (!op) return std::unexpected(hello_unreachable(stage_create, op.error().message));
        auto created = hello_await(**op, stage_create);
        if (!created) return std::unexpected(created.error());
        if (auto refused = hello_status_check(created->status, stage_create))
            return std::unexpected(*refused);
        if (!created->key)
            return std::unexpected(hello_unreachable(stage_create, "the result carried no credential"));
        *key = created->key;
    }
    auto exported = (*key)->public_key();
    if (!exported) return std::unexpected(hello_unreachable(stage_export, exported.error().message));
    return HelloPublicKey{proto::hex_encode(*exported), std::string(hello_backend_label)};
}

std::expected<std::string, std::string> HelloAuthenticator::sign(std::string_view message) {
    auto key = open_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(seal_authenticator_unavailable(no_key_detail));
    auto op = (*key)->request_sign(message);
    if (!op) return std::unexpected(hello_unreachable(stage_sign, op.error().message));
    auto signed_result = hello_await(**op, stage_sign);
    if (!signed_result) return std::unexpected(signed_result.error());
    if (auto refused = hello_status_check(signed_result->first, stage_sign)) return std::unexpected(*refused);
    return std::move(signed_result->second);
}

// ---- Without a platform key store ---------------------------------------------------------

std::expected<std::string, std::string> UnavailableAuthenticator::probe() {
    return std::unexpected(seal_authenticator_unavailable(no_key_surface_detail));
}

std::expected<HelloPublicKey, std::string> UnavailableAuthenticator::get_or_create_key() {
    // There is nowhere to keep a private key that never leaves the platform;
    // a key file of our own would not be that.
    return std::unexpected(seal_authenticator_unavailable(no_key_surface_detail));
}

std::expected<std::string, std::string> UnavailableAuthenticator::sign(std::string_view) {
    return std::unexpected(seal_authenticator_unavailable(no_key_detail));
}

std::shared_ptr<SealAuthenticator> platform_authenticator() {
    return std::make_shared<UnavailableAuthenticator>();
}

}  // namespace vyn::cli::authseam
