#include "vyn/daemon/brainproc/web_wiring.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/serve_host.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/net/webmsg/owner_stream.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/message_locate.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::daemon {

namespace {

namespace wm = net::webmsg;

std::uint64_t web_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view without_trailing_space(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

class HomeWebOwner final : public wm::WebOwnerServices {
  public:
    HomeWebOwner(std::filesystem::path home, WebViewHooks view) : home_(std::move(home)), view_(std::move(view)) {}

    std::optional<std::string> host_name() override { return store::computer_name(); }

    bool web_access_admits(std::string_view asker_node, std::optional<std::string_view> endpoint) override {
        return policy::access::access_admit_surface(endpoint.value_or(""), asker_node, "WEB", false) !=
               policy::access::InboundAdmission::Refused;
    }

    bool endpoint_hosted_by(std::string_view endpoint, std::string_view node) override {
        return node_hosting_endpoint(home_, endpoint) == node;
    }

    wm::WebRouteTarget web_route(std::string_view path) override {
        if (view_.route) return view_.route(path);
        return {};
    }

    wm::WebAnswer web_answer(const wm::Web& request) override {
        if (view_.answer) return view_.answer(request);
        wm::WebAnswer answer;
        answer.status = 501;
        answer.headers = {wm::WebHeader{"content-type", "text/plain; charset=utf-8"}};
        answer.body = std::string(web_view_not_built_text);
        return answer;
    }

    // Only a message this node sent to that endpoint, a person's message that
    // writes the path out whole, ties the two: a request without one is
    // refused, so no peer can have an arbitrary file published to itself.
    bool origin_ties(std::string_view origin, std::string_view audience, std::string_view path) override {
        const std::optional<std::string> id{std::string(origin)};
        return store::user_msg_names_path(id, store::find_sent_record(home_, origin), audience, path);
    }

    bool path_found(std::string_view path) override {
        auto kind = sys::entry_kind(std::filesystem::path(path), true);
        return kind && *kind != sys::EntryKind::Missing;
    }

    wm::RegistryAnswer record_served_entry(const wm::ServeFor& request, std::uint64_t now_ms) override {
        auto result =
            serve_apply(home_, serve_op::AddScoped{request.path, std::nullopt, request.origin, request.ttl_ms,
                                                   request.audience},
                        now_ms);
        if (!result) return wm::registry_answer::Failed{result.error().text()};
        if (auto* entry = std::get_if<serve_outcome::Entry>(&*result))
            return wm::registry_answer::Recorded{std::move(entry->entry)};
        if (auto* refused = std::get_if<serve_outcome::Refused>(&*result))
            return wm::registry_answer::Refused{std::move(refused->error)};
        return wm::registry_answer::Other{};
    }

    std::expected<std::uint16_t, std::string> docs_port() override {
        auto port = serve_docs_port_query(daemon_socket_name_in(home_, DaemonSocket::Seed));
        if (!port) return std::unexpected(port.error().text());
        return *port;
    }

  private:
    std::filesystem::path home_;
    WebViewHooks view_;
};

// The owner's end of the stream over the worker's broker client.
class BrokerStreamSink final : public wm::WebStreamSink {
  public:
    BrokerStreamSink(wire::BrokerClient& client, std::uint64_t stream_id) : client_(client), stream_id_(stream_id) {}
    bool write(std::string_view line, bool finish) override {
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

brain::dispatch::DispatchOutcome answer_serve_for(const wm::ServeFor& request, brain::dispatch::StreamCall& call,
                                                  wm::WebOwnerServices& services) {
    BrokerStreamSink sink(call.client, call.stream_id);
    const auto answer = wm::serve_for_answer(request, call.peer, services, web_now_ms());
    const std::string line = std::visit([](const auto& record) { return net::wire::ndjson_encode_line(wm::WebRecord(record)); },
                                        answer);
    const bool sent = sink.write(line, true);
    if (const auto* reply = std::get_if<wm::ServeForReply>(&answer)) {
        if (!sent) return brain::dispatch::DispatchOutcome::failed(sink.error().value_or("write failed"));
        (void)proto::emit_line(fmt::format(
            "WEB_SERVE_FOR: stream={} origin={} outcome=registered name={} ttl_ms={} audience={}", call.stream_id,
            call.peer, reply->served_name, request.ttl_ms, request.audience));
        return brain::dispatch::DispatchOutcome::served("Sent { status: 200, bytes: 0 }");
    }
    const auto& err = std::get<wm::WebErr>(answer);
    (void)proto::emit_line(fmt::format("WEB_SERVE_FOR: stream={} origin={} outcome={} reason={}", call.stream_id,
                                       call.peer, err.refused ? "refused" : "failed",
                                       without_trailing_space(err.message)));
    if (!sent) return brain::dispatch::DispatchOutcome::failed(sink.error().value_or("write failed"));
    return brain::dispatch::DispatchOutcome::served(err.refused ? "Refused" : "Failed");
}

}  // namespace

std::optional<std::string> node_hosting_endpoint(const std::filesystem::path& home, std::string_view endpoint) {
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    for (const auto& subnet : subnets.subnets) {
        auto text = sys::read_file_bounded(store::registry_dir_path_in(home) / (subnet.name + ".json"),
                                           proto::limits::home_document_bytes);
        if (!text) continue;
        auto registry = net::registry::subnet_registry_from_text(*text);
        if (!registry) continue;
        auto it = registry->by_id.find(std::string(endpoint));
        if (it != registry->by_id.end() && !it->second.empty()) return it->second.front().node;
    }
    return std::nullopt;
}

std::unique_ptr<wm::WebOwnerServices> web_owner_services_for_home(const std::filesystem::path& home,
                                                                  WebViewHooks view) {
    return std::make_unique<HomeWebOwner>(home, std::move(view));
}

brain::dispatch::StreamHandler web_stream_handler(const std::filesystem::path& home, WebViewHooks view) {
    return [home, view](brain::dispatch::StreamCall& call) {
        auto services = web_owner_services_for_home(home, view);
        const std::string first = call.opener.dump();
        auto opener = wm::web_opener_decode(first);
        if (opener)
            if (const auto* serve_for = std::get_if<wm::ServeFor>(&*opener))
                return answer_serve_for(*serve_for, call, *services);
        BrokerStreamSink sink(call.client, call.stream_id);
        wm::web_serve_stream(first, call.peer, *services, sink, web_now_ms());
        if (sink.error()) return brain::dispatch::DispatchOutcome::failed(*sink.error());
        return brain::dispatch::DispatchOutcome::served(opener ? "Web" : "BadRequest");
    };
}

net::xnode::ServeForRequest serve_for_request_for_home(const std::filesystem::path& home) {
    return [home](const net::xnode::HelperServeJob& job, std::string_view path, std::uint64_t ttl_ms) {
        using Out = net::xnode::ServeForOutcome;
        const auto result = wm::request_serve_for(daemon_socket_name_in(home, DaemonSocket::Broker), home,
                                                  job.sender_node, path, job.recipient, ttl_ms, job.msg_id);
        switch (result.kind) {
            case wm::ServeForResult::Kind::Served:
                return Out{Out::Kind::Served, result.reply ? result.reply->url : std::string()};
            case wm::ServeForResult::Kind::OwnerError:
                return Out{result.refused ? Out::Kind::Refused : Out::Kind::Failed, result.message};
            case wm::ServeForResult::Kind::Failed:
            case wm::ServeForResult::Kind::Unanswered:
                break;
        }
        return Out{Out::Kind::Unanswered, result.message};
    };
}

}  // namespace vyn::daemon
