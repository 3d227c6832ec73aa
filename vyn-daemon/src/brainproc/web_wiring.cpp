/*
 * Connects the web message services to one daemon home, in both directions: it answers web streams
 * that arrive through the broker, and it asks the home's broker to have a path served for a helper
 * job. Each incoming stream gets its own set of services and a sink that writes the answer through
 * the call's broker client. The callables returned hold their own copy of the home path, so they
 * do not depend on the caller's argument staying alive.
 */
#include "vyn/daemon/brainproc/web_wiring.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/serve_host.hpp"
#include "vyn/net/webmsg/owner_stream.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/web/proxy/web_answer.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::daemon {

namespace {

namespace wm = net::webmsg;

// A time before 1970 is given as 0, since a negative count would wrap to a huge unsigned value.
std::uint64_t web_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The owner's end of the stream over the worker's broker client.
class BrokerStreamSink final : public wm::WebStreamSink {
  public:
    // The client is held by reference, so the sink must not outlive the call that supplied it.
    BrokerStreamSink(wire::BrokerClient& client, std::uint64_t stream_id) : client_(client), stream_id_(stream_id) {}
    bool write(std::string_view line, bool finish) override {
        // The interface reports only true or false, so the error text is kept aside for
        // web_stream_handler. A later successful send does not clear it.
        auto sent = wire::broker_net_stream_send(client_, stream_id_, line, std::nullopt, finish);
        if (!sent) error_ = sent.error().text();
        return sent.has_value();
    }
    const std::optional<std::string>& error() const { return error_; }

  private:
    wire::BrokerClient& client_;
    std::uint64_t stream_id_;
    std::optional<std::string> error_;
};

}  // namespace

std::unique_ptr<wm::WebOwnerServices> web_owner_services_for_home(const std::filesystem::path& home) {
    web::WebAnswerEnv env;
    env.home = home;
    env.host_name = [] { return store::computer_name(); };
    // home is captured by value because the services are used after this function has returned.
    env.record_scoped = [home](const wm::ServeFor& request, std::uint64_t now_ms) -> wm::RegistryAnswer {
        auto result = serve_apply(
            home, serve_op::AddScoped{request.path, std::nullopt, request.origin, request.ttl_ms, request.audience},
            now_ms);
        // Failed means serve_apply itself gave an error; Refused means it ran and turned the
        // request down. An outcome that is neither an entry nor a refusal becomes Other.
        if (!result) return wm::registry_answer::Failed{result.error().text()};
        if (auto* entry = std::get_if<serve_outcome::Entry>(&*result))
            return wm::registry_answer::Recorded{std::move(entry->entry)};
        if (auto* refused = std::get_if<serve_outcome::Refused>(&*result))
            return wm::registry_answer::Refused{std::move(refused->error)};
        return wm::registry_answer::Other{};
    };
    env.docs_port = [home]() -> std::expected<std::uint16_t, std::string> {
        // The docs port is asked for at the Seed socket, while serve_for_request_for_home goes to
        // the Broker socket of the same home.
        auto port = serve_docs_port_query(daemon_socket_name_in(home, DaemonSocket::Seed));
        if (!port) return std::unexpected(port.error().text());
        return *port;
    };
    return web::node_web_services(env);
}

brain::dispatch::StreamHandler web_stream_handler(const std::filesystem::path& home) {
    return [home](brain::dispatch::StreamCall& call) {
        auto services = web_owner_services_for_home(home);
        BrokerStreamSink sink(call.client, call.stream_id);
        // An indent of -1 gives compact JSON on one line. With the replace handler, bytes that are
        // not UTF-8 become replacement characters; the default handler would throw here.
        const std::string first = call.opener.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        auto outcome = web::answer_web_stream_on(sink, call.stream_id, call.peer, first, *services, web_now_ms());
        // The sink's send error is preferred when there is one, and the outcome's own error is
        // used otherwise.
        if (!outcome) return brain::dispatch::DispatchOutcome::failed(sink.error().value_or(outcome.error()));
        return brain::dispatch::DispatchOutcome::served(wm::web_serve_outcome_text(*outcome));
    };
}

net::xnode::ServeForRequest serve_for_request_for_home(const std::filesystem::path& home) {
    return [home](const net::xnode::HelperServeJob& job, std::string_view path, std::uint64_t ttl_ms) {
        using Out = net::xnode::ServeForOutcome;
        const auto result = wm::request_serve_for(daemon_socket_name_in(home, DaemonSocket::Broker), home,
                                                  job.sender_node, path, job.recipient, ttl_ms, job.msg_id);
        switch (result.kind) {
            case wm::ServeForResult::Kind::Served:
                // A request can count as served without a reply, and the URL is then an empty
                // string.
                return Out{Out::Kind::Served, result.reply ? result.reply->url : std::string()};
            case wm::ServeForResult::Kind::OwnerError:
                // The owner did answer here, so refused tells a decision against the request from
                // a failure to carry it out.
                return Out{result.refused ? Out::Kind::Refused : Out::Kind::Failed, result.message};
            case wm::ServeForResult::Kind::Failed:
            case wm::ServeForResult::Kind::Unanswered:
                break;
        }
        // Failed and Unanswered both end here, so the caller sees one outcome and only the message
        // tells them apart.
        return Out{Out::Kind::Unanswered, result.message};
    };
}

}  // namespace vyn::daemon
