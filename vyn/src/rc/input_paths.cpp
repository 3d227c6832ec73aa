#include "vyn/cli/rc/input_paths.hpp"

#include <limits>
#include <thread>

#include "vyn/cli/model/node_url.hpp"
#include "vyn/cli/rc/rc_target.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/store/serving/served_names.hpp"

namespace vyn::cli::rc {

namespace {

namespace ip = wire::input_path;

std::chrono::steady_clock::time_point ipw_now(const InputPathServices& services) {
    return services.now ? services.now() : std::chrono::steady_clock::now();
}

wire::InputPathOutcome ipw_declined(std::string_view reason) {
    return ip::Declined{std::string(reason)};
}

std::uint64_t ipw_expiry(std::uint64_t registered_at_ms) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return registered_at_ms > max - wire::input_path_reference_ms ? max
                                                                  : registered_at_ms + wire::input_path_reference_ms;
}

void ipw_run(BoundedReceiver<InputPathJob> jobs, InputPathServices services) {
    bool declining = false;
    while (auto job = jobs.recv()) {
        if (declining) {
            (void)job->reply.send(decline_input_paths(job->request, wire::input_path_owner_unanswered));
            continue;
        }
        auto [reply, stop] = register_input_paths(*job, services);
        (void)job->reply.send(std::move(reply));
        if (stop) declining = true;
    }
}

}  // namespace

InputPathAuthority input_path_authority(bool controlling, bool has_remote, std::string_view target) {
    if (!controlling) return {std::nullopt, std::string(wire::input_path_viewer)};
    if (!has_remote) return {std::nullopt, std::string(wire::input_path_local_controller)};
    return {rc_endpoint_part(target), {}};
}

wire::InputPathReply decline_input_paths(const wire::InputPathRequest& request, std::string_view reason) {
    wire::InputPathReply reply;
    reply.receipt_id = request.receipt_id;
    for (const auto& path : request.paths)
        reply.results.push_back(wire::InputPathResult{path, ipw_declined(reason)});
    return reply;
}

void SentInputLog::record(std::string_view bytes) {
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0x7F || b == 0x08) {
            // One character back, never across a break.
            while (!text_.empty() && (static_cast<unsigned char>(text_.back()) & 0xC0) == 0x80) text_.pop_back();
            if (!text_.empty() && text_.back() != '\n') text_.pop_back();
        } else if (b < 0x20) {
            if (text_.empty() || text_.back() != '\n') text_.push_back('\n');
        } else {
            text_.push_back(c);
        }
    }
    if (text_.size() > capacity) text_.erase(0, text_.size() - capacity);
}

bool SentInputLog::holds(std::string_view path) const {
    return !path.empty() && text_.find(path) != std::string::npos;
}

InputPathServices input_path_services_default() {
    InputPathServices services;
    services.serve = [](const daemon::ServeRequest& request,
                        std::chrono::milliseconds limit) -> std::expected<daemon::ServeResult, wire::IoError> {
        auto socket = daemon::seed_socket_name();
        if (!socket) return std::unexpected(wire::IoError{wire::IoError::Kind::Other, socket.error().text(), {}});
        return daemon::serve_request_call(*socket, request, limit);
    };
    services.entry_url = [](const store::ServedEntry& entry) -> std::expected<std::string, std::string> {
        auto context = resolve_docs_port();
        if (!context) return std::unexpected(context.error());
        return store::served_entry_url(context->label, context->port, entry);
    };
    return services;
}

std::pair<wire::InputPathReply, bool> register_input_paths(const InputPathJob& job,
                                                           const InputPathServices& services) {
    wire::InputPathReply reply;
    reply.receipt_id = job.request.receipt_id;
    bool stop = false;
    for (std::size_t i = 0; i < job.request.paths.size(); ++i) {
        const auto& path = job.request.paths[i];
        const auto now = ipw_now(services);
        const auto remaining = job.deadline > now
                                   ? std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - now)
                                   : std::chrono::milliseconds(0);
        wire::InputPathOutcome outcome;
        if (stop || remaining <= std::chrono::milliseconds(0)) {
            outcome = ipw_declined(wire::input_path_owner_unanswered);
        } else if (i >= job.sent.size() || !job.sent[i]) {
            outcome = ipw_declined(input_path_not_typed);
        } else {
            const daemon::ServeRequest request =
                daemon::serve_op::AddInputReference{path, job.request.receipt_id, job.audience,
                                                    job.request.received_at_ms};
            auto answer = services.serve(request, std::min<std::chrono::milliseconds>(remaining, input_path_call_limit));
            if (!answer) {
                outcome = ip::Unanswered{std::string(wire::input_path_owner_unanswered) + ": " + answer.error().text()};
                if (answer.error().kind == wire::IoError::Kind::TimedOut) stop = true;
            } else if (const auto* entry = std::get_if<daemon::serve_outcome::Entry>(&*answer)) {
                auto url = services.entry_url(entry->entry);
                if (!url)
                    outcome = ip::Unanswered{url.error()};
                else
                    outcome = ip::Registered{std::move(*url), ipw_expiry(entry->entry.registered_at_ms)};
            } else if (std::holds_alternative<daemon::serve_outcome::Missing>(*answer)) {
                outcome = ip::Missing{};
            } else if (const auto* refused = std::get_if<daemon::serve_outcome::Refused>(&*answer)) {
                outcome = ip::Declined{refused->error};
            } else {
                outcome = ipw_declined(wire::input_path_unexpected_reply);
            }
        }
        reply.results.push_back(wire::InputPathResult{path, std::move(outcome)});
    }
    return {std::move(reply), stop};
}

InputPathJobSender input_path_worker_start(InputPathServices services) {
    auto [sender, receiver] = make_bounded_channel<InputPathJob>(input_path_queue_capacity);
    std::thread(ipw_run, std::move(receiver), std::move(services)).detach();
    return std::move(sender);
}

InputPathJobSender input_path_worker_sender() {
    static const InputPathJobSender worker = input_path_worker_start(input_path_services_default());
    return worker;
}

std::optional<wire::InputPathReply> on_input_paths(const wire::InputPathRequest& request,
                                                   const InputPathAuthority& authority, const SentInputLog& sent,
                                                   const InputPathReplySender& replies,
                                                   const InputPathJobSender& worker,
                                                   std::chrono::steady_clock::time_point now) {
    if (request.paths.size() > input_path_request_max) return decline_input_paths(request, wire::input_path_limit);
    if (!authority.audience) return decline_input_paths(request, authority.reason);
    InputPathJob job{request, *authority.audience, replies, now + input_path_job_budget, {}};
    for (const auto& path : request.paths)
        job.sent.push_back(sent.holds(path));
    switch (worker.try_send(std::move(job))) {
        case OfferResult::Accepted:
            return std::nullopt;
        case OfferResult::Full:
            return decline_input_paths(request, wire::input_path_owner_busy);
        case OfferResult::Closed:
            break;
    }
    return decline_input_paths(request, wire::input_path_owner_unanswered);
}

}  // namespace vyn::cli::rc
