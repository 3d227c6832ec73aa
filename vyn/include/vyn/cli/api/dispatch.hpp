// `vyn api`: the one entry of every short call a harness hook, adapter or
// hosted shell makes. For every verb: make sure a daemon runs, resolve the
// adapter context, run the verb's arm (its own argument work, then its body,
// directly or behind the caller proof), and give back the body's code. The
// dispatcher's own lines go to standard error; standard output is the
// bodies' (hooks read it).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/api/verbs.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

// How a verb's caller proves itself: the two flavours of the wrapper, a
// link token its body checks, the resolved proof inputs handed to an
// engine-room body, or nothing.
enum class Proof { None, Api, Worker, Link, Engine };

struct VerbProof {
    std::string_view word;
    Proof proof;
};
// The proof column of the verb table, in the group's verb order (the
// `seal` row stands for both of its sub-verbs).
const std::array<VerbProof, 32>& api_verb_proofs();

int api_dispatch(const ApiArgs& args, bool json);
// The same with the warm-up given (tests run verbs in-process without a daemon).
int api_dispatch_with(const ApiArgs& args, bool json, void (*ensure_daemon)());

// Asks for a running daemon once per process (later calls reuse the first
// outcome). A failure or a standing operator stop is one DAEMON_START_WARN
// line; the verb runs either way.
void api_ensure_daemon();
// The same ask, its outcome as a value and printing nothing: for the verbs
// that word a missing daemon themselves.
std::expected<void, std::string> api_daemon_ready();

// The node-surface posture: open, closed, unset.
enum class Posture { Open = 0, Closed = 1, Unset = 2 };
// Exactly "unset", "closed" or "open"; nothing for any other word.
std::optional<Posture> posture_from_word(std::string_view word);
// The surface as its body takes it: full Unicode upper-casing ("msg" -> "MSG").
std::string surface_upper(std::string_view surface);

}  // namespace vyn::cli::api
