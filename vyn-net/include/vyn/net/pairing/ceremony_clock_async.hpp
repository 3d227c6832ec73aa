#pragma once
// Readings of a ceremony clock awaited from an Asio runtime, so that a query
// in flight (seconds, under the clock's lock) never holds a runtime thread:
//
//   std::uint64_t now = co_await async_ceremony_clock_now(clock, asio::use_awaitable);
//
// The reading runs on the clock's worker thread; the completion runs on the
// caller's executor. Include only where Asio is used.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <utility>

#include "vyn/net/pairing/ceremony_clock.hpp"

namespace vyn::net {

namespace detail {

// Starts `read(clock, done)` and hands its value to the handler on the
// handler's own executor, keeping that executor busy until then.
template <typename Value, typename Token, typename Read>
auto async_clock_reading(CeremonyClock& clock, Token&& token, Read read) {
    return asio::async_initiate<Token, void(Value)>(
        [&clock, read](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            read(clock, [handler = std::move(handler), work = std::move(work)](Value value) mutable {
                auto ex = work.get_executor();
                asio::post(ex,
                           [handler = std::move(handler), value]() mutable { std::move(handler)(value); });
                work.reset();
            });
        },
        token);
}

}  // namespace detail

template <typename Token>
auto async_ceremony_clock_now(CeremonyClock& clock, Token&& token) {
    return detail::async_clock_reading<std::uint64_t>(
        clock, std::forward<Token>(token), [](CeremonyClock& c, auto done) { c.now_async(std::move(done)); });
}

template <typename Token>
auto async_ntp_clock_state(CeremonyClock& clock, Token&& token) {
    return detail::async_clock_reading<NtpClockReading>(
        clock, std::forward<Token>(token),
        [](CeremonyClock& c, auto done) { c.state_async(std::move(done)); });
}

}  // namespace vyn::net
