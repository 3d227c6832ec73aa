#pragma once
// Awaiting an injected clock reading from a coroutine: the reading runs where
// its source puts it (the ceremony clock's worker), the coroutine resumes on
// its own executor.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <utility>

#include "vyn/net/pairing/join_outcome.hpp"

namespace vyn::net::detail {

template <class Value, class Reading, class Token>
auto await_clock_source(const Reading& read, Token&& token) {
    return asio::async_initiate<Token, void(Value)>(
        [&read](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            read([handler = std::move(handler), work = std::move(work)](Value value) mutable {
                auto ex = work.get_executor();
                asio::post(ex, [handler = std::move(handler), value]() mutable { std::move(handler)(value); });
                work.reset();
            });
        },
        token);
}

}  // namespace vyn::net::detail
