#include "vyn/broker/attach_observer.hpp"
#include "vyn/broker/session/exit_waiter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "vyn/broker/session/endpoint_stamp.hpp"
#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/session_host.hpp"
#include "vyn/broker/session/spool_looks.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/event_poll.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/term/term_loop.hpp"

namespace vyn::broker {

void StartLatch::open(bool value) {
    std::vector<std::function<void()>> next;
    {
        std::lock_guard lock(mu_);
        if (!value_) value_ = value;
        cv_.notify_all();
        next = std::exchange(next_, {});
    }
    for (auto& fn : next)
        fn();
}

void StartLatch::then(std::function<void()> next) {
    {
        std::lock_guard lock(mu_);
        if (!value_) {
            next_.push_back(std::move(next));
            return;
        }
    }
    next();
}

bool StartLatch::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
}

bool StartLatch::wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return value_.has_value(); });
}

void endpoint_marks_clear(const std::string& endpoint) {
    if (endpoint.empty()) return;
    attach_observer_poke();
    // Under the endpoint's lock and with its generation raised, so a "sessions"
    // snapshot taken before this end can no longer stamp the record.
    auto held = endpoint_lock_for(endpoint);
    std::lock_guard lock(held->mu);
    held->generation.fetch_add(1);
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return;
    (void)store::info_update_locked(*dir, [](store::InfoJson& info) {
        info.driven_by.reset();
        info.controlled = false;
        info.viewer_count.reset();  // the record holds no count of 0
    });
}

std::string early_exit_text(std::optional<std::int32_t> code, std::chrono::milliseconds lived,
                            const std::vector<std::string>& screen_rows) {
    std::string out = code ? fmt::format("the hosted program ended at its start with status {}", *code)
                           : std::string("the hosted program ended at its start with no readable status");
    out += fmt::format(" (its session lasted {} ms)", lived.count());
    std::vector<std::string_view> lines;
    for (const auto& row : screen_rows) {
        const std::string_view text = proto::trim_unicode_white_space(row);
        if (text.empty()) continue;
        if (lines.size() == proto::limits::early_exit_lines) break;
        lines.push_back(text);
    }
    if (lines.empty()) return out;
    out += " and printed:";
    for (auto line : lines) {
        out += "\n    ";
        std::size_t cut = std::min(line.size(), proto::limits::early_exit_line_bytes);
        while (cut > 0 && !proto::is_char_boundary(line, cut)) --cut;
        out += line.substr(0, cut);
    }
    return out;
}

std::optional<std::int64_t> endpoint_idle_marker_time(const std::string& endpoint) {
    if (endpoint.empty()) return std::nullopt;
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return std::nullopt;
    auto stamp = sys::file_stamp(*dir / ".idle");
    return stamp ? stamp->mtime_ns : std::int64_t{-1};
}

namespace {

// The program was ready before it ended: a message reached it, or its
// adapter reported on it since it started (a prompt shown, a command taken).
bool was_ready(const ExitWaiterArgs& a) {
    if (a.input && a.input->bookkeeping() && a.input->bookkeeping()->typed.load(std::memory_order_relaxed))
        return true;
    if (!a.idle_marker_at_start) return false;
    const auto now = endpoint_idle_marker_time(a.endpoint);
    return now && *now != *a.idle_marker_at_start;
}

// What the program's screen shows, row by row, while it is still held.
std::vector<std::string> screen_rows_of(Session& session, const LineSink& sink, std::uint64_t session_id) {
    std::vector<std::string> rows;
    auto state = session_state_lock(session, sink, session_id);
    if (!state->screen) return rows;
    for (std::uint16_t row = 0; row < state->screen->rows(); ++row) rows.push_back(state->screen->row_text(row));
    return rows;
}

// How the program ended, as the session's end tells it.
struct ExitOutcome {
    std::optional<std::int32_t> code;
    std::optional<std::string> wait_error;
};

ExitOutcome exit_outcome(const ExitWaiterArgs& a, const std::expected<std::int32_t, std::error_code>& status) {
    ExitOutcome out;
    if (status)
        out.code = *status;
    else
        out.wait_error = status.error().message();
    if (a.wait_err) {
        out.code.reset();
        out.wait_error = "wait failure injected by VYN_TEST_EXIT_WAIT_ERR";
    }
    return out;
}

// Everything after the program was reaped and its last output handed on (or
// the bound for that passed).
void exit_finish(ExitWaiterArgs a, ExitOutcome outcome) {
    SessionHost& host = *a.host;
    auto log = [&](std::string_view line) { sink_line(a.sink, line); };
    auto& code = outcome.code;
    auto& wait_error = outcome.wait_error;
    a.reader.reset();
    const bool inserted = !a.row_inserted || a.row_inserted->wait();
    if (a.suppressed) return;
    if (!inserted) {
        // The spawn failed after starting the program: there is no row to remove.
        if (a.session) {
            auto state = session_state_lock(*a.session, a.sink, a.session_id);
            session_exit_publish(*state, code);
        }
        return;
    }

    std::optional<SteadyTime> inserted_at;
    {
        std::lock_guard table(host.mu);
        auto row = host.rows.find(a.session_id);
        if (row != host.rows.end()) {
            inserted_at = row->second.inserted_at;
            host.rows.erase(row);
        }
    }
    spool_look_forget(a.endpoint);
    if (inserted_at) {
        auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           *inserted_at);
        log(fmt::format("SPAWN_PHASE:{} phase=row_removed session={} lived_ms={}", a.endpoint, a.session_id,
                        lived.count()));
        // Only a program that ended by itself: a status past 128 is a signal's,
        // which is how a stop or a teardown ends one.
        if (!a.endpoint.empty() && a.session && lived < early_exit_window && code && *code < 128 &&
            !was_ready(a))
            if (auto dir = store::endpoint_dir(a.endpoint)) {
                auto text = early_exit_text(code, lived, screen_rows_of(*a.session, a.sink, a.session_id));
                // A start still waiting for its program to bind is over.
                (void)store::info_update_locked(*dir, [&](store::InfoJson& info) {
                    info.host_error = std::move(text);
                    if (info.status == "unbound") info.status = "offline";
                });
            }
    } else {
        log(
            fmt::format("SPAWN_PHASE:<no-row> phase=row_removed session={} entry=absent — already "
                        "de-tabled elsewhere; no lifetime is known and none is invented",
                        a.session_id));
    }
    if (wait_error)
        log(
            fmt::format("EXIT_WAIT_FAILED:{} session={}: {} — the reap completed; the Exit record "
                        "names the code ABSENT",
                        a.endpoint, a.session_id, *wait_error));
    if (a.input) pty_input_writer_close(*a.input);
    // The marks are cleared first, so that whoever hears "exit" finds the record settled.
    endpoint_marks_clear(a.endpoint);
    if (a.session) {
        auto state = session_state_lock(*a.session, a.sink, a.session_id);
        session_exit_publish(*state, code);
    }
}

}  // namespace

void exit_waiter(ExitWaiterArgs a) {
    ExitOutcome outcome;
    if (a.child) {
        outcome = exit_outcome(a, a.child->wait());
    } else {
        outcome.wait_error = "no child process to wait for";
        if (a.wait_err) outcome.wait_error = "wait failure injected by VYN_TEST_EXIT_WAIT_ERR";
    }
    // What the program wrote just before it ended reaches its subscribers before "exit".
    if (a.drained) (void)a.drained->wait_for(exit_drain_bound);
    exit_finish(std::move(a), std::move(outcome));
}

namespace {

// The few threads that finish the sessions' ends for every session: the
// steps that write the endpoint's record and wait on its lock, which the
// loop must not wait for. One more starts only while every one is busy.
class SessionEndPool {
  public:
    static SessionEndPool& shared() {
        static SessionEndPool* pool = new SessionEndPool();  // outlives every session
        return *pool;
    }
    void post(std::function<void()> job) {
        bool start = false;
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
            if (idle_ == 0 && threads_ < kThreads) {
                ++threads_;
                start = true;
            }
        }
        if (!start) {
            cv_.notify_one();
            return;
        }
        try {
            std::thread([this] { run(); }).detach();
        } catch (...) {
            std::lock_guard lock(mu_);
            --threads_;
        }
    }

  private:
    static constexpr int kThreads = 4;
    void run() {
        sys::set_thread_name("session-end");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                ++idle_;
                cv_.wait(lock, [&] { return !jobs_.empty(); });
                --idle_;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int threads_ = 0;
    int idle_ = 0;
};

// One session's end as the loop follows it: the program reaped, its output
// drained (or the bound passed), then the row decided, then the rest on the pool.
struct ExitJoin {
    ExitWaiterArgs args;
    sys::Fd handle;
    std::function<void()> finished;
    std::mutex mu;
    bool reaped = false;
    bool drained = false;
    bool late = false;
    bool handed = false;
    term::LoopKey timer = 0;
    ExitOutcome outcome;
};

void exit_hand_over(const std::shared_ptr<ExitJoin>& join) {
    {
        std::lock_guard lock(join->mu);
        if (join->handed || !join->reaped || !(join->drained || join->late)) return;
        join->handed = true;
        if (join->timer) term::TermLoop::shared().cancel(join->timer);
    }
    auto post = [join] {
        SessionEndPool::shared().post([join] {
            exit_finish(std::move(join->args), std::move(join->outcome));
            join->finished();
        });
    };
    // The spawn opens the latch right after its answer: the pool waits for nothing.
    if (join->args.row_inserted)
        join->args.row_inserted->then(post);
    else
        post();
}

void exit_on_handle(const std::shared_ptr<ExitJoin>& join, term::LoopKey key) {
    auto& loop = term::TermLoop::shared();
    auto status = join->args.child->try_wait();
    if (status && !*status) {
        loop.arm(key, sys::Interest::ReadOnce);  // not ended after all
        return;
    }
    loop.remove(key);
    {
        std::lock_guard lock(join->mu);
        join->reaped = true;
        join->outcome = status ? exit_outcome(join->args, **status) : exit_outcome(join->args, std::unexpected(status.error()));
        if (!join->drained)
            join->timer = loop.at(std::chrono::steady_clock::now() + exit_drain_bound, [join] {
                {
                    std::lock_guard lock(join->mu);
                    join->late = true;
                    join->timer = 0;
                }
                exit_hand_over(join);
            });
    }
    exit_hand_over(join);
}

}  // namespace

void exit_waiter_start(ExitWaiterArgs args) {
    SessionHost* host = args.host;
    host->waiter_started();
    auto finished = [host] { host->waiter_finished(); };
    const auto pid = args.child ? args.child->pid() : std::nullopt;
    auto handle = pid ? sys::process_handle_open(static_cast<int>(*pid))
                      : std::expected<sys::Fd, std::error_code>(std::unexpected(std::error_code()));
    if (handle) {
        auto join = std::make_shared<ExitJoin>();
        join->handle = std::move(*handle);
        join->finished = finished;
        const int fd = join->handle.get();
        auto drained = args.drained;
        join->args = std::move(args);
        if (drained)
            drained->then([join] {
                {
                    std::lock_guard lock(join->mu);
                    join->drained = true;
                }
                exit_hand_over(join);
            });
        else
            join->drained = true;
        auto added = term::TermLoop::shared().add(
            fd, sys::Interest::ReadOnce, [join](const sys::PollEvent& event) { exit_on_handle(join, event.key); });
        if (added) return;
        args = std::move(join->args);
    }
    try {
        std::thread([args = std::move(args), finished]() mutable {
            sys::set_thread_name("exit-waiter");
            exit_waiter(std::move(args));
            finished();
        }).detach();
    } catch (...) {
        finished();
        throw;
    }
}

}  // namespace vyn::broker
