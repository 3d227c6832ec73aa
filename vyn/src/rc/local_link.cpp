#include "vyn/cli/rc/local_link.hpp"

#include <utility>

#include "vyn/daemon/lifecycle/rest_state.hpp"
#include "vyn/net/xnode/attach_serve.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/obs_tap.hpp"

namespace vyn::cli::rc {

namespace {

namespace at = net::attach;
using wire::IoError;

// The records of a local attach carry no stream: the loop's stream number.
constexpr std::uint64_t local_stream = 0;

net::xnode::AttachServeEnv local_env() {
    net::xnode::AttachServeEnv env;
    env.rest_event = [](std::string_view endpoint, net::xnode::AttachRestEvent event) {
        const auto rest = event == net::xnode::AttachRestEvent::Wake ? daemon::lifecycle::RestEvent::wake()
                                                                     : daemon::lifecycle::RestEvent::detach();
        (void)daemon::lifecycle::rest_transition_request(endpoint, rest, std::nullopt);
    };
    // The terminal is rc's: the attach's trace lines go to the observation log.
    env.log = [](std::string_view line) { store::obs_text_tap("rc-attach.log", line); };
    return env;
}

class LocalLink final : public RcLink {
  public:
    LocalLink(wire::BrokerClient client, std::string endpoint, std::uint64_t session)
        : client_(std::move(client)),
          attach_(client_, local_env(), std::move(endpoint), store::local_node_id_or_empty(), session) {}

    std::expected<void, std::string> open(const at::Request& request) {
        if (auto opened = attach_.open(request); !opened) return std::unexpected(opened.error().text());
        return {};
    }

    std::uint64_t stream_id() const override { return local_stream; }

    // What the attach queued comes first (a data event with no bytes: the
    // loop takes the records themselves), then its end; a dead connection is
    // the daemon's drop, any other failure ends the attach as a severed stream would.
    std::expected<wire::InboundMsg, IoError> next_event(wire::Deadline until) override {
        for (;;) {
            if (attach_.has_records()) return wire::StreamDataMsg{local_stream, 0, {}};
            if (attach_.finished()) {
                if (dropped_) return std::unexpected(*dropped_);
                // The broker turned the attach down before showing anything:
                // its reason is rc's failure, not a session gone.
                if (refused_ && !output_seen_) return wire::ErrorEvent{std::exchange(*refused_, {})};
                return wire::NetStreamEof{local_stream, 0};
            }
            auto stepped = attach_.step(until);
            if (stepped) continue;
            const auto& error = stepped.error();
            if (error.kind == net::xnode::AttachError::Kind::Io) {
                if (error.io.kind == IoError::Kind::TimedOut) return std::unexpected(error.io);
                if (rc_io_error_class(error.io) == RcIoClass::Disconnected) dropped_ = error.io;
                if (error.io.kind == IoError::Kind::Other && !error.io.code) refused_ = error.io.message;
            }
        }
    }
    std::optional<Chunk> take_output() override {
        auto chunk = attach_.take_output();
        if (!chunk) return std::nullopt;
        output_seen_ = true;
        return Chunk{chunk->seq, chunk->bytes};
    }
    std::vector<at::AttachRecord> take_records() override { return attach_.take_records(); }
    std::function<void()> waker() override { return wire::broker_waker(client_); }
    bool watch_input(int fd) override { return wire::broker_wake_on_readable(client_, fd); }
    std::optional<bool> take_input_ready() override { return wire::broker_take_readable(client_); }

    std::expected<void, IoError> send_input(std::string_view bytes, std::uint64_t op_id) override {
        return io_of(attach_.typed(bytes, op_id));
    }
    std::expected<void, IoError> send_resize(std::uint16_t rows, std::uint16_t cols) override {
        return relay(at::Resize{rows, cols});
    }
    std::expected<void, IoError> send_seal_code(std::uint64_t ceremony_id, std::optional<std::string> code,
                                                std::optional<std::string> signature_hex,
                                                std::optional<SealEnrollment> enrollment) override {
        at::SealCeremonyCode record{ceremony_id, std::move(code), std::move(signature_hex), std::nullopt,
                                    std::nullopt};
        if (enrollment) {
            record.enroll_pubkey_hex = enrollment->pubkey_hex;
            record.enroll_backend_kind = enrollment->backend_kind;
        }
        return relay(record);
    }
    std::expected<void, IoError> send_input_paths_reply(const wire::InputPathReply& reply) override {
        return relay(at::InputPathsReply{reply});
    }
    void send_finish() override { attach_.client_end(std::chrono::steady_clock::now() + rc_leave_wait); }
    bool hand_offered() const override { return attach_.hand_offered(); }
    std::expected<void, IoError> hand_terminal(int terminal_fd, std::uint64_t hand_id, std::uint64_t next_seq,
                                               std::string_view judged, bool paste_brackets) override {
        return attach_.hand(terminal_fd, hand_id, next_seq, judged, paste_brackets);
    }
    std::expected<void, IoError> take_back(std::uint64_t hand_id) override {
        return attach_.take_back(hand_id);
    }
    std::optional<wire::HandedBackEvent> take_handed_back() override { return attach_.take_handed_back(); }

  private:
    std::expected<void, IoError> relay(const at::AttachRecord& record) { return io_of(attach_.from_client(record)); }
    static std::expected<void, IoError> io_of(std::expected<void, net::xnode::AttachError> sent) {
        if (!sent) return std::unexpected(std::move(sent.error().io));
        return {};
    }

    wire::BrokerClient client_;
    net::xnode::LocalAttach attach_;
    std::optional<IoError> dropped_;
    // What the broker answered when it failed the attach, and whether any
    // output came first.
    std::optional<std::string> refused_;
    bool output_seen_ = false;
};

}  // namespace

std::expected<std::unique_ptr<RcLink>, std::string> local_rc_link(wire::BrokerClient client,
                                                                  std::string endpoint, std::uint64_t session,
                                                                  const at::Request& request) {
    auto link = std::make_unique<LocalLink>(std::move(client), std::move(endpoint), session);
    if (auto opened = link->open(request); !opened) return std::unexpected(std::move(opened.error()));
    return std::unique_ptr<RcLink>(std::move(link));
}

}  // namespace vyn::cli::rc
