#include "vyn/web/proxy/web_answer.hpp"

#include <fmt/format.h>

#include "vyn/net/registry/registry_lookup.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/message_locate.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/web/routes/message_page.hpp"
#include "vyn/web/routes/web_routes.hpp"

namespace vyn::web {

namespace wm = net::webmsg;

namespace {

std::string answer_trimmed(std::string_view text) {
    while (!text.empty() && std::string_view(" \t\r\n\f\v").find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    return std::string(text);
}

class NodeWebServices final : public wm::WebOwnerServices {
  public:
    explicit NodeWebServices(WebAnswerEnv env) : env_(std::move(env)) {}

    std::optional<std::string> host_name() override {
        if (!host_) host_ = env_.host_name ? env_.host_name() : std::nullopt;
        return *host_;
    }

    bool web_access_admits(std::string_view asker, std::optional<std::string_view> endpoint) override {
        return policy::access::access_admit_surface(endpoint.value_or(""), asker, "WEB", false) !=
               policy::access::InboundAdmission::Refused;
    }

    bool endpoint_hosted_by(std::string_view endpoint, std::string_view node) override {
        const auto host = net::registry::registry_endpoint_node(env_.home, endpoint);
        return host && *host == node;
    }

    wm::WebRouteTarget web_route(std::string_view path) override {
        wm::WebRouteTarget target;
        const auto name = host_name();
        if (!name) return target;
        // Another node may read a message page only when a node of its own holds
        // the message's owner or sender: ids leak through replies, and the
        // node's WEB rule alone would open every endpoint's messages to it.
        if (auto id = message_facet_id(path, *name)) {
            target.asker_hosts_one_of.emplace();
            auto located = store::message_locate(env_.home, *id);
            if (located)
                if (const auto* m = std::get_if<store::LocatedMessage>(&*located))
                    *target.asker_hosts_one_of = {m->owner, m->from_id};
            return target;
        }
        if (auto entry = served_entry_for_path(env_.home, *name, path)) {
            target.endpoint = entry->origin;
            if (entry->audience) target.asker_hosts_one_of = std::vector<std::string>{*entry->audience};
        }
        return target;
    }

    wm::WebAnswer web_answer(const wm::Web& request) override {
        const auto name = host_name();
        const auto docs_root = env_.home / "docs";
        WebRoute route = route_web_request(env_.home, docs_root, name.value_or(""), request.path,
                                           request.query, request.head);
        if (auto* file = std::get_if<route::File>(&route)) return file_answer(*file, request.range);
        return collected(finish_route(std::move(route), request.head, request.range));
    }

    bool origin_ties(std::string_view origin, std::string_view audience, std::string_view path) override {
        const std::optional<std::string> id{std::string(origin)};
        return store::user_msg_names_path(id, store::find_sent_record(env_.home, origin), audience, path);
    }

    bool path_found(std::string_view path) override {
        auto kind = sys::entry_kind(std::string(path), true);
        return kind && *kind != sys::EntryKind::Missing;
    }

    wm::RegistryAnswer record_served_entry(const wm::ServeFor& request, std::uint64_t now_ms) override {
        if (!env_.record_scoped)
            return wm::registry_answer::Failed{"no serve host was given to these web routes"};
        return env_.record_scoped(request, now_ms);
    }

    std::expected<std::uint16_t, std::string> docs_port() override {
        if (!env_.docs_port) return std::unexpected(std::string("no docs server was given to these web routes"));
        return env_.docs_port();
    }

  private:
    // The owner's plain answer for a file it cannot serve.
    static wm::WebAnswer owner_text(std::uint16_t status, std::string text) {
        wm::WebAnswer a;
        a.status = status;
        a.headers = {{"content-type", "text/plain; charset=utf-8"},
                     {"content-length", std::to_string(text.size())}};
        a.body = std::move(text);
        return a;
    }

    static wm::WebAnswer file_answer(const route::File& file, const std::optional<std::string>& range) {
        auto fd = sys::open_read(file.path);
        if (!fd) {
            if (fd.error() == std::errc::no_such_file_or_directory)
                return owner_text(404, "NOT_FOUND: served resource " + file.path.filename().string() + "\n");
            return owner_text(500, "READ_FAIL: " + fd.error().message() + "\n");
        }
        auto size = sys::fd_byte_size(*fd);
        if (!size) return owner_text(500, "READ_FAIL: " + size.error().message() + "\n");
        const RangePlan plan = range_plan(*size, file.content_type, range);
        wm::WebAnswer a;
        a.status = plan.status;
        for (auto& h : range_plan_headers(plan))
            a.headers.push_back({h.name, h.value});
        a.body = wm::WebFileBody{file.path.string(), plan.offset, plan.length};
        return a;
    }

    static wm::WebAnswer collected(HttpResponse response) {
        wm::WebAnswer a;
        a.status = response.status;
        for (auto& h : response.headers)
            a.headers.push_back({h.name, h.value});
        a.body = response.text();
        return a;
    }

    WebAnswerEnv env_;
    std::optional<std::optional<std::string>> host_;
};

}  // namespace

std::unique_ptr<wm::WebOwnerServices> node_web_services(const WebAnswerEnv& env) {
    return std::make_unique<NodeWebServices>(env);
}

std::string web_answer_line(std::uint64_t stream_id, std::string_view peer, std::string_view first_line,
                            const wm::WebServeOutcome& outcome) {
    const std::string_view family = outcome.serve_for ? "WEB_SERVE_FOR" : "WEB_STREAM";
    using Kind = wm::WebServeOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Refused:
        case Kind::Failed:
            return fmt::format("{}: stream={} origin={} outcome={} reason={}", family, stream_id, peer,
                               outcome.kind == Kind::Refused ? "refused" : "failed",
                               answer_trimmed(outcome.message));
        case Kind::Broken:
            return fmt::format("{}: stream={} origin={} outcome=broken reason={}", family, stream_id, peer,
                               answer_trimmed(outcome.message));
        case Kind::Sent:
            break;
    }
    if (!outcome.serve_for)
        return fmt::format("WEB_STREAM: stream={} origin={} outcome=sent status={} bytes={} path={}",
                           stream_id, peer, outcome.status, outcome.bytes, outcome.path);
    const auto first = wm::web_opener_decode(first_line);
    const auto* request = first ? std::get_if<wm::ServeFor>(&*first) : nullptr;
    return fmt::format("WEB_SERVE_FOR: stream={} origin={} outcome=registered name={} ttl_ms={} audience={}",
                       stream_id, peer, outcome.reply ? outcome.reply->served_name : std::string(),
                       request ? request->ttl_ms : 0, request ? request->audience : std::string());
}

std::expected<wm::WebServeOutcome, std::string> answer_web_stream_on(
    wm::WebStreamSink& sink, std::uint64_t stream_id, std::string_view peer, std::string_view first_line,
    wm::WebOwnerServices& services, std::uint64_t now_ms) {
    auto outcome = wm::web_serve_stream(first_line, peer, services, sink, now_ms);
    (void)proto::emit_line(web_answer_line(stream_id, peer, first_line, outcome));
    if (outcome.kind == wm::WebServeOutcome::Kind::Broken) return std::unexpected(outcome.message);
    return outcome;
}

}  // namespace vyn::web
