/*
 * Sends one serve request over the daemon's seed socket and turns the reply frame into a typed
 * result or an I/O error. serve_exchange does the blocking round trip on the calling thread, while
 * serve_request_call runs it on a detached worker and waits a limited time on a slot both sides
 * share. The two helpers at the end go through the default timeout and narrow the result to a port
 * or to plain success. A timeout leaves the request's fate open, since the worker may still be
 * talking to the daemon.
 */
#include "vyn/daemon/serve_client.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "vyn/daemon/seed_socket.hpp"
#include "vyn/daemon/serve_records.hpp"

namespace vyn::daemon {

namespace {

// How much longer than its caller a worker keeps reading: a daemon that never
// answers would otherwise hold the thread (and its connection) for good.
constexpr std::chrono::milliseconds serve_worker_grace{5'000};

// The one-message channel between a call and its worker.
struct ServeCallSlot {
    std::mutex mu;
    std::condition_variable cv;
    // Stays empty until the worker's exchange returns; the inner expected then holds either the
    // reply or the exchange's own error.
    std::optional<std::expected<ServeResult, wire::IoError>> outcome;
    // Set instead of outcome when the exchange threw, so the caller wakes at once and does not sit
    // out its timeout.
    bool worker_gone = false;
};

}  // namespace

std::expected<ServeResult, wire::IoError> serve_exchange(
    std::string_view socket_name, const ServeRequest& request,
    std::optional<std::chrono::milliseconds> read_bound) {
    auto stream = seed_connect(socket_name);
    if (!stream) return std::unexpected(stream.error());
    if (auto sent =
            wire::write_frame(*stream, wire::envelope_new("serve_request", serve_request_json(request)));
        !sent)
        return std::unexpected(sent.error());
    // The clock starts after the request is written, so read_bound limits the wait for the reply
    // and not the connect or the write.
    std::optional<wire::Deadline> deadline;
    if (read_bound) deadline = std::chrono::steady_clock::now() + *read_bound;
    auto reply = wire::read_frame(*stream, deadline);
    if (!reply) return std::unexpected(reply.error());
    if (reply->kind != "serve_result")
        return std::unexpected(wire::IoError::invalid_data("SERVE_UNEXPECTED_REPLY: " + reply->kind));
    auto result = serve_result_read(reply->payload);
    if (!result) return std::unexpected(wire::IoError::invalid_data(result.error()));
    return std::move(*result);
}

std::expected<ServeResult, wire::IoError> serve_request_call(std::string_view socket_name,
                                                             const ServeRequest& request,
                                                             std::chrono::milliseconds timeout) {
    // Shared ownership, because a caller that times out returns while the worker still has to lock
    // and fill the slot.
    auto slot = std::make_shared<ServeCallSlot>();
    try {
        // The name and request are copied for the same reason: the caller's own may be gone by
        // then. A timeout of 2,000 ms gives the worker a read bound of 7,000 ms.
        std::thread([slot, name = std::string(socket_name), request, bound = timeout + serve_worker_grace] {
            std::optional<std::expected<ServeResult, wire::IoError>> outcome;
            try {
                outcome.emplace(serve_exchange(name, request, bound));
            } catch (...) {
                // Ends without an outcome; the caller learns it below.
            }
            std::lock_guard lock(slot->mu);
            if (outcome)
                slot->outcome = std::move(outcome);
            else
                slot->worker_gone = true;
            slot->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::unexpected(
            wire::IoError{wire::IoError::Kind::Other, std::string(serve_worker_gone_text), {}});
    }
    std::unique_lock lock(slot->mu);
    // The predicate also covers a worker that finished before this wait began, whose notification
    // nobody heard.
    if (!slot->cv.wait_for(lock, timeout, [&] { return slot->outcome.has_value() || slot->worker_gone; }))
        return std::unexpected(wire::IoError::timed_out(std::string(serve_unconfirmed_text)));
    if (!slot->outcome)
        return std::unexpected(
            wire::IoError{wire::IoError::Kind::Other, std::string(serve_worker_gone_text), {}});
    return std::move(*slot->outcome);
}

std::expected<ServeResult, wire::IoError> serve_request_call_default(std::string_view socket_name,
                                                                     const ServeRequest& request) {
    return serve_request_call(socket_name, request, serve_call_default_timeout);
}

std::expected<std::uint16_t, wire::IoError> serve_docs_port_query(std::string_view socket_name) {
    auto result = serve_request_call_default(socket_name, serve_op::DocsStatus{});
    if (!result) return std::unexpected(result.error());
    auto other = [](std::string text) {
        return std::unexpected(wire::IoError{wire::IoError::Kind::Other, std::move(text), {}});
    };
    if (auto* refused = std::get_if<serve_outcome::Refused>(&*result)) return other(refused->error);
    if (auto* status = std::get_if<serve_outcome::DocsStatus>(&*result)) {
        // Port 0 counts as no port, so it falls through to the failure text.
        if (status->port && *status->port != 0) return *status->port;
        if (status->error) return other(fmt::format("{} \u2014 {}", docs_listener_unavailable_text, *status->error));
        return other(std::string(docs_listener_unavailable_text));
    }
    return other(std::string(docs_listener_unreported_text));
}

std::expected<void, wire::IoError> serve_reconcile_request(std::string_view socket_name) {
    auto result = serve_request_call_default(socket_name, serve_op::Reconcile{});
    if (!result) return std::unexpected(result.error());
    // A reconcile is answered with the resulting list; its arrival is the success, and the entries
    // are dropped.
    if (std::holds_alternative<serve_outcome::Listed>(*result)) return {};
    if (auto* refused = std::get_if<serve_outcome::Refused>(&*result))
        return std::unexpected(wire::IoError{wire::IoError::Kind::Other, refused->error, {}});
    return std::unexpected(wire::IoError::invalid_data("SERVE_UNEXPECTED_REPLY: reconcile"));
}

}  // namespace vyn::daemon
