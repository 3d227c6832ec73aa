#include "vyn/net/pairing/meet_responder.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "clock_await.hpp"
#include "vyn/net/pairing/meet.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/name_watch.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::net {

using MeetStrand = asio::strand<asio::io_context::executor_type>;

// Held by the responder, so not in an unnamed namespace.
namespace meet_detail {

// The tasks of one step: abortable and awaited together, on the responder's strand.
class MeetTaskSet {
  public:
    explicit MeetTaskSet(MeetStrand strand) : state_(std::make_shared<State>(strand)) {}

    void spawn(std::string subnet, asio::awaitable<void> task) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        state_->signals.emplace_back(std::move(subnet), signal);
        ++state_->running;
        asio::co_spawn(state_->strand, std::move(task),
                       asio::bind_cancellation_slot(signal->slot(), [state = state_](std::exception_ptr) {
                           if (--state->running == 0) state->idle.cancel();
                       }));
    }
    void abort() {
        for (auto& [subnet, signal] : state_->signals)
            signal->emit(asio::cancellation_type::terminal);
    }
    // Aborts the tasks of the subnets `keep` no longer names. Their signals
    // stay until the set's wait: a task's slot is bound to its signal.
    void abort_unless(const std::vector<std::string>& keep) {
        for (auto& [subnet, signal] : state_->signals)
            if (std::find(keep.begin(), keep.end(), subnet) == keep.end())
                signal->emit(asio::cancellation_type::terminal);
    }
    asio::awaitable<void> wait() {
        auto state = state_;
        while (state->running > 0) {
            state->idle.expires_at(asio::steady_timer::time_point::max());
            (void)co_await state->idle.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        state->signals.clear();
    }

  private:
    struct State {
        explicit State(MeetStrand s) : strand(s), idle(s) {}
        MeetStrand strand;
        std::vector<std::pair<std::string, std::shared_ptr<asio::cancellation_signal>>> signals;
        std::size_t running = 0;
        asio::steady_timer idle;
    };
    std::shared_ptr<State> state_;
};

}  // namespace meet_detail

class MeetResponder {
  public:
    MeetResponder(asio::io_context& runtime, quic::Endpoint main_endpoint, MeetResponderConfig cfg)
        : io(runtime),
          strand(asio::make_strand(runtime)),
          main(std::move(main_endpoint)),
          config(std::move(cfg)),
          boundary(strand),
          current(strand),
          previous(strand),
          ended_future(ended.get_future().share()) {}
    ~MeetResponder() {
        // The last hold may go on the watch's own thread: it cannot join itself.
        if (watch.joinable() && watch.get_id() == std::this_thread::get_id()) watch.detach();
    }

    void log(const std::string& text) const {
        if (config.log)
            (void)proto::emit_line(*config.log, text);
        else
            (void)proto::emit_line(text);
    }

    quic::BindOptions bind_options() const {
        quic::BindOptions options;
        if (config.settings) options.settings = *config.settings;
        if (config.transport) options.transport = *config.transport;
        options.log = config.log;
        return options;
    }

    asio::io_context& io;
    MeetStrand strand;
    quic::Endpoint main;
    MeetResponderConfig config;
    asio::steady_timer boundary;  // the supervisor's sleep; the stop cancels it
    bool stopping = false;        // on the strand only
    // The responders of the running step and of the one before (strand only).
    meet_detail::MeetTaskSet current, previous;
    // The step the current set serves and its subnets, while it serves them
    // (strand only): a subnet that comes within the step joins them at once.
    bool serving = false;
    std::uint64_t serving_step = 0;
    std::vector<std::string> serving_names;
    // The subnets the last step's start served, once a step has started
    // (strand only): one not among them came since, and its code may be
    // being read off now.
    std::optional<std::vector<std::string>> started_with;
    std::jthread watch;  // the stores' watch, when the responder reads the home's
    std::atomic<bool> stop_sent{false};
    std::promise<void> ended;
    std::shared_future<void> ended_future;

    mutable std::mutex live_mu;
    std::vector<std::pair<std::string, std::uint64_t>> live;
};

namespace {

using asio::awaitable;
using asio::use_awaitable;

// Marks a responder alive for as long as its coroutine lives, abort included.
class MeetLiveMark {
  public:
    MeetLiveMark(std::shared_ptr<MeetResponder> r, std::string subnet, std::uint64_t step)
        : r_(std::move(r)), key_(std::move(subnet), step) {
        std::lock_guard lock(r_->live_mu);
        r_->live.push_back(key_);
    }
    ~MeetLiveMark() {
        std::lock_guard lock(r_->live_mu);
        if (auto it = std::find(r_->live.begin(), r_->live.end(), key_); it != r_->live.end()) r_->live.erase(it);
    }
    MeetLiveMark(const MeetLiveMark&) = delete;
    MeetLiveMark& operator=(const MeetLiveMark&) = delete;

  private:
    std::shared_ptr<MeetResponder> r_;
    std::pair<std::string, std::uint64_t> key_;
};

// Ends the meet endpoint (and with it its discovery record) with its responder.
struct MeetEndpointCloser {
    quic::Endpoint endpoint;
    ~MeetEndpointCloser() { endpoint.close(); }
};

// `fresh`: a subnet that came within the step, which has no record of the
// step before to be found by meanwhile, and whose code a joiner may be
// typing now: its record goes out ahead of the others'.
awaitable<void> meet_responder_subnet(std::shared_ptr<MeetResponder> r, std::string subnet, std::uint64_t step,
                                      bool fresh = false) {
    MeetLiveMark mark(r, subnet, step);
    auto options = r->bind_options();
    options.record_at_once = fresh;
    auto bound = co_await meet_bind(r->io, subnet, step, r->config.relay, r->config.no_local_discovery,
                                    r->config.bind_mode, std::move(options));
    if (!bound) {
        r->log(fmt::format("PAIR_MEET_BIND_FAIL:{}: {}", subnet, bound.error().text()));
        co_return;
    }
    MeetEndpointCloser closer{*bound};
    r->log(fmt::format("PAIR_MEET_UP:{} step={} id={} addr={}", subnet, step, quic::endpoint_node_hex(*bound),
                       proto::endpoint_addr_text(quic::endpoint_addr(*bound))));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // The main endpoint's address is read at each answer: one read at the
    // step's start handed out, for up to two steps, a relay allocation or
    // LAN address that had since gone, and joins timed out on it. The
    // reader is a named local: as a temporary of the awaited call, GCC's
    // coroutine frame freed its capture while the call still used it.
    const std::function<proto::EndpointAddr()> main_addr = [main = r->main] { return quic::endpoint_addr(main); };
    for (;;) {
        auto served = co_await meet_serve_one(*bound, main_addr, r->main);
        // An abort ends the serve it interrupted: that is no serve error.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        if (served) {
            r->log(fmt::format("PAIR_MEET_ANSWERED:{} step={}", subnet, step));
            continue;
        }
        r->log(fmt::format("PAIR_MEET_SERVE_ERR:{}: {}", subnet, served.error().text()));
        pause.expires_after(meet_serve_error_pause);
        co_await pause.async_wait(use_awaitable);
    }
}

std::chrono::seconds meet_wait_until_boundary(std::uint64_t now) {
    const std::uint64_t length = static_cast<std::uint64_t>(meet_step_length.count());
    const std::uint64_t boundary = (totp_step(now).step + 1) * length;
    const std::uint64_t left = boundary > now ? boundary - now : 0;
    return std::max(std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(left, length))),
                    meet_min_wait);
}

awaitable<void> meet_responder_loop(std::shared_ptr<MeetResponder> r) {
    for (;;) {
        const std::uint64_t at = co_await detail::await_clock_source<std::uint64_t>(r->config.clock, use_awaitable);
        if (r->stopping) break;
        const std::uint64_t step = totp_step(at).step;
        r->serving_names = r->config.subnets();
        r->serving_step = step;
        r->serving = true;
        // A subnet left since the step before is not served by its
        // responder of that step either.
        r->previous.abort_unless(r->serving_names);
        // A subnet that came since the last step's start (created at its
        // end, or between its boundary and this spawn) has its code read
        // off this step: its record goes at once too. Waiting its turn, it
        // waited, with the lookup table's bootstrap node silent, for the
        // node's next look at whether it answers again, up to minutes, and a
        // join on the code just read found no one.
        for (const auto& name : r->serving_names) {
            const bool fresh = r->started_with && std::find(r->started_with->begin(), r->started_with->end(),
                                                            name) == r->started_with->end();
            r->current.spawn(name, meet_responder_subnet(r, name, step, fresh));
        }
        r->started_with = r->serving_names;
        const std::uint64_t now = co_await detail::await_clock_source<std::uint64_t>(r->config.clock, use_awaitable);
        if (r->stopping) break;
        r->boundary.expires_after(meet_wait_until_boundary(now));
        (void)co_await r->boundary.async_wait(asio::experimental::as_tuple(use_awaitable));
        if (r->stopping) break;
        // From here to the next step's spawn a new subnet waits for that
        // spawn, which reads the subnets afresh.
        r->serving = false;
        // The step before last goes before the new step's responders come.
        r->previous.abort();
        co_await r->previous.wait();
        if (r->stopping) break;
        std::swap(r->current, r->previous);
    }
    r->serving = false;
    r->current.abort();
    r->previous.abort();
    co_await r->current.wait();
    co_await r->previous.wait();
}

// On the strand: the subnets that came since the step's spawn are served at
// once, for the running step, rather than from the next boundary on, and
// those left or detached since are served no more, by either step's
// responder: one that went on answering until its step ended handed a
// stranger the address of a node that had left the subnet.
void meet_responder_catch_up(const std::shared_ptr<MeetResponder>& r) {
    if (r->stopping || !r->serving) return;
    auto names = r->config.subnets();
    r->current.abort_unless(names);
    r->previous.abort_unless(names);
    std::erase_if(r->serving_names, [&](const std::string& served) {
        return std::find(names.begin(), names.end(), served) == names.end();
    });
    for (auto& name : names) {
        if (std::find(r->serving_names.begin(), r->serving_names.end(), name) != r->serving_names.end()) continue;
        r->current.spawn(name, meet_responder_subnet(r, name, r->serving_step, true));
        r->serving_names.push_back(std::move(name));
    }
}

// Waits, on a thread of its own, for the subnet and attachment stores of
// `dir` to be replaced, and has the responder catch up after each.
void meet_watch_stores(std::weak_ptr<MeetResponder> weak, sys::NameWatch watch, std::stop_token stop) {
    sys::set_thread_name("meet-watch");
    for (;;) {
        auto change = watch.wait(stop);
        if (!change || *change != sys::NameWatch::Change::Changed) return;
        auto r = weak.lock();
        if (!r) return;
        asio::post(r->strand, [r] { meet_responder_catch_up(r); });
    }
}

}  // namespace

std::vector<std::string> meet_served_subnets_in(const std::filesystem::path& home) {
    const auto attachment = store::attachment_store_load_at(store::attachment_store_path_in(home));
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    std::vector<std::string> names;
    for (const auto& record : subnets.subnets)
        if (!store::attachment_is_detached(attachment, record.name)) names.push_back(record.name);
    return names;
}

std::vector<std::string> meet_served_subnets() {
    auto home = store::home_dir();
    if (!home) return {};
    return meet_served_subnets_in(*home);
}

MeetResponderHandle meet_responder_start(asio::io_context& runtime, quic::Endpoint main,
                                         MeetResponderConfig config) {
    std::optional<std::filesystem::path> watched = config.watch_dir;
    if (!config.subnets) {
        config.subnets = meet_served_subnets;
        if (!watched)
            if (auto home = store::home_dir()) watched = store::identity_dir_in(*home);
    }
    if (!config.clock) config.clock = ceremony_clock_reading_async();
    auto r = std::make_shared<MeetResponder>(runtime, std::move(main), std::move(config));
    // Opened before the supervisor first reads the stores, so a save between
    // the two is a change it reports, never one missed. Without the watch a
    // new subnet is served from the next boundary on.
    if (watched)
        if (auto watch = sys::NameWatch::open(*watched, {store::subnet_path_in("").filename().string(),
                                                       store::attachment_store_path_in("").filename().string()}))
            r->watch = std::jthread([weak = std::weak_ptr<MeetResponder>(r), watch = std::move(*watch)](
                                        std::stop_token stop) mutable {
                meet_watch_stores(std::move(weak), std::move(watch), std::move(stop));
            });
    asio::co_spawn(r->strand, meet_responder_loop(r), [r](std::exception_ptr) { r->ended.set_value(); });
    return MeetResponderHandle{r};
}

void meet_responder_stop(MeetResponderHandle& handle) {
    auto r = handle.responder;
    if (!r) return;
    if (!r->stop_sent.exchange(true)) {
        if (r->watch.joinable()) {
            r->watch.request_stop();
            r->watch.join();
        }
        asio::post(r->strand, [r] {
            r->stopping = true;
            r->boundary.cancel();
        });
    }
    r->ended_future.wait();
}

void meet_responder_refresh(const MeetResponderHandle& handle) {
    if (auto r = handle.responder) asio::post(r->strand, [r] { meet_responder_catch_up(r); });
}

std::vector<std::pair<std::string, std::uint64_t>> meet_responders_alive(const MeetResponderHandle& handle) {
    if (!handle.responder) return {};
    std::lock_guard lock(handle.responder->live_mu);
    return handle.responder->live;
}

}  // namespace vyn::net
