/*
 * Runs the socket side and the boot side of the service hub. The listener hands each accepted
 * connection within the bound to a detached thread, which takes the peer's hello and then answers
 * frames one at a time: reconcile and bind frames go through service_reconcile, status frames
 * through service_status_report. The boot thread makes one Boot pass, waits for the shared stop
 * flag and then stops the supervisors. Both sides share one ServiceHost through a shared_ptr, so a
 * detached thread can outlive the function that started it.
 */
#include "vyn/hubs/servicehost/service_hub.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "vyn/hubs/servicehost/service_reconcile.hpp"
#include "vyn/hubs/servicehost/service_records.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/conn_bounds.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::hubs::servicehost {

namespace {

using Clock = std::chrono::steady_clock;

// Holds one place under the connection bound for as long as it lives.
struct SvcConnSlot {
    // Shared rather than borrowed, because a detached connection thread may give its place back
    // after serve_service_listener has returned.
    std::shared_ptr<std::atomic<std::size_t>> open;
    ~SvcConnSlot() { open->fetch_sub(1); }
};

}  // namespace

std::expected<void, wire::IoError> serve_service_connection(const wire::Stream& conn, ServiceHost& host) {
    if (auto hello = wire::recv_hello(conn, wire::Role::Brain, Clock::now() + wire::hello_wait()); !hello)
        return std::unexpected(std::move(hello.error()));
    for (;;) {
        // The deadline is taken afresh for each frame, so it limits the wait for the next request
        // and not the length of the whole connection.
        auto frame = wire::read_frame(conn, Clock::now() + proto::limits::hub_idle_wait);
        // A failed read ends the conversation as a success, so a peer that leaves or stays idle is
        // no error to the caller. An undecodable payload or a failed write is one.
        if (!frame) return {};
        // Both kinds carry the same request record and get the same reply; they differ only in the
        // trigger, which decides how latches and the start mode are treated.
        if (frame->kind == kind_reconcile || frame->kind == kind_bind) {
            auto req = service_record_read<AdapterServiceReconcileReq>(frame->payload);
            if (!req) return std::unexpected(wire::IoError::invalid_data(req.error()));
            const auto trigger =
                frame->kind == kind_bind ? ReconcileTrigger::Bind : ReconcileTrigger::ReconcileRequest;
            auto outcomes = service_reconcile(host, trigger, req->adapter, restart_policy_default());
            auto reply = service_record_json(AdapterServiceReconciled{std::move(outcomes)});
            if (auto sent = wire::write_frame(
                    conn, wire::envelope_new(std::string(kind_reconciled), std::move(reply)));
                !sent)
                return std::unexpected(std::move(sent.error()));
        } else if (frame->kind == kind_status) {
            auto req = service_record_read<AdapterServiceStatusReq>(frame->payload);
            if (!req) return std::unexpected(wire::IoError::invalid_data(req.error()));
            auto report =
                service_record_json(AdapterServiceStatusReport{service_status_report(host, req->only)});
            if (auto sent = wire::write_frame(
                    conn, wire::envelope_new(std::string(kind_status_report), std::move(report)));
                !sent)
                return std::unexpected(std::move(sent.error()));
        } else {
            (void)proto::emit_line(
                *host.log,
                fmt::format("SERVICE_CONTROL_UNKNOWN_OP:{} — closing the connection", frame->kind));
            return {};
        }
    }
}

std::expected<void, wire::IoError> serve_service_listener(wire::Listener& listener,
                                                          std::shared_ptr<ServiceHost> host) {
    auto open = std::make_shared<std::atomic<std::size_t>>(0);
    for (;;) {
        auto conn = listener.accept();
        if (!conn) return std::unexpected(std::move(conn.error()));
        // fetch_add returns the count before this connection. With a bound of 8, the eighth sees 7
        // and stays; the ninth sees 8, takes its own count back and is dropped.
        if (open->fetch_add(1) >= proto::limits::hub_connections) {
            open->fetch_sub(1);
            continue;  // closed unread: the stream goes out of scope
        }
        // From here the slot owns the place counted above. The thread holds a copy, so the place
        // is freed when the thread ends, or at the end of this iteration if none could be made.
        std::shared_ptr<SvcConnSlot> slot(new SvcConnSlot{open});
        try {
            std::thread([conn = std::move(*conn), slot, host] {
                sys::set_thread_name("svc-conn");
                (void)serve_service_connection(conn, *host);
            }).detach();
        } catch (const std::system_error&) {
            // No thread for it: this connection is closed, and the hub keeps
            // serving once threads can be made again.
            std::this_thread::sleep_for(sys::accept_pause);
        }
    }
}

std::expected<void, wire::IoError> serve_service_socket(std::string_view socket,
                                                        std::shared_ptr<ServiceHost> host) {
    auto listener = wire::transport_listen(socket);
    if (!listener) return std::unexpected(std::move(listener.error()));
    return serve_service_listener(*listener, std::move(host));
}

void service_boot_thread(std::shared_ptr<ServiceHost> host, std::shared_ptr<std::atomic<bool>> stop) {
    for (const auto& outcome :
         service_reconcile(*host, ReconcileTrigger::Boot, std::nullopt, restart_policy_default()))
        (void)proto::emit_line(*host->log, fmt::format("SERVICE_BOOT:{}: {}", outcome.option,
                                                       service_outcome_display(outcome.outcome)));
    // Returns at once if the flag is already true. Otherwise the setter must also notify, since
    // storing true does not by itself wake this thread.
    stop->wait(false);
    supervisors_stop_all(*host);
}

// The caller owns a joinable thread: set the flag, notify, then join. Destroying it unjoined would
// terminate the process.
std::thread service_boot_thread_spawn(std::shared_ptr<ServiceHost> host,
                                      std::shared_ptr<std::atomic<bool>> stop) {
    return std::thread([host = std::move(host), stop = std::move(stop)] {
        sys::set_thread_name("svc-boot");
        service_boot_thread(host, stop);
    });
}

}  // namespace vyn::hubs::servicehost
