#include "vyn/brain/dispatch/classify.hpp"

#include <fmt/format.h>

#include <array>

#include "vyn/store/strict_json.hpp"

namespace vyn::brain::dispatch {

namespace {

constexpr std::array<std::string_view, 18> kind_names{
    "Sync",     "Update",     "Notif", "WanMsg", "Registry", "Attach", "Rest", "ShellLink", "ServeProbe",
    "DigestPull", "Knock",    "Fork",  "Presence", "Redeem", "Seal",   "Answer", "Web",     "Unknown",
};

bool has_key(const proto::Json& opener, std::string_view key) {
    return opener.is_object() && opener.contains(key);
}

std::optional<std::string> string_at(const proto::Json& opener, std::string_view key) {
    if (!opener.is_object()) return std::nullopt;
    auto it = opener.find(key);
    if (it == opener.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

StreamKind classify_request(const proto::Json& o) {
    if (has_key(o, "sync_id")) return StreamKind::Sync;
    if (has_key(o, "session_id")) return StreamKind::Attach;
    if (has_key(o, "endpoint") && has_key(o, "event")) return StreamKind::Rest;
    if (has_key(o, "owner") && has_key(o, "shell_ref")) return StreamKind::ShellLink;
    if (has_key(o, "serve_probe")) return StreamKind::ServeProbe;
    if (has_key(o, "endpoint") && has_key(o, "digest_pull")) return StreamKind::DigestPull;
    return StreamKind::Unknown;
}

}  // namespace

std::string_view stream_kind_name(StreamKind kind) {
    return kind_names[static_cast<std::size_t>(kind)];
}

std::string_view stream_family_name(std::optional<StreamKind> kind) {
    return kind ? stream_kind_name(*kind) : std::string_view("unclassified");
}

std::string dispatch_outcome_debug(const DispatchOutcome& outcome) {
    switch (outcome.kind) {
        case DispatchOutcome::Kind::Served:
            return fmt::format("Served({:?})", outcome.text);
        case DispatchOutcome::Kind::Failed:
            return fmt::format("Failed({:?})", outcome.text);
        case DispatchOutcome::Kind::Unknown:
            break;
    }
    return "Unknown";
}

std::optional<proto::Json> opener_parse(std::string_view line) {
    // The host pins no opener longer than its limit; the bounded reader keeps
    // a deeply nested one from costing more than its length. The rules are
    // those of any peer line, so a feed reads its first record from this
    // value rather than parsing the line again.
    auto parsed = store::parse_peer_line_ordered(line);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

StreamKind classify_opener(const proto::Json& o) {
    if (auto word = string_at(o, "kind")) {
        const std::string_view w = *word;
        if (w == "request") return classify_request(o);
        if (w == "query" || w == "status_query") return StreamKind::Update;
        if (w == "row") return StreamKind::Notif;
        if (w == "knock") return StreamKind::Knock;
        if (w == "fork") return StreamKind::Fork;
        if (w == "presence") return StreamKind::Presence;
        if (w == "redeem") return StreamKind::Redeem;
        if (w == "seal" || w == "seal_enrollment") return StreamKind::Seal;
        if (w == "knock-answer") return StreamKind::Answer;
        if (w == "web" || w == "serve_for") return StreamKind::Web;
        return StreamKind::Unknown;
    }
    if (has_key(o, "target") && has_key(o, "op_id")) return StreamKind::WanMsg;
    if (has_key(o, "subnet") && (has_key(o, "instance") || (has_key(o, "node") && has_key(o, "label"))))
        return StreamKind::Registry;
    return StreamKind::Unknown;
}

std::optional<std::string> opener_endpoint(StreamKind kind, const proto::Json& opener) {
    switch (kind) {
        case StreamKind::WanMsg:
            return string_at(opener, "target");
        case StreamKind::Attach:
            return string_at(opener, "endpoint_id");
        case StreamKind::Rest:
            return string_at(opener, "endpoint");
        case StreamKind::ShellLink:
            return string_at(opener, "owner");
        default:
            return std::nullopt;
    }
}

}  // namespace vyn::brain::dispatch
