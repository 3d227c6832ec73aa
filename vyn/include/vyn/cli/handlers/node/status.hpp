// `vyn node status` and its rc-hitch diversion: with VYN_RC_HITCH_DIAG=1 the
// command only times a probe of the broker and prints its reactor diagnostics.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vyn::cli {

// The probe: the broker's reactor-diagnostics object, or the error's text.
using ReactorProbe = std::function<std::expected<nlohmann::ordered_json, std::string>()>;

struct RcHitchDoc {
    nlohmann::ordered_json doc;
    int code = 0;  // 0 with the broker's reply, 1 when the probe failed
};

// Runs the probe and builds the document: the reply as it came, or
// {"diagnostic": "rc-hitch", "probe_error": …}; then "query_elapsed_ms" is set
// (in its place when the reply has it, else last) to the whole milliseconds
// the probe took.
RcHitchDoc rc_hitch_document(const ReactorProbe& probe);

// The probe of the running daemon's broker: a pump-mode client, two seconds
// for connecting and for the reply.
std::expected<nlohmann::ordered_json, std::string> probe_broker_reactor();

}  // namespace vyn::cli
