/*
 * Records a seed, made of a pid, a session id, a working directory and a start time, with the
 * daemon. run_seed checks the session id, builds the seed, makes sure the daemon is ready and then
 * puts the seed. The daemon steps come in through SeedDeps, so they can be replaced;
 * seed_deps_default supplies the real ones.
 */
#include "vyn/cli/api/seed.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/core/value_parsers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "vyn/cli/api/dispatch.hpp"
#include "vyn/cli/api/perch_bind.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli::api {

namespace {

// A put that gets no answer at all (the daemon reads the seed and hangs up)
// is an old broker that cannot read this seed form.
constexpr std::string_view seed_unacked_text =
    "the daemon did not acknowledge the seed (a stale pre-0.9.0 broker cannot read the new seed format) — "
    "run `vyn daemon stop`, then retry (the broker restarts on the next `vyn api` call)";

constexpr std::chrono::milliseconds seed_call_bound{2000};

// Prints to the given sink, or to the default output when there is none, and returns 1 so that a
// caller can report and fail in one statement.
int seed_refuse(proto::Sink* err, std::string_view text) {
    if (err)
        (void)proto::emit_line(*err, text);
    else
        (void)proto::emit_line(text);
    return 1;
}

}  // namespace

std::string unix_seconds_text() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 gives a negative count, which is written as 0.
    return secs < 0 ? "0" : std::to_string(secs);
}

daemon::Seed seed_new(std::uint32_t pid, std::string session_id) {
    return daemon::Seed{pid, std::move(session_id), bind_cwd(), unix_seconds_text()};
}

// Returns 0 once the put succeeds and 1 on a refusal, with one line printed either way.
int run_seed(std::uint32_t pid, const std::string& session_id, const SeedDeps& deps, proto::Sink* err) {
    if (session_id.empty()) return seed_refuse(err, "USAGE: seed requires a non-empty --session-id");
    const auto seed = seed_new(pid, session_id);
    // Readiness comes before the put, so an absent daemon is reported as unavailable and not as a
    // failed write.
    if (auto ready = deps.daemon_ready(); !ready)
        return seed_refuse(err, fmt::format("SEED_FAIL:{}: daemon unavailable: {}", pid, ready.error()));
    if (auto put = deps.put(seed); !put) {
        // An end of stream in place of an answer gets the advice to restart the broker; other
        // errors keep their own text.
        if (put.error().kind == wire::IoError::Kind::UnexpectedEof)
            return seed_refuse(err, fmt::format("SEED_FAIL:{}: {}", pid, seed_unacked_text));
        return seed_refuse(err, fmt::format("SEED_FAIL:{}: {}", pid, put.error().text()));
    }
    (void)(err ? proto::emit_line(*err, fmt::format("SEEDED:{}", pid))
               : proto::emit_line(fmt::format("SEEDED:{}", pid)));
    return 0;
}

SeedDeps seed_deps_default() {
    return SeedDeps{
        api_daemon_ready,
        [](const daemon::Seed& seed) -> std::expected<void, wire::IoError> {
            // The socket name is resolved at each put. A failure to resolve it is wrapped as kind
            // Other, so run_seed does not mistake it for a missing acknowledgement.
            auto name = daemon::seed_socket_name();
            if (!name)
                return std::unexpected(wire::IoError{wire::IoError::Kind::Other, name.error().text(), {}});
            return daemon::seed_put_bounded(*name, seed, seed_call_bound);
        },
    };
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_seed(Command& cmd) {
    cmd.arg(option(&Seed::pid).required().value_parser(u32_value()))
        .arg(option(&Seed::session_id).required())
        .about("Harness-hosted startup: record an ephemeral seed keyed by parent pid");
}

}  // namespace vyn::cli::api_verb
