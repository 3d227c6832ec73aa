#include "vyn/broker/session/translation_lane.hpp"

#include <fmt/format.h>

#include <utility>

#include "inject_worker.hpp"
#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/record_writer.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/translation_errors.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/term/child_groups.hpp"
#include "vyn/term/translation.hpp"

namespace vyn::broker {

namespace {

std::optional<std::string> default_respool(const std::string& endpoint, const std::string& message) {
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return dir.error().text();
    auto queued = store::spool_enqueue_with(*dir, "", message, "default", "any", false);
    if (!queued) return queued.error().text();
    return std::nullopt;
}

void default_record_fault(const std::string& endpoint, std::optional<std::string> reason) {
    // After what was posted for it from the terminals' loop, in order.
    record_write_settle(endpoint);
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return;
    // Best effort: the fault line on standard error says the same.
    (void)store::info_set_translation_fault(*dir, std::move(reason));
}

}  // namespace

std::pair<std::string, std::string> spooled_form(std::string_view envelope) {
    while (!envelope.empty() && (envelope.back() == '\n' || envelope.back() == '\r')) envelope.remove_suffix(1);
    std::string from;
    if (auto event = proto::parse_event(envelope))
        if (auto named = proto::event_from_attr(*event)) from = std::move(*named);
    return {std::move(from), std::string(envelope)};
}

LaneHooks lane_hooks_or_default(LaneHooks hooks) {
    if (!hooks.sink) hooks.sink = stderr_line_sink();
    if (!hooks.respool) hooks.respool = default_respool;
    if (!hooks.record_fault) hooks.record_fault = default_record_fault;
    return hooks;
}

LaneHooks lane_hooks_with_sink(LineSink sink) {
    LaneHooks hooks;
    hooks.sink = std::move(sink);
    return lane_hooks_or_default(std::move(hooks));
}

std::shared_ptr<TranslationLane> translation_lane_start(
    const std::vector<std::string>& command, std::string endpoint, std::shared_ptr<PtyInputWriter> input,
    std::shared_ptr<std::atomic<std::uint32_t>> respawn_count, LaneSession session, LaneHooks hooks) {
    hooks = lane_hooks_or_default(std::move(hooks));
    auto [key_tx, key_rx] = term::make_channel<term::KeyCmd>();
    auto faulted = std::make_shared<std::atomic<bool>>(false);
    auto fault_named = std::make_shared<std::atomic<bool>>(false);
    auto ending = std::make_shared<std::atomic<bool>>(false);
    // A program that ends between messages (or at its start) is a fault the
    // moment it ends: the start, the listing and the sends say so from then
    // on, and the next message rebuilds the lane, as after any fault.
    // What it prints on its standard error goes to a file of the endpoint's,
    // for the start to show when it fails (the daemon's log names the file).
    std::optional<std::filesystem::path> errors_to;
    if (auto dir = store::endpoint_dir(endpoint); dir && sys::entry_kind(*dir, false) == sys::EntryKind::Directory)
        errors_to = store::translation_errors_path(*dir);
    // Made anew: whatever stands at the name (a link, a FIFO that would hold
    // the start, a second name of a file elsewhere) goes, unfollowed.
    if (errors_to)
        if (auto gone = sys::remove_file(*errors_to);
            !gone && gone.error() != std::errc::no_such_file_or_directory)
            errors_to.reset();
    auto ended = [faulted, fault_named, ending, endpoint, errors_to, record = hooks.record_fault,
                  sink = hooks.sink] {
        // Ended by the daemon's stop, which ends every group it started: no
        // fault of the program's, and nothing for the next start to mend.
        // The worker, if it met the end first, names it and faults the lane.
        if (ending->load() || term::child_groups_ending() || fault_named->exchange(true)) return;
        // Run on the terminals' loop: the record's lock and sync are waited on
        // elsewhere. Posted before the lane shows faulted, so what a sender
        // records once it sees that (a give-up) is written after it.
        record_write_post(endpoint, [endpoint, record] { record(endpoint, "it ended by itself"); });
        faulted->store(true);
        sink(fmt::format("TRANSLATION_FAULT:{}: the translation program ended by itself — idle messages spool "
                         "until a respawn or a working binary{}",
                         endpoint,
                         errors_to ? fmt::format(" (its standard error: {})", errors_to->string()) : ""));
    };
    auto spawned =
        term::translation_child_spawn(command, std::move(key_tx), hooks.sink, std::move(ended), errors_to);
    if (!spawned) {
        std::string words;
        for (const auto& word : command)
            words += (words.empty() ? "" : " ") + word;
        hooks.sink(
            fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} — no idle PTY delivery; inbound spools "
                        "(declare/repair the binary)",
                        words, spawned.error().text()));
        hooks.record_fault(endpoint, fmt::format("it could not be started: {}", spawned.error().text()));
        return nullptr;
    }
    std::shared_ptr<term::TranslationChild> child(std::move(*spawned));
    (void)term::translation_write_envelope(
        *child, term::ToBinary::init(endpoint, sys::computer_name().value_or(std::string())));
    auto hold = std::make_shared<term::HoldBuffer>();
    auto typing_held = std::make_shared<std::atomic<bool>>(false);
    if (!respawn_count) respawn_count = std::make_shared<std::atomic<std::uint32_t>>(0);

    auto worker = std::make_shared<InjectWorker>(InjectWorker{
        .endpoint = std::move(endpoint),
        .input = std::move(input),
        .child = child,
        .hold = hold,
        .faulted = faulted,
        .fault_named = std::move(fault_named),
        .respawn_count = std::move(respawn_count),
        .session = std::move(session),
        .keys = std::move(key_rx),
        .hooks = std::move(hooks),
        .verify_echo = false,
        .respooled = {},
        .strikes = 0,
        .settle_latched = false,
        .in_flight = std::nullopt,
        .receipt = nullptr,
        .typing_held = typing_held,
        .ending = std::move(ending),
    });
    worker->verify_echo =
        proto::tunable_on("VYN_INJECT_VERIFY_ECHO") || proto::tunable_on("VYN_INJECT_FORCE_ECHO_MISS");
    return std::make_shared<TranslationLane>(std::move(worker), std::move(hold), std::move(child),
                                             std::move(faulted), std::move(typing_held));
}

void translation_lane_user_typed(const TranslationLane& lane) {
    if (lane.faulted() || !lane.child()) return;
    (void)term::translation_write_envelope(*lane.child(), term::ToBinary::input());
}

bool translation_lane_type_or_hold(const std::shared_ptr<TranslationLane>& lane, PtyInputWriter& input,
                                   std::string_view bytes) {
    if (lane && lane->hold().push(bytes)) return true;
    return pty_write_plain(input, bytes);
}

}  // namespace vyn::broker
