// The send path up to delivery: who sends, what, whether it may, and the text
// that goes out. The legs are in send_delivery.cpp.
#include <fmt/format.h>

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "vyn/cli/attach/attach.hpp"
#include "vyn/cli/send/caller_kind.hpp"
#include "vyn/cli/send/send.hpp"
#include "vyn/cli/wansend/frame.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/ttl_text.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/serving/serving_codec.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

int send_outcome_code(const SendExit& exit) {
    switch (exit.kind) {
        case SendExit::Kind::Success:
            return 0;
        case SendExit::Kind::Failure:
            return 1;
        case SendExit::Kind::Code:
            return exit.code;
    }
    return 1;
}

// A body read from standard input is read no further than the bound, so its
// whole size is not known.
std::string too_large_line(std::string_view target, std::optional<std::size_t> size) {
    const std::string how = size ? fmt::format("{} bytes, above", *size) : "more than";
    return fmt::format("MSG_TOO_LARGE:{}: the message is {} the {} bytes a hosted session takes in one message — "
                       "nothing was sent (split it)",
                       target, how, proto::limits::hosted_message_bytes);
}

std::optional<std::string> body_refusal(std::string_view target, std::string_view body) {
    if (body.find('\0') == std::string_view::npos) return std::nullopt;
    return fmt::format(
        "BODY_REFUSED:{}: the message holds a NUL byte, which is no text and would reach the receiver raw "
        "(nothing was sent)",
        target);
}

namespace {

// The sender's own directory on this node. A sender named with --from that has
// none is only a label: logging its MSG_OUT would make a directory for it, and
// that directory then reads as an endpoint of this node.
bool sender_has_perch(const std::filesystem::path& endpoint_root, std::string_view sender) {
    auto dir = store::endpoint_dir_in(endpoint_root, sender);
    if (!dir) return false;
    auto kind = sys::entry_kind(*dir, /*follow=*/false);
    return kind && *kind == sys::EntryKind::Directory;
}

// The delivery's services with the warning of a short-ID that could not be
// assigned put before the first line the delivery prints. Before a line that
// says the message went it says "delivered without a short-ID"; before any
// other it claims nothing of the delivery: a full disk fails the short-ID
// and the spool alike, and that message went nowhere.
SendServices telling_id_failure(const SendServices& services, std::string_view target, std::string_view why) {
    auto pending =
        std::make_shared<std::optional<std::string>>(fmt::format("MSG_ID_WARN:{}: {}", target, why));
    SendServices told = services;
    told.outcome_line = [say = services.diagnostic_line, outcome = services.outcome_line,
                         pending](std::string_view line) {
        if (*pending) say(**pending + " (delivered without a short-ID)");
        pending->reset();
        outcome(line);
    };
    told.diagnostic_line = [say = services.diagnostic_line, pending](std::string_view line) {
        if (*pending) say(**pending + " (the message has no short-ID)");
        pending->reset();
        say(line);
    };
    return told;
}

// The delivery's services with the warnings of a name another node holds too
// put before its outcome line, looked up only once the message went (the
// look reads the registry, which the delivery need not wait for).
SendServices telling_shared_name(const SendServices& services, std::string_view target) {
    SendServices told = services;
    auto told_once = std::make_shared<bool>(false);
    told.outcome_line = [say = services.diagnostic_line, outcome = services.outcome_line,
                         lines = services.shared_name_lines, target = std::string(target),
                         told_once](std::string_view line) {
        if (!std::exchange(*told_once, true))
            for (const auto& warning : lines(target))
                say(warning);
        outcome(line);
    };
    return told;
}

SendExit send_resolved(const SendRequest& request, const SendServices& services);

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::string> check_attachments(
    const std::vector<std::filesystem::path>& paths) {
    return validate_attachment_paths(paths);
}

SendExit send_message(const SendRequest& given, const SendServices& services) {
    // A send pinned to this node is a local send: the local legs look the
    // endpoint up by its plain name, and the cross-node leg has nothing to
    // send across, so the qualifier is dropped here.
    std::optional<SendRequest> pinned_here;
    if (!services.home.empty())
        if (auto plain = wansend::own_node_local_target(services.home, given.target)) {
            pinned_here = given;
            pinned_here->target = std::move(*plain);
        }
    // By the plain name, a name another node holds too may not mean this
    // node's endpoint to the sender.
    if (!pinned_here && services.shared_name_lines)
        return send_resolved(given, telling_shared_name(services, given.target));
    return send_resolved(pinned_here ? *pinned_here : given, services);
}

namespace {

SendExit send_resolved(const SendRequest& request, const SendServices& services) {
    const auto& say = services.diagnostic_line;
    const std::string& target = request.target;
    // Stopped from here on, the send says where its message is.
    if (services.send_stage) services.send_stage(target, SendStage::Unsent);
    // Every leg that may reach the broker asks whether the daemon lives.
    if (services.delivery_ahead && (request.force_native || request.prefer_native || !request.active_only))
        services.delivery_ahead(target);

    // The session's endpoint is found once: it names the sender without
    // --from and is the caller either way.
    const std::optional<std::string> self = services.resolve_session_endpoint();

    // 1. Sender: --from, else the session's endpoint; empty becomes "cli".
    std::string sender;
    if (request.from)
        sender = *request.from;
    else if (self)
        sender = *self;
    if (sender.empty()) sender = "cli";

    // 2. Body, trimmed. One for a hosted endpoint, live or not, is typed
    // into its session, which takes no more than the hosted bound: a larger
    // one is refused here, before it is all read, not kept to be refused at
    // the session's next start.
    const bool typed = services.endpoint_is_typed_into && services.endpoint_is_typed_into(target);
    std::string raw_body;
    if (request.body)
        raw_body = *request.body;
    else if (typed && services.read_stdin_up_to)
        raw_body = services.read_stdin_up_to(proto::limits::hosted_message_bytes);
    else
        raw_body = services.read_stdin();
    if (typed && raw_body.size() > proto::limits::hosted_message_bytes) {
        say(too_large_line(target, request.body ? std::optional<std::size_t>(raw_body.size()) : std::nullopt));
        return SendExit::failure();
    }
    if (typed && !request.body && !proto::is_valid_utf8(raw_body)) {
        say(fmt::format("STDIN_NOT_TEXT: standard input is {} bytes that are not UTF-8 text, so the message reads "
                        "as empty (to send a file, name it with --attachment)",
                        raw_body.size()));
        raw_body.clear();
    }
    const std::string body(proto::trim_unicode_white_space(raw_body));
    if (auto refused = body_refusal(target, body)) {
        say(*refused);
        return SendExit::failure();
    }

    // 4. Caller: the session's endpoint whatever --from says; the gate sees it.
    const auto [caller, caller_kind] = caller_record_in(services.endpoint_root, self);
    const std::string_view origin = caller_origin_word(caller_kind);

    // 5. Access gate.
    if (!services.access_admit_message(target, "MSG", caller).admitted) {
        say(fmt::format("REFUSED:{}: not delivered (nothing was spooled)", target));
        return SendExit::failure();
    }

    // 6. Attachments must be regular files.
    auto paths = check_attachments(request.attachment);
    if (!paths) {
        say(paths.error());
        return SendExit::failure();
    }

    // 7. Time to live, checked even without attachments.
    std::uint64_t ttl_ms = default_ttl_ms;
    if (request.ttl) {
        auto parsed = proto::parse_ttl_text(*request.ttl);
        if (!parsed) {
            say(fmt::format("TTL_REFUSED: {} (nothing was sent)", parsed.error()));
            return SendExit::failure();
        }
        ttl_ms = *parsed;
    }

    // 8. Seal over the exact body.
    std::optional<std::string> seal_token;
    if (request.seal) {
        auto token = services.sealed_send_command(target, caller, request.subnet, body);
        if (!token) {
            say(token.error());
            return SendExit::failure();
        }
        seal_token = std::move(*token);
    }

    // 9. Serve the attachments.
    std::vector<AttachmentRef> served;
    if (!paths->empty()) {
        auto refs = services.attach_command(*paths, ttl_ms, caller);
        if (!refs) {
            say(refs.error());
            return SendExit::failure();
        }
        served = std::move(*refs);
        for (const auto& r : served)
            say(fmt::format("ATTACHED:{}: {} ({} bytes, ttl {}ms)", r.name, r.url, r.bytes, ttl_ms));
    }

    // 10. Short id. One that could not be assigned is said once the delivery
    // has begun to say how it went (below).
    std::optional<std::string> short_id;
    std::optional<std::string> id_failure;
    if (!body.empty()) {
        auto id = services.msgid_assign(target, sender, body, services.now_ms(), request.reply_to);
        if (id)
            short_id = std::move(*id);
        else
            id_failure = std::move(id.error());
    }

    // 11. Extra attributes.
    std::vector<std::pair<std::string, std::string>> extras;
    if (short_id) extras.emplace_back("msg-id", *short_id);
    if (request.reply_to) extras.emplace_back("reply-to", *request.reply_to);
    if (auto listed = attachments_json(served)) extras.emplace_back("attachments", std::move(*listed));

    // 12. Message text.
    auto composed = message_event_compose(caller_kind, sender, body, request.user_msg, request.json_payload,
                                          seal_token, extras);
    if (composed.restamped)
        say(fmt::format("USER_MSG_RESTAMP:{}: sender is not a user-backed origin — delivered as plain msg",
                        target));

    // 13. MSG_OUT, logged before delivery whatever comes of it.
    if (!composed.text.empty() && (caller || sender_has_perch(services.endpoint_root, sender)))
        services.publish_io_event(caller ? *caller : sender, "MSG_OUT", target, composed.text);

    if (!id_failure)
        return deliver_message(request, sender, caller, origin, composed.text, seal_token, services);
    return deliver_message(request, sender, caller, origin, composed.text, seal_token,
                           telling_id_failure(services, target, *id_failure));
}

}  // namespace

int send_command(SendRequest request) {
    auto services = default_send_services();
    if (!services) {
        (void)proto::emit_line(
            fmt::format("SEND_FAIL:{}: {} (nothing was sent)", request.target, services.error()));
        return 1;
    }
    return send_outcome_code(send_message(request, *services));
}

}  // namespace vyn::cli
