#include "vyn/cli/rc/interactive_loop.hpp"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <vector>
#include <variant>

#include "vyn/cli/authseam/authenticator.hpp"
#include "vyn/cli/rc/paste_text.hpp"
#include "vyn/net/attach/attach_record.hpp"
#include "vyn/net/xnode/attach_serve.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/sys/fd_pass.hpp"
#include "vyn/sys/stdio.hpp"
#include "vyn/sys/tty_screen.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli::rc {

namespace {

namespace at = net::attach;
using wire::IoError;

constexpr sys::TermSize il_fallback_size{};  // 80 columns, 24 rows

// Refusals in a row after which rc keeps its terminal for the rest of the run.
constexpr std::uint32_t rc_hand_refusals_max = 8;

class BrokerLink final : public RcLink {
  public:
    BrokerLink(wire::BrokerClient client, std::uint64_t stream) : client_(std::move(client)), stream_(stream) {}
    std::uint64_t stream_id() const override { return stream_; }
    std::expected<wire::InboundMsg, IoError> next_event(wire::Deadline until) override {
        return wire::brain_event_loop(client_, until);
    }
    std::function<void()> waker() override { return wire::broker_waker(client_); }
    bool watch_input(int fd) override { return wire::broker_wake_on_readable(client_, fd); }
    std::optional<bool> take_input_ready() override { return wire::broker_take_readable(client_); }
    std::expected<void, IoError> send_input(std::string_view bytes, std::uint64_t op_id) override {
        return net::xnode::attach_send_input(client_, stream_, bytes, op_id);
    }
    std::expected<void, IoError> send_resize(std::uint16_t rows, std::uint16_t cols) override {
        return net::xnode::attach_send_resize(client_, stream_, rows, cols);
    }
    std::expected<void, IoError> send_seal_code(std::uint64_t ceremony_id, std::optional<std::string> code,
                                                std::optional<std::string> signature_hex,
                                                std::optional<SealEnrollment> enrollment) override {
        std::optional<net::xnode::AttachEnrollment> enroll;
        if (enrollment) enroll = net::xnode::AttachEnrollment{enrollment->pubkey_hex, enrollment->backend_kind};
        return net::xnode::attach_send_seal_code(client_, stream_, ceremony_id, std::move(code),
                                                 std::move(signature_hex), std::move(enroll));
    }
    std::expected<void, IoError> send_input_paths_reply(const wire::InputPathReply& reply) override {
        auto sent = wire::broker_net_stream_send(client_, stream_,
                                                 net::wire::ndjson_encode_line(at::AttachRecord{at::InputPathsReply{reply}}),
                                                 std::nullopt, /*finish=*/false);
        if (!sent) return std::unexpected(sent.error());
        return {};
    }
    void send_finish() override {
        (void)wire::broker_net_stream_send(client_, stream_, {}, std::nullopt, /*finish=*/true);
    }

  private:
    wire::BrokerClient client_;
    std::uint64_t stream_;
};

class StdoutConsole final : public RcConsole {
  public:
    std::expected<void, std::string> write(std::string_view bytes) override {
        auto written = sys::write_std(sys::StdStream::Out, bytes);
        if (!written) return std::unexpected(written.error().message());
        return {};
    }
    // Every write goes straight to the descriptor: there is nothing to flush.
    std::expected<void, std::string> flush() override { return {}; }
    std::optional<sys::TermSize> size() override { return sys::terminal_size(); }
    int terminal_fd() const override { return sys::std_descriptor(sys::StdStream::Out); }
};

struct OpenCeremony {
    std::uint64_t id = 0;
    OverlayState view;
};

// One run of the loop.
class LoopRun {
  public:
    explicit LoopRun(RcLoopInputs& in)
        : in_(in),
          authority_(input_path_authority(in.controlling, in.remote.has_value(), in.target)),
          replies_(make_bounded_channel<wire::InputPathReply>(input_path_queue_capacity)),
          started_(now()) {
        // Keys typed while the broker holds the terminal never pass rc: it
        // hands it over only where it never answers for a path typed (a
        // session of this node, whose program reads this node's paths itself).
        hand_usable_ = in.keys && !in.remote && !authority_.audience &&
                       sys::same_terminal(in.keys->fd(), in.console.terminal_fd()) && proto::tunable_on("VYN_RC_HAND");
    }

    std::expected<RcEnd, std::string> run() {
        // A key ends the turn's wait for the broker, so it is forwarded the
        // moment it is typed, not when the wait runs out.
        if (in_.input) in_.input->on_change(in_.link.waker());
        struct Unhook {
            InputReceiver* input;
            ~Unhook() {
                if (input) input->on_change({});
            }
        } unhook{in_.input};
        for (;;) {
            if (auto ended = turn()) return std::move(*ended);
        }
    }

  private:
    using Ended = std::optional<std::expected<RcEnd, std::string>>;

    static Ended fail(std::string_view prefix, std::string_view text) {
        return std::unexpected(std::string(prefix) + std::string(text));
    }
    static Ended end(RcEnd::Kind kind) { return RcEnd::of(kind); }

    std::chrono::steady_clock::time_point now() const {
        return in_.state.now ? in_.state.now() : std::chrono::steady_clock::now();
    }
    sys::TermSize size_or_fallback() { return in_.console.size().value_or(il_fallback_size); }

    // The overlay takes the person's keys: while the broker holds the
    // terminal it is drawn only once the terminal is back, so no code is
    // ever typed into the session for want of knowing the overlay is up.
    void draw() {
        if (!ceremony_) return;
        if (hand_) {
            (void)ask_back();
            return;
        }
        const auto size = size_or_fallback();
        (void)in_.console.write(seal_overlay_draw(ceremony_->view, size.rows, size.cols));
        (void)in_.console.flush();
    }

    Ended turn() {
        // A wait that ended for a key forwards it before anything else of the
        // turn: the echo waits on nothing the rest of the turn does.
        const std::optional<bool> keys_told =
            keys_watched_ ? in_.link.take_input_ready() : std::optional<bool>();
        bool keys_read = false;
        if (keys_told == true && in_.keys && !leaving_ && !hand_) {
            if (auto ended = read_keys(keys_told)) return ended;
            keys_read = true;
        }
        if (!ceremony_) {
            if (auto notice = client_policy_poll(in_.state.policy)) {
                if (auto w = own_write("\r\n[" + *notice + "]\r\n"); !w)
                    return fail("client advisory: ", w.error());
            }
        }
        while (auto reply = replies_.second.try_recv())
            if (auto sent = in_.link.send_input_paths_reply(*reply); !sent)
                return fail("send input paths reply: ", sent.error().text());
        // Whether the last wait ended for a key, when the link can tell: that
        // turn reads without looking first and, when the console's size was
        // asked for less than a turn's wait ago, leaves it to the turn that
        // paints the echo: syscalls fewer on the road of every key, and a
        // resize still seen within the bound it always had.
        const auto turn_at = std::chrono::steady_clock::now();
        const bool size_due = keys_told != true || !size_asked_at_ || turn_at - *size_asked_at_ >= rc_turn_wait;
        if (in_.controlling && size_due) {
            size_asked_at_ = turn_at;
            if (auto size = in_.console.size(); size && size != last_local_size_) {
                last_local_size_ = size;
                (void)in_.link.send_resize(size->rows, size->cols);
            }
        }
        if (leaving_ && (output_seen_ || now() >= *leaving_)) {
            finish();
            return end(RcEnd::Kind::Detached);
        }
        if (in_.input && !leaving_) {
            for (;;) {
                auto got = in_.input->try_recv();
                if (got.status == term::RecvStatus::Timeout) break;
                if (auto ended = on_key(got.status == term::RecvStatus::Disconnected ? nullptr : &*got.value))
                    return ended;
                if (leaving_) break;
            }
        }
        if (in_.keys && !leaving_ && !keys_read && !hand_)
            if (auto ended = read_keys(keys_told)) return ended;
        if (auto ended = maybe_hand()) return ended;
        auto until = std::chrono::steady_clock::now() + rc_turn_wait;
        if (in_.keys) {
            // The wait ends as soon as a key is there, so it is read the moment
            // it is typed; while the broker holds the terminal it reads them.
            const bool watch = !leaving_ && !in_.keys->ended() && !hand_;
            keys_watched_ = in_.link.watch_input(watch ? in_.keys->fd() : -1) && watch;
            if (keys_quiet_until_ && *keys_quiet_until_ < until) until = *keys_quiet_until_;
        }
        auto event = in_.link.next_event(until);
        if (!event) {
            switch (rc_io_error_class(event.error())) {
                case RcIoClass::Retry:
                    if (!event_seen_ && now() - started_ >= rc_window) return end(RcEnd::Kind::Silent);
                    return std::nullopt;
                case RcIoClass::Disconnected:
                    return end(RcEnd::Kind::DaemonDropped);
                case RcIoClass::Fatal:
                    return fail("read event: ", event.error().text());
            }
        }
        event_seen_ = true;
        if (auto* data = std::get_if<wire::StreamDataMsg>(&*event); data && data->stream_id == in_.link.stream_id()) {
            for (auto& record : net::wire::ndjson_decode_batch(decoder_, data->bytes))
                if (auto ended = on_record(record)) return ended;
            if (auto chunk = in_.link.take_output())
                if (auto ended = on_output_bytes(chunk->seq, chunk->bytes)) return ended;
            for (auto& record : in_.link.take_records())
                if (auto ended = on_record(record)) return ended;
            if (auto back = in_.link.take_handed_back())
                if (auto ended = on_handed_back(*back)) return ended;
        } else if (auto* eof = std::get_if<wire::NetStreamEof>(&*event);
                   eof && eof->stream_id == in_.link.stream_id()) {
            return end(output_seen_ ? RcEnd::Kind::Severed : RcEnd::Kind::NoLiveSession);
        } else if (auto* error = std::get_if<wire::ErrorEvent>(&*event)) {
            return std::unexpected(error->message);
        }
        return std::nullopt;
    }

    // The person left: what they type from now on no longer ends the waits
    // of the leave (for the answer that input sent before it still awaits).
    void finish() {
        if (in_.keys) {
            (void)in_.link.watch_input(-1);
            keys_watched_ = false;
        }
        in_.link.send_finish();
    }

    // One run of typed input, or the input's end (null).
    Ended on_key(const InputItem* item) {
        if (!item || item->detach) {
            // Input typed before the host served the attach (piped into rc,
            // say) reaches the session only once the attach is live; the
            // first output shows that it is.
            if (input_sent_ && !output_seen_) {
                leaving_ = now() + rc_leave_wait;
                return std::nullopt;
            }
            finish();
            return end(RcEnd::Kind::Detached);
        }
        if (!in_.controlling) return std::nullopt;
        // The overlay is rc's own: a paste into it is its text, never brackets.
        if (ceremony_) return ceremony_keys(item->paste ? paste_neutralised(item->bytes) : item->bytes);
        std::string pasted;
        if (item->paste) {
            // In brackets exactly when the program asked, by the output seen so far.
            pasted =
                paste_for_program(item->bytes, in_.modes->bracketed_paste.load(std::memory_order_acquire));
            if (pasted.empty()) return std::nullopt;
        }
        const std::string& bytes = item->paste ? pasted : item->bytes;
        const std::uint64_t op_id = in_.op_counter.fetch_add(1, std::memory_order_relaxed);
        if (auto sent = in_.link.send_input(bytes, op_id); !sent)
            return fail("send input: ", sent.error().text());
        input_sent_ = true;
        in_.state.sent.record(bytes);
        return std::nullopt;
    }

    // What the person typed since the last turn, read here: one read when
    // the input is ready, and what the decoder held once it went quiet.
    // `told`: what the link saw of the input in its wait (none: look here).
    Ended read_keys(std::optional<bool> told) {
        KeyReader& keys = *in_.keys;
        // Kept from turn to turn: a key read costs the vector no allocation.
        std::vector<InputItem>& items = key_items_;
        items.clear();
        if (keys_quiet_until_ && std::chrono::steady_clock::now() >= *keys_quiet_until_) {
            keys_quiet_until_.reset();
            keys.flush(items);
        }
        if (!keys.ended()) {
            bool ready = told.value_or(false);
            if (!told) {
                const int fd = keys.fd();
                auto seen = sys::wait_readable(std::span<const int>(&fd, 1), std::chrono::milliseconds(0));
                ready = seen && *seen;
            }
            if (ready) {
                keys.read(items);
                keys_quiet_until_.reset();
                if (auto quiet = keys.quiet()) keys_quiet_until_ = std::chrono::steady_clock::now() + *quiet;
            }
        }
        for (const auto& item : items) {
            if (auto ended = on_key(&item)) return ended;
            if (leaving_) return std::nullopt;
        }
        if (keys.ended() && (items.empty() || !items.back().detach)) return on_key(nullptr);
        return std::nullopt;
    }

    Ended on_record(const at::AttachRecord& record) {
        if (const auto* output = std::get_if<at::Output>(&record)) return on_output(*output);
        if (const auto* paths = std::get_if<at::InputPaths>(&record)) {
            auto worker = in_.state.input_path_worker ? in_.state.input_path_worker() : input_path_worker_sender();
            if (auto now_reply = on_input_paths(paths->request, authority_, in_.state.sent, replies_.first, worker,
                                                std::chrono::steady_clock::now()))
                if (auto sent = in_.link.send_input_paths_reply(*now_reply); !sent)
                    return fail("send input paths decline: ", sent.error().text());
            return std::nullopt;
        }
        if (const auto* size = std::get_if<at::Size>(&record)) {
            const std::pair<std::uint16_t, std::uint16_t> remote{size->rows, size->cols};
            if (remote != last_remote_size_) {
                last_remote_size_ = remote;
                if (auto local = in_.console.size();
                    local && (local->cols != size->cols || local->rows != size->rows))
                    (void)own_write(fmt::format("\r\n[viewing {}x{} \u2014 your terminal is {}x{}]\r\n",
                                                size->cols, size->rows, local->cols, local->rows));
            }
            return std::nullopt;
        }
        if (const auto* exit = std::get_if<at::Exit>(&record)) {
            RcEnd out = RcEnd::of(RcEnd::Kind::Exited);
            out.code = exit->code;
            return out;
        }
        if (const auto* notice = std::get_if<at::Notice>(&record)) {
            (void)own_write("\r\n[" + notice->text + "]\r\n");
            return std::nullopt;
        }
        if (const auto* policy = std::get_if<at::ClientPolicy>(&record)) {
            rc_store_client_policy(in_.state.policy, policy->policies);
            return std::nullopt;
        }
        if (const auto* displaced = std::get_if<at::Displaced>(&record)) {
            RcEnd out = RcEnd::of(RcEnd::Kind::Displaced);
            out.by = displaced->by;
            return out;
        }
        if (const auto* ceremony = std::get_if<at::SealCeremony>(&record)) {
            if (in_.controlling) return open_ceremony(*ceremony);
            return std::nullopt;
        }
        if (const auto* result = std::get_if<at::SealCeremonyResult>(&record)) {
            if (ceremony_ && ceremony_->id == result->ceremony_id) on_ceremony_result(*result);
            return std::nullopt;
        }
        return std::nullopt;
    }

    Ended on_output(const at::Output& output) {
        if (output.seq < next_seq_) return std::nullopt;
        auto bytes = proto::b64_decode(output.data_b64);
        if (!bytes) return fail("decode output: ", bytes.error().text());
        return on_output_bytes(output.seq, *bytes);
    }

    Ended on_output_bytes(std::uint64_t seq, std::string_view bytes) {
        if (seq < next_seq_) return std::nullopt;
        next_seq_ = seq == std::numeric_limits<std::uint64_t>::max() ? seq : seq + 1;
        output_seen_ = true;
        hand_after_output_ = false;
        // Output that still came this way: the hand-over asked for was behind it.
        if (hand_) output_while_handing_ = true;
        const auto paste_off = track_mouse_modes(*in_.modes, mode_carry_, bytes);
        if (paste_off && in_.modes->console_brackets) {
            // Switched on again right after the program's switch, never after
            // the text that follows it in the same chunk.
            std::string out;
            out.reserve(bytes.size() + console_bracketed_paste_on.size());
            out.append(bytes.substr(0, *paste_off));
            out.append(console_bracketed_paste_on);
            out.append(bytes.substr(*paste_off));
            if (auto w = in_.console.write(out); !w) return fail("write: ", w.error());
        } else if (auto w = in_.console.write(bytes); !w) {
            return fail("write: ", w.error());
        }
        if (ceremony_ && !hand_) {
            const auto size = size_or_fallback();
            if (auto w = in_.console.write(seal_overlay_draw(ceremony_->view, size.rows, size.cols)); !w)
                return fail("ceremony repaint: ", w.error());
        }
        if (auto f = in_.console.flush(); !f) return fail("flush: ", f.error());
        return std::nullopt;
    }

    // rc's own text on the screen: while the broker holds the terminal it
    // waits for the terminal to come back, so the two never write at once.
    std::expected<void, std::string> own_write(std::string text) {
        if (hand_) {
            held_text_ += text;
            return ask_back();
        }
        if (auto w = in_.console.write(text); !w) return w;
        return in_.console.flush();
    }

    std::expected<void, std::string> ask_back() {
        if (!hand_ || back_asked_) return {};
        back_asked_ = true;
        if (auto sent = in_.link.take_back(*hand_); !sent) return std::unexpected(sent.error().text());
        return {};
    }

    // Whether rc may leave its terminal to the broker now: the link offers it,
    // the keys are read here from the terminal the screen is written on, and
    // nothing of rc's own is on the screen or half-read.
    bool may_hand() const {
        if (hand_ || !hand_usable_ || !in_.controlling || !in_.keys || leaving_ || ceremony_) return false;
        if (!output_seen_ || hand_after_output_ || keys_quiet_until_ || !held_text_.empty() || in_.input)
            return false;
        return in_.keys->settled() && in_.link.hand_offered();
    }

    Ended maybe_hand() {
        if (!may_hand()) return std::nullopt;
        // The keys are the broker's from here: rc's wait no longer ends for them.
        (void)in_.link.watch_input(-1);
        keys_watched_ = false;
        const std::uint64_t id = ++hand_ids_;
        if (auto sent = in_.link.hand_terminal(in_.keys->fd(), id, next_seq_, rc_judged_keys,
                                               in_.modes->console_brackets);
            !sent)
            return fail("hand terminal: ", sent.error().text());
        hand_ = id;
        back_asked_ = false;
        output_while_handing_ = false;
        return std::nullopt;
    }

    // The terminal is rc's again: what the broker had not shown goes first,
    // then rc's own text, then the keys it handed back, as typed.
    Ended on_handed_back(const wire::HandedBackEvent& back) {
        if (!hand_ || back.hand_id != *hand_) return std::nullopt;
        hand_.reset();
        back_asked_ = false;
        auto output = proto::b64_decode(back.output_b64);
        auto keys = proto::b64_decode(back.keys_b64);
        if (!output || !keys) return fail("hand-back: ", "bad Base64");
        const bool refused = back.why == wire::HandBackWhy::Refused;
        // What the terminal was not shown: the broker switched the paste
        // brackets on again after it as rc would have.
        if (!output->empty())
            if (auto w = in_.console.write(*output); !w) return fail("write: ", w.error());
        // rc saw none of the output written for it: the program's modes are
        // as the session's screen knows them after all of it, this output
        // too, and so is a mode sequence it ended in. A refusal tells none:
        // nothing was written past what rc saw, so its own account stands.
        if (!refused) {
            in_.modes->bracketed_paste.store(back.bracketed_paste, std::memory_order_release);
            in_.modes->tracking.store(back.mouse_tracking, std::memory_order_release);
            in_.modes->sgr.store(back.mouse_sgr, std::memory_order_release);
            mode_carry_ = back.mode_tail.size() <= mouse_mode_tail_max ? back.mode_tail : std::string();
        }
        if (back.last_seq && *back.last_seq + 1 > next_seq_) next_seq_ = *back.last_seq + 1;
        if (!held_text_.empty()) {
            if (auto w = in_.console.write(std::exchange(held_text_, {})); !w)
                return fail("write: ", w.error());
        }
        if (ceremony_) {
            const auto size = size_or_fallback();
            if (auto w = in_.console.write(seal_overlay_draw(ceremony_->view, size.rows, size.cols)); !w)
                return fail("ceremony draw: ", w.error());
        }
        if (auto f = in_.console.flush(); !f) return fail("flush: ", f.error());
        // A refusal for a stream rc had not caught up with: it tries again
        // after the next output, not at once; a daemon that keeps refusing
        // is not asked again. Output that came while it asked is what outran
        // the request, and rc has it now: at an idle prompt no more comes,
        // so it asks again at once rather than never.
        if (refused) {
            if (!output_while_handing_) {
                hand_after_output_ = true;
                if (++hand_refusals_ >= rc_hand_refusals_max) hand_usable_ = false;
            }
        } else {
            hand_refusals_ = 0;
        }
        if (keys->empty() || !in_.keys) return std::nullopt;
        std::vector<InputItem>& items = key_items_;
        items.clear();
        in_.keys->feed(*keys, items);
        if (auto quiet = in_.keys->quiet()) keys_quiet_until_ = std::chrono::steady_clock::now() + *quiet;
        for (const auto& item : items) {
            if (auto ended = on_key(&item)) return ended;
            if (leaving_) return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<std::string> fido2_payload(const at::SealCeremony& record) {
        if (!record.payload_to_sign_b64 || !record.fido2_node) return std::nullopt;
        auto mine = in_.state.local_node_short ? in_.state.local_node_short() : std::nullopt;
        if (!mine || *mine != *record.fido2_node) return std::nullopt;
        auto payload = proto::b64_decode(*record.payload_to_sign_b64);
        if (!payload) return std::nullopt;
        return std::move(*payload);
    }

    Ended open_ceremony(const at::SealCeremony& record) {
        auto content = proto::b64_decode(record.content_b64);
        if (!content) return fail("decode ceremony content: ", content.error().text());
        const auto payload = fido2_payload(record);
        OpenCeremony open;
        open.id = record.ceremony_id;
        open.view.content = std::move(*content);
        open.view.subnet = record.subnet;
        open.view.destination = record.destination;
        open.view.offer_enroll = record.offer_enroll;
        ceremony_ = std::move(open);
        draw();
        if (payload) {
            auto signature = in_.state.authenticator ? in_.state.authenticator->sign(*payload)
                                                     : std::expected<std::string, std::string>(std::unexpected(""));
            if (!signature) {
                ceremony_->view.status = "authenticator declined \u2014 enter the TOTP code instead.";
            } else {
                if (auto sent = in_.link.send_seal_code(ceremony_->id, std::nullopt, proto::hex_encode(*signature),
                                                        std::nullopt);
                    !sent)
                    return fail("send ceremony proof: ", sent.error().text());
                ceremony_->view.status = "signed via platform authenticator \u2014 awaiting the daemon's verdict\u2026";
            }
            draw();
        }
        return std::nullopt;
    }

    Ended ceremony_keys(const std::string& bytes) {
        auto& view = ceremony_->view;
        if (bytes == "\x1b[A") {
            if (view.scroll > 0) --view.scroll;
            draw();
            return std::nullopt;
        }
        if (bytes == "\x1b[B") {
            if (view.scroll < std::numeric_limits<std::uint64_t>::max()) ++view.scroll;
            draw();
            return std::nullopt;
        }
        if ((bytes == "E" || bytes == "e") && view.offer_enroll && !view.enrolling) {
            auto key = in_.state.authenticator
                           ? in_.state.authenticator->get_or_create_key()
                           : std::expected<authseam::HelloPublicKey, std::string>(
                                 std::unexpected(authseam::seal_authenticator_unavailable("no authenticator")));
            if (!key) {
                view.status = key.error();
            } else {
                view.enrolling = OverlayEnrollKey{key->pubkey_hex, key->backend_kind};
                view.status = "authenticator keypair ready \u2014 enter the TOTP code to enroll and seal.";
            }
            draw();
            return std::nullopt;
        }
        auto step = seal_code_feed(view.code, bytes);
        switch (step.kind) {
            case CodeEntry::Kind::Continue:
                view.code = std::move(step.text);
                draw();
                return std::nullopt;
            case CodeEntry::Kind::Submit: {
                std::optional<SealEnrollment> enrollment;
                if (view.enrolling) enrollment = SealEnrollment{view.enrolling->pubkey_hex, view.enrolling->backend_kind};
                if (auto sent = in_.link.send_seal_code(ceremony_->id, step.text, std::nullopt, std::move(enrollment));
                    !sent)
                    return fail("send ceremony code: ", sent.error().text());
                view.code.clear();
                return std::nullopt;
            }
            case CodeEntry::Kind::Cancel: {
                if (auto sent = in_.link.send_seal_code(ceremony_->id, std::nullopt, std::nullopt, std::nullopt); !sent)
                    return fail("send ceremony cancel: ", sent.error().text());
                const auto size = size_or_fallback();
                (void)in_.console.write(seal_overlay_clear(view.content, size.rows, size.cols));
                (void)in_.console.flush();
                ceremony_.reset();
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    void on_ceremony_result(const at::SealCeremonyResult& result) {
        const auto size = size_or_fallback();
        if (result.outcome == "refused") {
            ceremony_->view.status = result.detail;
            ceremony_->view.code.clear();
            draw();
            return;
        }
        // Still in the broker's hands, the overlay was never drawn.
        if (!hand_) (void)in_.console.write(seal_overlay_clear(ceremony_->view.content, size.rows, size.cols));
        ceremony_.reset();
        if (result.outcome != "admitted")
            (void)own_write("\r\n[seal ceremony " + result.outcome + ": " + result.detail + "]\r\n");
        (void)in_.console.flush();
    }

    RcLoopInputs& in_;
    InputPathAuthority authority_;
    std::pair<InputPathReplySender, InputPathReplyReceiver> replies_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t next_seq_ = 0;
    bool output_seen_ = false;
    // A refused hand-over is asked again only after the output it was behind.
    bool hand_after_output_ = false;
    bool event_seen_ = false;
    std::optional<sys::TermSize> last_local_size_;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> last_remote_size_;
    std::optional<OpenCeremony> ceremony_;
    bool input_sent_ = false;
    // Set when the person left before the attach was live: the latest time to wait for it.
    std::optional<std::chrono::steady_clock::time_point> leaving_;
    std::string mode_carry_;
    net::wire::NdjsonDecoder<at::AttachRecord> decoder_;
    // When the key decoder gives up waiting for the rest of what it holds.
    std::optional<std::chrono::steady_clock::time_point> keys_quiet_until_;
    // The link ends its waits when the keys are readable and says so.
    bool keys_watched_ = false;
    std::optional<std::chrono::steady_clock::time_point> size_asked_at_;
    std::vector<InputItem> key_items_;
    // The terminal hand-over: usable when the keys and the screen are one
    // terminal; the id of the one in hand, whether its end was asked for, and
    // rc's own text that waits for it.
    bool hand_usable_ = false;
    std::optional<std::uint64_t> hand_;
    std::uint64_t hand_ids_ = 0;
    bool back_asked_ = false;
    std::uint32_t hand_refusals_ = 0;
    bool output_while_handing_ = false;
    std::string held_text_;
};

std::optional<std::string> il_local_node_short() {
    auto key = store::node_key_load();
    if (!key) return std::nullopt;
    return proto::public_key_hex(proto::signing_key_public(*key)).substr(0, 8);
}

}  // namespace

std::unique_ptr<RcLink> broker_rc_link(wire::BrokerClient client, std::uint64_t stream_id) {
    return std::make_unique<BrokerLink>(std::move(client), stream_id);
}

std::unique_ptr<RcConsole> stdout_console() {
    return std::make_unique<StdoutConsole>();
}

RcLoopState rc_loop_state_new(AttachIntent intent) {
    RcLoopState state;
    state.policy = client_policy_state_new(rc_attach_client_identity(), intent, rc_running_executable());
    state.authenticator = authseam::platform_authenticator();
    state.local_node_short = il_local_node_short;
    return state;
}

RcIoClass rc_io_error_class(const IoError& error) {
    switch (error.kind) {
        case IoError::Kind::TimedOut:
            return RcIoClass::Retry;
        case IoError::Kind::ConnectionReset:
        case IoError::Kind::BrokenPipe:
        case IoError::Kind::UnexpectedEof:
            return RcIoClass::Disconnected;
        default:
            return RcIoClass::Fatal;
    }
}

std::expected<RcEnd, std::string> rc_interactive_loop(RcLoopInputs in) {
    LoopRun run(in);
    return run.run();
}

}  // namespace vyn::cli::rc
