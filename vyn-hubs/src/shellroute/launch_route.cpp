// Shell launch routing over the drive socket: the daemon's answer to a launch
// request, and the asking side's worker and classification.
#include "vyn/hubs/shellroute/launch_route.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

namespace vyn::hubs {

namespace {

namespace fs = std::filesystem;

// ---- Record reading: an object by key, or an array in field order ----

struct LaunchFieldReader {
    const wire::Json& payload;
    std::string_view record;
    std::size_t count;

    std::expected<void, std::string> shape() const {
        if (payload.is_object()) return {};
        if (payload.is_array()) {
            if (payload.size() < count)
                return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                                   payload.size(), record, count));
            return {};
        }
        return std::unexpected(fmt::format("invalid type, expected struct {}", record));
    }
    // The field's value, or null when an object lacks it.
    const wire::Json* at(std::string_view key, std::size_t index) const {
        if (payload.is_array()) return &payload[index];
        auto found = payload.find(std::string(key));
        return found == payload.end() ? nullptr : &*found;
    }
    std::expected<std::string, std::string> text(std::string_view key, std::size_t index) const {
        const auto* value = at(key, index);
        if (!value) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!value->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
        return value->get<std::string>();
    }
    std::expected<std::optional<std::string>, std::string> maybe_text(std::string_view key, std::size_t index) const {
        const auto* value = at(key, index);
        if (!value || value->is_null()) return std::optional<std::string>{};
        if (!value->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
        return std::optional<std::string>(value->get<std::string>());
    }
};

// ---- The channel from the worker to the waiting side ----

using LaunchReport = std::variant<ShellLaunchAck, ShellLaunchResult, std::string>;  // Acked, Reported, Broken

struct LaunchChannel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<LaunchReport> reports;
    bool sender_done = false;
    bool receiver_gone = false;
};

// False when the waiting side has gone.
bool launch_channel_send(LaunchChannel& channel, LaunchReport report) {
    std::lock_guard lock(channel.mu);
    if (channel.receiver_gone) return false;
    channel.reports.push_back(std::move(report));
    channel.cv.notify_all();
    return true;
}

void launch_channel_close(LaunchChannel& channel) {
    std::lock_guard lock(channel.mu);
    channel.sender_done = true;
    channel.cv.notify_all();
}

// The next report; none when the worker ended without one or the deadline passed.
std::optional<LaunchReport> launch_channel_recv(LaunchChannel& channel,
                                                std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(channel.mu);
    const auto ready = [&] { return !channel.reports.empty() || channel.sender_done; };
    if (deadline)
        channel.cv.wait_until(lock, *deadline, ready);
    else
        channel.cv.wait(lock, ready);
    if (channel.reports.empty()) return std::nullopt;
    auto report = std::move(channel.reports.front());
    channel.reports.pop_front();
    return report;
}

void shell_launch_worker(const std::shared_ptr<LaunchChannel>& channel, const std::string& socket_name,
                         const ShellLaunchReq& req) {
    const auto broken = [&](std::string text) { (void)launch_channel_send(*channel, std::move(text)); };
    auto conn = drive_connect(socket_name);
    if (!conn)
        return broken(fmt::format("LAUNCH_ROUTE_NO_DAEMON: no daemon answered the drive control socket ({})",
                                  conn.error().text()));
    if (auto sent = wire::write_frame(*conn, wire::envelope_new(std::string(shell_launch_word),
                                                                shell_launch_req_encode(req)));
        !sent)
        return broken(fmt::format("LAUNCH_ROUTE_NO_DAEMON: the launch request never reached a daemon ({})",
                                  sent.error().text()));
    auto first = wire::read_frame(*conn);
    if (!first)
        return broken(fmt::format("LAUNCH_ROUTE_NO_DAEMON: the daemon hung up before accepting ({})",
                                  first.error().text()));
    if (first->kind != shell_launch_ack_word)
        return broken(fmt::format("LAUNCH_ROUTE_NO_DAEMON: expected a launch ack, got kind={}", first->kind));
    auto ack = shell_launch_ack_decode(first->payload);
    if (!ack) return broken(fmt::format("LAUNCH_ROUTE_NO_DAEMON: unreadable launch ack ({})", ack.error()));
    const bool accepted = ack->accepted;
    if (!launch_channel_send(*channel, *ack) || !accepted) return;
    auto second = wire::read_frame(*conn);
    if (!second)
        return broken(
            fmt::format("the accepting daemon hung up before reporting the outcome ({})", second.error().text()));
    // Whatever its kind word, a payload that reads as an outcome is the outcome.
    auto result = shell_launch_result_decode(second->payload);
    if (!result) return broken(fmt::format("unreadable launch outcome ({})", result.error()));
    (void)launch_channel_send(*channel, *result);
}

std::string launch_short_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

LaunchRouteError launch_route_error(LaunchRouteError::Kind kind, std::string text) {
    return LaunchRouteError{kind, std::move(text)};
}

}  // namespace

// ---- Records ----

wire::Json shell_launch_req_encode(const ShellLaunchReq& req) {
    wire::Json j = wire::Json::object();
    j["owner"] = req.owner;
    j["shell_id"] = req.shell_id;
    j["qavery"] = req.qavery;
    return j;
}

wire::Json shell_launch_ack_encode(const ShellLaunchAck& ack) {
    wire::Json j = wire::Json::object();
    j["accepted"] = ack.accepted;
    if (ack.reason) j["reason"] = *ack.reason;
    return j;
}

wire::Json shell_launch_result_encode(const ShellLaunchResult& result) {
    wire::Json j = wire::Json::object();
    if (result.pid) j["pid"] = *result.pid;
    if (result.error) j["error"] = *result.error;
    return j;
}

std::expected<ShellLaunchReq, std::string> shell_launch_req_decode(const wire::Json& payload) {
    const LaunchFieldReader r{payload, "ShellLaunchReq", 3};
    if (auto ok = r.shape(); !ok) return std::unexpected(ok.error());
    auto owner = r.text("owner", 0);
    if (!owner) return std::unexpected(owner.error());
    auto shell = r.text("shell_id", 1);
    if (!shell) return std::unexpected(shell.error());
    auto qavery = r.text("qavery", 2);
    if (!qavery) return std::unexpected(qavery.error());
    return ShellLaunchReq{std::move(*owner), std::move(*shell), std::move(*qavery)};
}

std::expected<ShellLaunchAck, std::string> shell_launch_ack_decode(const wire::Json& payload) {
    const LaunchFieldReader r{payload, "ShellLaunchAck", 2};
    if (auto ok = r.shape(); !ok) return std::unexpected(ok.error());
    const auto* accepted = r.at("accepted", 0);
    if (!accepted) return std::unexpected(std::string("missing field `accepted`"));
    if (!accepted->is_boolean()) return std::unexpected(std::string("invalid type for `accepted`, expected a boolean"));
    auto reason = r.maybe_text("reason", 1);
    if (!reason) return std::unexpected(reason.error());
    return ShellLaunchAck{accepted->get<bool>(), std::move(*reason)};
}

std::expected<ShellLaunchResult, std::string> shell_launch_result_decode(const wire::Json& payload) {
    const LaunchFieldReader r{payload, "ShellLaunchResult", 2};
    if (auto ok = r.shape(); !ok) return std::unexpected(ok.error());
    ShellLaunchResult result;
    const wire::Json* pid = r.at("pid", 0);
    if (pid && !pid->is_null()) {
        if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > 0xFFFF'FFFFull)
            return std::unexpected(std::string("invalid type for `pid`, expected u32"));
        result.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
    }
    const wire::Json* error = r.at("error", 1);
    if (error && !error->is_null()) {
        if (!error->is_string()) return std::unexpected(std::string("invalid type for `error`, expected a string"));
        result.error = error->get<std::string>();
    }
    return result;
}

// ---- The daemon's side ----

fs::path canonical_or_given(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

bool qavery_roots_match(const fs::path& a, const fs::path& b) {
    return canonical_or_given(a) == canonical_or_given(b);
}

std::optional<std::string> shell_launch_refusal(const ShellLaunchReq& req, const ShellLaunchServeEnv& env) {
    const fs::path requested(req.qavery);
    if (!qavery_roots_match(env.daemon_root, requested))
        return fmt::format("LAUNCH_REFUSED_FOREIGN_HOME: this daemon serves qavery {} — the caller's instance lives "
                           "in {}, whose launches are not this daemon's to make",
                           env.daemon_root.string(), req.qavery);
    auto receipt = env.declares_receipt
                       ? env.declares_receipt(requested, req.owner, req.shell_id)
                       : std::expected<bool, std::string>(std::unexpected(std::string("no shell resolver")));
    if (!receipt)
        return fmt::format("LAUNCH_REFUSED_UNRESOLVED: {}/{} does not resolve to a launchable instance here ({})",
                           req.owner, req.shell_id, receipt.error());
    if (*receipt)
        return fmt::format("LAUNCH_REFUSED_RECEIPT: {}/{} declares a command_receipt whose launch does not take "
                           "this path (stdin already spawns broker-side; http refuses at spawn)",
                           req.owner, req.shell_id);
    return std::nullopt;
}

std::expected<void, wire::IoError> shell_launch_serve(const wire::StreamEnd& conn, const ShellLaunchReq& req,
                                                      const ShellLaunchServeEnv& env) {
    const auto reply = [&](std::string_view word, wire::Json payload) {
        return wire::write_frame(conn, wire::envelope_new(std::string(word), std::move(payload)));
    };
    if (auto refused = shell_launch_refusal(req, env))
        return reply(shell_launch_ack_word, shell_launch_ack_encode(ShellLaunchAck{false, std::move(*refused)}));
    if (auto acked = reply(shell_launch_ack_word, shell_launch_ack_encode(ShellLaunchAck{true, std::nullopt}));
        !acked)
        return acked;
    ShellLaunchResult result;
    auto launched = env.launch ? env.launch(fs::path(req.qavery), req.owner, req.shell_id)
                               : std::expected<std::uint32_t, std::string>(
                                     std::unexpected(std::string("this daemon cannot launch shells")));
    if (launched)
        result.pid = *launched;
    else
        result.error = launched.error();
    return reply(shell_launch_result_word, shell_launch_result_encode(result));
}

// ---- The asking side ----

std::string launch_route_error_text(const LaunchRouteError& error) {
    return error.text;
}
bool launch_not_accepted(const LaunchRouteError& error) {
    return error.kind == LaunchRouteError::Kind::NeverAccepted || error.kind == LaunchRouteError::Kind::Unanswered;
}
bool launch_unanswered(const LaunchRouteError& error) {
    return error.kind == LaunchRouteError::Kind::Unanswered;
}
bool launch_outcome_unknown(const LaunchRouteError& error) {
    return error.kind == LaunchRouteError::Kind::OutcomeUnknown;
}

std::expected<wire::Stream, wire::IoError> drive_connect(std::string_view socket_name) {
    auto conn = wire::transport_connect(socket_name);
    if (!conn) return std::unexpected(conn.error());
    if (auto hello = wire::send_hello(*conn, wire::Role::Brain); !hello) return std::unexpected(hello.error());
    return std::move(*conn);
}

std::expected<std::uint32_t, LaunchRouteError> shell_launch_route(std::string_view socket_name,
                                                                  std::string_view owner, std::string_view shell_id,
                                                                  const fs::path& root,
                                                                  std::chrono::milliseconds ack_timeout) {
    using K = LaunchRouteError::Kind;
    const ShellLaunchReq req{std::string(owner), std::string(shell_id), root.string()};
    auto channel = std::make_shared<LaunchChannel>();
    try {
        std::thread([channel, socket = std::string(socket_name), req] {
            shell_launch_worker(channel, socket, req);
            launch_channel_close(*channel);
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(launch_route_error(
            K::NeverAccepted, fmt::format("LAUNCH_ROUTE_NO_DAEMON: no worker for the launch ({})", e.what())));
    }
    // The worker may outlive this call; whatever it reports then finds no one.
    struct Leave {
        LaunchChannel& c;
        ~Leave() {
            std::lock_guard lock(c.mu);
            c.receiver_gone = true;
        }
    } leave{*channel};

    auto first = launch_channel_recv(*channel, std::chrono::steady_clock::now() + ack_timeout);
    if (!first)
        return std::unexpected(launch_route_error(
            K::Unanswered, fmt::format("LAUNCH_ROUTE_UNANSWERED: no launch ack within {} — a daemon that predates "
                                       "this op reads it and answers nothing",
                                       launch_short_duration(ack_timeout))));
    if (auto* broken = std::get_if<std::string>(&*first))
        return std::unexpected(launch_route_error(K::NeverAccepted, std::move(*broken)));
    if (std::holds_alternative<ShellLaunchResult>(*first))
        return std::unexpected(launch_route_error(K::NeverAccepted,
                                                  "LAUNCH_ROUTE_NO_DAEMON: outcome arrived without an accept — "
                                                  "protocol violation, treated as never accepted"));
    const auto& ack = std::get<ShellLaunchAck>(*first);
    if (!ack.accepted)
        return std::unexpected(launch_route_error(
            K::NeverAccepted,
            ack.reason.value_or("LAUNCH_REFUSED_UNSTATED: the daemon refused the launch without a reason")));

    auto second = launch_channel_recv(*channel, std::nullopt);
    if (!second)
        return std::unexpected(launch_route_error(K::OutcomeUnknown, "the accepting daemon never reported an outcome"));
    if (std::holds_alternative<ShellLaunchAck>(*second))
        return std::unexpected(launch_route_error(K::Failed, "the daemon acked twice — no outcome reported"));
    if (auto* broken = std::get_if<std::string>(&*second))
        return std::unexpected(launch_route_error(K::OutcomeUnknown, std::move(*broken)));
    const auto& result = std::get<ShellLaunchResult>(*second);
    if (result.pid) return *result.pid;
    if (result.error) return std::unexpected(launch_route_error(K::Failed, *result.error));
    return std::unexpected(launch_route_error(K::Failed, "the daemon reported neither a pid nor an error"));
}

std::expected<std::uint32_t, LaunchRouteError> shell_launch_route_default(std::string_view socket_name,
                                                                          std::string_view owner,
                                                                          std::string_view shell_id,
                                                                          const fs::path& root) {
    return shell_launch_route(socket_name, owner, shell_id, root, shell_launch_ack_timeout);
}

}  // namespace vyn::hubs
