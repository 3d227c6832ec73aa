/*
 * Talks to the service daemon over its socket: each call opens a connection, says hello in the
 * Brain role, writes one envelope, reads one back and decodes its payload. Status and other
 * control calls run the exchange on a detached thread and wait for it within a budget, so a
 * stalled daemon cannot hold the caller longer. Reconcile and bind run the same exchange on the
 * caller's own thread, bounded by a deadline on the read.
 */
#include "vyn/hubs/servicehost/service_client.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "vyn/wire/frame.hpp"

namespace vyn::hubs::servicehost {

namespace {

using Clock = std::chrono::steady_clock;

// The one-shot hand-over from the exchange thread to the caller.
struct SvcCallSlot {
    // Guards result and ended. The slot is shared by both sides, so a thread that finishes after
    // the caller has left still writes to live memory.
    std::mutex mu;
    std::condition_variable ready;
    std::optional<std::expected<wire::Envelope, wire::IoError>> result;
    bool ended = false;  // the thread is done, with or without a result
};

// The deadline is handed to the read alone; connect, hello and write are not bounded by it. A
// caller that needs a bound on the whole exchange goes through service_control_call.
std::expected<wire::Envelope, wire::IoError> svc_exchange(std::string_view socket, std::string kind,
                                                          ServiceJson payload,
                                                          std::optional<wire::Deadline> until) {
    auto conn = service_client_connect(socket);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto sent = wire::write_frame(*conn, wire::envelope_new(std::move(kind), std::move(payload))); !sent)
        return std::unexpected(std::move(sent.error()));
    return wire::read_frame(*conn, until);
}

}  // namespace

std::expected<wire::Stream, wire::IoError> service_client_connect(std::string_view socket) {
    auto conn = wire::transport_connect(socket);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto hello = wire::send_hello(*conn, wire::Role::Brain); !hello)
        return std::unexpected(std::move(hello.error()));
    return std::move(*conn);
}

// The wait covers thread start, connect, write and read together. With a budget of 500 ms the
// caller is back after about 500 ms at the latest, while the thread's read may go on until 1000
// ms. A timeout therefore does not tell whether the daemon acted on the request.
std::expected<wire::Envelope, wire::IoError> service_control_call(std::string_view socket,
                                                                  std::string_view kind,
                                                                  const ServiceJson& payload,
                                                                  std::chrono::milliseconds budget) {
    auto slot = std::make_shared<SvcCallSlot>();
    try {
        // Never joined: past the budget it finishes on its own and its result is
        // dropped. Its own read ends at twice the budget, so it never stays for good.
        std::thread([slot, socket = std::string(socket), kind = std::string(kind), payload,
                     until = Clock::now() + 2 * budget] {
            std::optional<std::expected<wire::Envelope, wire::IoError>> got;
            // An exception leaving a thread's function would end the process. Swallowed here, it
            // leaves got empty, and the caller sees a call that ended without a reply.
            try {
                got = svc_exchange(socket, kind, payload, until);
            } catch (...) {
            }
            std::lock_guard lock(slot->mu);
            slot->result = std::move(got);
            slot->ended = true;
            slot->ready.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // The thread could not be started, so nothing was sent and nothing will fill the slot.
        return std::unexpected(wire::IoError::from_os(e.code()));
    }
    std::unique_lock lock(slot->mu);
    // Waits on ended rather than on result, so an exchange that threw wakes the caller at once
    // instead of using up the budget. The predicate also covers a thread that finished before the
    // wait began.
    if (!slot->ready.wait_for(lock, budget, [&] { return slot->ended; }))
        return std::unexpected(
            wire::IoError::timed_out("the daemon did not answer within the service-control budget"));
    if (!slot->result) {
        auto eof = wire::IoError::unexpected_eof();
        eof.message = "the service-control call ended without a reply";
        return std::unexpected(std::move(eof));
    }
    return std::move(*slot->result);
}

std::expected<std::vector<ServiceStatus>, wire::IoError> service_status_call(
    std::string_view socket, const std::optional<std::string>& adapter, std::chrono::milliseconds budget) {
    auto reply = service_control_call(socket, kind_status,
                                      service_record_json(AdapterServiceStatusReq{adapter}), budget);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto report = service_record_read<AdapterServiceStatusReport>(reply->payload);
    // A reply that arrived but does not decode is reported as invalid data, apart from the
    // transport errors above.
    if (!report) return std::unexpected(wire::IoError::invalid_data(report.error()));
    return std::move(report->services);
}

namespace {

std::expected<std::vector<OptionOutcome>, wire::IoError> svc_reconcile_kind(std::string_view socket,
                                                                           std::string_view kind,
                                                                           std::string_view adapter,
                                                                           std::chrono::milliseconds wait) {
    // The deadline is fixed before the connection is opened, so time spent connecting and writing
    // is taken off the time left for the reply.
    auto reply = svc_exchange(socket, std::string(kind),
                              service_record_json(AdapterServiceReconcileReq{std::string(adapter)}),
                              Clock::now() + wait);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto reconciled = service_record_read<AdapterServiceReconciled>(reply->payload);
    if (!reconciled) return std::unexpected(wire::IoError::invalid_data(reconciled.error()));
    return std::move(reconciled->outcomes);
}

}  // namespace

std::expected<std::vector<OptionOutcome>, wire::IoError> service_reconcile_call(
    std::string_view socket, std::string_view adapter, std::chrono::milliseconds wait) {
    return svc_reconcile_kind(socket, kind_reconcile, adapter, wait);
}

std::expected<std::vector<OptionOutcome>, wire::IoError> service_bind_call(std::string_view socket,
                                                                          std::string_view adapter,
                                                                          std::chrono::milliseconds wait) {
    return svc_reconcile_kind(socket, kind_bind, adapter, wait);
}

}  // namespace vyn::hubs::servicehost
