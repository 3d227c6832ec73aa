#include "vyn/cli/api/state.hpp"

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

namespace {

StateRefused state_line(proto::Sink* err, std::string_view text) {
    if (err)
        (void)proto::emit_line(*err, text);
    else
        (void)proto::emit_line(text);
    return StateRefused{};
}

std::string read_all_stdin() {
    return sys::read_stdin_all();
}

}  // namespace

std::expected<std::optional<std::string>, StateRefused> read_state_payload(
    bool payload_stdin, const std::optional<std::string>& payload_file, proto::Sink* err,
    std::string (*read_stdin)()) {
    if (payload_stdin && payload_file)
        return std::unexpected(state_line(
            err,
            "STATE_PAYLOAD_AMBIGUOUS: --payload-stdin and --payload-file are both set; pass exactly one"));
    if (payload_stdin) return (read_stdin ? read_stdin : read_all_stdin)();
    if (payload_file) {
        auto text = sys::read_file(*payload_file);
        if (!text)
            return std::unexpected(state_line(
                err, fmt::format("STATE_PAYLOAD_UNREADABLE:{}: {}", *payload_file, text.error().message())));
        return std::move(*text);
    }
    return std::nullopt;
}

std::expected<void, StateRefused> check_mid_flag(std::string_view state, bool mid, bool has_payload,
                                                 proto::Sink* err) {
    if (!mid) return {};
    if (state == "idle")
        return std::unexpected(
            state_line(err,
                       "STATE_MID_ON_IDLE: --mid marks a MID-turn span, and `idle` reports the "
                       "turn's close; drop one of them"));
    if (!has_payload)
        return std::unexpected(state_line(err,
                                          "STATE_MID_NO_PAYLOAD: --mid marks a payload as a mid-turn span; "
                                          "pass --payload-stdin or --payload-file"));
    return {};
}

std::optional<std::string_view> payload_kind(std::string_view state, bool has_payload, bool mid) {
    if (!has_payload) return std::nullopt;
    if (state == "busy") return mid ? "AGENT_OUTPUT" : "USER_INPUT";
    if (state == "idle" && !mid) return "AGENT_OUTPUT";
    return std::nullopt;
}

bool shortform_enabled(const runtime::manifest::Manifest* manifest) {
    return manifest && runtime::manifest::manifest_shortform_enabled(*manifest);
}

}  // namespace vyn::cli::api
