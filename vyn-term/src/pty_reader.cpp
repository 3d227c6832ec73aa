#include "vyn/term/pty_reader.hpp"

#include <array>

#include "vyn/sys/term_child.hpp"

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
    sys::WakeEvent stop;
    PtyOutputHooks hooks;
};

PtyReader::PtyReader(PtyReader&&) noexcept = default;

PtyReader::~PtyReader() {
    if (state_) state_->stop.signal();
    if (thread_.joinable()) thread_.join();
}

void PtyReader::join() {
    if (thread_.joinable()) thread_.join();
}

std::expected<PtyReader, TermError> pty_reader_start(const Pty& pty, PtyOutputHooks hooks) {
    auto master = pty.master->duplicate();
    if (!master) return std::unexpected(TermError{master.error().message()});
    auto stop = sys::WakeEvent::create();
    if (!stop) return std::unexpected(TermError{stop.error().message()});
    if (!hooks.cursor_request) {
        hooks.cursor_request = [deliver = hooks.deliver](std::string& pending) {
            if (!pending.empty() && deliver) deliver(pending);
            pending.clear();
        };
    }
    PtyReader reader;
    reader.state_ = std::make_unique<PtyReader::State>(
        PtyReader::State{std::move(*master), std::move(*stop), std::move(hooks)});
    reader.thread_ = std::thread([state = reader.state_.get()] {
        sys::thread_set_name("pty-reader");
        CursorRequestScanner scanner;
        std::string pending;
        std::array<char, 16384> buffer;
        auto flush = [&] {
            if (!pending.empty() && state->hooks.deliver) state->hooks.deliver(pending);
            pending.clear();
        };
        for (;;) {
            auto ready = sys::wait_readable(state->master.fd(), state->stop);
            if (!ready || !*ready) break;
            auto n = state->master.read(buffer);
            if (!n || *n == 0) break;
            scanner.scan(std::string_view(buffer.data(), *n), pending, state->hooks.cursor_request);
            flush();
        }
        pending += scanner.take_held();
        flush();
        if (state->hooks.finished) state->hooks.finished();
    });
    return reader;
}

}  // namespace vyn::term
