/*
 * Turns one parsed serve subcommand into a daemon request, sends it, and prints the typed reply as
 * text or, for listings, JSON. Each handler at the end wraps its action and enters serve_command,
 * which builds the request first, then makes sure the daemon runs, then finds its socket name and
 * calls it. The reply goes to serve_act_on_reply, which picks the output and the exit code: 0 for
 * success, 1 for errors and refusals. Output and errors go through the LanFirewallEnv passed
 * along, so a caller can supply its own sinks. The firewall helper branches off before any of
 * this.
 */
#include "vyn/cli/serveverb/serve.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vyn/cli/model/node_url.hpp"
#include "vyn/cli/serveverb/firewall.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/serve_client.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/proto/lexical_path.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/store/serving/serving_codec.hpp"

namespace vyn::cli {

namespace {

// What the reply needs besides itself.
struct ServeReplyContext {
    // Held by reference, so the environment has to outlive the handling of the reply.
    const LanFirewallEnv& fw;
    // Read only for a Listed reply; other replies print the same text with or without it.
    bool json = false;
    bool bootstrap = false;
    bool stop = false;
};

// Shared by the Entry and Attached replies; only Attached passes a byte count, which adds the
// snapshot line. The docs port is resolved after the daemon has already answered, so a failure
// here gives exit code 1 without undoing what the daemon did.
int serve_print_entry_reply(const ServeReplyContext& c, const store::ServedEntry& entry,
                            std::optional<std::uint64_t> bytes) {
    auto ctx = resolve_docs_port();
    if (!ctx) {
        c.fw.err(ctx.error());
        return 1;
    }
    for (const auto& line : served_entry_lines(entry, ctx->label, ctx->port))
        c.fw.out(line);
    if (bytes) c.fw.out(fmt::format("  attachment snapshot: {} bytes", *bytes));
    return 0;
}

// The port is resolved before the entries are looked at, so even an empty list ends in an error
// when that fails.
int serve_print_listed(const ServeReplyContext& c, const std::vector<store::ServedEntry>& entries) {
    auto ctx = resolve_docs_port();
    if (!ctx) {
        c.fw.err(ctx.error());
        return 1;
    }
    if (c.json) {
        // Starts as an explicit array so that an empty list prints as [] and not as null. The "No
        // served resources" text below is for the plain form only.
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& entry : entries) {
            nlohmann::ordered_json row = proto::encode_record(entry);
            auto urls = served_entry_urls(entry, ctx->label, ctx->port);
            // The URLs are computed here from the current label and port and added to the encoded
            // record. alias_url is left out, not set to null, when the entry has no alias.
            row["url"] = urls.url;
            if (urls.alias_url) row["alias_url"] = *urls.alias_url;
            rows.push_back(std::move(row));
        }
        std::string text;
        // dump throws when a string is not valid UTF-8. The text is built whole before anything is
        // printed, so a failure leaves no partial JSON on the output.
        try {
            text = rows.dump(2);
        } catch (const nlohmann::json::exception& e) {
            c.fw.err(fmt::format("SERVE_JSON_ERROR: {}", e.what()));
            return 1;
        }
        c.fw.out(text);
        return 0;
    }
    if (entries.empty()) {
        c.fw.out("No served resources registered.");
        return 0;
    }
    for (const auto& entry : entries)
        for (const auto& line : served_entry_lines(entry, ctx->label, ctx->port))
            c.fw.out(line);
    return 0;
}

// Tests the reply's alternatives one after another and returns the exit code. The last step takes
// LanRefused with std::get, which throws on any other alternative, so a new reply kind needs its
// own branch above it.
int serve_act_on_reply(const ServeReplyContext& c, const daemon::ServeResult& reply) {
    namespace so = daemon::serve_outcome;
    if (auto* r = std::get_if<so::Entry>(&reply)) return serve_print_entry_reply(c, r->entry, std::nullopt);
    // Counts as success and prints nothing.
    if (std::holds_alternative<so::Missing>(reply)) return 0;
    if (auto* r = std::get_if<so::Attached>(&reply)) return serve_print_entry_reply(c, r->entry, r->bytes);
    if (auto* r = std::get_if<so::Removed>(&reply)) {
        c.fw.out(fmt::format("REMOVED: {} [{}] (source retained)", r->entry.served_name, r->entry.id));
        return 0;
    }
    if (auto* r = std::get_if<so::Listed>(&reply)) return serve_print_listed(c, r->entries);
    if (auto* r = std::get_if<so::Refused>(&reply)) {
        c.fw.err(r->error);
        return 1;
    }
    // None of the requests built in serve_command asks for docs status, so this reply is reported
    // as an error.
    if (std::holds_alternative<so::DocsStatus>(reply)) {
        c.fw.err("SERVE_UNEXPECTED_REPLY: docs status");
        return 1;
    }
    if (auto* r = std::get_if<so::LanUp>(&reply)) {
        // An extra line only: a listener that was already up still gets the full report, the
        // firewall step and exit code 0.
        if (r->already_up) c.fw.out("LAN_BOOTSTRAP_ALREADY_UP");
        c.fw.out(fmt::format("LAN_BOOTSTRAP_UP: {} (port {})", r->url, r->port));
        for (const auto& [triple, digest] : r->shas)
            c.fw.out(fmt::format("sha256 {} {}", triple, digest));
        c.fw.out(
            "LAN-EXPOSED: anyone who can reach this socket may pull the binary until `vyn serve lan "
            "--stop`.");
        // Stays empty when the reply names no binder, and the firewall step receives that absence
        // as it is.
        std::optional<std::filesystem::path> binder;
        if (r->binder) binder = std::filesystem::path(*r->binder);
        lan_firewall_after_up(c.fw, binder, r->port, c.bootstrap);
        return 0;
    }
    if (auto* r = std::get_if<so::LanStopped>(&reply)) {
        // A code sent by the daemon replaces the fixed sentence. The firewall follow-up depends on
        // the user's stop flag and not on the reply alone, so a plain status query that finds the
        // listener down leaves the firewall alone.
        c.fw.out(r->code ? *r->code : std::string("LAN_BOOTSTRAP_DOWN: the bootstrap listener is stopped"));
        if (c.stop) lan_firewall_after_stop(c.fw);
        return 0;
    }
    const auto& refused = std::get<so::LanRefused>(reply);
    c.fw.err(refused.code);
    return 1;
}

}  // namespace

ServedEntryUrls served_entry_urls(const store::ServedEntry& entry, std::string_view label,
                                  std::uint16_t port) {
    return {store::served_entry_url(label, port, entry), store::served_alias_url(label, port, entry)};
}

// Builds the lines without printing them, so single replies, listings and print_served_entry share
// one layout. The first line is always present; alias, ttl, audience and origin follow in that
// order, each only when set. A ttl_ms of 60000 gives "  ttl: 60000ms from" and then the
// registration time in milliseconds.
std::vector<std::string> served_entry_lines(const store::ServedEntry& entry, std::string_view label,
                                            std::uint16_t port) {
    const auto urls = served_entry_urls(entry, label, port);
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{} -> {} [{}]", entry.path, urls.url, entry.id));
    if (urls.alias_url) lines.push_back(fmt::format("  alias: {}", *urls.alias_url));
    if (entry.ttl_ms)
        lines.push_back(fmt::format("  ttl: {}ms from {}", *entry.ttl_ms, entry.registered_at_ms));
    if (entry.audience) lines.push_back(fmt::format("  audience: {}", *entry.audience));
    if (entry.origin) lines.push_back(fmt::format("  origin: {}", *entry.origin));
    return lines;
}

// For callers that already hold an entry, label and port: it resolves no port and contacts no
// daemon.
void print_served_entry(const store::ServedEntry& entry, std::string_view label, std::uint16_t port) {
    const auto env = default_lan_firewall_env();
    for (const auto& line : served_entry_lines(entry, label, port))
        env.out(line);
}

int serve_command(const ServeSubcommand& subcommand, bool json) {
    return serve_command(subcommand, json, default_lan_firewall_env());
}

// Every early return here prints one error and yields 1. The request is complete before the daemon
// is started, so a bad path is reported without starting one.
int serve_command(const ServeSubcommand& subcommand, bool json, const LanFirewallEnv& fw) {
    namespace sa = serve_action;
    // The elevated helper is alone: it starts no daemon and sends its own requests.
    if (auto* helper = std::get_if<sa::LanFirewall>(&subcommand))
        return lan_firewall_broker(fw, helper->broker);

    // bootstrap and stop stay false unless the Lan branch below sets them.
    ServeReplyContext ctx{fw, json};
    daemon::ServeRequest request;
    if (auto* add = std::get_if<sa::Add>(&subcommand)) {
        // The daemon is another process and can't be relied on to share this working directory, so
        // the path is made absolute before it is sent.
        auto path = proto::lexical_absolute(add->path);
        if (!path) {
            fw.err(fmt::format("SERVE_PATH_ERROR: {}", path.error()));
            return 1;
        }
        request = daemon::serve_op::Add{path->string(), add->as_name, msg::resolve_session_endpoint()};
    } else if (auto* rm = std::get_if<sa::Rm>(&subcommand)) {
        request = daemon::serve_op::Remove{rm->name_or_id};
    } else if (std::holds_alternative<sa::List>(subcommand)) {
        request = daemon::serve_op::List{};
    } else {
        const auto& lan = std::get<sa::Lan>(subcommand);
        ctx.bootstrap = lan.bootstrap;
        ctx.stop = lan.stop;
        // stop wins when both flags are set, and the port is then not sent. With neither flag the
        // request only asks for the status.
        if (lan.stop)
            request = daemon::serve_op::LanStop{};
        else if (lan.bootstrap)
            request = daemon::serve_op::LanBootstrap{lan.port};
        else
            request = daemon::serve_op::LanStatus{};
    }

    if (auto up = daemon::daemon_autostart_if_needed(); !up) {
        fw.err(fmt::format("SERVE_DAEMON_ERROR: {}", up.error().text()));
        return 1;
    }
    // Looked up only after the autostart step has succeeded; the request is then sent to the
    // daemon under this name.
    auto name = daemon::seed_socket_name();
    if (!name) {
        fw.err(fmt::format("SERVE_CONTROL_ERROR: {}", name.error().text()));
        return 1;
    }
    auto reply = daemon::serve_request_call_default(*name, request);
    if (!reply) {
        fw.err(fmt::format("SERVE_CONTROL_ERROR: {}", reply.error().text()));
        return 1;
    }
    return serve_act_on_reply(ctx, *reply);
}

namespace serve_action {

// Like the handlers below, copies its action into a ServeAction and takes only the json flag from
// the invocation.
int handle_add(const Add& add, const Invocation& invocation) {
    return serve_command(ServeAction{add}, invocation.json);
}

int handle_rm(const Rm& rm, const Invocation& invocation) {
    return serve_command(ServeAction{rm}, invocation.json);
}

int handle_list(const List& list, const Invocation& invocation) {
    return serve_command(ServeAction{list}, invocation.json);
}

int handle_lan(const Lan& lan, const Invocation& invocation) {
    return serve_command(ServeAction{lan}, invocation.json);
}

// Ends in the broker branch at the top of serve_command, where the json flag plays no part.
int handle_lan_firewall(const LanFirewall& helper, const Invocation& invocation) {
    return serve_command(ServeAction{helper}, invocation.json);
}

}  // namespace serve_action

}  // namespace vyn::cli
