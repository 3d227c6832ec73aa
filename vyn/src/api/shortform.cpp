/*
 * Acts on the short forms found in a payload: dispatch tags are sent as messages and seal spans
 * are handed to a separate mint process. run_shortform does the dispatches first and the seals
 * second. Send results and refused seal markers are appended to the endpoint's dispatch results,
 * while trouble in starting a mint is just printed. The variants ending in _in take their send or
 * mint function and their world from the caller, and the plain ones fill in the real ones.
 */
#include "vyn/cli/api/shortform.hpp"

#include <fmt/format.h>

#include <vector>

#include "vyn/cli/api/minter_display.hpp"
#include "vyn/cli/send/send.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/short_forms.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/sys/spawn_fed.hpp"

namespace vyn::cli::api {

namespace {

void shortform_line(proto::Sink* err, std::string_view text) {
    if (err)
        (void)proto::emit_line(*err, text);
    else
        (void)proto::emit_line(text);
}

// A clock before 1970 gives 0, since the cast of a negative count would yield a huge time.
std::uint64_t shortform_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Nothing when the endpoint has no directory this process can name: its
// outcomes then cannot be recorded, and the append says so.
ShortformWorld shortform_world_default(std::string_view id) {
    ShortformWorld world;
    world.now_ms = shortform_now_ms();
    if (auto root = store::endpoint_root_dir())
        if (auto dir = store::endpoint_dir_in(*root, id)) world.endpoint_dir = *dir;
    return world;
}

// Recording is best effort: the sends have already happened, so a failure here becomes a warning
// line and does not reach the caller. An empty list returns first and so never warns about a
// missing directory.
void append_results(std::string_view id, const std::vector<store::DispatchResult>& results,
                    const ShortformWorld& world) {
    if (results.empty()) return;
    if (world.endpoint_dir.empty()) {
        shortform_line(world.err, fmt::format("DISPATCH_RESULTS_WARN:{}: the endpoint has no directory", id));
        return;
    }
    if (auto appended = store::dispatch_results_append(world.endpoint_dir, results); !appended)
        shortform_line(world.err, fmt::format("DISPATCH_RESULTS_WARN:{}: {}", id, appended.error().text()));
}

constexpr std::string_view bare_midturn_code = "SEAL_BARE_MIDTURN";

}  // namespace

// The exit code decides first, so a send that returned 0 is delivered whatever no_perch says. The
// code is kept just for failures that are not a missing perch.
store::DispatchStatus dispatch_status_from_send(const ShortformSendOutcome& outcome) {
    if (outcome.code == 0) return store::DispatchStatus::delivered();
    if (outcome.no_perch) return store::DispatchStatus::no_perch();
    return store::DispatchStatus::not_delivered(outcome.code);
}

namespace {

// Sends one message and learns from the printed lines whether the failure was a missing perch. If
// the services could not be set up, it reports that for this target and returns code 1 without
// trying to send.
ShortformSendOutcome shortform_send_through(const std::expected<SendServices, std::string>& services,
                                            std::string_view target, std::string_view sender,
                                            std::string_view body) {
    if (!services) {
        (void)proto::emit_line(fmt::format("SEND_FAIL:{}: {} (nothing was sent)", target, services.error()));
        return {1, false};
    }
    SendRequest request;
    request.target = std::string(target);
    request.from = std::string(sender);
    request.body = std::string(body);
    // The path words "nobody listening" only in its own lines; they are watched
    // on their way out, never changed.
    bool no_perch = false;
    SendServices watched = *services;
    // The wrapper holds a reference to the local no_perch, which is sound because the copied
    // services are used just within this call. The original line function is captured by copy and
    // still gets each line.
    watched.diagnostic_line = [&no_perch, say = services->diagnostic_line](std::string_view line) {
        if (line.starts_with("NO_PERCH:") || line.starts_with("WAN_NO_PERCH:")) no_perch = true;
        say(line);
    };
    const int code = send_outcome_code(send_message(request, watched));
    // A NO_PERCH line can appear on a send that succeeds in the end, so the flag counts only
    // together with a nonzero code.
    return {code, code != 0 && no_perch};
}

}  // namespace

ShortformSendOutcome shortform_send_default(std::string_view target, std::string_view sender,
                                            std::string_view body) {
    return shortform_send_through(default_send_services(), target, sender, body);
}

// Sends once per tag and target: two tags with two and one targets make three sends and three
// results, in payload order. A failed send does not stop the rest. All results carry the one time
// taken from world.
void dispatch_shortform_tags_in(std::string_view id, std::string_view payload, const ShortformSend& send,
                                const ShortformWorld& world) {
    const auto tags = proto::parse_dispatch_directives(payload);
    if (tags.empty()) return;
    std::vector<store::DispatchResult> results;
    for (const auto& tag : tags)
        for (const auto& target : tag.targets)
            results.push_back(store::DispatchResult{std::string(id), target,
                                                    dispatch_status_from_send(send(target, id, tag.body)),
                                                    world.now_ms});
    append_results(id, results, world);
}

void dispatch_shortform_tags(std::string_view id, std::string_view payload) {
    // The send path's services are set up once per call, and only for a payload that sends.
    std::optional<std::expected<SendServices, std::string>> services;
    auto send = [&](std::string_view target, std::string_view sender, std::string_view body) {
        // Set up at the first send and then reused. A failed setup is kept too, so later targets
        // report the same error without another attempt.
        if (!services) services = default_send_services();
        return shortform_send_through(*services, target, sender, body);
    };
    dispatch_shortform_tags_in(id, payload, send, shortform_world_default(id));
}

// Passes the text of each seal span to mint and returns how many were refused. A span is refused
// only if it is open, with no closing marker, and the payload is mid-turn, because its end is not
// yet known. At the end of the turn an open span is minted like a closed one.
std::size_t scan_seal_markers(std::string_view payload, bool mid,
                              const std::function<void(std::string_view)>& mint, proto::Sink* err) {
    std::size_t refused = 0;
    for (const auto& span : proto::parse_seal_spans(payload)) {
        if (mid && span.open) {
            ++refused;
            shortform_line(err,
                           fmt::format("{}: a bare `;;` seals through END OF OUTPUT, which a mid-turn span "
                                       "has not reached; close the pair, or place the marker in the turn's "
                                       "closing output",
                                       bare_midturn_code));
            // Only this span is skipped; closed spans in the same payload are still minted.
            continue;
        }
        mint(span.text);
    }
    return refused;
}

void mint_shortform_seals_in(std::string_view id, std::string_view payload, bool mid,
                             const ShortformMint& mint, const ShortformWorld& world) {
    const auto refused = scan_seal_markers(
        payload, mid, [&](std::string_view content) { mint(id, content); }, world.err);
    if (refused == 0) return;
    // One identical result per refused marker, so the count survives in the record. Two open spans
    // would give two entries.
    std::vector<store::DispatchResult> results(refused, bare_midturn_result(id, world.now_ms));
    append_results(id, results, world);
}

void mint_shortform_seals(std::string_view id, std::string_view payload, bool mid) {
    mint_shortform_seals_in(id, payload, mid, spawn_shortform_mint, shortform_world_default(id));
}

// Starts the mint and feeds it the content on its standard input, waiting no longer than bound.
// Failures become warning lines, since the caller gets no return value. The id is passed as an
// argument, the content is not.
void spawn_shortform_mint_with(const std::filesystem::path& program, std::string_view id,
                               std::string_view content, std::chrono::milliseconds bound, proto::Sink* err) {
    sys::SpawnSpec launch;
    launch.program = program.string();
    launch.args = {"seal", "mint", "--minter", std::string(id), "--from-shortform"};
    // Its own session, and no stream of the hook's: the harness that waits
    // on the hook's output never waits on the mint.
    launch.group = sys::SpawnGroup::NewSession;
    auto fed = sys::spawn_fed(std::move(launch), content, bound);
    if (!fed) {
        shortform_line(err, fmt::format("SEAL_SHORTFORM_WARN:{}: could not start the mint ({})", id,
                                        fed.error().message()));
        return;
    }
    // The launch itself worked here, but the child did not take all its content in time. Nothing
    // was sealed by it, so it is reported like a failed start.
    if (*fed == sys::FedStart::TimedOut)
        shortform_line(err, fmt::format("SEAL_SHORTFORM_WARN:{}: could not start the mint (it did not take "
                                        "its content within {} ms, so it was stopped)",
                                        id, bound.count()));
}

// Gives the real program and time bound to spawn_shortform_mint_with. If the running binary cannot
// be located, it warns and starts nothing.
void spawn_shortform_mint(std::string_view id, std::string_view content) {
    auto exe = sys::current_executable();
    if (!exe) {
        shortform_line(nullptr, fmt::format("SEAL_SHORTFORM_WARN:{}: cannot locate the vyn binary ({})", id,
                                            exe.error().message()));
        return;
    }
    // This very image, even when the file was replaced since it started.
    spawn_shortform_mint_with("/proc/self/exe", id, content, shortform_mint_feed_bound);
}

// Runs the sends to completion before a mint is started. The mid flag matters just for seals:
// dispatch tags are sent in either case.
void run_shortform(std::string_view id, std::string_view payload, bool mid) {
    dispatch_shortform_tags(id, payload);
    mint_shortform_seals(id, payload, mid);
}

}  // namespace vyn::cli::api
