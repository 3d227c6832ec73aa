/*
 * Runs seal ceremonies as entries in one mutex-guarded table, from opening an overlay on a
 * session's controller to replying to the requester. Opening adds an entry; an answer claims it by
 * setting `settling`, checks a signature or code, then mints and ends it or leaves it open for
 * another try. Finishing and aborting take the same claim, so one path at a time settles a
 * ceremony. A disconnect during a claimed attempt is noted in the entry for the claimant to act
 * on. Sending, logging, verifying and minting happen with the mutex released.
 */
#include "vyn/broker/seal_ceremony.hpp"

#include <fmt/format.h>

#include "vyn/proto/base64.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::broker {

namespace {

// Prefix shared by the three refusals in open() that mean no usable overlay: no live session, no
// controller, or a controller without the capability.
constexpr std::string_view no_surface = "SEAL_NO_CEREMONY_SURFACE";
constexpr std::string_view operator_cancelled =
    "the operator cancelled the seal ceremony at the overlay — nothing was minted, and no attempt was "
    "counted.";
constexpr std::string_view ledger_unwritable =
    "the seal attempt ledger could not be written, and a limit that cannot be recorded is not a limit — "
    "nothing "
    "was minted.";
constexpr std::string_view no_fido2_offer =
    "no FIDO2 offer was made on this ceremony — enter the TOTP code instead.";
constexpr std::string_view aborted_result = "the seal ceremony was aborted — a participant disconnected.";
constexpr std::string_view aborted_reply =
    "the controller detached mid-ceremony — nothing was minted, nothing was spent. Have the operator "
    "re-attach and "
    "retry.";

}  // namespace

// Returns the reason the content cannot be sealed, or nullopt when it can. Emptiness is checked
// first, then encoding, then length, so invalid bytes are reported even in content that is also
// too long.
std::optional<std::string> seal_content_refusal(std::string_view content) {
    if (content.empty()) return "refusing to seal empty content — a seal over nothing proves nothing.";
    std::size_t chars = 0;
    // `pos` advances by bytes and `chars` by decoded characters, so the cap is on characters: "né"
    // is three bytes but counts as two.
    for (std::size_t pos = 0; pos < content.size(); ++chars) {
        auto ch = proto::utf8_decode_at(content, pos);
        if (!ch.valid) {
            return "SEAL_CEREMONY_CONTENT_NOT_UTF8: ceremony content must be valid UTF-8 — the overlay shows "
                   "the "
                   "human exactly what they seal, and bytes it cannot display verbatim are bytes nobody can "
                   "consent "
                   "to.";
        }
        pos += ch.len;
    }
    // Content of exactly the cap is accepted; one character more is refused.
    if (chars > seal_content_max_chars) {
        return fmt::format(
            "SEAL_CEREMONY_CONTENT_TOO_LONG: {} characters exceed the ceremony's {}-character cap — seal a "
            "shorter "
            "statement (the content is refused whole, never truncated).",
            chars, seal_content_max_chars);
    }
    return std::nullopt;
}

// The verifier and the minter are held by reference and must outlive the book.
SealCeremonyBook::SealCeremonyBook(CeremonyLinks links, CeremonyVerifier& verifier, CeremonyMinter& minter)
    : links_(std::move(links)), verifier_(verifier), minter_(minter) {}

// Starts a ceremony and returns its id. The refusals are returned as text before anything is
// stored or sent, and `reply` is not called for them, so the caller must pass the error on.
std::expected<std::uint64_t, std::string> SealCeremonyBook::open(ConnId requester, CeremonyOpening opening,
                                                                 ReplySink reply) {
    const auto& endpoint = opening.endpoint;
    CeremonySurface surface = links_.surface(endpoint);
    // A session that was named but has vanished gets its own message. It is tested before the
    // missing-session case, whose advice to attach would not fit.
    if (surface.session_id && surface.vanished)
        return std::unexpected(fmt::format("no such session {}", *surface.session_id));
    if (!surface.session_id) {
        return std::unexpected(
            fmt::format("{}: no live session hosts '{}' on this node, so there is no viewport to run the "
                        "ceremony on. Have the "
                        "operator attach (`vyn rc {}`) and retry.",
                        no_surface, endpoint, endpoint));
    }
    // The controller is checked before its capability because the overlay needs a terminal to
    // appear on, and the id is dereferenced further down.
    if (!surface.controller) {
        return std::unexpected(
            fmt::format("{}: '{}' is live but no controller is attached — nobody's terminal can host the "
                        "ceremony overlay. Have "
                        "the operator attach (`vyn rc {}`) and retry.",
                        no_surface, endpoint, endpoint));
    }
    if (!surface.seal_ceremony) {
        return std::unexpected(
            fmt::format("{}: '{}' has an attached controller, but its rc client predates the seal ceremony "
                        "(it did not declare "
                        "the capability) — pushing the overlay would hang the mint on records that client "
                        "cannot decode. Update "
                        "vyn there, re-attach, and retry.",
                        no_surface, endpoint));
    }

    SealCeremonyOpenEvent event;
    event.session_id = *surface.session_id;
    event.ceremony_id = next_id_.fetch_add(1);
    event.content_b64 = proto::b64_encode(opening.content);
    event.subnet = opening.subnet;
    event.destination = opening.destination;
    event.offer_enroll = opening.offer_enroll;
    // The signing payload and its node are sent only when a FIDO2 offer came with the opening.
    // Otherwise the overlay gets neither, and answer() turns down a signature.
    if (opening.fido2) {
        event.payload_to_sign_b64 = opening.fido2->payload_to_sign_b64;
        event.fido2_node = opening.fido2->node;
    }
    // Formatted now although it is logged last: `endpoint` refers into `opening`, which is moved
    // into the entry just below.
    std::string line = fmt::format(
        "SEAL_CEREMONY_OPEN: ceremony={} session={} endpoint={} subnet={} requester_conn={} "
        "controller_conn={}",
        event.ceremony_id, event.session_id, endpoint, opening.subnet, requester, *surface.controller);
    Entry entry;
    entry.ceremony = PendingCeremony{event.ceremony_id, event.session_id, requester, *surface.controller,
                                     std::move(opening)};
    entry.reply = std::move(reply);
    // A separate copy for the send, since the entry is moved into the table and may be ended by
    // another thread once the lock is released.
    const PendingCeremony opened = entry.ceremony;
    {
        std::lock_guard lock(mutex_);
        // Stored before the overlay is sent. In the other order, a fast answer could arrive before
        // its entry and be logged as late.
        entries_.emplace(event.ceremony_id, std::move(entry));
    }
    to_controller(opened, envelope_of<kind::SealCeremonyOpen>(event));
    links_.log(line);
    return event.ceremony_id;
}

// Reports a refusal for a ceremony that has no entry here, so it is logged by endpoint instead of
// by id. The requester gets a regular ceremony reply with outcome refused and no token.
void SealCeremonyBook::refuse(ConnId requester, std::string_view endpoint, std::string_view detail,
                              ReplySink reply) {
    links_.log(
        fmt::format("SEAL_CEREMONY_REFUSED: endpoint={} outcome={} — {}", endpoint, seal_refused, detail));
    to_requester(requester, reply,
                 envelope_of<kind::SealCeremonyReply>(
                     SealCeremonyReply{std::string(seal_refused), std::string(detail), {}}));
}

// Handles one submission from the overlay. The returned text is an error for the sender, given
// only when the wrong connection answers. Every other result, including a late answer, returns
// nullopt and reaches the parties through messages or the log.
std::optional<std::string> SealCeremonyBook::answer(ConnId from, const SealCeremonyCodeReq& request,
                                                    std::uint64_t now_ms) {
    const std::uint64_t id = request.ceremony_id;
    std::optional<PendingCeremony> claimed;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it != entries_.end()) {
            // Tested before the claim, so a foreign connection cannot set `settling` and block the
            // real controller.
            if (it->second.ceremony.controller != from) {
                return fmt::format(
                    "seal-ceremony-code for ceremony {} is honored only from the controller conn that hosts "
                    "its "
                    "overlay",
                    id);
            }
            // The controller's requests run in order, so an entry it finds settling
            // is one that is ending: the answer is late.
            if (!it->second.settling) {
                // Claiming marks the entry and copies the ceremony out, so verification and
                // minting can run without the lock. From here on, this call must either end the
                // entry or reopen it with keep_open().
                it->second.settling = true;
                claimed = it->second.ceremony;
            }
        }
    }
    if (!claimed) {
        links_.log(
            fmt::format("SEAL_CEREMONY_CODE_LATE: ceremony={} conn={} — no pending ceremony", id, from));
        return std::nullopt;
    }
    const PendingCeremony& c = *claimed;

    // A signature takes precedence: when a request carries both a signature and a code, the code
    // is not looked at.
    if (request.signature_hex) {
        std::string reason;
        // Without an offer the verifier is not consulted, as there is no payload the signature
        // could belong to.
        if (!c.opening.fido2) {
            reason = no_fido2_offer;
        } else if (auto verified = verifier_.verify_signature(c, *request.signature_hex); !verified) {
            reason = std::move(verified.error());
        }
        if (!reason.empty()) {
            links_.log(fmt::format("SEAL_FIDO2_PROOF_REFUSED: ceremony={} — {}", id, reason));
            // A refused proof leaves the ceremony open, so the operator can still enter the TOTP
            // code or cancel.
            keep_open(c, fmt::format("SEAL_FIDO2_PROOF_REFUSED: {}", reason));
            return std::nullopt;
        }
        end_with(c, minter_.mint_fido2(c, *request.signature_hex));
        return std::nullopt;
    }

    // Neither a signature nor a code is how the overlay says "cancel". The verifier is not reached
    // on this path, so no attempt is counted.
    if (!request.code) {
        end(c, seal_cancelled, operator_cancelled, std::nullopt);
        return std::nullopt;
    }

    CodeVerdict verdict = verifier_.check_code(c, *request.code, now_ms);
    switch (verdict.kind) {
        case CodeVerdict::Kind::LedgerUnwritable:
            links_.log(
                fmt::format("SEAL_CEREMONY_LEDGER_UNWRITABLE: {} — refusing the ceremony rather than serving "
                            "an unbounded guess "
                            "surface",
                            verdict.error));
            // Ends the ceremony instead of keeping it open, because another try could not be
            // recorded either.
            end(c, seal_refused, ledger_unwritable, std::nullopt);
            break;
        case CodeVerdict::Kind::Throttled:
            // Throttling also ends the ceremony; a new one must be opened after the wait. Seconds
            // are rounded up, so 1500 ms reads as 2s.
            end(c, seal_throttled,
                fmt::format(
                    "the seal gate is shut after repeated wrong codes — retry in {}s. Nothing was spent on "
                    "this attempt.",
                    (verdict.retry_in_ms + 999) / 1000),
                std::nullopt);
            break;
        case CodeVerdict::Kind::Wrong:
            // The one code verdict that leaves the ceremony open. `failures` comes from the
            // verifier, not from a count kept in this entry.
            keep_open(
                c, fmt::format("wrong code ({} counted) — try again, or Esc to cancel.", verdict.failures));
            break;
        case CodeVerdict::Kind::Accepted:
            // A ceremony opened for an enrollment mints just that. Otherwise a seal is minted, and
            // the request may add an enrollment to it.
            if (c.opening.enrollment) {
                end_with(c, minter_.mint_enrollment(c, now_ms));
            } else {
                // Both the public key and the backend kind are needed. If one is missing, the seal
                // is minted without an enrollment and no error is raised.
                std::optional<EnrollmentRequest> also_enroll;
                if (request.enroll_pubkey_hex && request.enroll_backend_kind)
                    also_enroll = EnrollmentRequest{*request.enroll_pubkey_hex, *request.enroll_backend_kind};
                end_with(c, minter_.mint_totp(c, now_ms, also_enroll));
            }
            break;
    }
    return std::nullopt;
}

// Ends a ceremony from outside the answer path. It does nothing when the id is unknown or another
// path holds the claim, so it cannot override an attempt under way.
void SealCeremonyBook::finish(std::uint64_t ceremony_id, std::string_view outcome, std::string_view detail,
                              std::optional<std::string> token) {
    if (auto c = claim(ceremony_id)) end(*c, outcome, detail, std::move(token));
}

// Call when a connection closes. It covers the ceremonies the connection requested and those it
// controls. Idle entries are claimed and aborted here; for an entry already being settled, the
// disconnect is only recorded.
void SealCeremonyBook::abort_for_conn(ConnId conn) {
    std::vector<PendingCeremony> claimed;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : entries_) {
            const auto& c = entry.ceremony;
            if (c.requester != conn && c.controller != conn) continue;
            // Recorded even when the entry is settling, so that whoever ends it skips the reply to
            // a connection that is gone.
            if (c.requester == conn) entry.requester_gone = true;
            if (entry.settling) {
                // The attempt under way ends the entry and sees this when it does.
                if (!entry.aborted_by) entry.aborted_by = conn;
                continue;
            }
            entry.settling = true;
            claimed.push_back(c);
        }
    }
    // Done after the lock is released, because abort_claimed() takes the same non-recursive mutex
    // and also calls out through the links.
    for (const auto& c : claimed)
        abort_claimed(c, conn);
}

// Returns a copy, and does so for entries that are being settled too. The ceremony may have ended
// by the time the caller reads it.
std::optional<PendingCeremony> SealCeremonyBook::pending(std::uint64_t ceremony_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(ceremony_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.ceremony;
}

// Counts entries being settled as well as idle ones; an entry leaves the count when it is erased.
std::size_t SealCeremonyBook::pending_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Takes the exclusive right to settle a ceremony, or returns nullopt if it is gone or already
// taken. A caller that gets a value must end the entry, since the flag would otherwise turn later
// answers away as late.
std::optional<PendingCeremony> SealCeremonyBook::claim(std::uint64_t ceremony_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(ceremony_id);
    if (it == entries_.end() || it->second.settling) return std::nullopt;
    it->second.settling = true;
    return it->second.ceremony;
}

void SealCeremonyBook::send_result(const PendingCeremony& c, std::string_view outcome,
                                   std::string_view detail) {
    // A connection that no longer controls the session has no overlay for it;
    // a newer controller never sees another's ceremony.
    if (links_.controller_of(c.session_id) != c.controller) return;
    to_controller(c, envelope_of<kind::SealCeremonyResult>(SealCeremonyResultEvent{
                         c.session_id, c.ceremony_id, std::string(outcome), std::string(detail)}));
}

// Prefers the session-aware link when one is set and falls back to a plain send to the
// controller's connection.
void SealCeremonyBook::to_controller(const PendingCeremony& c, Envelope envelope) {
    if (links_.to_controller)
        links_.to_controller(c.session_id, c.controller, std::move(envelope));
    else
        links_.send(c.controller, std::move(envelope));
}

// A reply sink given at opening takes the answer; without one, it is sent to the requester's
// connection.
void SealCeremonyBook::to_requester(ConnId requester, const ReplySink& reply, Envelope envelope) {
    if (reply)
        reply(std::move(envelope));
    else
        links_.send(requester, std::move(envelope));
}

// Closes a claimed ceremony: the overlay hears the outcome first, then the entry is erased, then
// the requester gets the reply. If the controller left during the attempt, the requester still
// receives the true outcome, so a token already minted is not reported as an abort.
void SealCeremonyBook::end(const PendingCeremony& c, std::string_view outcome, std::string_view detail,
                           std::optional<std::string> token) {
    send_result(c, outcome, detail);
    bool requester_gone = false;
    ReplySink reply;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(c.ceremony_id);
        if (it != entries_.end()) {
            requester_gone = it->second.requester_gone;
            // Moved out under the lock and called after it is released, so a sink that calls back
            // into the book does not deadlock.
            reply = std::move(it->second.reply);
            entries_.erase(it);
        }
    }
    links_.log(fmt::format("SEAL_CEREMONY_END: ceremony={} session={} outcome={}", c.ceremony_id,
                           c.session_id, outcome));
    if (requester_gone) return;
    // The token travels here and nowhere else.
    to_requester(c.requester, reply,
                 envelope_of<kind::SealCeremonyReply>(
                     SealCeremonyReply{std::string(outcome), std::string(detail), std::move(token)}));
}

// Ends a claimed ceremony because `conn` went away. The overlay is told if its controller still
// holds the session, and the requester is told unless it is the one that left.
void SealCeremonyBook::abort_claimed(const PendingCeremony& c, ConnId conn) {
    send_result(c, seal_cancelled, aborted_result);
    bool requester_gone = c.requester == conn;
    ReplySink reply;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(c.ceremony_id);
        if (it != entries_.end()) {
            // Both sources count: with the controller as `conn`, the requester may have left too
            // while an attempt was under way, and only the entry's flag shows that.
            requester_gone = requester_gone || it->second.requester_gone;
            reply = std::move(it->second.reply);
            entries_.erase(it);
        }
    }
    links_.log(fmt::format("SEAL_CEREMONY_ABORTED: ceremony={} session={} conn={}", c.ceremony_id,
                           c.session_id, conn));
    if (requester_gone) return;
    to_requester(c.requester, reply,
                 envelope_of<kind::SealCeremonyReply>(
                     SealCeremonyReply{std::string(seal_cancelled), std::string(aborted_reply), {}}));
}

// Gives a claimed ceremony back for another try after telling the overlay why this one failed. An
// abort that arrived during the attempt is carried out here instead.
void SealCeremonyBook::keep_open(const PendingCeremony& c, std::string_view detail) {
    // Sent while the entry is still claimed, so that an abort's "cancelled"
    // can only come after this "refused".
    send_result(c, seal_refused, detail);
    std::optional<ConnId> aborted_by;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(c.ceremony_id);
        if (it == entries_.end()) return;
        it->second.settling = false;
        // Reading the recorded abort and taking the claim again happen under the same lock that
        // cleared it, so no answer or finish() can slip in between.
        aborted_by = it->second.aborted_by;
        if (aborted_by) it->second.settling = true;
    }
    // Runs outside the lock, with the claim still held for it. Without this step, a ceremony whose
    // controller left during a wrong attempt would stay in the table with nobody to answer it.
    if (aborted_by) abort_claimed(c, *aborted_by);
}

// The minter's outcome is passed on as it stands, so a failed mint also ends the ceremony and is
// not retried.
void SealCeremonyBook::end_with(const PendingCeremony& c, MintOutcome mint) {
    end(c, mint.outcome, mint.detail, std::move(mint.token));
}

}  // namespace vyn::broker
