#include "vyn/term/translation.hpp"

#include "errors_bound.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/event_poll.hpp"
#include "vyn/term/child_groups.hpp"
#include "vyn/term/term_loop.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vyn::term {

// The program's output, read on the terminals' loop as it comes: no thread
// of its own. `mu` is held by the loop's handler and by the shutdown, which
// takes the descriptor out of the loop first.
struct TranslationOutput {
    std::mutex mu;
    sys::PipeEnd out;
    // Reset at the end, which disconnects the worker's receiver.
    std::optional<Sender<KeyCmd>> keys;
    LineSink diagnostics;
    std::function<void()> output_ended;
    std::string partial;
    bool overlong = false;  // inside a line that is being skipped
    bool done = false;
    LoopKey key = 0;
};

// The program's end, as the loop sees it on a handle taken on the program
// while it was still unreaped: its group is ended and it is reaped at once,
// so neither it nor what it started waits for the next message.
struct TranslationEnd {
    sys::Fd handle;
    LoopKey key = 0;
    std::atomic<bool> watched{false};
};

namespace {

// Ends the program's whole group (what it started in it too) and lets the
// record of it go, while the leader is unreaped: its id and its group are
// still the program's. Then it may be reaped.
void end_program_group(ChildProcess& process) {
    const auto pid = process.pid();
    if (!pid) return;
    (void)process.while_unreaped([&] {
        (void)sys::child_signal_group(static_cast<int>(*pid), SIGKILL);
        child_group_ended(*pid);
    });
}

void unwatch_end(TranslationEnd& end) {
    if (end.watched.exchange(false)) TermLoop::shared().remove(end.key);
}

bool blank_line(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

void handle_line(std::string_view line, std::vector<KeyCmd>& parsed, const LineSink& diagnostics) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank_line(line)) return;
    auto cmd = key_cmd_parse(line);
    if (!cmd) {
        if (diagnostics) diagnostics(fmt::format("TRANSLATION_BIN_BAD_LINE: {}: {}", cmd.error(), line));
        parsed.push_back(KeyCmd::lost(fmt::format("the translation program printed a line that is no key command ({})",
                                                  cmd.error())));
        return;
    }
    parsed.push_back(std::move(*cmd));
}

// The commands of one read go over together: a program answers a message in
// one write, and the worker then wakes once for all of it. False when the
// receiver is gone.
bool feed_output(TranslationOutput& r, std::string_view chunk) {
    std::vector<KeyCmd> parsed;
    while (!chunk.empty()) {
        auto newline = chunk.find('\n');
        auto piece = chunk.substr(0, newline);
        if (!r.overlong) r.partial.append(piece);
        if (!r.overlong && r.partial.size() > proto::limits::translation_line_bytes) {
            if (r.diagnostics) {
                r.diagnostics(fmt::format("TRANSLATION_BIN_BAD_LINE: line longer than {} bytes: {}…",
                                          proto::limits::translation_line_bytes, r.partial.substr(0, 80)));
            }
            parsed.push_back(KeyCmd::lost(fmt::format("the translation program printed a line longer than {} bytes",
                                                      proto::limits::translation_line_bytes)));
            r.partial.clear();
            r.overlong = true;
        }
        if (newline == std::string_view::npos) break;
        if (!r.overlong) handle_line(r.partial, parsed, r.diagnostics);
        r.partial.clear();
        r.overlong = false;
        chunk.remove_prefix(newline + 1);
    }
    return r.keys->send_all(std::move(parsed));
}

// Once out of the loop: the last unended line, the end's callback, then the
// disconnect the worker sees.
void finish_output(TranslationOutput& r, bool receiver_gone, bool ended_by_program) {
    if (r.done) return;
    r.done = true;
    if (!receiver_gone && !r.overlong && !r.partial.empty()) {
        std::vector<KeyCmd> last;
        handle_line(r.partial, last, r.diagnostics);
        (void)r.keys->send_all(std::move(last));
    }
    if (ended_by_program && r.output_ended) r.output_ended();
    r.keys.reset();
    r.out.close();
}

enum class ReadStep { More, Empty, Ended, ReceiverGone };

ReadStep read_output_once(TranslationOutput& r) {
    std::array<char, 8192> buffer;
    auto n = r.out.read(buffer);
    if (!n) {
        if (n.error() == std::errc::resource_unavailable_try_again || n.error() == std::errc::operation_would_block)
            return ReadStep::Empty;
        return ReadStep::Ended;
    }
    if (*n == 0) return ReadStep::Ended;
    return feed_output(r, std::string_view(buffer.data(), *n)) ? ReadStep::More : ReadStep::ReceiverGone;
}

// A program whose commands wait untyped past the bound is not read until the
// worker has taken them down to half: it waits on its own pipe. The watch is
// quiet before the ask, so a worker that takes them meanwhile re-arms it.
void hold_back_if_unread(TranslationOutput& r) {
    if (r.keys->waiting_weight() <= proto::limits::translation_unread_bytes) return;
    auto& loop = TermLoop::shared();
    loop.arm(r.key, sys::Interest::None);
    const LoopKey key = r.key;
    if (!r.keys->when_room(proto::limits::translation_unread_bytes / 2,
                           [key] { TermLoop::shared().arm(key, sys::Interest::Read); }))
        loop.arm(r.key, sys::Interest::Read);
}

// The loop's handler: one read per readiness (the wait is level-triggered, so
// what is left wakes it again), and the end of the output or of the receiver
// takes the reader out of the loop.
void on_output_ready(const std::shared_ptr<TranslationOutput>& r) {
    std::lock_guard lock(r->mu);
    if (r->done) return;
    const ReadStep step = read_output_once(*r);
    if (step == ReadStep::More) hold_back_if_unread(*r);
    if (step == ReadStep::More || step == ReadStep::Empty) return;
    TermLoop::shared().remove(r->key);
    finish_output(*r, step == ReadStep::ReceiverGone, step == ReadStep::Ended);
}

// At shutdown, after the program is gone: what it wrote last is still read,
// up to a bound, for a program that handed its output to something still
// writing must not keep the shutdown here.
constexpr int kShutdownReads = 64;

void stop_output(const std::shared_ptr<TranslationOutput>& r) {
    TermLoop::shared().remove(r->key);
    std::lock_guard lock(r->mu);
    if (r->done) return;
    ReadStep step = ReadStep::More;
    for (int i = 0; i < kShutdownReads && step == ReadStep::More; ++i)
        step = read_output_once(*r);
    finish_output(*r, step == ReadStep::ReceiverGone, false);
}

}  // namespace

std::string to_binary_json(const ToBinary& record) {
    nlohmann::ordered_json j;
    switch (record.kind) {
        case ToBinary::Kind::Init:
            j["type"] = "init";
            j["endpoint_id"] = record.endpoint_id;
            j["node"] = record.node;
            break;
        case ToBinary::Kind::Event:
            j["type"] = "event";
            j["envelope"] = record.envelope;
            break;
        case ToBinary::Kind::Input:
            j["type"] = "input";
            break;
    }
    // Text from outside may hold invalid UTF-8; replace it rather than fail.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TranslationChild::~TranslationChild() {
    translation_child_shutdown(*this);
}

std::optional<std::uint32_t> TranslationChild::pid() const {
    if (!process_) return std::nullopt;
    return process_->pid();
}

bool TranslationChild::has_process() const {
    return process_ != nullptr;
}

void watch_end(TranslationChild& child) {
    const auto pid = child.process_->pid();
    auto handle = pid ? sys::process_handle_open(static_cast<int>(*pid))
                      : std::expected<sys::Fd, std::error_code>(std::unexpected(std::error_code()));
    // Without a handle the program is still ended and reaped at the shutdown.
    if (!handle) return;
    auto end = std::make_shared<TranslationEnd>();
    end->handle = std::move(*handle);
    auto added = TermLoop::shared().add(
        end->handle.get(), sys::Interest::ReadOnce,
        [weak = std::weak_ptr(end), process = std::weak_ptr(child.process_)](const sys::PollEvent& event) {
            auto e = weak.lock();
            if (e && e->watched.exchange(false)) TermLoop::shared().remove(event.key);
            if (auto p = process.lock()) {
                end_program_group(*p);
                (void)p->try_wait();
            }
        });
    if (!added) return;
    end->key = *added;
    end->watched.store(true);
    child.end_ = std::move(end);
}

std::expected<std::unique_ptr<TranslationChild>, TermError> translation_child_spawn(
    const std::vector<std::string>& command, Sender<KeyCmd> keys, LineSink diagnostics,
    std::function<void()> output_ended, const std::optional<std::filesystem::path>& errors_to) {
    if (command.empty() || command.front().empty()) {
        return std::unexpected(TermError{"empty translation command"});
    }
    if (auto bad = check_spawn_words(command, {})) return std::unexpected(*bad);
    std::error_code ec;
    auto program =
        resolve_program(command.front(), sys::environment_entries(), std::filesystem::current_path(ec));
    if (!program) return std::unexpected(program.error());
    auto spawned = sys::spawn_piped(*program, command, errors_to);
    if (!spawned) {
        return std::unexpected(
            TermError{fmt::format("{}: {}", program->string(), spawned.error().message())});
    }
    std::unique_ptr<TranslationChild> child(new TranslationChild());
    child->process_ = std::make_shared<ChildProcess>(spawned->pid);
    child->stdin_ = std::move(spawned->stdin_pipe);
    if (!child_group_started(static_cast<std::uint32_t>(spawned->pid))) {
        (void)child->process_->kill();
        (void)child->process_->wait();
        child->process_.reset();
        return std::unexpected(TermError{"this process is stopping: it starts no more programs"});
    }
    watch_end(*child);
    if (errors_to) {
        // Without the watch the program still runs; its file is only not kept small.
        if (auto watched = errors_bound_watch(*errors_to))
            child->errors_watch_ = *watched;
        else if (diagnostics)
            diagnostics(fmt::format("TRANSLATION_ERRORS_UNBOUNDED: {}: it cannot be watched ({}): it is not cut "
                                    "back to {} bytes while the program runs",
                                    errors_to->string(), watched.error().message(),
                                    proto::limits::translation_errors_bytes));
    }
    auto reader = std::make_shared<TranslationOutput>();
    reader->out = std::move(spawned->stdout_pipe);
    reader->keys.emplace(std::move(keys));
    reader->diagnostics = std::move(diagnostics);
    reader->output_ended = std::move(output_ended);
    child->reader_ = reader;
    std::lock_guard lock(reader->mu);
    auto unblocked = reader->out.set_nonblocking();
    auto added = unblocked ? TermLoop::shared().add(reader->out.fd(), sys::Interest::Read,
                                                    [weak = std::weak_ptr(reader)](const sys::PollEvent&) {
                                                        if (auto r = weak.lock()) on_output_ready(r);
                                                    })
                           : std::expected<LoopKey, std::error_code>(std::unexpected(unblocked.error()));
    if (!added) {
        // The child's destructor shuts the program down; the reader has no key to take out.
        reader->done = true;
        reader->keys.reset();
        return std::unexpected(TermError{fmt::format("the translation program's output cannot be watched: {}",
                                                     added.error().message())});
    }
    reader->key = *added;
    return child;
}

std::expected<void, std::error_code> translation_write_envelope(TranslationChild& child,
                                                                const ToBinary& record) {
    std::string line = to_binary_json(record);
    line.push_back('\n');
    std::lock_guard lock(child.stdin_mutex_);
    if (!child.stdin_.is_open()) return {};
    // One write call per line on an unbuffered pipe: nothing to flush.
    return child.stdin_.write_all(line);
}

void translation_child_shutdown(TranslationChild& child) {
    {
        std::lock_guard lock(child.stdin_mutex_);
        child.stdin_.close();
    }
    if (child.process_) {
        using namespace std::chrono_literals;
        // The program's end is waited for on the handle, which the loop's
        // watch leaves unread; without one, the group is ended at once.
        if (child.end_) (void)sys::wait_readable_for(child.end_->handle.get(), 500ms);
        if (child.end_) unwatch_end(*child.end_);
        // What it started in its group ends with it, also when it ended by itself.
        end_program_group(*child.process_);
        (void)child.process_->wait();
        child.process_.reset();
    }
    // Nothing writes it any more: what it holds is at most its bound and what came since the last look.
    if (child.errors_watch_) errors_bound_unwatch(*std::exchange(child.errors_watch_, std::nullopt));
    // The output normally ends with the program; a program that handed its
    // output to something still running must not keep us waiting.
    if (child.reader_) stop_output(child.reader_);
}

}  // namespace vyn::term
