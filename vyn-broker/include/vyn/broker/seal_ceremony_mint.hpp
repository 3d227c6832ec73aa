#pragma once
// What judges and persists a seal ceremony: the signature offer composed at the
// open, the time-code check behind the seal gate (its attempts counted in
// trust/seal-ceremony-gate.json), the brute-force alert, and the three mints
// (a time-code seal, a signed seal, an authenticator enrollment) into
// trust/seals.json and trust/enrollments.json.
//
// The mints hold the process's seal-store lock, then the lock file of
// seals.json, then that of enrollments.json, from the load to the save.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/seal_ceremony.hpp"
#include "vyn/broker/seal_ceremony_host.hpp"

namespace vyn::broker {

struct Fido2OfferResult {
    std::optional<Fido2Offer> offer;
    // The node key was read and no authenticator is enrolled for the subnet.
    bool offer_enroll = false;
};

// The offer of a signature in place of the code, when this node has an
// authenticator enrolled for the subnet.
Fido2OfferResult seal_fido2_offer(std::string_view endpoint, std::string_view subnet, std::string_view content,
                                  std::uint64_t now_ms);

// "{subnet}:{endpoint}@{node}"
std::string seal_minter_address(std::string_view subnet, std::string_view endpoint, std::string_view node);

// Whether `code` is the subnet's member or admin code in the step of `now_secs`
// or either next to it. A subnet this node does not hold never matches.
bool seal_code_matches(std::string_view subnet, std::string_view code, std::uint64_t now_secs);

// The SEAL_CEREMONY_BRUTE_FORCE line now, and the alert posted on a thread of its own.
void seal_brute_force_alert(std::string_view subnet, std::uint32_t failures, const SealCeremonyHooks& hooks,
                            const LineSink& sink);

// The gate and the signature check.
class GateCeremonyVerifier : public CeremonyVerifier {
  public:
    GateCeremonyVerifier(std::function<SealCeremonyHooks()> hooks, LineSink sink)
        : hooks_(std::move(hooks)), sink_(std::move(sink)) {}
    CodeVerdict check_code(const PendingCeremony& ceremony, std::string_view code, std::uint64_t now_ms) override;
    std::expected<void, std::string> verify_signature(const PendingCeremony& ceremony,
                                                      std::string_view signature_hex) override;

  private:
    std::function<SealCeremonyHooks()> hooks_;
    LineSink sink_;
};

// The mints into the home's stores.
class StoreCeremonyMinter : public CeremonyMinter {
  public:
    explicit StoreCeremonyMinter(LineSink sink) : sink_(std::move(sink)) {}
    MintOutcome mint_totp(const PendingCeremony& ceremony, std::uint64_t now_ms,
                          const std::optional<EnrollmentRequest>& also_enroll) override;
    MintOutcome mint_fido2(const PendingCeremony& ceremony, std::string_view signature_hex) override;
    MintOutcome mint_enrollment(const PendingCeremony& ceremony, std::uint64_t now_ms) override;

  private:
    MintOutcome mint_totp_and_enroll(const PendingCeremony& ceremony, std::uint64_t now_ms,
                                     const EnrollmentRequest& enroll);
    LineSink sink_;
};

}  // namespace vyn::broker
