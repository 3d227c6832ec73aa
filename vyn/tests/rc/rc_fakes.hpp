// An attachment and a console of the rc client's tests: the stream's events
// come from a script, what the client sends and writes is kept for the checks,
// and a clock that moves only when told to (or a step at every reading).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyn/cli/rc/interactive_loop.hpp"
#include "vyn/net/attach/attach_record.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/sys/tty_screen.hpp"

namespace vyn::cli::rc::test {

namespace at = net::attach;

inline constexpr std::uint64_t fake_stream = 7;

// Records as the bytes of one "net-stream-data" event of the stream.
inline wire::InboundMsg stream_data(const std::vector<at::AttachRecord>& records, std::uint64_t stream = fake_stream) {
    std::string bytes;
    for (const auto& r : records)
        bytes += net::wire::ndjson_encode_line(r);
    return wire::StreamDataMsg{stream, 0, std::move(bytes)};
}
inline at::AttachRecord output(std::uint64_t seq, std::string_view text) {
    return at::Output{seq, proto::b64_encode(text)};
}

class FakeLink final : public RcLink {
  public:
    std::deque<std::expected<wire::InboundMsg, wire::IoError>> events;
    std::vector<std::string> sent;
    bool fail_sends = false;
    // Runs before each event is taken, with the number of events taken so far.
    std::function<void(std::size_t)> before_event;
    // Sees each record sent, for a link the test does not outlive.
    std::function<void(const std::string&)> on_sent;

    // A broker with nothing to say: with no event scripted, a wait lasts until
    // the waker is called, or `quiet_cap` (far past any turn's own bound).
    bool quiet = false;
    static constexpr std::chrono::seconds quiet_cap{10};
    std::size_t waits_to_cap = 0;

    std::uint64_t stream_id() const override { return fake_stream; }
    std::function<void()> waker() override {
        return [wake = wake_] {
            {
                std::lock_guard lock(wake->mu);
                wake->woken = true;
            }
            wake->cv.notify_all();
        };
    }
    // The descriptor the loop asked to end waits too (-1: none).
    int watched = -1;
    bool watch_input(int fd) override {
        watched = fd;
        return true;
    }
    // Tells the loop when a wait ended because the watched descriptor was
    // readable, as a broker connection's link does; otherwise it cannot tell.
    bool tells_input = false;
    std::optional<bool> take_input_ready() override {
        if (!tells_input) return std::nullopt;
        return std::exchange(input_ready_, false);
    }
    std::expected<wire::InboundMsg, wire::IoError> next_event(wire::Deadline) override {
        if (before_event) before_event(taken_);
        ++taken_;
        if (events.empty() && quiet && watched >= 0) {
            auto ready = sys::wait_readable(std::span<const int>(&watched, 1), quiet_cap);
            if (!ready || !*ready)
                ++waits_to_cap;
            else
                input_ready_ = true;
        } else if (events.empty() && quiet) {
            std::unique_lock lock(wake_->mu);
            if (!wake_->cv.wait_for(lock, quiet_cap, [&] { return wake_->woken; })) ++waits_to_cap;
            wake_->woken = false;
        }
        if (events.empty()) return std::unexpected(wire::IoError::timed_out("brain IPC read deadline elapsed"));
        auto next = std::move(events.front());
        events.pop_front();
        return next;
    }
    std::expected<void, wire::IoError> send_input(std::string_view bytes, std::uint64_t op_id) override {
        return note(fmt::format("input {} #{}", bytes, op_id));
    }
    std::expected<void, wire::IoError> send_resize(std::uint16_t rows, std::uint16_t cols) override {
        return note(fmt::format("resize {}x{}", cols, rows));
    }
    std::expected<void, wire::IoError> send_seal_code(std::uint64_t id, std::optional<std::string> code,
                                                      std::optional<std::string> signature,
                                                      std::optional<SealEnrollment> enrollment) override {
        return note(fmt::format("seal {} code={} sig={} enroll={}", id, code.value_or("-"), signature.value_or("-"),
                                enrollment ? enrollment->pubkey_hex + "/" + enrollment->backend_kind : "-"));
    }
    std::expected<void, wire::IoError> send_input_paths_reply(const wire::InputPathReply& reply) override {
        std::string reasons;
        for (const auto& r : reply.results)
            if (const auto* d = std::get_if<wire::input_path::Declined>(&r.outcome)) reasons += " " + d->reason;
        return note(fmt::format("paths {}{}", reply.receipt_id, reasons));
    }
    void send_finish() override {
        sent.push_back("finish");
        if (on_sent) on_sent(sent.back());
    }

  private:
    std::expected<void, wire::IoError> note(std::string line) {
        if (fail_sends) return std::unexpected(wire::IoError::broken_pipe("Broken pipe"));
        sent.push_back(std::move(line));
        if (on_sent) on_sent(sent.back());
        return {};
    }
    std::size_t taken_ = 0;
    bool input_ready_ = false;
    struct Wake {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;
    };
    std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
};

class MemConsole final : public RcConsole {
  public:
    std::string screen;
    std::optional<sys::TermSize> console_size = sys::TermSize{};
    bool fail_writes = false;
    std::expected<void, std::string> write(std::string_view bytes) override {
        if (fail_writes) return std::unexpected(std::string("Broken pipe"));
        screen.append(bytes);
        return {};
    }
    std::expected<void, std::string> flush() override { return {}; }
    std::optional<sys::TermSize> size() override { return console_size; }
};

// Moves by `step` at every reading.
struct SteppingClock {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    std::chrono::milliseconds step{0};
    std::chrono::steady_clock::time_point operator()() {
        at += step;
        return at;
    }
};

}  // namespace vyn::cli::rc::test
