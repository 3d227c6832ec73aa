// The seal ceremony's judging and persisting: the signature offer, the gate
// around the time code, the brute-force alert and the mints.
#include "vyn/broker/seal_ceremony_mint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include "vyn/broker/engine_room.hpp"
#include "vyn/msg/notif/engine_room_notify.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/net/pairing/ceremony_clock.hpp"
#include "vyn/policy/engineroom/gate_ledger.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/enroll/enroll_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/seal/seal_store.hpp"

namespace vyn::broker {

namespace {

// Judges the codes and signatures presented to a ceremony and writes the resulting seals and
// enrollments to their stores. A code is judged inside a ledger that counts attempts, and a
// signature against a payload rebuilt from what was pinned at the open. The mints check neither,
// so the caller must hold a passing verdict before it calls one. Each mint locks its store,
// changes it in memory, saves, and only then logs and reports success. Failures come back as
// refusals with their full text, and one process-wide lock covers both stores.
std::uint64_t seal_system_wall_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// This node's short id (the node id's first 8 characters), or why the node key cannot be read.
std::expected<std::string, std::string> seal_node_short_id() {
    auto key = store::node_key_load_or_create();
    if (!key) return std::unexpected(store::node_key_error_display(key.error()));
    return proto::short_id(proto::public_key_hex(key->public_key()));
}

// The last field is the token. It is empty for a refusal, but also for an admitted enrollment, so
// the first field must be used to tell success.
MintOutcome seal_mint_refused(std::string detail) {
    return MintOutcome{std::string(seal_refused), std::move(detail), std::nullopt};
}

// Mints one seal into seals.json under the seal-store lock and its lock file,
// from the load to the save. The error is the refusal's whole text.
std::expected<std::string, std::string> seal_mint_persisted(std::string_view content, std::string_view minter,
                                                            std::string_view kind, std::uint64_t minted_at,
                                                            std::optional<std::string> signature) {
    auto unwritable = [](std::string_view error) {
        return std::unexpected(
            fmt::format("the seal store could not be written ({}) \u2014 nothing was minted.", error));
    };
    auto file = store::seals_path();
    if (!file) return unwritable(file.error().text());
    // The process lock comes before the lock file, the same order as in the mint that writes both
    // stores. Taking them the other way round here could deadlock the two.
    auto lock = store::seal_store_lock();
    // The store is read under this lock and stays locked through the save. Reading it earlier
    // would let two mints start from the same list, and the later save would lose the other's
    // seal.
    auto held = store::lock_store(*file, store::seal_store_format());
    if (!held) return unwritable(held.error().text());
    auto record = store::seal_mint(held->store(), content, minter, kind, minted_at, std::move(signature));
    if (!record)
        return std::unexpected(
            fmt::format("the mint refused: {} \u2014 nothing was persisted.", record.error().text()));
    // The token is returned only after the save, so no caller is given one for a seal that failed
    // to reach the file.
    if (auto saved = held->save(); !saved) return unwritable(saved.error().text());
    return record->token;
}

}  // namespace

// For subnet "lab", endpoint "bob" and node "1a2b3c4d" this gives "lab:bob@1a2b3c4d". The string
// is both signed and stored with the seal, so a change of format would give the same minter a
// second name.
std::string seal_minter_address(std::string_view subnet, std::string_view endpoint, std::string_view node) {
    return fmt::format("{}:{}@{}", subnet, endpoint, node);
}

// Has three results: an unreadable node key gives no offer, a node without an enrollment gives no
// offer but sets the enroll flag, and an enrolled node gets a payload to sign.
Fido2OfferResult seal_fido2_offer(std::string_view endpoint, std::string_view subnet, std::string_view content,
                                  std::uint64_t now_ms) {
    auto node = seal_node_short_id();
    if (!node) return {};
    const auto enrollments = store::enroll_store_load();
    if (!store::enroll_find(enrollments, *node, subnet)) return Fido2OfferResult{std::nullopt, true};
    std::string minter = seal_minter_address(subnet, endpoint, *node);
    // The payload ties content, minter and time together, so the signature holds only for these
    // exact three. The minter and time are kept in the offer so that the same payload can be built
    // again later.
    const std::string payload = store::seal_signing_payload(store::seal_content_hash(content), minter, now_ms);
    // The minter may be moved only here, after the payload has been built from it.
    return Fido2OfferResult{Fido2Offer{std::move(minter), now_ms, proto::b64_encode(payload), *node}, false};
}

// Takes seconds, while the ceremony's other times are in milliseconds.
bool seal_code_matches(std::string_view subnet, std::string_view code, std::uint64_t now_secs) {
    // Member and admin seeds alike; a seed kept from before a rotation is not one of them.
    return engine_room_code_kind(subnet, code, now_secs).has_value();
}

void seal_brute_force_alert(std::string_view subnet, std::uint32_t failures, const SealCeremonyHooks& hooks,
                            const LineSink& sink) {
    std::string message = fmt::format(
        "{} wrong seal-ceremony codes have been presented at this node. If that was not you, an agent on this "
        "machine is trying to mint a wax seal in your name.",
        failures);
    // Logged before the notification is tried, so the warning is on record even if the
    // notification fails.
    sink_line(sink, fmt::format("SEAL_CEREMONY_BRUTE_FORCE:{}: {}", subnet, message));
    // Runs after this function has returned, so it owns copies of the subnet and the message
    // instead of views. It must be made before the message is moved into the call below.
    auto unraised = [subnet = std::string(subnet), message](std::string_view error) {
        return fmt::format("SEAL_CEREMONY_ALERT_UNRAISED:{}: {} \u2014 {}", subnet, error, message);
    };
    // The code request does not wait for the notification store.
    engine_room_alert_detached(std::string(subnet), std::move(message), hooks.notify,
                               hooks.wall_ms ? hooks.wall_ms : std::function<std::uint64_t()>(seal_system_wall_ms),
                               sink, std::move(unraised));
}

// Turns the ledger's result into a verdict. Only a recorded, correct attempt is accepted; a path,
// ledger or counting failure gives ledger_unwritable instead.
CodeVerdict GateCeremonyVerifier::check_code(const PendingCeremony& ceremony, std::string_view code,
                                             std::uint64_t now_ms) {
    namespace er = policy::engineroom;
    // Taken once, so the code clock and a possible alert use the same set of hooks even if they
    // are replaced meanwhile.
    const SealCeremonyHooks hooks = hooks_();
    auto path = store::seal_ceremony_gate_path();
    if (!path) return CodeVerdict::ledger_unwritable(path.error().text());
    const std::string& subnet = ceremony.opening.subnet;
    // Judged under the ledger's lock, one attempt at a time, and recorded
    // before its verdict counts; a locked gate is never shown the code.
    auto verdict = er::gate_ledger_run(*path, now_ms, [&] {
        // The ledger works with the arrival time in now_ms, but the code is compared with a clock
        // read here. A code that waited for the ledger's lock is therefore judged by the time at
        // which it is checked.
        const std::uint64_t secs = hooks.code_secs ? hooks.code_secs() : net::ceremony_clock_now();
        return seal_code_matches(subnet, code, secs) ? er::GateAttempt::Correct : er::GateAttempt::Wrong;
    });
    // A correct code also ends here if the ledger run failed, since an attempt that can't be
    // recorded must not admit anything.
    if (!verdict) return CodeVerdict::ledger_unwritable(verdict.error());
    if (const auto* failed = std::get_if<er::GateFailed>(&*verdict)) {
        // The ledger decides when failures amount to brute force. The alert is an extra, and the
        // presenter still gets the plain wrong verdict with the failure count.
        if (failed->brute_force) seal_brute_force_alert(subnet, failed->failures, hooks, sink_);
        return CodeVerdict::wrong(failed->failures);
    }
    // The code was not compared in this case, so the answer gives only the wait and says nothing
    // about whether the code was right.
    if (const auto* locked = std::get_if<er::GateLocked>(&*verdict))
        return CodeVerdict::throttled(locked->retry_after_ms);
    if (std::holds_alternative<er::GateAllowed>(*verdict)) return CodeVerdict::accepted();
    // Every attempt here carries a code, so the gate always counts it.
    return CodeVerdict::ledger_unwritable("the seal gate counted nothing for a presented code");
}

// Only answers whether the signature fits and writes no seal. mint_fido2 must be called afterwards
// with the same signature, as it doesn't verify again.
std::expected<void, std::string> GateCeremonyVerifier::verify_signature(const PendingCeremony& ceremony,
                                                                        std::string_view signature_hex) {
    const auto& offer = ceremony.opening.fido2;
    if (!offer) return std::unexpected(std::string("no FIDO2 offer was made on this ceremony \u2014 enter the TOTP code instead."));
    auto node = seal_node_short_id();
    if (!node)
        return std::unexpected(fmt::format(
            "this node's identity key could not be read ({}) \u2014 the enrollment to verify against cannot be "
            "named.",
            node.error()));
    const std::string& subnet = ceremony.opening.subnet;
    // Loaded again instead of being kept from the open, so the key in the store now is the one
    // that counts. The record found below points into this list, which must outlive its use.
    const auto enrollments = store::enroll_store_load();
    const store::EnrollmentRecord* enrolled = store::enroll_find(enrollments, *node, subnet);
    if (!enrolled)
        return std::unexpected(fmt::format(
            "no enrollment record for node {} x subnet '{}' \u2014 the offer has no key to verify against.", *node,
            subnet));
    // Rebuilt from what was pinned at the open, never from what the controller sends.
    const std::string payload = store::seal_signing_payload(store::seal_content_hash(ceremony.opening.content),
                                                            offer->minter, offer->mint_time_ms);
    if (auto verified =
            store::enroll_verify_signature(enrolled->backend_kind, enrolled->pubkey_hex, payload, signature_hex);
        !verified)
        return std::unexpected(fmt::format("{} \u2014 fall back to the TOTP code.", verified.error().text()));
    return {};
}

// With an enrollment request attached, the seal and the enrollment are made together by the
// combined mint. Otherwise only a seal is written, stamped with the time the caller passes and
// without a signature.
MintOutcome StoreCeremonyMinter::mint_totp(const PendingCeremony& ceremony, std::uint64_t now_ms,
                                           const std::optional<EnrollmentRequest>& also_enroll) {
    if (also_enroll) return mint_totp_and_enroll(ceremony, now_ms, *also_enroll);
    auto node = seal_node_short_id();
    if (!node)
        return seal_mint_refused(fmt::format(
            "this node's identity key could not be read ({}) \u2014 the fully-qualified minter cannot be composed; "
            "nothing was minted.",
            node.error()));
    const auto& c = ceremony.opening;
    const std::string minter = seal_minter_address(c.subnet, c.endpoint, *node);
    auto token = seal_mint_persisted(c.content, minter, seal_kind_totp, now_ms, std::nullopt);
    if (!token) return seal_mint_refused(std::move(token.error()));
    sink_line(sink_, fmt::format("SEAL_CEREMONY_MINTED: ceremony={} minter={} token={}", ceremony.ceremony_id,
                                 minter, *token));
    return MintOutcome{std::string(seal_admitted), fmt::format("seal {} minted by {}.", *token, minter), *token};
}

// Uses the minter and time pinned in the offer, because the signature covers them. If the offer
// was pinned at 1000 and the signature arrives at 9000, the seal records 1000; with 9000 the
// stored signature would no longer match its seal.
MintOutcome StoreCeremonyMinter::mint_fido2(const PendingCeremony& ceremony, std::string_view signature_hex) {
    const auto& offer = ceremony.opening.fido2;
    if (!offer) return seal_mint_refused("no FIDO2 offer is pinned on this ceremony \u2014 nothing was minted.");
    auto token = seal_mint_persisted(ceremony.opening.content, offer->minter, seal_kind_fido2, offer->mint_time_ms,
                                     std::string(signature_hex));
    if (!token) return seal_mint_refused(std::move(token.error()));
    sink_line(sink_, fmt::format("SEAL_CEREMONY_MINTED: ceremony={} minter={} token={} kind=fido2",
                                 ceremony.ceremony_id, offer->minter, *token));
    return MintOutcome{std::string(seal_admitted), fmt::format("seal {} minted by {} (fido2).", *token, offer->minter),
                       *token};
}

// Stores the authenticator key only and mints no seal. The opening must carry an enrollment
// request, otherwise it is refused before any lock is taken.
MintOutcome StoreCeremonyMinter::mint_enrollment(const PendingCeremony& ceremony, std::uint64_t now_ms) {
    const auto& request = ceremony.opening.enrollment;
    if (!request) return seal_mint_refused("not an enrollment ceremony \u2014 nothing was enrolled.");
    auto node = seal_node_short_id();
    if (!node)
        return seal_mint_refused(fmt::format(
            "this node's identity key could not be read ({}) \u2014 the enrollment record's node half cannot be "
            "composed; nothing was enrolled.",
            node.error()));
    const std::string& subnet = ceremony.opening.subnet;
    auto unwritable = [](std::string_view error) {
        return seal_mint_refused(
            fmt::format("the enrollment store could not be written ({}) \u2014 nothing was enrolled.", error));
    };
    auto file = store::enrollments_path();
    if (!file) return unwritable(file.error().text());
    // This is the seal store's lock although only the enrollment file is written. Sharing it keeps
    // this mint from running between the two saves of the combined one.
    auto lock = store::seal_store_lock();
    auto held = store::lock_store(*file, store::enroll_store_format());
    if (!held) return unwritable(held.error().text());
    // The deciding check for a duplicate, as it runs under the lock. The one made when the
    // ceremony was requested may be out of date by now.
    auto added = store::enroll_add(held->store(), request->pubkey_hex, *node, subnet, request->backend_kind, now_ms);
    if (!added) {
        // Uses the same leading code as the early check in broker_seal_enroll, so a duplicate
        // reads the same whether it is found at the request or at the mint.
        if (added.error().kind == store::EnrollError::Kind::AlreadyEnrolled)
            return seal_mint_refused(fmt::format("SEAL_ENROLL_ALREADY_ENROLLED: {} \u2014 nothing was persisted.",
                                                 added.error().text()));
        return seal_mint_refused(
            fmt::format("the enrollment refused: {} \u2014 nothing was persisted.", added.error().text()));
    }
    if (auto saved = held->save(); !saved) return unwritable(saved.error().text());
    sink_line(sink_, fmt::format("SEAL_ENROLL_MINTED: ceremony={} node={} subnet={} backend={}", ceremony.ceremony_id,
                                 *node, subnet, request->backend_kind));
    // The detail holds the new record as one field per line, since there is no token to return.
    return MintOutcome{std::string(seal_admitted),
                       fmt::format("SEAL_ENROLLED\npubkey_hex: {}\nnode: {}\nsubnet: {}\nenrolled_at: {}\nbackend_kind: {}",
                                   request->pubkey_hex, *node, subnet, now_ms, request->backend_kind),
                       std::nullopt};
}

// Writes two files that can't be saved in one step. It therefore does everything that can be
// refused first, saves the enrollment, then the seal, and takes the enrollment back if the seal
// can't be saved.
MintOutcome StoreCeremonyMinter::mint_totp_and_enroll(const PendingCeremony& ceremony, std::uint64_t now_ms,
                                                      const EnrollmentRequest& enroll) {
    // Ends each refusal except the one where the undo fails, so a new early return may use it only
    // while neither file has changed.
    constexpr std::string_view nothing = "\u2014 nothing was enrolled and nothing was minted.";
    auto node = seal_node_short_id();
    if (!node)
        return seal_mint_refused(fmt::format(
            "this node's identity key could not be read ({}) {}", node.error(), nothing));
    const auto& c = ceremony.opening;
    const std::string minter = seal_minter_address(c.subnet, c.endpoint, *node);
    auto seals_unwritable = [&](std::string_view error) {
        return seal_mint_refused(fmt::format("the seal store could not be written ({}) {}", error, nothing));
    };
    auto enrollments_unwritable = [&](std::string_view error) {
        return seal_mint_refused(fmt::format("the enrollment store could not be written ({}) {}", error, nothing));
    };
    // Both paths are found before any lock is taken, so a missing path costs no waiting.
    auto seals_file = store::seals_path();
    if (!seals_file) return seals_unwritable(seals_file.error().text());
    auto enroll_file = store::enrollments_path();
    if (!enroll_file) return enrollments_unwritable(enroll_file.error().text());

    // The order every writer of both files keeps: the process's lock, then the
    // seal store's lock file, then the enrollment store's.
    auto lock = store::seal_store_lock();
    auto seals = store::lock_store(*seals_file, store::seal_store_format());
    if (!seals) return seals_unwritable(seals.error().text());
    auto enrollments = store::lock_store(*enroll_file, store::enroll_store_format());
    if (!enrollments) return enrollments_unwritable(enrollments.error().text());

    // Both records are made in memory first, so a refusal of either leaves both files alone.
    auto added =
        store::enroll_add(enrollments->store(), enroll.pubkey_hex, *node, c.subnet, enroll.backend_kind, now_ms);
    // Returning here or at the mint below drops the locked stores unsaved, and the changes made in
    // memory go with them.
    if (!added) {
        if (added.error().kind == store::EnrollError::Kind::AlreadyEnrolled)
            return seal_mint_refused(fmt::format("SEAL_ENROLL_ALREADY_ENROLLED: {} {}", added.error().text(), nothing));
        return seal_mint_refused(fmt::format("the enrollment refused: {} {}", added.error().text(), nothing));
    }
    auto record = store::seal_mint(seals->store(), c.content, minter, seal_kind_totp, now_ms, std::nullopt);
    if (!record) return seal_mint_refused(fmt::format("the mint refused: {} {}", record.error().text(), nothing));

    // The enrollment goes first, and a failure here leaves the seal file untouched. The minted
    // seal exists only in memory until the second save.
    if (auto saved = enrollments->save(); !saved) return enrollments_unwritable(saved.error().text());
    if (auto saved = seals->save(); !saved) {
        auto& records = enrollments->store().records;
        // Removes by equality with the record just added. That takes out only this one, as a
        // second enrollment for the same node and subnet would have been refused.
        std::erase(records, *added);
        // The undo is a second save of the same file under the same lock, so no other writer that
        // takes the lock can act on the enrollment before it is removed.
        if (auto undone = enrollments->save(); !undone) {
            // Logged with both errors and the node and subnet, because the enrollment left behind
            // makes a new attempt to enroll this pair fail as already enrolled.
            sink_line(sink_, fmt::format("SEAL_E_HALF_STATE: ceremony={} \u2014 the seal store failed ({}) and the "
                                         "enrollment undo also failed ({}); node {} x subnet '{}' holds an enrollment "
                                         "whose seal never minted.",
                                         ceremony.ceremony_id, saved.error().text(), undone.error().text(), *node,
                                         c.subnet));
            // Not "nothing was enrolled": the enrollment stayed.
            return seal_mint_refused(fmt::format(
                "the seal store could not be written ({}) and the enrollment could not be taken back ({}) \u2014 "
                "nothing was minted, but node {} x subnet '{}' now holds an enrollment whose seal never minted.",
                saved.error().text(), undone.error().text(), *node, c.subnet));
        }
        // The undo was saved, so the usual ending that nothing was enrolled or minted holds again.
        return seals_unwritable(saved.error().text());
    }
    // Reached only after both saves, so this line in the log means that the seal and the
    // enrollment are both stored.
    sink_line(sink_, fmt::format("SEAL_CEREMONY_MINTED: ceremony={} minter={} token={} kind=totp enrolled_e=1",
                                 ceremony.ceremony_id, minter, record->token));
    return MintOutcome{std::string(seal_admitted),
                       fmt::format("seal {} minted by {}; authenticator enrolled for node {} x subnet '{}' ({}).",
                                   record->token, minter, *node, c.subnet, enroll.backend_kind),
                       record->token};
}

}  // namespace vyn::broker
