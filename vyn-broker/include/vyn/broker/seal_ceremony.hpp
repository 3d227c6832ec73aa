#pragma once
// The broker's book of pending seal ceremonies: it opens a ceremony on the
// controller of an endpoint's live session, takes the controller's answers,
// and ends each ceremony exactly once, telling the controller the result and
// the requester the one final reply. Judging an attempt (codes, signatures,
// the attempt gate) and storing its effect (seals, enrollments) are injected,
// and so is every write to a connection, so the broker plugs in its own.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The record header comes before the frame header: the frame header still
// carries an older copy of the codec whose `field` would otherwise compete.
#include "vyn/wire/frame.hpp"
#include "vyn/wire/seal_records.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

// A broker connection, by the id the broker gives it.
using ConnId = std::uint64_t;

// Seal content is UTF-8 of 1 to 500 characters (scalar values, not bytes).
inline constexpr std::size_t seal_content_max_chars = 500;
// The refusal for content that cannot be sealed, or none when it can.
std::optional<std::string> seal_content_refusal(std::string_view content);

// Where an endpoint's ceremony could be shown.
struct CeremonySurface {
    std::optional<std::uint64_t> session_id;  // none: no live session hosts the endpoint
    std::optional<ConnId> controller;         // none: nobody controls that session
    bool seal_ceremony = false;               // the controller declared it can host the overlay
    bool vanished = false;                    // the session ended while it was being looked up
};

// What the signature path was offered at the open; the mint uses these pinned values.
struct Fido2Offer {
    std::string minter;  // "{subnet}:{endpoint}@{node}"
    std::uint64_t mint_time_ms = 0;
    std::string payload_to_sign_b64;
    std::string node;  // this node's short id
};

struct EnrollmentRequest {
    std::string pubkey_hex;
    std::string backend_kind;
};

struct CeremonyOpening {
    std::string endpoint;
    std::string subnet;
    std::string content;  // the bytes shown and sealed; an enrollment's composed brief
    std::optional<std::string> destination;
    std::optional<EnrollmentRequest> enrollment;  // present exactly for an enrollment ceremony
    std::optional<Fido2Offer> fido2;
    bool offer_enroll = false;
};

struct PendingCeremony {
    std::uint64_t ceremony_id = 0;
    std::uint64_t session_id = 0;
    ConnId requester = 0;
    ConnId controller = 0;
    CeremonyOpening opening;
};

// What storing an admitted ceremony came to: "admitted" (with the token of a
// minted seal), or "refused" / "cancelled" with nothing stored.
struct MintOutcome {
    std::string outcome;
    std::string detail;
    std::optional<std::string> token;
};

struct CodeVerdict {
    enum class Kind {
        Accepted,
        Wrong,             // counted; the ceremony stays open
        Throttled,         // the gate is shut
        LedgerUnwritable,  // the attempt could not be recorded
    } kind = Kind::Wrong;
    std::uint32_t failures = 0;     // Wrong: failures counted so far
    std::uint64_t retry_in_ms = 0;  // Throttled: time left of the lockout
    std::string error;              // LedgerUnwritable: why

    static CodeVerdict accepted() { return {Kind::Accepted, 0, 0, {}}; }
    static CodeVerdict wrong(std::uint32_t failures) { return {Kind::Wrong, failures, 0, {}}; }
    static CodeVerdict throttled(std::uint64_t retry_in_ms) { return {Kind::Throttled, 0, retry_in_ms, {}}; }
    static CodeVerdict ledger_unwritable(std::string error) {
        return {Kind::LedgerUnwritable, 0, 0, std::move(error)};
    }
};

// Judges one attempt. The code check owns the attempt gate: it records the
// attempt before its verdict counts, and raises the brute-force alert.
class CeremonyVerifier {
  public:
    virtual ~CeremonyVerifier() = default;
    virtual CodeVerdict check_code(const PendingCeremony& ceremony, std::string_view code,
                                   std::uint64_t now_ms) = 0;
    // Only called for a ceremony with a FIDO2 offer. The error is the refusal's reason.
    virtual std::expected<void, std::string> verify_signature(const PendingCeremony& ceremony,
                                                              std::string_view signature_hex) = 0;
};

// Stores the effect of an admitted ceremony.
class CeremonyMinter {
  public:
    virtual ~CeremonyMinter() = default;
    // A seal of kind "totp" minted at `now_ms`, and `also_enroll` enrolled with it when given.
    virtual MintOutcome mint_totp(const PendingCeremony& ceremony, std::uint64_t now_ms,
                                  const std::optional<EnrollmentRequest>& also_enroll) = 0;
    // A seal of kind "fido2" at the pinned minter and mint time.
    virtual MintOutcome mint_fido2(const PendingCeremony& ceremony, std::string_view signature_hex) = 0;
    virtual MintOutcome mint_enrollment(const PendingCeremony& ceremony, std::uint64_t now_ms) = 0;
};

// The broker's side. None of these is called with the book's lock held.
struct CeremonyLinks {
    std::function<CeremonySurface(std::string_view endpoint)> surface;
    // The connection that controls the session now, if any.
    std::function<std::optional<ConnId>(std::uint64_t session_id)> controller_of;
    // Writes one envelope to a connection; one that has gone drops it.
    std::function<void(ConnId, Envelope)> send;
    // Writes an open or result event to the session's controller, only while
    // `controller` still holds it; empty: `send` to that connection.
    std::function<void(std::uint64_t session_id, ConnId controller, Envelope)> to_controller;
    // One diagnostic line.
    std::function<void(std::string_view)> log;
};

// Where a ceremony's final reply goes: the requester's own connection, kept
// with the pending entry.
using ReplySink = std::function<void(Envelope)>;

class SealCeremonyBook {
  public:
    SealCeremonyBook(CeremonyLinks links, CeremonyVerifier& verifier, CeremonyMinter& minter);

    // Records the ceremony and sends "seal-ceremony-open" to the controller only.
    // When nothing can host it, returns the SEAL_NO_CEREMONY_SURFACE detail and sends nothing.
    // The reply goes to `reply`; empty: `send` to the requester's connection.
    std::expected<std::uint64_t, std::string> open(ConnId requester, CeremonyOpening opening,
                                                   ReplySink reply = {});

    // Answers a request that opened no ceremony: one "refused" reply, no token.
    void refuse(ConnId requester, std::string_view endpoint, std::string_view detail, ReplySink reply = {});

    // One "seal-ceremony-code" from connection `from`. Returns the text of the
    // "error" to answer it with, or none (answered through events, or ignored as late).
    std::optional<std::string> answer(ConnId from, const SealCeremonyCodeReq& request, std::uint64_t now_ms);

    // Ends an open ceremony: result to its controller (while it still controls the
    // session), removal, then the one reply to its requester. Nothing happens for
    // a ceremony that is not pending.
    void finish(std::uint64_t ceremony_id, std::string_view outcome, std::string_view detail,
                std::optional<std::string> token = {});

    // Ends, as "cancelled", every ceremony whose requester or controller is `conn`.
    void abort_for_conn(ConnId conn);

    std::optional<PendingCeremony> pending(std::uint64_t ceremony_id) const;
    std::size_t pending_count() const;

  private:
    struct Entry {
        PendingCeremony ceremony;
        ReplySink reply;
        // An attempt or an ending is under way on some thread; it alone ends the entry.
        bool settling = false;
        // A participant left while the entry was settling.
        std::optional<ConnId> aborted_by;
        bool requester_gone = false;
    };

    std::optional<PendingCeremony> claim(std::uint64_t ceremony_id);
    void send_result(const PendingCeremony& c, std::string_view outcome, std::string_view detail);
    // For a claimed entry: result, removal, reply.
    void end(const PendingCeremony& c, std::string_view outcome, std::string_view detail,
             std::optional<std::string> token);
    void abort_claimed(const PendingCeremony& c, ConnId conn);
    // For a claimed entry whose attempt leaves it open.
    void keep_open(const PendingCeremony& c, std::string_view detail);
    void end_with(const PendingCeremony& c, MintOutcome mint);
    void to_controller(const PendingCeremony& c, Envelope envelope);
    void to_requester(ConnId requester, const ReplySink& reply, Envelope envelope);

    CeremonyLinks links_;
    CeremonyVerifier& verifier_;
    CeremonyMinter& minter_;
    std::atomic<std::uint64_t> next_id_{1};
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
};

}  // namespace vyn::broker
