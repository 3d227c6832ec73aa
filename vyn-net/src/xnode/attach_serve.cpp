/*
 * Serves one attach to a broker session, either for a peer reached over a broker network stream or
 * for the attaching process itself. AttachRun is the state machine: it checks admission,
 * subscribes to the session, then turns broker events into attach records and the attaching side's
 * records into broker requests until something ends the attach. Where its records go is hidden
 * behind AttachPeerOut, written to the stream or queued for LocalAttach's caller. Input counts
 * only after admission, and is held until the broker answers the subscription. The functions at
 * the end are the other side: they open such a stream and write records into it.
 */
#include "vyn/net/xnode/attach_serve.hpp"

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <utility>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/input_path_codec.hpp"
#include "vyn/wire/record_codec.hpp"

namespace vyn::net::xnode {

namespace {

namespace vw = vyn::wire;
namespace at = vyn::net::attach;
using vw::IoError;
using AttachClock = std::chrono::steady_clock;

// How long a detach waits for the broker to have handled it when its caller
// gives no bound of its own.
constexpr std::chrono::seconds attach_detach_settle_wait{2};

// Starts and ends with CR LF so that it stands on a line of its own in a terminal. The text is 76
// characters and the two line ends add 4, which gives the 80 asserted below; a change of wording
// has to change that number too.
constexpr std::string_view behind_notice =
    "\r\n[vyn: output truncated -- controller fell behind the live ring, frames lost]\r\n";
static_assert(behind_notice.size() == 80);

// Proceed means that the subscribe request went out, not that the broker has accepted it; that is
// known only when its SubscribedReply is handled. Refused means that the attaching side has
// already been finished.
enum class Dispatched { Proceed, Refused };

// The trailing 0 is the floor, which carries a sequence number only for
// ControllerIrrecoverablyBehind.
AttachError io_error(IoError error) {
    return AttachError{AttachError::Kind::Io, std::move(error), 0};
}

IoError broker_said(std::string message) {
    return IoError{IoError::Kind::Other, std::move(message), {}};
}

std::string_view intent_word(at::AttachIntent intent) {
    return proto::enum_word(intent);
}

}  // namespace

// Where the records for the attaching side go: the stream to the peer, or the
// attaching process itself. A finish ends that side after the record (none:
// an empty finish).
class AttachPeerOut {
  public:
    virtual ~AttachPeerOut() = default;
    // The record is lent for the length of the call: output() below passes the address of a local,
    // so an implementation that keeps a record has to copy it.
    virtual std::expected<void, IoError> send(const at::AttachRecord* record, bool finish) = 0;
    // A chunk of the session's output: an output record, unless the side takes the bytes as they are.
    virtual std::expected<void, IoError> output(std::uint64_t seq, std::string_view bytes) {
        const at::AttachRecord record = at::Output{seq, proto::b64_encode(bytes)};
        return send(&record, false);
    }
    // A connection that carries no events, for questions asked mid-attach; none in-process.
    virtual vw::BrokerClient* asking() { return nullptr; }
};

// An attach starts as Pending and leaves that phase when a SubscribedReply is handled; nothing
// sets it back. The phase follows the role the broker granted, while the intent kept in AttachRun
// is the role that was asked for.
enum class AttachPhase { Pending, LiveController, LiveViewer };

namespace {

// Holds a broker connection of its own for sending, apart from the one whose events AttachRun
// reads. Questions can therefore be asked on it in the middle of an attach without an event
// turning up in place of the answer.
class StreamPeerOut final : public AttachPeerOut {
  public:
    StreamPeerOut(vw::BrokerClient sending, std::uint64_t stream_id)
        : sending_(std::move(sending)), stream_id_(stream_id) {}
    std::expected<void, IoError> send(const at::AttachRecord* record, bool finish) override {
        // A null record becomes an empty payload, so an empty finish closes the stream without
        // writing a line.
        auto sent = vw::broker_net_stream_send(sending_, stream_id_,
                                               record ? net::wire::ndjson_encode_line(*record) : std::string(),
                                               std::nullopt, finish);
        if (!sent) return std::unexpected(sent.error());
        // Settling costs a round trip to the broker, so it is done only for the send that ends the
        // stream and not for each chunk of output.
        if (finish) settle_sends();
        return {};
    }
    vw::BrokerClient* asking() override { return &sending_; }

  private:
    // The sends above return once written; the broker runs them later, on the
    // sending connection's own thread. The worker retires the stream on the
    // serving connection as soon as the attach is over, and a retire that ran
    // first would drop the last record (the exit, the displacement) unsent.
    // The broker answers one connection's requests in order, so any answer on
    // the sending connection means the sends before it have run.
    void settle_sends() { (void)vw::broker_net_status(sending_); }

    vw::BrokerClient sending_;
    std::uint64_t stream_id_;
};

}  // namespace

// One attach: the state of one attach_serve call, or of one attach served in
// the attaching process.
class AttachRun {
  public:
    // The client, the peer side and the environment are kept by reference and have to outlive the
    // run; the endpoint and the peer's name are copied. A given `resolved` session takes the place
    // of the one named in a request, and an absent stream id marks an in-process attach.
    AttachRun(vw::BrokerClient& serving, AttachPeerOut& out, const AttachServeEnv& env,
              std::optional<std::uint64_t> stream_id, std::string_view endpoint, std::string_view by,
              std::optional<std::uint64_t> resolved)
        : serving_(serving),
          out_(out),
          env_(env),
          stream_id_(stream_id),
          endpoint_(endpoint),
          by_(by),
          resolved_(resolved) {}

    // Runs the attach to its end on the calling thread. A request passed in as `first` is
    // dispatched before anything is read; without one, or with another kind of record, the loop
    // starts unadmitted and waits for a request in the stream's data.
    std::expected<AttachOutcome, AttachError> run(const std::optional<at::AttachRecord>& first) {
        if (first) {
            if (const auto* request = std::get_if<at::Request>(&*first)) {
                auto done = dispatch(*request);
                if (!done) return std::unexpected(done.error());
                if (*done == Dispatched::Refused) return AttachOutcome{AttachOutcome::Kind::Refused, {}};
                client_ = request->client;
                // The broker replays the stream from its start: the opener comes again as the first line.
                opener_ = *request;
            }
        }
        for (;;) {
            // An empty Ended means carry on. A filled one holds either the outcome or the error
            // that stopped the attach, and both leave the loop.
            if (auto ended = step(std::nullopt)) return std::move(*ended);
        }
    }

    using Ended = std::optional<std::expected<AttachOutcome, AttachError>>;

    // Reads and relays one broker event, waiting until `until` at most (a
    // TimedOut I/O error then, also when the client's waker ended the wait).
    Ended step(std::optional<vw::Deadline> until) {
        // Recovery from output gaps applies only to a live controller, since it subscribes again
        // with control intent. Viewers and attaches still pending take the plain read, where a gap
        // is an error like any other.
        auto event = phase_ == AttachPhase::LiveController && session_ ? controller_next_event(until)
                                                                        : read_event(until);
        if (!event) {
            // A timeout is handed back before controller_read_failed() can report the controller
            // as gone: the attach is still alive and step() may be called again.
            if (event.error().kind == AttachError::Kind::Io && event.error().io.kind == IoError::Kind::TimedOut)
                return std::unexpected(std::move(event.error()));
            return controller_read_failed(std::move(event.error()));
        }
        return handle(*event);
    }

    // The attaching process's own request, admitted and subscribed as a peer's.
    Ended open(const at::Request& request) {
        // Same admission as for a peer, but there is no opener to remember, because no stream will
        // replay the request.
        auto done = dispatch(request);
        if (!done) return std::unexpected(done.error());
        if (*done == Dispatched::Refused) return AttachOutcome{AttachOutcome::Kind::Refused, {}};
        client_ = request.client;
        return std::nullopt;
    }

    // One record from the attaching process (input, resize, a code, an answer).
    Ended from_client(const at::AttachRecord& record) { return on_peer_record(record); }
    // Takes the same path as an Input record, without the Base64 decoding that a record needs.
    Ended typed(std::string_view bytes, std::uint64_t op_id) { return on_input(bytes, op_id); }

    // The terminal hand-over of a live controller (local attaches only).
    bool hand_offered() const { return hand_offered_ && phase_ == AttachPhase::LiveController && session_; }
    std::expected<void, IoError> hand(int terminal_fd, std::uint64_t hand_id, std::uint64_t next_seq,
                                      std::string_view judged, bool paste_brackets) {
        if (!hand_offered())
            return std::unexpected(IoError::invalid_data("the broker takes no terminal here"));
        say(fmt::format("ATTACH_HAND: session={} hand={} next_seq={}", *session_, hand_id, next_seq));
        return vw::broker_hand_terminal(
            serving_,
            vw::HandTerminalReq{*session_, hand_id, next_seq, proto::b64_encode(judged), paste_brackets},
            terminal_fd);
    }
    // Only sends the request. The terminal's return is seen when a later step() handles the
    // handed-back event, which is then fetched with take_handed_back().
    std::expected<void, IoError> take_back(std::uint64_t hand_id) {

        if (!session_) return {};
        return vw::broker_send<vw::kind::TakeBack>(serving_, vw::TakeBackReq{*session_, hand_id});
    }
    std::optional<vw::HandedBackEvent> take_handed_back() {
        // Empties the slot, so each event is given out once. There is a single slot: an event that
        // arrives before the last one was taken replaces it.
        return std::exchange(handed_back_, std::nullopt);
    }
    bool has_handed_back() const { return handed_back_.has_value(); }

    // The attaching process leaves: input it typed before the subscription was
    // answered is delivered first (the answer awaited until `until`).
    Ended client_end(vw::Deadline until) {
        // Only an admitted attach with held input has something to wait for; one that typed
        // nothing detaches at once, even if its subscription is still unanswered.
        if (phase_ == AttachPhase::Pending && admitted_ && !pending_input_.empty()) {
            // Makes handle() detach by itself right after on_subscribed() has delivered the held
            // input, so the loop below normally ends with a result from step() and not by its
            // condition.
            detach_when_live_ = true;
            while (phase_ == AttachPhase::Pending) {
                if (auto ended = step(until)) return ended;
            }
        }
        return detach(until);
    }

  private:
    void say(const std::string& line) const {
        if (env_.log)
            env_.log(line);
        else
            proto::emit_line(line);
    }

    // The hook is optional, and without it these reports are dropped. It is told the endpoint and
    // not the session id.
    void rest(AttachRestEvent event) const {
        if (env_.rest_event) env_.rest_event(endpoint_, event);
    }
    // A pending attach or a viewer has not held control, so nothing is reported for them.
    void controller_gone_if_live() const {
        if (phase_ == AttachPhase::LiveController) rest(AttachRestEvent::ControllerGone);
    }

    std::expected<void, IoError> write(const at::AttachRecord& record, bool finish = false) {
        return out_.send(&record, finish);
    }
    std::expected<void, IoError> finish_empty() { return out_.send(nullptr, /*finish=*/true); }

    // Wraps the broker's error as an attach error but keeps its kind, which step() needs to tell a
    // timeout from a failure.
    std::expected<vw::InboundMsg, AttachError> read_event(std::optional<vw::Deadline> until) {
        auto msg = vw::brain_event_loop(serving_, until);
        if (!msg) return std::unexpected(io_error(msg.error()));
        return std::move(*msg);
    }

    // Whether the broker lists the session under the stream's endpoint. Asked
    // on the sending connection, which carries no events to lose.
    std::expected<bool, IoError> session_is_endpoints(std::uint64_t session) {
        auto* asking = out_.asking();
        // Without a connection to ask on the answer is no, so an in-process attach depends on
        // being given its resolved session.
        if (!asking) return false;
        auto sessions = vw::broker_sessions(*asking);
        if (!sessions) return std::unexpected(sessions.error());
        // Both have to match: a session that exists under another endpoint counts as not found, so
        // an attach opened for one endpoint cannot reach the session of another.
        for (const auto& s : *sessions)
            if (s.session_id == session && s.endpoint == endpoint_) return true;
        return false;
    }

    // The other side is told by an empty finish and gets no reason. If even that finish cannot be
    // written, the I/O error is returned in place of the refusal.
    std::expected<Dispatched, AttachError> refuse() {
        if (auto done = finish_empty(); !done) return std::unexpected(io_error(done.error()));
        return Dispatched::Refused;
    }

    // Admits one request and subscribes to its session. The policy check comes first, so a refused
    // peer causes no session lookup, no log line and no subscription. The state of the attach is
    // set only after the subscribe request was sent, which means a failure on the way leaves
    // admitted_ as it was.
    std::expected<Dispatched, AttachError> dispatch(const at::Request& request) {
        const std::string_view surface = attach_surface_for_intent(request.intent);
        if (policy::access::access_admit_surface(endpoint_, by_, surface, /*reply=*/false) ==
            policy::access::InboundAdmission::Refused)
            return refuse();
        std::uint64_t session = request.session_id;
        if (resolved_) {
            // The session the caller resolved wins over the id in the request. With a resolved
            // session 7 and a request that names 3, the attach goes to 7, and no ownership check
            // is needed.
            session = *resolved_;
        } else {
            auto ours = session_is_endpoints(session);
            if (!ours) return std::unexpected(io_error(ours.error()));
            if (!*ours) return refuse();
        }
        say(fmt::format("ATTACH_INTENT_CHOSEN: site=serve_dispatch session={} intent={} from_seq={} gen={} coded={}",
                        session, intent_word(request.intent), request.from_seq, request.gen,
                        request.code.has_value()));
        std::expected<void, IoError> subscribed;
        if (request.intent == at::AttachIntent::Viewer) {
            subscribed = vw::broker_subscribe_viewer(serving_, session, request.from_seq, by_);
        } else {
            // A controller's output is tracked as one numbered run, whose gaps are reported.
            serving_.output_seqs.clear();
            // Keys and echoes go as binary frames where the broker speaks them;
            // its answer says so, and until then the attach speaks JSON.
            subscribed = vw::broker_subscribe_as(
                serving_, vw::SubscribeReq{session, request.from_seq, request.intent, by_, request.gen, request.code,
                                           request.seal_ceremony, /*binary=*/true});
            // Kept because resuming after a gap has to repeat the same generation and ceremony
            // flag, and because detach() names the generation when it unsubscribes.
            generation_ = request.gen;
            seal_ceremony_ = request.seal_ceremony;
        }
        if (!subscribed) return std::unexpected(io_error(subscribed.error()));
        session_ = session;
        intent_ = request.intent;
        admitted_ = true;
        return Dispatched::Proceed;
    }

    // The next event for a live controller, resuming once per expected
    // sequence number after an output gap.
    std::expected<vw::InboundMsg, AttachError> controller_next_event(std::optional<vw::Deadline> until) {
        bool& swallow_subscribed = swallow_subscribed_;
        for (;;) {
            auto msg = vw::brain_event_loop(serving_, until);
            if (!msg) {
                // Errors other than a gap go straight to the caller, timeouts included. The resume
                // state lives in members, so a wait that ends early and is taken up again still
                // knows what it was doing.
                if (!is_output_gap_error(msg.error())) return std::unexpected(io_error(msg.error()));
                const std::uint64_t want = serving_.output_seq;
                // A second gap at the same number means the resume brought nothing new, and trying
                // again would loop without end. For example, a gap while 120 is expected resumes
                // from 120; another gap still expecting 120 gives up with 120 as the floor,
                // whereas one that expects 150 by then gets a resume of its own.
                if (resume_point_ == want)
                    return std::unexpected(AttachError{AttachError::Kind::ControllerIrrecoverablyBehind, {}, want});
                resume_point_ = want;
                say(fmt::format("ATTACH_INTENT_CHOSEN: site=gap_resume session={} intent=control from_seq={} gen={}",
                                *session_, want, generation_));
                serving_.output_seq = want;
                serving_.output_resync = false;
                // Carries no code, since the attach was admitted already, and asks for binary
                // frames only if the connection reads them now, so that the framing does not
                // change halfway through.
                auto sent = vw::broker_send<vw::kind::Subscribe>(
                    serving_, vw::SubscribeReq{*session_, want, at::AttachIntent::Control, by_, generation_,
                                               std::nullopt, seal_ceremony_, serving_.reads_binary()});
                if (!sent) return std::unexpected(io_error(sent.error()));
                // The resume is answered by a SubscribedReply too. If that reached
                // on_subscribed(), the wake report and the client policy would go out a second
                // time, so the loop drops the next one.
                swallow_subscribed = true;
                continue;
            }
            if (swallow_subscribed && std::holds_alternative<vw::SubscribedReply>(*msg)) {
                swallow_subscribed = false;
                continue;
            }
            return std::move(*msg);
        }
    }

    // Called for read errors in any phase, not just for controllers. Falling irrecoverably behind
    // is the one case in which the attaching side gets a closing message; for other errors nothing
    // is sent.
    std::expected<AttachOutcome, AttachError> controller_read_failed(AttachError error) {
        if (error.kind == AttachError::Kind::ControllerIrrecoverablyBehind) {
            (void)write(at::Output{serving_.output_seq, proto::b64_encode(behind_notice)}, /*finish=*/true);
            // Reported without looking at the phase, because this error arises only in
            // controller_next_event(), which runs for a live controller alone.
            rest(AttachRestEvent::ControllerGone);
            return std::unexpected(std::move(error));
        }
        controller_gone_if_live();
        return std::unexpected(std::move(error));
    }

    // Turns the result of a write into a step result: success becomes an empty Ended, so the
    // attach goes on, and a failure ends it with an I/O error.
    Ended fail_write(std::expected<void, IoError> written) {
        if (written) return std::nullopt;
        return std::unexpected(io_error(written.error()));
    }

    std::expected<void, IoError> send_client_policy() {
        // A request need not say which client it comes from, and then no policy record is sent.
        // With an identity the record goes out even if no policy applies, with an empty list.
        if (!client_) return {};
        return write(at::ClientPolicy{attach_policies_for(*client_, intent_)});
    }

    // Acts on the broker's decision, which may differ from what was asked for. For a controller
    // the order matters: the phase and the framing are set first, then a note is passed on and the
    // wake reported, then held input is typed, and the client policy follows last.
    Ended on_subscribed(const vw::SubscribedReply& reply) {
        using K = vw::SubscribeOutcome::Kind;
        switch (reply.outcome.kind) {
            case K::Controller:
            case K::TookControl:
                phase_ = AttachPhase::LiveController;
                // Has to be set before the held input is typed below, because type_live() picks
                // the framing from it.
                binary_keys_ = reply.binary;
                hand_offered_ = reply.hand;
                say(fmt::format("ATTACH_FRAMES: session={} frames={}", reply.session_id,
                                binary_keys_ ? "binary" : "json"));
                if (reply.note)
                    if (auto bad = fail_write(write(at::Notice{*reply.note}))) return bad;
                rest(AttachRestEvent::Wake);
                while (!pending_input_.empty()) {
                    // Oldest first, and each entry leaves the queue before it is sent, so what was
                    // typed reaches the session in order and is not sent twice.
                    auto [op_id, bytes] = std::move(pending_input_.front());
                    pending_input_.pop_front();
                    if (auto sent = type_live(bytes, op_id); !sent) return fail_write(std::unexpected(sent.error()));
                }
                break;
            case K::Viewer:
                phase_ = AttachPhase::LiveViewer;
                // Input may have been held for a control request that the broker answered with a
                // viewer's place; a viewer may not type, so it is thrown away.
                pending_input_.clear();
                break;
            case K::BusyControlled:
                // Control was not given, so this ends like a refusal at admission: an empty finish
                // and no report of a lost controller.
                if (auto done = finish_empty(); !done) return std::unexpected(io_error(done.error()));
                return AttachOutcome{AttachOutcome::Kind::Refused, {}};
        }
        return fail_write(send_client_policy());
    }

    // The broker's answer is awaited (until `until`, else for a bounded while):
    // once it has come the session's record names no driver that left, so a
    // control attach right after this one ends is not refused.
    Ended detach(std::optional<vw::Deadline> until = std::nullopt) {
        // The finish goes out before the wait on the broker, so the attaching side does not have
        // to sit through that wait.
        if (auto done = finish_empty(); !done) return std::unexpected(io_error(done.error()));
        controller_gone_if_live();
        // The result is ignored: the other side is already finished, and a late or failed answer
        // would not change the outcome. An attach that was not admitted has no session to leave.
        if (session_)
            (void)vw::broker_unsubscribe_settled(serving_, *session_, generation_,
                                                 until.value_or(AttachClock::now() + attach_detach_settle_wait));
        return AttachOutcome{AttachOutcome::Kind::Detached, {}};
    }

    Ended resubscribe_viewer() {
        // Keeps evictions and resubscriptions from chasing each other. With a gap of 500 ms and an
        // eviction 200 ms after the last resubscribe, this sleeps for the remaining 300 ms; the
        // first eviction is answered without delay. The sleep blocks the whole attach, which for a
        // viewer holds up nothing but its own output.
        if (last_resubscribe_) {
            const auto since = AttachClock::now() - *last_resubscribe_;
            if (since < env_.viewer_resubscribe_gap) std::this_thread::sleep_for(env_.viewer_resubscribe_gap - since);
        }
        // From the live edge: what the viewer missed is skipped.
        auto sent = vw::broker_subscribe_tail(serving_, *session_, by_);
        last_resubscribe_ = AttachClock::now();
        if (!sent) return std::unexpected(io_error(sent.error()));
        return std::nullopt;
    }

    // Handles one record from the attaching side. A record that the attach has no right to send,
    // such as input from a viewer or before admission, is skipped and does not end the attach.
    // Kinds not listed here are ignored as well.
    Ended on_peer_record(const at::AttachRecord& record) {
        // Goes by the intent and is true while the subscription is still pending, which is what
        // lets early input reach the queue in on_input().
        const bool controls = admitted_ && intent_ != at::AttachIntent::Viewer;
        if (const auto* request = std::get_if<at::Request>(&record)) {
            auto done = dispatch(*request);
            if (!done) return std::unexpected(done.error());
            if (*done == Dispatched::Refused) return AttachOutcome{AttachOutcome::Kind::Refused, {}};
            // Remembered for the client policy, which is sent only when the broker's answer
            // arrives.
            client_ = request->client;
        } else if (const auto* input = std::get_if<at::Input>(&record)) {
            if (!controls) return std::nullopt;
            auto bytes = proto::b64_decode(input->data_b64);
            if (!bytes) return std::nullopt;  // malformed: dropped like an unreadable line
            return on_input(*bytes, input->op_id);
        } else if (const auto* reply = std::get_if<at::InputPathsReply>(&record)) {
            if (!admitted_ || phase_ != AttachPhase::LiveController) return std::nullopt;
            if (auto sent = vw::broker_user_input_paths_reply(serving_, reply->reply); !sent)
                return fail_write(std::unexpected(sent.error()));
        } else if (const auto* resize = std::get_if<at::Resize>(&record)) {
            // The result is dropped: a resize that fails costs only the window size and is no
            // reason to end the attach.
            if (controls) (void)vw::broker_resize(serving_, resize->rows, resize->cols);
        } else if (const auto* code = std::get_if<at::SealCeremonyCode>(&record)) {
            if (!controls) return std::nullopt;
            auto sent = vw::broker_seal_ceremony_code(
                serving_, vw::SealCeremonyCodeReq{code->ceremony_id, code->code, code->signature_hex,
                                                  code->enroll_pubkey_hex, code->enroll_backend_kind});
            if (!sent) return fail_write(std::unexpected(sent.error()));
        }
        return std::nullopt;
    }

    // Input of an admitted controller: held while the subscription is
    // pending, typed once it is live.
    Ended on_input(std::string_view bytes, std::uint64_t op_id) {
        if (!admitted_ || intent_ == at::AttachIntent::Viewer) return std::nullopt;
        if (phase_ == AttachPhase::Pending) {
            // Copied, because the view points into a buffer of the caller that may be gone by the
            // time the broker answers.
            pending_input_.emplace_back(op_id, std::string(bytes));
        } else if (phase_ == AttachPhase::LiveController) {
            if (auto sent = type_live(bytes, op_id); !sent) return fail_write(std::unexpected(sent.error()));
        }
        return std::nullopt;
    }

    // Input of the live controller: a binary frame of keys where the broker
    // takes them (what fits one), else "input". No answer is awaited either
    // way: asking for none spares this connection a wake-up per key.
    std::expected<void, IoError> type_live(std::string_view bytes, std::uint64_t op_id) {
        // A frame of exactly binary_frame_data_bytes still fits; one byte more takes the other
        // path.
        if (binary_keys_ && bytes.size() <= vw::binary_frame_data_bytes)
            return vw::broker_write_keys(serving_, *session_, bytes);
        return vw::broker_input_no_ack(serving_, bytes, vw::OpStamp{op_id, vw::Minter::Rc});
    }

    Ended on_stream_data(std::string_view bytes) {
        for (auto& record : net::wire::ndjson_decode_batch(decoder_, bytes)) {
            // Only the first record after dispatch can be the replayed opener. It is compared as a
            // whole and the memory is cleared either way, so an equal request sent later is
            // treated as a new one.
            if (opener_) {
                const auto* request = std::get_if<at::Request>(&record);
                const bool is_opener = request && *request == *opener_;
                opener_.reset();
                if (is_opener) continue;
            }
            // Records behind the one that ended the attach are dropped with the rest of the batch.
            if (auto ended = on_peer_record(record)) return ended;
        }
        return std::nullopt;
    }

    // Sorts one broker event. Events about the session are passed on only once the attach is
    // admitted, stream events only if they carry this attach's stream id, and an event that fits
    // no branch is ignored, so new kinds of event do no harm here.
    Ended handle(vw::InboundMsg& msg) {
        if (auto* output = std::get_if<vw::OutputMsg>(&msg)) {
            if (admitted_) return fail_write(out_.output(output->seq, output->bytes));
        } else if (auto* open = std::get_if<vw::SealCeremonyOpenEvent>(&msg)) {
            if (admitted_)
                return fail_write(write(at::SealCeremony{open->ceremony_id, open->content_b64, open->subnet,
                                                         open->destination, open->payload_to_sign_b64,
                                                         open->fido2_node, open->offer_enroll}));
        } else if (auto* result = std::get_if<vw::SealCeremonyResultEvent>(&msg)) {
            if (admitted_)
                return fail_write(write(at::SealCeremonyResult{result->ceremony_id, result->outcome, result->detail}));
        } else if (auto* size = std::get_if<vw::SizeEvent>(&msg)) {
            if (admitted_) return fail_write(write(at::Size{size->rows, size->cols}));
        } else if (auto* exit = std::get_if<vw::ExitEvent>(&msg)) {
            if (admitted_) {
                // The exit record and the finish go out in one send, so the exit code is the last
                // thing the attaching side reads.
                if (auto bad = fail_write(write(at::Exit{exit->code}, /*finish=*/true))) return bad;
                controller_gone_if_live();
                return AttachOutcome{AttachOutcome::Kind::Exited, exit->code};
            }
        } else if (auto* displaced = std::get_if<vw::DisplacedEvent>(&msg)) {
            if (admitted_) {
                if (auto bad = fail_write(write(at::Displaced{displaced->by}, /*finish=*/true))) return bad;
                // In contrast to an exit, a displacement does not report the controller as gone.
                return AttachOutcome{AttachOutcome::Kind::Displaced, {}};
            }
        } else if (auto* subscribed = std::get_if<vw::SubscribedReply>(&msg)) {
            if (auto ended = on_subscribed(*subscribed)) return ended;
            // The held input has just been delivered by on_subscribed(), so a client that left
            // early can now be let go.
            if (detach_when_live_) return detach();
        } else if (auto* evicted = std::get_if<vw::ViewerEvictedEvent>(&msg)) {
            // The broker has dropped this viewer; the attach goes on by subscribing again, and the
            // attaching side sees a jump in the output but no end. Evictions for other sessions
            // are ignored.
            if (admitted_ && session_ && evicted->session_id == *session_) return resubscribe_viewer();
        } else if (auto* data = std::get_if<vw::StreamDataMsg>(&msg)) {
            // An in-process attach has no stream id, and an empty optional equals no number, so
            // stream data cannot be mistaken for its own.
            if (data->stream_id == stream_id_) return on_stream_data(data->bytes);
        } else if (auto* eof = std::get_if<vw::NetStreamEof>(&msg)) {
            if (eof->stream_id == stream_id_) {
                // A client that typed and left at once (input piped into rc) ends
                // its stream before the broker has answered the subscription:
                // what it typed is delivered once the answer comes, then it leaves.
                if (phase_ == AttachPhase::Pending && admitted_ && !pending_input_.empty()) {
                    detach_when_live_ = true;
                    return std::nullopt;
                }
                return detach();
            }
        } else if (auto* error = std::get_if<vw::ErrorEvent>(&msg)) {
            // An error event ends the attach in every phase, admitted or not, with the broker's
            // own message as the error text.
            controller_gone_if_live();
            return std::unexpected(io_error(broker_said(error->message)));
        } else if (auto* other = std::get_if<vw::OtherMsg>(&msg)) {
            if (other->envelope.kind == vw::kind::HandedBack::word && admitted_) {
                auto back = proto::decode_record<vw::HandedBackEvent>(other->envelope.payload);
                if (!back) return std::unexpected(io_error(IoError::invalid_data(back.error().text())));
                // The terminal showed the output up to here: the stream goes on after it.
                if (back->last_seq && serving_.output_seqs.empty() && serving_.output_seq <= *back->last_seq)
                    serving_.output_seq = *back->last_seq + 1;
                say(fmt::format("ATTACH_HANDED_BACK: session={} hand={} why={} output={} keys={}",
                                back->session_id, back->hand_id, proto::enum_word(back->why),
                                back->output_b64.size(), back->keys_b64.size()));
                handed_back_ = std::move(*back);
                return std::nullopt;
            }
            if (other->envelope.kind == "user-input-paths" && admitted_ &&
                phase_ == AttachPhase::LiveController) {
                // An undecodable request ends the attach with an error and is not skipped. The
                // answer comes back as an InputPathsReply record, which on_peer_record() forwards.
                auto request = proto::decode_record<vw::InputPathRequest>(other->envelope.payload);
                if (!request) return std::unexpected(io_error(IoError::invalid_data(request.error().text())));
                return fail_write(write(at::InputPaths{std::move(*request)}));
            }
        }
        return std::nullopt;
    }

    vw::BrokerClient& serving_;
    AttachPeerOut& out_;
    const AttachServeEnv& env_;
    std::optional<std::uint64_t> stream_id_;  // none in-process: no stream carries the attach
    std::string endpoint_;
    std::string by_;
    // Empty when the request has to name the session itself; dispatch() then checks that the
    // session belongs to endpoint_.
    std::optional<std::uint64_t> resolved_;

    bool admitted_ = false;
    // The initial value means nothing until admitted_ is true.
    at::AttachIntent intent_ = at::AttachIntent::Control;
    AttachPhase phase_ = AttachPhase::Pending;
    std::optional<std::uint64_t> session_;
    std::uint64_t generation_ = 0;
    bool seal_ceremony_ = false;
    // The broker answered the subscription "binary": keys go as binary frames.
    bool binary_keys_ = false;
    // It answered "hand": it would take this controller's terminal.
    bool hand_offered_ = false;
    std::optional<vw::HandedBackEvent> handed_back_;
    // Operation id and bytes of input that came before the broker's answer, oldest first.
    std::deque<std::pair<std::uint64_t, std::string>> pending_input_;
    // Set when the attaching side left while its input was still held; the detach follows once the
    // broker has answered.
    bool detach_when_live_ = false;
    // Kept for the whole attach because a line may arrive split over several chunks of stream
    // data.
    net::wire::NdjsonDecoder<at::AttachRecord> decoder_;
    std::optional<at::AttachClientIdentity> client_;
    std::optional<AttachClock::time_point> last_resubscribe_;
    std::optional<at::Request> opener_;
    // A controller's resume after an output gap, kept across waits that end early.
    std::optional<std::uint64_t> resume_point_;
    bool swallow_subscribed_ = false;
};

// The records for an attaching process that serves its own attach, kept
// until it takes them.
class QueuedPeerOut final : public AttachPeerOut {
  public:
    // Sending cannot fail here: the record is copied into the queue, and a finish only raises a
    // flag.
    std::expected<void, IoError> send(const at::AttachRecord* record, bool finish) override {
        if (record) records.push_back(*record);
        if (finish) finished = true;
        return {};
    }
    // A chunk with nothing queued before it waits as bytes, in a buffer that
    // keeps its room from chunk to chunk: an echo costs no record, no Base64
    // and no allocation. One behind others keeps its place as a record.
    std::expected<void, IoError> output(std::uint64_t seq, std::string_view bytes) override {
        if (raw_waiting || !records.empty()) return AttachPeerOut::output(seq, bytes);
        raw_seq = seq;
        raw_bytes.assign(bytes);
        raw_waiting = true;
        return {};
    }
    std::vector<at::AttachRecord> records;
    // Once set, LocalAttach takes no more steps or input, but records already queued can still be
    // fetched.
    bool finished = false;
    // The bytes of the first chunk waiting, ahead of the records.
    bool raw_waiting = false;
    // Valid, like raw_bytes, only while raw_waiting is set.
    std::uint64_t raw_seq = 0;
    std::string raw_bytes;
};

// The members are built in the order they are declared, and the run keeps references to the
// environment and the queue, so both have to stand before it. For the same reason a Parts must not
// move in memory, which its owner ensures by holding it through a pointer.
struct LocalAttach::Parts {
    Parts(vw::BrokerClient& client, AttachServeEnv env_in, const std::string& endpoint, const std::string& by,
          std::uint64_t session)
        : env(std::move(env_in)), run(client, out, env, std::nullopt, endpoint, by, session) {}
    AttachServeEnv env;
    QueuedPeerOut out;
    AttachRun run;
    std::optional<AttachOutcome> outcome;

    // Translates a step result for the caller of LocalAttach and records the end of the attach. An
    // empty result changes nothing, and an outcome is stored and marks the attach finished.
    std::expected<void, AttachError> took(AttachRun::Ended ended) {
        if (!ended) return {};
        if (!*ended) {
            // A timeout leaves the attach open for the next step. Any other error finishes it
            // without an outcome, so finished() can be true while outcome() is empty.
            if (ended->error().kind != AttachError::Kind::Io || ended->error().io.kind != IoError::Kind::TimedOut)
                out.finished = true;
            return std::unexpected(std::move(ended->error()));
        }
        outcome = **ended;
        out.finished = true;
        return {};
    }
};

// The client is used by reference and has to outlive this object. The session is passed as already
// resolved, so the id in the request given to open() is not used.
LocalAttach::LocalAttach(vw::BrokerClient& client, AttachServeEnv env, std::string endpoint, std::string by,
                         std::uint64_t session)
    : parts_(std::make_unique<Parts>(client, std::move(env), endpoint, by, session)) {}

LocalAttach::~LocalAttach() = default;

// Sends the subscription and returns; the broker's answer is handled by later calls to step().
std::expected<void, AttachError> LocalAttach::open(const at::Request& request) {
    return parts_->took(parts_->run.open(request));
}

std::expected<void, AttachError> LocalAttach::step(vw::Deadline until) {
    // After the end a step succeeds without waiting, so a caller's loop has to check finished() or
    // it will spin.
    if (parts_->out.finished) return {};
    return parts_->took(parts_->run.step(until));
}

std::expected<void, AttachError> LocalAttach::from_client(const at::AttachRecord& record) {
    if (parts_->out.finished) return {};
    return parts_->took(parts_->run.from_client(record));
}

std::expected<void, AttachError> LocalAttach::typed(std::string_view bytes, std::uint64_t op_id) {
    if (parts_->out.finished) return {};
    return parts_->took(parts_->run.typed(bytes, op_id));
}

void LocalAttach::client_end(vw::Deadline until) {
    if (parts_->out.finished) return;
    (void)parts_->took(parts_->run.client_end(until));
}

// Holds the oldest waiting chunk, so it has to be taken before take_records() or the output comes
// out of order. For example, chunk 10 waits here as bytes while chunk 11, which came behind it, is
// already queued as a record.
std::optional<LocalAttach::Chunk> LocalAttach::take_output() {
    auto& out = parts_->out;
    if (!out.raw_waiting) return std::nullopt;
    // Only the flag is cleared and the buffer keeps its memory; the next chunk may overwrite it.
    out.raw_waiting = false;
    return Chunk{out.raw_seq, out.raw_bytes};
}

std::vector<at::AttachRecord> LocalAttach::take_records() {
    // Leaves an empty queue behind, so each record is given out once.
    return std::exchange(parts_->out.records, {});
}

bool LocalAttach::has_records() const {
    // Despite its name this is also true for waiting raw output or a terminal that was handed
    // back, so a caller has to look in all three places to empty it.
    return parts_->out.raw_waiting || !parts_->out.records.empty() || parts_->run.has_handed_back();
}

bool LocalAttach::hand_offered() const {
    return !parts_->out.finished && parts_->run.hand_offered();
}

std::expected<void, IoError> LocalAttach::hand(int terminal_fd, std::uint64_t hand_id, std::uint64_t next_seq,
                                               std::string_view judged, bool paste_brackets) {
    return parts_->run.hand(terminal_fd, hand_id, next_seq, judged, paste_brackets);
}

std::expected<void, IoError> LocalAttach::take_back(std::uint64_t hand_id) {
    return parts_->run.take_back(hand_id);
}

std::optional<vw::HandedBackEvent> LocalAttach::take_handed_back() {
    return parts_->run.take_handed_back();
}

bool LocalAttach::finished() const {
    return parts_->out.finished;
}

std::optional<AttachOutcome> LocalAttach::outcome() const {
    return parts_->outcome;
}

// Gives the outcome as text, which attach_stream_serve() returns as its result. An exit with code
// 7 reads "Exited(Some(7))", and one without a code "Exited(None)".
std::string attach_outcome_debug(const AttachOutcome& outcome) {
    switch (outcome.kind) {
        case AttachOutcome::Kind::Refused:
            return "Refused";
        case AttachOutcome::Kind::Exited:
            return outcome.code ? fmt::format("Exited(Some({}))", *outcome.code) : "Exited(None)";
        case AttachOutcome::Kind::Detached:
            return "Detached";
        case AttachOutcome::Kind::Displaced:
            return "Displaced";
    }
    // Reached only by a value outside the enumeration; it gives the function a result on every
    // path.
    return "Refused";
}

std::string AttachError::text() const {
    if (kind == Kind::ControllerIrrecoverablyBehind)
        return fmt::format(
            "controller fell irrecoverably behind the live ring at seq {} (dropped frames rolled out of the ring)",
            floor);
    return io.text();
}

// Names the surface that the access policy is asked about. Every intent except Viewer needs the
// attach surface, so a new intent falls under the stricter name by default.
std::string_view attach_surface_for_intent(at::AttachIntent intent) {
    return intent == at::AttachIntent::Viewer ? "RC_VIEW" : "RC_ATTACH";
}

bool is_output_gap_error(const IoError& error) {
    // The gap has no error kind of its own and is recognised by its message. If that wording
    // changes, controllers no longer resume after a gap but end with an I/O error.
    return error.kind == IoError::Kind::InvalidData && error.text().find("output gap") != std::string::npos;
}

const std::vector<at::AttachClientPolicy>& attach_client_policies() {
    // Built on first use and then shared by reference. Two entries may carry the same version and
    // platform, and a client that matches both gets both.
    static const std::vector<at::AttachClientPolicy> table{
        {"0.63.0",
         {"windows"},
         {at::AttachIntent::Control},
         "Windows authenticator enrollment can refuse with NCrypt 0x80090027 (releases#222)"},
        {"0.63.0",
         {"windows", "linux", "macos"},
         {at::AttachIntent::Control},
         "admitted seal ceremonies leave a stranded notice in the terminal (releases#223)"},
    };
    return table;
}

std::vector<at::AttachClientPolicy> attach_policies_for(const at::AttachClientIdentity& client,
                                                        at::AttachIntent intent) {
    std::vector<at::AttachClientPolicy> out;
    // Keeps the order of the table and copies the matching entries; an empty result means that
    // nothing applies.
    for (const auto& policy : attach_client_policies())
        if (at::client_policy_applies(policy, client, intent)) out.push_back(policy);
    return out;
}

std::string_view attach_behind_notice() {
    return behind_notice;
}

// Tells two cases apart: an error means that the broker could not be asked, an empty optional that
// it lists no session for the endpoint. If several sessions share the endpoint, the first one
// listed is returned.
std::expected<std::optional<std::uint64_t>, IoError> session_for_endpoint(vw::BrokerClient& client,
                                                                          std::string_view endpoint) {
    auto sessions = vw::broker_sessions(client);
    if (!sessions) return std::unexpected(sessions.error());
    for (const auto& s : *sessions)
        if (s.endpoint == endpoint) return std::optional<std::uint64_t>(s.session_id);
    return std::optional<std::uint64_t>();
}

std::expected<AttachOutcome, AttachError> attach_serve(vw::BrokerClient& serving, const AttachServeEnv& env,
                                                       std::uint64_t stream_id, std::string_view endpoint,
                                                       std::string_view by, std::uint64_t from_seq,
                                                       std::optional<std::uint64_t> resolved,
                                                       const std::optional<at::AttachRecord>& first) {
    if (auto sub = vw::broker_net_stream_subscribe(serving, stream_id, from_seq); !sub)
        return std::unexpected(io_error(sub.error()));
    // A second connection for everything sent to the peer. The serving one carries events, and a
    // request that waits for its answer there could meet an event first.
    auto sending = vw::broker_connect(env.broker_socket, vw::now_unix_ms());
    if (!sending) return std::unexpected(io_error(sending.error()));
    // Declared before the run, which refers to it; locals are destroyed in reverse order, so it
    // outlives the run.
    StreamPeerOut out(std::move(*sending), stream_id);
    AttachRun run(serving, out, env, stream_id, endpoint, by, resolved);
    return run.run(first);
}

std::expected<std::string, AttachError> attach_stream_serve(vw::BrokerClient& serving, const AttachServeEnv& env,
                                                            std::uint64_t stream_id, std::string_view peer,
                                                            std::uint64_t floor_seq,
                                                            const nlohmann::ordered_json& opener) {
    // Listed before the stream is subscribed to, while no stream data can come between this
    // question and its answer.
    auto sessions = vw::broker_sessions(serving);
    if (!sessions) return std::unexpected(io_error(sessions.error()));
    std::optional<std::string> label;
    std::optional<std::uint64_t> resolved;
    // A name takes precedence over an id. If the opener has an "endpoint_id" string that matches
    // no session, its "session_id" is not tried and the attach is refused.
    if (auto named = opener.find("endpoint_id"); opener.is_object() && named != opener.end() && named->is_string()) {
        for (const auto& s : *sessions)
            if (s.endpoint == named->get_ref<const std::string&>()) {
                label = s.endpoint;
                resolved = s.session_id;
                break;
            }
    } else if (auto id = opener.is_object() ? opener.find("session_id") : opener.end();
               id != opener.end() && id->is_number_unsigned()) {
        for (const auto& s : *sessions)
            if (s.session_id == id->get<std::uint64_t>()) {
                label = s.endpoint;
                break;
            }
    }
    if (!label) {
        (void)vw::broker_net_stream_send(serving, stream_id, {}, std::nullopt, /*finish=*/true);
        return std::string("attach refused: unlabeled/unknown session");
    }
    std::optional<at::AttachRecord> first;
    try {
        // Dumping and parsing again turns the ordered JSON value into the plain kind that the
        // record decoder takes.
        if (auto record = at::attach_record_from_value(nlohmann::json::parse(opener.dump()))) first = std::move(*record);
    } catch (const nlohmann::json::exception&) {
        // Not a record: the loop waits for a request in the stream's data.
    }
    auto served = attach_serve(serving, env, stream_id, *label, peer, floor_seq, resolved, first);
    if (!served) return std::unexpected(std::move(served.error()));
    return attach_outcome_debug(*served);
}

// ---- Client writers ----

namespace {

// Writes one record as one line and leaves the stream open for more; the functions below differ
// only in the record they build.
std::expected<void, IoError> client_write(vw::BrokerClient& client, std::uint64_t stream_id,
                                          const at::AttachRecord& record) {
    auto sent = vw::broker_net_stream_send(client, stream_id, net::wire::ndjson_encode_line(record), std::nullopt,
                                           /*finish=*/false);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

}  // namespace

std::expected<std::uint64_t, IoError> attach_open(vw::BrokerClient& client, std::uint64_t conn_id,
                                                  vw::StreamLifetime lifetime, std::uint64_t session_id,
                                                  std::uint64_t from_seq, at::AttachIntent intent,
                                                  std::optional<std::string> endpoint_id,
                                                  std::optional<std::string> code, bool seal_ceremony,
                                                  std::optional<at::AttachClientIdentity> client_identity,
                                                  std::optional<vw::OpStamp> stamp) {
    // The stream has to exist before the request can be written, since the broker assigns its id
    // here. The caller needs that id for all later input, resizes and codes.
    auto opened = vw::broker_net_stream_open_with_lifetime(client, conn_id, stamp, lifetime);
    if (!opened) return std::unexpected(opened.error());
    at::Request request{session_id,     from_seq, intent, std::move(endpoint_id), vw::now_unix_ms(), std::move(code),
                        seal_ceremony, std::move(client_identity)};
    // The request has to be the first line on the stream: input that the serving side reads before
    // it has admitted a request is dropped.
    if (auto sent = client_write(client, opened->stream_id, request); !sent) return std::unexpected(sent.error());
    return opened->stream_id;
}

// The bytes are Base64 encoded because a record is a line of JSON text, which cannot hold
// arbitrary terminal bytes.
std::expected<void, IoError> attach_send_input(vw::BrokerClient& client, std::uint64_t stream_id,
                                               std::string_view bytes, std::uint64_t op_id) {
    return client_write(client, stream_id, at::Input{proto::b64_encode(bytes), op_id});
}

std::expected<void, IoError> attach_send_resize(vw::BrokerClient& client, std::uint64_t stream_id,
                                                std::uint16_t rows, std::uint16_t cols) {
    return client_write(client, stream_id, at::Resize{rows, cols});
}

std::expected<void, IoError> attach_send_seal_code(vw::BrokerClient& client, std::uint64_t stream_id,
                                                   std::uint64_t ceremony_id, std::optional<std::string> code,
                                                   std::optional<std::string> signature_hex,
                                                   std::optional<AttachEnrollment> enrollment) {
    at::SealCeremonyCode record{ceremony_id, std::move(code), std::move(signature_hex), std::nullopt, std::nullopt};
    // Both enrollment fields are set together or stay empty together, so the serving side does not
    // get a key without the kind of its backend.
    if (enrollment) {
        record.enroll_pubkey_hex = std::move(enrollment->pubkey_hex);
        record.enroll_backend_kind = std::move(enrollment->backend_kind);
    }
    return client_write(client, stream_id, record);
}

}  // namespace vyn::net::xnode
