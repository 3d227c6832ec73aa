#include <fmt/format.h>

#include <string>
#include <string_view>

#include "vyn/cli/api/hook_verbs.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/history/text_logs.hpp"
#include "vyn/store/home.hpp"
#include "vyn/term/transcript.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::cli::api {

namespace {

constexpr std::string_view de_blanks = " \t\n\r\v\f";

std::string_view de_trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(de_blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(de_blanks) - first + 1);
}

}  // namespace

std::optional<std::string> digest_reproject(std::string_view socket_name, std::string_view id) {
    auto stream = wire::transport_connect(socket_name);
    if (!stream) return stream.error().text();
    if (auto hello = wire::send_hello(*stream, wire::Role::Brain); !hello) return hello.error().text();
    proto::Json request = proto::Json::object();
    request["id"] = std::string(id);
    request["from_version"] = 0;
    request["over"] = proto::Json::object();  // the default override: every field unset
    if (auto sent = wire::write_frame(*stream, wire::envelope_new("digest_reproject", std::move(request))); !sent)
        return sent.error().text();
    return std::nullopt;
}

int digest_entry_command(std::string_view id, const StdinText& input) {
    std::string text = input ? input() : std::string();
    if (!proto::is_valid_utf8(text)) text.clear();
    const std::string_view record = de_trimmed(text);
    if (record.empty()) {
        (void)proto::emit_line("EMPTY_RECORD: digest-entry read nothing on stdin");
        return 1;
    }
    if (!term::digest_record_parse(record)) {
        (void)proto::emit_line(fmt::format(
            "BAD_DIGEST_RECORD:{}: not a valid digest-record (need a JSON object with role ∈ {{input, agent, tool}})",
            id));
        return 1;
    }
    auto dir = store::endpoint_dir(id);
    if (!dir) {
        (void)proto::emit_line(fmt::format("DIGEST_ENTRY_FAIL:{}: {}", id, dir.error().text()));
        return 1;
    }
    // The line as the adapter sent it: the projection reads the contract's own bytes.
    auto written = store::digest_log_append_raw(*dir, record);
    if (!written) {
        (void)proto::emit_line(fmt::format("DIGEST_ENTRY_FAIL:{}: {}", id, written.error().text()));
        return 1;
    }
    (void)proto::emit_line(fmt::format("DIGEST_ENTRY_LOGGED:{}:{}", id, *written));
    // Fire and forget: with no hub listening the connect fails at once.
    if (auto socket = daemon::digest_socket_name()) (void)digest_reproject(*socket, id);
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_digest_entry(Command& cmd) {
    define_id_verb(cmd,
                   "Push one digest-record (the published contract JSON line, on stdin) for a log-less "
                   "adapter — appended to the perch's digest store, tailed by the session-digest projection");
}

}  // namespace vyn::cli::api_verb
