// Both halves of the pairing ceremony as coroutines over one stream. Every
// awaited call stands in a statement of its own with named arguments: g++ 12
// mishandles some temporaries inside a co_await expression.
#include "vyn/net/pairing/ceremony.hpp"

#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "vyn/net/pairing/ceremony_spake.hpp"
#include "vyn/net/pairing/ceremony_support.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/net/quic/async.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"

namespace vyn::net {

namespace {

using asio::awaitable;
using asio::use_awaitable;
using quic::StreamError;

// Turns the callback read into an awaitable. The CancelOp handed back is empty, so a waiting read
// is not cancelled through it; CeremonyBound cancels the stream itself. The stream is captured by
// reference and must outlive the await.
awaitable<std::expected<quic::Bytes, StreamError>> pairing_stream_read(ProofStream& s, std::size_t n) {
    co_return co_await quic::detail::async_op<std::expected<quic::Bytes, StreamError>>(
        s.context(), use_awaitable, [&s, n](auto done) {
            s.read_exact(n, std::move(done));
            return quic::CancelOp();
        });
}

// The span is only a view, so the bytes must stay alive until the write completes.
// pairing_write_frame sees to that by keeping both the prefix and the body in its own coroutine
// frame.
awaitable<std::expected<void, StreamError>> pairing_stream_write(ProofStream& s, std::span<const std::uint8_t> data) {
    co_return co_await quic::detail::async_op<std::expected<void, StreamError>>(
        s.context(), use_awaitable, [&s, data](auto done) {
            s.write_all(data, std::move(done));
            return quic::CancelOp();
        });
}

// The result of finishing is not examined: the frames before it were written.
awaitable<void> pairing_stream_finish(ProofStream& s) {
    (void)co_await quic::detail::async_op<std::expected<void, StreamError>>(s.context(), use_awaitable,
                                                                            [&s](auto done) {
                                                                                s.finish(std::move(done));
                                                                                return quic::CancelOp();
                                                                            });
}

// The encoded bytes are moved into the writer, which owns them while it is suspended. The frame
// itself is taken by reference, so callers keep it in a named local across the await.
awaitable<std::expected<void, CeremonyError>> pairing_send(ProofStream& s, const PairingFrame& frame) {
    proto::Bytes body = pairing_frame_encode(frame);
    auto written = co_await pairing_write_frame(s, std::move(body));
    co_return written;
}

// The ceremony's frames name the keys the handshake proved, never anything a
// frame says about who sent it.
CeremonyContext pairing_context(std::string subnet, std::uint64_t epoch, std::uint64_t step,
                                const proto::NodePublicKey& joiner, const proto::NodePublicKey& member) {
    return CeremonyContext{std::move(subnet), epoch, step, joiner, member};
}

}  // namespace

// Reads one frame: a four-byte length, then exactly that many bytes. The length is judged by
// pairing_frame_length before the body is asked for, so a refused length ends the read without
// waiting for a body.
awaitable<std::expected<PairingFrame, CeremonyError>> pairing_read_frame(ProofStream& stream) {
    auto prefix = co_await pairing_stream_read(stream, 4);
    if (!prefix) co_return std::unexpected(CeremonyError::io(fmt::format("read len: {}", prefix.error().text())));
    std::array<std::uint8_t, 4> word{};
    std::copy_n(prefix->begin(), 4, word.begin());
    auto len = pairing_frame_length(word);
    if (!len) co_return std::unexpected(len.error());
    auto body = co_await pairing_stream_read(stream, *len);
    if (!body) co_return std::unexpected(CeremonyError::io(fmt::format("read body: {}", body.error().text())));
    co_return pairing_frame_decode(*body);
}

// Taking the body by value keeps it alive across both writes. The length travels in 32 bits, so
// the body's size must fit in them. A failure in the second write leaves the peer with a length
// and an incomplete body, so the stream cannot carry another frame after it.
awaitable<std::expected<void, CeremonyError>> pairing_write_frame(ProofStream& stream, proto::Bytes body) {
    const auto prefix = pairing_length_prefix(static_cast<std::uint32_t>(body.size()));
    auto len = co_await pairing_stream_write(stream, prefix);
    if (!len) co_return std::unexpected(CeremonyError::io(fmt::format("write len: {}", len.error().text())));
    auto written = co_await pairing_stream_write(stream, body);
    if (!written)
        co_return std::unexpected(CeremonyError::io(fmt::format("write body: {}", written.error().text())));
    co_return std::expected<void, CeremonyError>{};
}

// Sends the reason and then finishes the stream, which makes an abort the last frame in this
// direction. If the send fails, the stream is not finished and the error is returned; callers that
// check it report that error in place of the reason they were aborting for.
awaitable<std::expected<void, CeremonyError>> pairing_send_abort(ProofStream& stream, AbortReason reason,
                                                                std::uint64_t value) {
    const PairingFrame frame = AbortFrame{static_cast<std::uint8_t>(reason), value};
    auto written = co_await pairing_send(stream, frame);
    if (!written) co_return written;
    co_await pairing_stream_finish(stream);
    co_return written;
}

// Merges a received seed by comparing epochs. With a subnet held at epoch 3, a seed at epoch 4
// replaces the held one, a seed at 3 must equal it, and a seed at 2 changes nothing yet still
// succeeds, so an older member cannot roll the store back.
std::expected<void, CeremonyError> apply_seed_subnet(store::SubnetStore& subnets, std::string_view subnet,
                                                     const SeedFrame& seed) {
    const store::SubnetRecord* held = store::subnet_store_find(subnets, subnet);
    if (!held) {
        // A subnet not held yet takes everything the frame offers, the admin seed and access mode
        // included.
        auto added = store::subnet_store_add_joined(subnets, subnet, seed.seed, seed.epoch, seed.admin_seed,
                                                    seed.mode);
        if (!added) return std::unexpected(CeremonyError::protocol("seed store: " + added.error().text()));
        return {};
    }
    if (seed.epoch > held->epoch) {
        auto adopted = store::subnet_store_adopt_seed(subnets, subnet, seed.seed, seed.epoch);
        if (!adopted) return std::unexpected(CeremonyError::protocol("seed store: " + adopted.error().text()));
        // The subnet seed alone decides the result here: the outcome of adopting the admin seed is
        // dropped.
        if (seed.admin_seed) (void)store::subnet_store_adopt_admin_seed(subnets, subnet, *seed.admin_seed, seed.epoch);
        return {};
    }
    if (seed.epoch == held->epoch) {
        const auto stored = store::subnet_record_seed(*held);
        // A held seed that cannot be read counts as a different one, so the join is refused
        // instead of overwriting the record.
        if (!stored || *stored != seed.seed)
            return std::unexpected(CeremonyError::protocol(
                fmt::format("seed store: subnet {} is held under another seed at epoch {}", subnet, seed.epoch)));
    }
    return {};
}

// Runs the joiner's side in a fixed order: send Hello, read Announce, send Spake1, read Spake2,
// send Confirm, read Done, read Seed. member_ceremony_on and member_exchange mirror it, so a
// change to the order must be made on both sides. The stream and both stores are held by reference
// across suspensions and must outlive the coroutine; the stores are touched only after the Seed
// has arrived.
awaitable<std::expected<std::optional<store::AccessMode>, CeremonyError>> joiner_ceremony_on(
    ProofStream& stream, JoinerCeremonyArgs args, store::SubnetStore& subnets, store::RosterStore& roster) {
    using Result = std::expected<std::optional<store::AccessMode>, CeremonyError>;
    const std::uint64_t own_step = totp_step(args.now).step;
    // Stops at zero instead of wrapping: own step 100 with steps_back 1 gives 99, while own step 0
    // with steps_back 1 stays 0.
    const std::uint64_t step = own_step >= args.steps_back ? own_step - args.steps_back : 0;

    const PairingFrame hello = HelloFrame{args.subnet, step, args.intro};
    if (auto sent = co_await pairing_send(stream, hello); !sent) co_return Result(std::unexpected(sent.error()));

    auto announce = co_await pairing_read_frame(stream);
    if (!announce) co_return Result(std::unexpected(announce.error()));
    if (auto* abort = std::get_if<AbortFrame>(&*announce))
        co_return Result(std::unexpected(pairing_abort_error(abort->reason, abort->value, args.subnet)));
    const auto* ann = std::get_if<AnnounceFrame>(&*announce);
    if (!ann) co_return Result(std::unexpected(pairing_unexpected_frame("Announce", *announce)));

    // The epoch is the member's, from its Announce; the step is the one sent in Hello. The member
    // builds its context from the same values in the same order, with its own key in the last
    // place, so the two sides must stay in step.
    const CeremonyContext ctx = pairing_context(args.subnet, ann->epoch, step, args.own_key, args.member_key);
    auto dual = args.seed_source ? spake2_dual_initiator(ctx, args.code, args.seed_source)
                                 : spake2_dual_initiator(ctx, args.code);
    if (!dual) {
        // The exchange cannot start (the code gives no usable password): the
        // member hears the joiner's confirmation failure.
        (void)co_await pairing_send_abort(stream, AbortReason::ConfirmFailedAtJoiner, 0);
        co_return Result(std::unexpected(CeremonyError::handshake(dual.error())));
    }
    // One message serves every code: the member answers this same msg_a for the main code, the
    // admin code and the expired ones.
    const PairingFrame spake1 = Spake1Frame{proto::Bytes(dual->msg_a.begin(), dual->msg_a.end())};
    if (auto sent = co_await pairing_send(stream, spake1); !sent) co_return Result(std::unexpected(sent.error()));

    auto answer = co_await pairing_read_frame(stream);
    if (!answer) co_return Result(std::unexpected(answer.error()));
    if (auto* abort = std::get_if<AbortFrame>(&*answer))
        co_return Result(std::unexpected(pairing_abort_error(abort->reason, abort->value, args.subnet)));
    const auto* spake2 = std::get_if<Spake2Frame>(&*answer);
    if (!spake2) co_return Result(std::unexpected(pairing_unexpected_frame("Spake2", *answer)));

    // Both answers are finished whatever the first gives, so the time taken
    // does not tell which code matched.
    auto r1 = spake2_initiator_finish(std::move(dual->main), spake2->answer.message, spake2->answer.tag);
    // Stays empty when the member sent no admin answer, which differs from an answer that was sent
    // and failed.
    std::optional<std::expected<JoinerResult, SpakeError>> r2;
    if (spake2->admin) r2 = spake2_initiator_finish(std::move(dual->admin), spake2->admin->message, spake2->admin->tag);
    // The main code wins if both match. The pointer refers into r1 or r2, so both must stay in
    // place until the Confirm frame has been built.
    const JoinerResult* chosen = r1 ? &*r1 : (r2 && *r2 ? &**r2 : nullptr);
    if (!chosen) {
        // Every earlier step's answer is finished too, whichever matches.
        bool expired = false;
        // Answers and prepared states are paired by position, and the shorter list ends the loop
        // because the number of answers is the member's choice. Two answers against three states
        // finish two pairs.
        for (std::size_t i = 0; i < spake2->expired.size() && i < dual->expired.size(); ++i) {
            // The finish call stands left of the ||, so it still runs after an earlier match;
            // swapping the operands would let a match skip the rest.
            const auto& late = spake2->expired[i];
            expired = spake2_initiator_finish(std::move(dual->expired[i]), late.message, late.tag).has_value() ||
                      expired;
        }
        // The member hears the same reason whether or not the code had expired; only the joiner's
        // own error tells the two apart.
        auto aborted = co_await pairing_send_abort(stream, AbortReason::ConfirmFailedAtJoiner, 0);
        if (!aborted) co_return Result(std::unexpected(aborted.error()));
        if (expired) co_return Result(std::unexpected(CeremonyError::code_expired()));
        co_return Result(std::unexpected(CeremonyError::handshake(r1.error())));
    }
    const PairingFrame confirm = ConfirmFrame{chosen->joiner_tag};
    if (auto sent = co_await pairing_send(stream, confirm); !sent) co_return Result(std::unexpected(sent.error()));
    // Confirm is the joiner's last frame, so its sending side ends here while Done and Seed are
    // still to be read.
    co_await pairing_stream_finish(stream);

    auto done = co_await pairing_read_frame(stream);
    if (!done) co_return Result(std::unexpected(done.error()));
    if (auto* abort = std::get_if<AbortFrame>(&*done))
        co_return Result(std::unexpected(pairing_abort_error(abort->reason, abort->value, args.subnet)));
    const auto* done_frame = std::get_if<DoneFrame>(&*done);
    if (!done_frame) co_return Result(std::unexpected(pairing_unexpected_frame("Done", *done)));
    if (!done_frame->accepted) co_return Result(std::unexpected(CeremonyError::handshake(SpakeError::confirm_failed())));

    auto seed = co_await pairing_read_frame(stream);
    if (!seed) co_return Result(std::unexpected(seed.error()));
    // An Abort gets no case of its own at this point: after an accepting Done the member's next
    // frame is the Seed, and anything else is reported as unexpected.
    const auto* seed_frame = std::get_if<SeedFrame>(&*seed);
    if (!seed_frame) co_return Result(std::unexpected(pairing_unexpected_frame("Seed", *seed)));

    // From here on nothing suspends: the stores change whole or not at all.
    store::SubnetStore next_subnets = subnets;
    // The seed is applied to a copy that replaces the caller's store only on success. The roster
    // follows after this check, so a refused seed leaves both as they were.
    if (auto applied = apply_seed_subnet(next_subnets, args.subnet, *seed_frame); !applied)
        co_return Result(std::unexpected(applied.error()));
    subnets = std::move(next_subnets);
    apply_seed_roster(roster, args.subnet, seed_frame->members, seed_frame->tombstones);
    // This is the mode named in the frame, not one read back from the stored record.
    co_return Result(seed_frame->mode);
}

// Ends a ceremony from outside, whichever stage it has reached: a stream still being opened is
// cancelled through the held operation, an attached one through the stream. The flag set under the
// lock makes a later hold or attach cancel at once, so an expiry that falls between the two stages
// is not lost.
void CeremonyBound::expire() {
    std::optional<quic::CancelOp> pending;
    std::shared_ptr<ProofStream> stream;
    {
        std::lock_guard lock(mutex_);
        expired_ = true;
        pending = std::move(pending_);
        // Moving out of an optional leaves it engaged, so without the reset a second expire would
        // call a moved-from operation.
        pending_.reset();
        stream = stream_;
    }
    // Outside the lock: a cancelled operation may complete inside the call.
    if (pending) (*pending)();
    if (stream) stream->cancel();
}

bool CeremonyBound::expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
}

// Keeps the cancel operation of an open or accept still under way. If the bound has already
// expired, nobody would call it later, so it is called here, after the lock is released, since
// cancelling may run a completion that comes back to this object.
void CeremonyBound::hold(quic::CancelOp op) {
    {
        std::lock_guard lock(mutex_);
        if (!expired_) {
            pending_ = std::move(op);
            return;
        }
    }
    op();
}

// Moves the bound from the opening stage to the stream stage. The operation that produced the
// stream is over, so its cancel is dropped and expire will act on the stream instead. A bound that
// expired meanwhile cancels the stream right away.
void CeremonyBound::attach(std::shared_ptr<ProofStream> stream) {
    {
        std::lock_guard lock(mutex_);
        pending_.reset();
        stream_ = stream;
        if (!expired_) return;
    }
    stream->cancel();
}

namespace {

// Gets the ceremony's one stream: the joiner opens it and the member accepts it. The bound may be
// null, in which case nothing outside can end the wait through it.
awaitable<std::expected<quic::BiStream, StreamError>> pairing_open_or_accept(quic::Connection conn, bool open,
                                                                             std::shared_ptr<CeremonyBound> bound) {
    auto start = [conn, open, bound](auto done) {
        quic::CancelOp op = open ? conn.open_bi(std::move(done)) : conn.accept_bi(std::move(done));
        // The operation is copied, because both the bound and async_op need a way to cancel it.
        // With a bound that has already expired, hold cancels the operation immediately after it
        // was started.
        if (bound) bound->hold(op);
        return op;
    };
    auto bi = co_await quic::detail::async_op<std::expected<quic::BiStream, StreamError>>(
        conn.context(), use_awaitable, std::move(start));
    co_return bi;
}

}  // namespace

// Opens the stream, ties it to the bound and runs the joiner's side on it. The local shared_ptr
// keeps the stream alive for joiner_ceremony_on, which takes a plain reference, while the bound
// shares ownership so that expire can reach it.
awaitable<std::expected<std::optional<store::AccessMode>, CeremonyError>> run_joiner_ceremony(
    quic::Connection conn, JoinerCeremonyArgs args, store::SubnetStore& subnets, store::RosterStore& roster,
    std::shared_ptr<CeremonyBound> bound) {
    using Result = std::expected<std::optional<store::AccessMode>, CeremonyError>;
    auto bi = co_await pairing_open_or_accept(conn, true, bound);
    if (!bi) co_return Result(std::unexpected(CeremonyError::io(fmt::format("open_bi: {}", bi.error().text()))));
    std::shared_ptr<ProofStream> stream = quic_proof_stream(std::move(*bi));
    if (bound) bound->attach(stream);
    // Overwrites whatever key the caller put in args, so the context is tied to the peer the
    // connection actually reached.
    args.member_key = conn.remote_id();
    auto result = co_await joiner_ceremony_on(*stream, std::move(args), subnets, roster);
    co_return result;
}

// What the member gathered at admission (named: a coroutine frame holds it).
namespace ceremony_detail {

// A copy of everything the exchange needs, taken before it first suspends. The store's record
// pointer is not used after that, so changes to the store or roster during the ceremony neither
// dangle nor alter what is sent.
struct MemberFacts {
    std::string subnet;
    // Taken from Hello, so it is only the joiner's claim until member_exchange has checked it
    // against the window.
    std::uint64_t joiner_step = 0;
    std::uint64_t now = 0;
    std::uint64_t epoch = 0;
    std::optional<store::AccessMode> mode;
    // Empty when the stored record yields no readable seed; member_exchange then aborts before
    // announcing anything.
    std::optional<TotpSeed> seed;
    std::optional<TotpSeed> admin_seed;
    store::RosterStore slice;
    proto::NodePublicKey joiner_key;
    proto::NodePublicKey own_key;
    // May be empty, which selects the system's random source.
    RandomFill random;
};

}  // namespace ceremony_detail

namespace {

using ceremony_detail::MemberFacts;

// Runs the member's side from Announce to Seed. Each way of not completing returns an error, which
// the caller counts against the rate limit, so a new early exit must return one too.
awaitable<std::expected<void, CeremonyError>> member_exchange(ProofStream& stream, const MemberFacts& f) {
    using Result = std::expected<void, CeremonyError>;
    const std::uint64_t own_step = totp_step(f.now).step;
    // Checked first, since the codes below are all derived from the joiner's step: a step outside
    // the window gets no code computed for it.
    if (!totp_step_in_window(own_step, f.joiner_step)) {
        auto aborted = co_await pairing_send_abort(stream, AbortReason::StepOutsideWindow, 0);
        if (!aborted) co_return Result(std::unexpected(aborted.error()));
        co_return Result(std::unexpected(CeremonyError::step_outside_window()));
    }
    if (!f.seed) {
        // The joiner hears an ordinary confirmation failure; that the stored seed is malformed
        // appears only in the member's own error.
        auto aborted = co_await pairing_send_abort(stream, AbortReason::ConfirmFailedAtMember, 0);
        if (!aborted) co_return Result(std::unexpected(aborted.error()));
        co_return Result(std::unexpected(CeremonyError::protocol("stored seed is malformed")));
    }
    // Both codes at the joiner's step: that is the code it was shown.
    const CeremonyCode code = ceremony_code_text(*f.seed, f.joiner_step);
    std::optional<CeremonyCode> admin_code;
    if (f.admin_seed) admin_code.emplace(ceremony_code_text(*f.admin_seed, f.joiner_step));

    // The joiner needs this epoch for its context before it can produce Spake1, so Announce has to
    // go first.
    const PairingFrame announce = AnnounceFrame{f.epoch};
    if (auto sent = co_await pairing_send(stream, announce); !sent) co_return Result(std::unexpected(sent.error()));

    auto first = co_await pairing_read_frame(stream);
    if (!first) co_return Result(std::unexpected(first.error()));
    // The joiner aborts at this point when its code gives no usable password, which counts as a
    // failed confirmation.
    if (std::holds_alternative<AbortFrame>(*first))
        co_return Result(std::unexpected(CeremonyError::handshake(SpakeError::confirm_failed())));
    const auto* spake1 = std::get_if<Spake1Frame>(&*first);
    if (!spake1) co_return Result(std::unexpected(pairing_unexpected_frame("Spake1", *first)));

    const CeremonyContext ctx = pairing_context(f.subnet, f.epoch, f.joiner_step, f.joiner_key, f.own_key);
    const RandomFill random = f.random ? f.random : system_random_fill();
    auto answer = spake2_responder(ctx, code.text(), spake1->message, random);
    if (!answer) {
        auto aborted = co_await pairing_send_abort(stream, AbortReason::ConfirmFailedAtMember, 0);
        if (!aborted) co_return Result(std::unexpected(aborted.error()));
        co_return Result(std::unexpected(CeremonyError::handshake(answer.error())));
    }
    std::optional<MemberAnswer> admin_answer;
    if (admin_code) {
        // Answers the same joiner message under the admin code. A failure here ends the whole
        // ceremony, unlike a failure among the expired codes below.
        auto second = spake2_responder(ctx, admin_code->text(), spake1->message, random);
        if (!second) {
            auto aborted = co_await pairing_send_abort(stream, AbortReason::ConfirmFailedAtMember, 0);
            if (!aborted) co_return Result(std::unexpected(aborted.error()));
            co_return Result(std::unexpected(CeremonyError::handshake(second.error())));
        }
        admin_answer = std::move(*second);
    }
    Spake2Frame reply{SpakeAnswerFields{proto::Bytes(answer->msg_b.begin(), answer->msg_b.end()), answer->member_tag},
                      std::nullopt};
    if (admin_answer)
        reply.admin = SpakeAnswerFields{proto::Bytes(admin_answer->msg_b.begin(), admin_answer->msg_b.end()),
                                        admin_answer->member_tag};
    // The codes of earlier steps answer too, so a joiner that typed one can be
    // told it came too late. The step just before is left out: a joiner tries
    // it on its own when the code has just turned. None of these admits.
    for (std::uint64_t back = 2; back < 2 + proto::limits::pairing_expired_answers && back <= f.joiner_step;
         ++back) {
        // The loop keeps back at or below joiner_step, so the subtraction cannot wrap. At joiner
        // step 100 the answers are for steps 98, 97 and so on up to the limit; at step 3 only
        // steps 1 and 0 remain.
        const CeremonyCode late = ceremony_code_text(*f.seed, f.joiner_step - back);
        auto answer_late = spake2_responder(ctx, late.text(), spake1->message, random);
        // These answers are only a courtesy, so a failure shortens the list and the ceremony goes
        // on.
        if (!answer_late) break;
        // Only the message and tag are kept. The responder's state for the late code is dropped,
        // so no later Confirm can be checked against it.
        reply.expired.push_back(SpakeAnswerFields{
            proto::Bytes(answer_late->msg_b.begin(), answer_late->msg_b.end()), answer_late->member_tag});
    }
    const PairingFrame spake2 = std::move(reply);
    if (auto sent = co_await pairing_send(stream, spake2); !sent) co_return Result(std::unexpected(sent.error()));

    auto second = co_await pairing_read_frame(stream);
    if (!second) co_return Result(std::unexpected(second.error()));
    if (std::holds_alternative<AbortFrame>(*second))
        co_return Result(std::unexpected(CeremonyError::handshake(SpakeError::confirm_failed())));
    const auto* confirm = std::get_if<ConfirmFrame>(&*second);
    if (!confirm) co_return Result(std::unexpected(pairing_unexpected_frame("Confirm", *second)));

    // Both checks run, whichever matches.
    const bool main_ok = spake2_confirm_check(std::move(*answer), confirm->tag).has_value();
    // Stays false without an admin answer. The check is a statement of its own because joining it
    // to the first with || would skip it after a match.
    bool admin_ok = false;
    if (admin_answer) admin_ok = spake2_confirm_check(std::move(*admin_answer), confirm->tag).has_value();
    if (!main_ok && !admin_ok) {
        // A mismatch is answered with a Done that refuses, not with an Abort; the joiner turns it
        // into its own confirmation failure.
        const PairingFrame refused = DoneFrame{false};
        auto sent = co_await pairing_send(stream, refused);
        if (!sent) co_return Result(std::unexpected(sent.error()));
        co_await pairing_stream_finish(stream);
        co_return Result(std::unexpected(CeremonyError::handshake(SpakeError::confirm_failed())));
    }
    const PairingFrame accepted = DoneFrame{true};
    if (auto sent = co_await pairing_send(stream, accepted); !sent) co_return Result(std::unexpected(sent.error()));
    // The seed leaves the member only here, after a Confirm that matched. Reading *f.seed is valid
    // because an empty one was turned away at the top.
    const PairingFrame seed =
        SeedFrame{*f.seed, f.epoch, f.slice.members, f.slice.tombstones, f.admin_seed, f.mode};
    if (auto sent = co_await pairing_send(stream, seed); !sent) co_return Result(std::unexpected(sent.error()));
    co_await pairing_stream_finish(stream);
    co_return Result{};
}

}  // namespace

// Reads Hello, looks the subnet up, asks the rate limit for admission and only then runs the
// exchange. Once admitted, a run that gets to its end reports exactly one failure or success to
// the limit. The stores are only read; the limit is changed and must outlive the coroutine.
awaitable<std::expected<JoinedPeer, CeremonyError>> member_ceremony_on(ProofStream& stream, MemberCeremonyArgs args,
                                                                       const store::SubnetStore& subnets,
                                                                       const store::RosterStore& roster,
                                                                       PairingRateLimit& limit) {
    using Result = std::expected<JoinedPeer, CeremonyError>;
    auto first = co_await pairing_read_frame(stream);
    if (!first) co_return Result(std::unexpected(first.error()));
    const auto* hello = std::get_if<HelloFrame>(&*first);
    if (!hello) co_return Result(std::unexpected(pairing_unexpected_frame("Hello", *first)));
    const HelloFrame joiner = *hello;

    const store::SubnetRecord* record = store::subnet_store_find(subnets, joiner.subnet);
    // This comes before the limit is asked, so the limit is only ever keyed here by subnets the
    // store holds.
    if (!record) {
        auto aborted = co_await pairing_send_abort(stream, AbortReason::UnknownSubnet, 0);
        if (!aborted) co_return Result(std::unexpected(aborted.error()));
        co_return Result(std::unexpected(CeremonyError::unknown_subnet(joiner.subnet)));
    }
    // A refusal is told to the joiner with its reason and value, but is not itself reported as a
    // failure.
    if (auto admitted = rate_limit_admit(limit, joiner.subnet, args.now); !admitted) {
        const AbortFrame refusal = pairing_refusal_abort(admitted.error());
        auto aborted = co_await pairing_send_abort(stream, static_cast<AbortReason>(refusal.reason), refusal.value);
        if (!aborted) co_return Result(std::unexpected(aborted.error()));
        co_return Result(std::unexpected(CeremonyError::refused(admitted.error())));
    }

    MemberFacts facts{joiner.subnet,
                      joiner.step,
                      args.now,
                      record->epoch,
                      record->mode,
                      store::subnet_record_seed(*record),
                      store::subnet_record_admin_seed(*record),
                      store::roster_subnet_slice(roster, joiner.subnet),
                      args.joiner_key,
                      args.own_key,
                      args.random};
    // A run the host cancels never reports: the limit counts it as one
    // failure once it has gone stale.
    auto exchanged = co_await member_exchange(stream, facts);
    if (!exchanged) {
        // Every error of the exchange counts, a broken stream or a step outside the window as much
        // as a wrong code. The time is the one used for admission, not the time of the failure.
        rate_limit_failure(limit, joiner.subnet, args.now);
        co_return Result(std::unexpected(exchanged.error()));
    }
    rate_limit_success(limit, joiner.subnet);
    // The key is the one in args, never one named in a frame; the intro is the joiner's own word
    // from Hello.
    co_return Result(JoinedPeer{proto::public_key_hex(args.joiner_key), joiner.subnet, joiner.intro});
}

// The accepting counterpart of run_joiner_ceremony, with the same order: get the stream, attach it
// to the bound, then run the ceremony on it.
awaitable<std::expected<JoinedPeer, CeremonyError>> run_member_ceremony(quic::Connection conn, MemberCeremonyArgs args,
                                                                        const store::SubnetStore& subnets,
                                                                        const store::RosterStore& roster,
                                                                        PairingRateLimit& limit,
                                                                        std::shared_ptr<CeremonyBound> bound) {
    using Result = std::expected<JoinedPeer, CeremonyError>;
    auto bi = co_await pairing_open_or_accept(conn, false, bound);
    if (!bi) co_return Result(std::unexpected(CeremonyError::io(fmt::format("accept_bi: {}", bi.error().text()))));
    std::shared_ptr<ProofStream> stream = quic_proof_stream(std::move(*bi));
    if (bound) bound->attach(stream);
    // As on the joiner's side, the connection's proven key replaces anything the caller set.
    args.joiner_key = conn.remote_id();
    auto result = co_await member_ceremony_on(*stream, std::move(args), subnets, roster, limit);
    co_return result;
}

}  // namespace vyn::net
