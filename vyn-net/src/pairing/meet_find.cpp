/*
 * Looks for a seed holder by probing again and again under the time step of the moment, until one
 * probe succeeds or a time window runs out. The entry coroutine fills in default clocks, wraps
 * endpoint and subnet into a probe function and hands it to the loop, which returns the attempt
 * count, the elapsed time and the last probe's outcome. A found address goes straight to the
 * caller; a failure is turned into a join error whose detail is built from those figures.
 */
#include "vyn/net/pairing/meet_find.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "clock_await.hpp"
#include "vyn/net/discovery/dht.hpp"
#include "vyn/net/pairing/meet.hpp"
#include "vyn/net/pairing/totp.hpp"

namespace vyn::net {

namespace {

using asio::awaitable;
using asio::use_awaitable;

// One counted probe at the step of the clock now.
awaitable<void> pairing_probe_attempt(const MeetProbeFn& probe, const ClockReading& clock, MeetLoopResult& out) {
    ++out.attempts;
    // Read afresh for each probe, since a search can cross a step boundary and a step kept from
    // the start would then be out of date.
    const std::uint64_t now = co_await detail::await_clock_source<std::uint64_t>(clock, use_awaitable);
    out.found = co_await probe(totp_step(now).step);
}

}  // namespace

awaitable<MeetLoopResult> pairing_probe_loop(MeetProbeFn probe, MeetFindTimes times, ClockReading clock) {
    const auto start = std::chrono::steady_clock::now();
    MeetLoopResult out;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        co_await pairing_probe_attempt(probe, clock, out);
        if (out.found) break;
        // Checked only after a failed probe, so neither a probe nor a pause is cut short at the
        // window's end. With a window of 60 s and a period of 5 s, a probe failing at 58 s still
        // pauses to 63 s; if the next fails too, the last one follows without a pause. A zero
        // window gives two probes at most.
        if (std::chrono::steady_clock::now() - start < times.window) {
            pause.expires_after(times.period);
            co_await pause.async_wait(use_awaitable);
            continue;
        }
        // The window has passed: one last probe at once, then the verdict.
        co_await pairing_probe_attempt(probe, clock, out);
        break;
    }
    // Whole seconds, rounded down: 59.9 s is reported as 59.
    out.elapsed_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    co_return out;
}

::vyn::wire::PairJoinError pairing_meet_failure(const MeetLoopResult& result, const MeetFindTimes& times,
                                         std::string_view families, const CeremonyClockReading& clock,
                                         bool verbose, std::optional<std::chrono::seconds> lookup_silence) {
    // The error may be read only when no value is held, hence the test first.
    const std::string last =
        (result.found ? std::string() : result.found.error().text()) + lookup_silence_note(lookup_silence);
    const auto deadline = std::chrono::duration_cast<std::chrono::seconds>(times.window).count();
    return ::vyn::wire::PairJoinError::no_seed_holder(no_member_detail(result.attempts, result.elapsed_secs,
                                                                static_cast<std::uint64_t>(deadline), families,
                                                                clock, last, verbose));
}

awaitable<std::expected<proto::EndpointAddr, ::vyn::wire::PairJoinError>> pairing_meet_find(quic::Endpoint endpoint,
                                                                                    std::string subnet,
                                                                                    bool verbose,
                                                                                    MeetFindSettings settings) {
    if (!settings.clock) settings.clock = ceremony_clock_reading_async();
    if (!settings.clock_state) settings.clock_state = ceremony_clock_reading_state_async();
    MeetProbeFn probe = [endpoint, subnet](std::uint64_t step) { return meet_probe(endpoint, subnet, step); };
    auto result = co_await pairing_probe_loop(std::move(probe), settings.times, settings.clock);
    if (result.found) co_return std::move(*result.found);
    CeremonyClockReading reading;
    // Without verbose the second clock is not consulted and the reading stays default-constructed.
    if (verbose)
        reading = co_await detail::await_clock_source<CeremonyClockReading>(settings.clock_state, use_awaitable);
    co_return std::unexpected(pairing_meet_failure(result, settings.times, quic::endpoint_family_label(endpoint),
                                                   reading, verbose, discovery::dht_bootstrap_silence()));
}

}  // namespace vyn::net
