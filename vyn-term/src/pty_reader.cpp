#include "vyn/term/pty_reader.hpp"

#include <array>

#include <condition_variable>
#include <mutex>

#include "vyn/sys/term_child.hpp"
#include "vyn/term/term_loop.hpp"

namespace vyn::term {

namespace {

// The length of the longest suffix of `bytes` that is a proper prefix of the
// request (0 to 3).
std::size_t request_prefix_at_end(std::string_view bytes) {
    for (std::size_t len = std::min(bytes.size(), kCursorPositionRequest.size() - 1); len > 0; --len) {
        if (bytes.substr(bytes.size() - len) == kCursorPositionRequest.substr(0, len)) return len;
    }
    return 0;
}

}  // namespace

void CursorRequestScanner::scan(std::string_view chunk, std::string& pending,
                                const std::function<void(std::string&)>& on_request) {
    // Held bytes are rare (a read that ended inside a request), so joining
    // them with the next chunk costs a copy only then.
    std::string joined;
    if (!held_.empty()) {
        joined = std::exchange(held_, {});
        joined.append(chunk);
        chunk = joined;
    }
    for (;;) {
        std::size_t at = chunk.find(kCursorPositionRequest);
        if (at == std::string_view::npos) break;
        pending.append(chunk.substr(0, at));
        on_request(pending);
        chunk.remove_prefix(at + kCursorPositionRequest.size());
    }
    std::size_t hold = request_prefix_at_end(chunk);
    pending.append(chunk.substr(0, chunk.size() - hold));
    held_.assign(chunk.substr(chunk.size() - hold));
}

std::string CursorRequestScanner::take_held() {
    return std::exchange(held_, {});
}

struct PtyReader::State {
    sys::PtyMaster master;
    PtyOutputHooks hooks;
    LoopKey key = 0;  // set once `add` answered; the loop's handler has its own
    CursorRequestScanner scanner;
    std::string pending;
    // Whoever ends the reader first (the loop at the terminal's end, or its
    // owner) hands on the rest; the other waits until that is done, so that
    // no hook runs once the owner let go of the reader.
    std::mutex end_mu;
    std::condition_variable ended_cv;
    bool ending = false;
    bool ended = false;

    void flush() {
        if (!pending.empty() && hooks.deliver) hooks.deliver(pending);
        pending.clear();
    }
    void end() {
        {
            std::unique_lock lock(end_mu);
            if (ending) {
                ended_cv.wait(lock, [&] { return ended; });
                return;
            }
            ending = true;
        }
        pending += scanner.take_held();
        flush();
        if (hooks.finished) hooks.finished();
        std::lock_guard lock(end_mu);
        ended = true;
        ended_cv.notify_all();
    }
};

namespace {

// A few reads per wake: a busy terminal gets through its output in fewer
// waits, and still cannot keep the loop from the others for long.
constexpr int kReadsPerWake = 4;

// Only the loop's thread reads, so one buffer serves every terminal.
std::array<char, 16384> g_read_buffer;

void on_output(const std::shared_ptr<PtyReader::State>& state, LoopKey key) {
    for (int i = 0; i < kReadsPerWake; ++i) {
        auto n = state->master.read_now(g_read_buffer);
        if (n && !*n) return;  // nothing more for now
        if (!n || **n == 0) {
            TermLoop::shared().remove(key);
            state->end();
            return;
        }
        state->scanner.scan(std::string_view(g_read_buffer.data(), **n), state->pending,
                            state->hooks.cursor_request);
        state->flush();
    }
}

}  // namespace

PtyReader::PtyReader(PtyReader&&) noexcept = default;

PtyReader::~PtyReader() {
    if (!state_) return;
    // Once this returns the loop no longer reads: the rest is ended here.
    TermLoop::shared().remove(state_->key);
    state_->end();
}

void PtyReader::join() {
    if (!state_) return;
    std::unique_lock lock(state_->end_mu);
    state_->ended_cv.wait(lock, [&] { return state_->ended; });
}

std::expected<PtyReader, TermError> pty_reader_start(const Pty& pty, PtyOutputHooks hooks) {
    auto master = pty.master->duplicate();
    if (!master) return std::unexpected(TermError{master.error().message()});
    if (!hooks.cursor_request) {
        hooks.cursor_request = [deliver = hooks.deliver](std::string& pending) {
            if (!pending.empty() && deliver) deliver(pending);
            pending.clear();
        };
    }
    auto state = std::make_shared<PtyReader::State>();
    state->master = std::move(*master);
    state->hooks = std::move(hooks);
    auto key = TermLoop::shared().add(state->master.fd(), sys::Interest::Read,
                                      [state](const sys::PollEvent& event) { on_output(state, event.key); });
    if (!key) return std::unexpected(TermError{key.error().message()});
    state->key = *key;
    PtyReader reader;
    reader.state_ = std::move(state);
    return reader;
}

}  // namespace vyn::term
