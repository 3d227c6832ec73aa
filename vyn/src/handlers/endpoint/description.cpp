// `vyn endpoint description set|show`: an endpoint's authored blurb, the
// `resources` text of its info.json. Where an endpoint has none, the node's
// advertised seed text stands in for it (the daemon's concern, not this one's).
#include "vyn/cli/handlers/endpoint/description.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/groups/endpoint_description.hpp"
#include "vyn/cli/groups/endpoint_description_view.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"

namespace vyn::cli {

namespace {

// The endpoint's directory, after the id passed the endpoint-id rule: an id
// typed or inherited never names a path outside the endpoint root.
std::optional<store::Path> description_dir(const std::string& id, int& rc) {
    if (auto valid = proto::validate_endpoint_id(id); !valid) {
        (void)proto::emit_line(fmt::format("INVALID_ID:{}: {}", id, valid.error().text()));
        rc = 2;
        return std::nullopt;
    }
    auto dir = store::endpoint_dir(id);
    if (!dir) {
        (void)proto::emit_line(fmt::format("ERROR: {}", dir.error().text()));
        rc = 1;
        return std::nullopt;
    }
    return *std::move(dir);
}

}  // namespace

std::optional<std::string> self_endpoint_or_report(const std::optional<std::string>& id) {
    if (id) return id;
    if (auto self = msg::resolve_session_endpoint()) return self;
    (void)proto::emit_line("NO_SELF: name an endpoint (--id <id> or $QAV_SESSION_ID)");
    return std::nullopt;
}

int description_show(const std::optional<std::string>& requested, bool json) {
    const auto id = self_endpoint_or_report(requested);
    if (!id) return 1;
    int rc = 0;
    const auto dir = description_dir(*id, rc);
    if (!dir) return rc;
    const auto info = store::info_read(*dir);
    if (!info) {
        (void)proto::emit_line(fmt::format("NO_ENDPOINT:{}", *id));
        return 1;
    }
    std::optional<std::string> blurb = info->resources;
    if (blurb && blurb->empty()) blurb.reset();
    if (json) return print_json_view(DescriptionJson{*id, blurb});
    proto::FdSink out(1);
    std::string text =
        blurb ? *blurb : std::string("(no authored blurb \u2014 the node seed advertises, if any)");
    text += '\n';
    (void)out.write_all(text);
    return 0;
}

int description_set(std::string_view text, const std::optional<std::string>& requested) {
    const auto id = self_endpoint_or_report(requested);
    if (!id) return 1;
    int rc = 0;
    const auto dir = description_dir(*id, rc);
    if (!dir) return rc;
    const std::string trimmed(proto::trim_unicode_white_space(text));
    std::optional<std::string> value;
    if (!trimmed.empty()) value = trimmed;
    if (auto set = store::info_set_resources(*dir, value); !set) {
        (void)proto::emit_line(fmt::format("DESCRIPTION_FAIL:{}: {}", *id, set.error().text()));
        return 1;
    }
    if (value)
        (void)proto::emit_line(fmt::format("DESCRIPTION_SET:{}: {}", *id, *value));
    else
        (void)proto::emit_line(fmt::format("DESCRIPTION_CLEARED:{} (node seed advertises, if any)", *id));
    return 0;
}

void description_action::define_set(Command& cmd) {
    cmd.arg(positional(&Set::text).required().help("The blurb text (\"\" clears)"))
        .arg(option(&Set::id).help("Which local endpoint (auto-detected from the session if omitted)"))
        .about(
            "Author this endpoint's blurb (the agent refines its own at runtime; an empty string clears it "
            "back to the node-config seed)");
}

int description_action::handle_set(const Set& set, const Invocation&) {
    return description_set(set.text, set.id);
}

void description_action::define_show(Command& cmd) {
    cmd.arg(positional(&Show::id).help("The local endpoint id (auto-detected if omitted)"))
        .about("Show a local endpoint's authored blurb (the bare `description` view)");
}

int description_action::handle_show(const Show& show, const Invocation& invocation) {
    return description_show(show.id, invocation.json);
}

void endpoint_action::define_description(Command& cmd) {
    constexpr const char* about = "The endpoint's service-description blurb (ex-`resources`)";
    add_description_actions(cmd);
    cmd.about(about).long_about(
        paragraphs(about, {"Bare `description` shows your own; `set` authors it. The cross-node projection "
                           "over every visible endpoint is `endpoint list --detail`."}));
}

}  // namespace vyn::cli
