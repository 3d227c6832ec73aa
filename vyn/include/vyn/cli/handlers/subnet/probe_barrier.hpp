// The probe barrier: runs slow remote probes at most `cap` at a time, gives
// each a wall-clock budget, and answers in item order. A probe that overruns
// its budget is not cancelled: its producer thread runs on, detached, and its
// late answer is dropped. Producers therefore hold only heap-owned state (their
// own copies of the texts, a share of the context and of the probe), and a
// command that ends while producers still run leaves through
// `exit_if_probes_running`, which skips the static destructors they may use.
//
// Two instances use it: the endpoint list's presence probes of unlisted rows
// (answer: a presence word, default unknown) and the subnet status's checks of
// remote nodes (answer: yes/no, default no).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/store/roster_wait.hpp"

namespace vyn::cli {

// Two texts handed to one probe: (endpoint, node) for presence probes; the
// subnet status hands (node id, subnet name).
struct ProbeItem {
    std::string endpoint;
    std::string node;
};

inline constexpr std::chrono::milliseconds probe_budget{2500};
inline constexpr std::size_t probe_window_cap = 16;

namespace probe_detail {

// Producers started and not yet returned, process-wide. An atomic counter has
// no destructor to race with.
inline std::atomic<std::size_t>& producers_running() {
    static std::atomic<std::size_t> count{0};
    return count;
}

// The one-shot channel between a wrapper and its producer.
template <class Answer>
struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Answer> answer;
    bool producer_done = false;
    bool receiver_present = true;
};

inline std::string probe_text(std::string_view text) {
    return fmt::format("\"{}\"", proto::escape_line(text));
}

}  // namespace probe_detail

// The number of probe producers still running in this process.
inline std::size_t probes_running() {
    return probe_detail::producers_running().load(std::memory_order_acquire);
}

// When producers still run, flushes both standard streams and ends the
// process with `code` without running static destructors under them;
// otherwise returns.
inline void exit_if_probes_running(int code) {
    if (probes_running() == 0) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::quick_exit(code);
}

template <class Answer, class Context>
using ProbeFn = std::function<Answer(const Context&, const std::string&, const std::string&)>;

// Answer i belongs to item i. The batching line goes to standard error (and is
// flushed) whenever more items than `cap` are given, traced or not.
template <class Answer, class Context>
std::vector<Answer> run_probe_barrier(std::vector<ProbeItem> items, std::chrono::milliseconds budget,
                                      std::size_t cap, Answer fallback, Context context,
                                      ProbeFn<Answer, Context> probe) {
    
    const std::size_t count = items.size();
    const std::size_t window_cap = std::max<std::size_t>(cap, 1);
    const auto budget_ms = static_cast<std::uint64_t>(budget.count());
    auto barrier = store::roster_wait_begin("unlisted.barrier", "sequential_windows_of_per_probe_wall_waits");
    barrier.line(fmt::format("probes={} cap={} budget_ms={}", count, window_cap, budget_ms));
    if (items.empty()) {
        barrier.finish("outcome=complete wrappers_joined=0 producer=empty_worklist");
        return {};
    }
    if (window_cap < count) {
        (void)proto::emit_line(fmt::format(
            "Probing {} nodes in batches of {} — wait may be a small multiple of the probe ceiling.", count,
            window_cap));
        std::fflush(stderr);
    }
    auto shared_context = std::make_shared<const Context>(std::move(context));
    auto shared_probe = std::make_shared<const ProbeFn<Answer, Context>>(std::move(probe));
    const bool trace = store::roster_wait_enabled();
    std::vector<Answer> answers(count, fallback);

    for (std::size_t base = 0, window = 0; base < count; base += window_cap, ++window) {
        const std::size_t n = std::min(window_cap, count - base);
        auto window_trace = store::roster_wait_begin("unlisted.window", "wrapper_join_barrier");
        window_trace.line(fmt::format("window={} probes={} prior_wrappers_joined={}", window, n,
                                      std::min(count, window * window_cap)));
        struct Wrapper {
            std::thread thread;
            std::shared_ptr<std::optional<Answer>> answer;
        };
        std::vector<Wrapper> wrappers;
        wrappers.reserve(n);
        for (std::size_t p = 0; p < n; ++p) {
            const std::size_t index = base + p;
            barrier.line(fmt::format("outcome=queued index={} endpoint={} node={}", index,
                                     probe_detail::probe_text(items[index].endpoint), probe_detail::probe_text(items[index].node)));
            auto slot = std::make_shared<std::optional<Answer>>();
            std::thread thread([slot, item = items[index], shared_context, shared_probe, budget, budget_ms, index,
                                trace, fallback]() mutable {
                try {
                    store::RosterWaitScope scope(trace);
                    auto wrapper = store::roster_wait_begin("unlisted.wrapper", "per_probe_wall_wait");
                    wrapper.line(fmt::format("index={} endpoint={} node={}", index, probe_detail::probe_text(item.endpoint),
                                             probe_detail::probe_text(item.node)));
                    std::shared_ptr<std::atomic<std::uint8_t>> progress;
                    if (trace) progress = std::make_shared<std::atomic<std::uint8_t>>(0);
                    auto outer = store::roster_wait_begin("unlisted.outer_wait", "wall_recv_timeout");
                    outer.line(fmt::format("budget_ms={} producer=queued", budget_ms));
                    auto channel = std::make_shared<probe_detail::Channel<Answer>>();
                    probe_detail::producers_running().fetch_add(1, std::memory_order_acq_rel);
                    try {
                        std::thread([channel, item, shared_context, shared_probe, index, trace, progress]() {
                            store::RosterWaitScope producer_scope(trace);
                            if (progress) progress->store(1, std::memory_order_release);
                            std::optional<Answer> answer;
                            try {
                                auto worker =
                                    store::roster_wait_begin("unlisted.worker", "outer_cutoff_does_not_cancel");
                                worker.line(fmt::format("index={} endpoint={} node={}", index,
                                                        probe_detail::probe_text(item.endpoint), probe_detail::probe_text(item.node)));
                                answer = (*shared_probe)(*shared_context, item.endpoint, item.node);
                                worker.finish("outcome=returned producer=probe_returned");
                            } catch (...) {
                                // The wrapper sees the producer end without an answer.
                            }
                            if (progress) progress->store(2, std::memory_order_release);
                            bool receiver_present = false;
                            {
                                std::lock_guard lock(channel->mutex);
                                receiver_present = channel->receiver_present;
                                if (receiver_present && answer) channel->answer = std::move(answer);
                                channel->producer_done = true;
                            }
                            channel->ready.notify_all();
                            if (answer) {
                                auto exit_trace = store::roster_wait_begin("unlisted.producer_exit", "none");
                                exit_trace.finish(fmt::format("outcome=returned receiver_present={}",
                                                              receiver_present ? "true" : "false"));
                            }
                            probe_detail::producers_running().fetch_sub(1, std::memory_order_acq_rel);
                        }).detach();
                    } catch (...) {
                        probe_detail::producers_running().fetch_sub(1, std::memory_order_acq_rel);
                        std::lock_guard lock(channel->mutex);
                        channel->producer_done = true;
                    }
                    std::string outcome;
                    std::optional<Answer> got;
                    {
                        std::unique_lock lock(channel->mutex);
                        channel->ready.wait_for(lock, budget, [&] { return channel->producer_done; });
                        if (channel->answer) {
                            outcome = "received";
                            got = std::move(channel->answer);
                        } else if (channel->producer_done) {
                            outcome = "producer_disconnected";
                        } else {
                            outcome = "outer_timeout";
                        }
                        channel->receiver_present = false;
                    }
                    outer.finish(fmt::format("outcome={} budget_ms={} producer_progress={} cutoff_is_completion=false",
                                             outcome, budget_ms,
                                             progress ? progress->load(std::memory_order_acquire) : 0));
                    *slot = got ? std::move(*got) : fallback;
                    wrapper.finish(fmt::format("outcome=returned index={}", index));
                } catch (...) {
                    slot->reset();
                }
            });
            wrappers.push_back({std::move(thread), std::move(slot)});
        }
        for (std::size_t p = 0; p < n; ++p) {
            const std::size_t index = base + p;
            wrappers[p].thread.join();
            const bool joined = wrappers[p].answer->has_value();
            barrier.line(fmt::format("index={} outcome={} wrappers_joined={}", index,
                                     joined ? "joined" : "wrapper_panicked", p + 1));
            answers[index] = joined ? std::move(**wrappers[p].answer) : fallback;
        }
        window_trace.finish(fmt::format("outcome=complete window={} wrappers_joined={}", window, n));
    }
    barrier.finish(fmt::format("outcome=complete wrappers_joined={} producer_completion=not_implied", count));
    return answers;
}

}  // namespace vyn::cli
