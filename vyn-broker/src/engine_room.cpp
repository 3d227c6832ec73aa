// The engine room's bring-up, the controls-taking path at "subscribe" and the
// effects of taking the controls.
#include "vyn/broker/engine_room.hpp"

#include <fmt/format.h>

#include <array>
#include <thread>

#include <sodium.h>

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/session/subscribe_arbitration.hpp"
#include "vyn/broker/session/translation_lane.hpp"
#include "vyn/msg/inbound.hpp"
#include "vyn/policy/briefing/briefing.hpp"
#include "vyn/policy/empower/empowerments.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/spool_maintenance.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/wire/bring_up_records.hpp"
#include "vyn/wire/endpoint_input_records.hpp"

namespace vyn::broker {

namespace {

constexpr std::string_view er_advice = "read the grid with `vyn endpoint access` before changing anything";
constexpr std::chrono::milliseconds presenter_poll{100};

std::uint64_t whole_seconds(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(ms).count());
}

std::uint64_t bring_up_ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The launcher's thread: the sequestered working directory, then the harness.
void engine_room_launch(EngineRoomLaunch launch, HarnessLauncher enter, LineSink sink) {
    if (auto cwd = store::engine_room_cwd_dir(); !cwd) {
        sink_line(sink, fmt::format("ER_CWD_PROVISION_FAIL:{}: {} (engine-room cwd) \u2014 launching without the "
                                    "sequestered cwd",
                                    launch.endpoint, cwd.error().text()));
    } else if (auto made = sys::create_dirs(*cwd, 0700); !made) {
        sink_line(sink, fmt::format("ER_CWD_PROVISION_FAIL:{}: {} ({}) \u2014 launching without the sequestered "
                                    "cwd",
                                    launch.endpoint, made.error().message(), cwd->string()));
    } else {
        launch.cwd = *cwd;
    }
    if (!enter) {
        sink_line(sink, fmt::format("ENGINE_ROOM_SPAWN_FAIL:{}: no harness launcher is set on this broker",
                                    launch.endpoint));
        return;
    }
    if (auto entered = enter(launch); !entered)
        sink_line(sink, fmt::format("ENGINE_ROOM_SPAWN_FAIL:{}: {}", launch.endpoint, entered.error()));
}

// The engine room's skeleton record, so the harness bind finds its anchor.
void engine_room_perch_anchor(std::string_view endpoint, const policy::engineroom::EngineRoom& record,
                              const LineSink& sink) {
    auto visibility = store::visibility_load();
    auto fail = [&](std::string_view error) {
        sink_line(sink, fmt::format("ENGINE_ROOM_PERCH_ANCHOR_FAILED:{}: {} \u2014 the bring-up continues, but the "
                                    "harness bind will refuse for want of an anchor on a multi-subnet node and this "
                                    "session will open WITHOUT its briefing",
                                    endpoint, error));
    };
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return fail(dir.error().text());
    auto made = store::info_skeleton_ensure(*dir, endpoint, sys::current_pid(), record.home_subnet, record.adapter,
                                            visibility);
    if (!made) return fail(made.error().text());
    if (!*made) return;
    (void)store::visibility_save(visibility);
    sink_line(sink, fmt::format("ENGINE_ROOM_PERCH_ANCHORED:{}: skeleton created, home={} \u2014 the harness bind "
                                "inherits this anchor",
                                endpoint, record.home_subnet));
}

std::optional<std::string> engine_room_admin_empower(CodeKind kind, std::string_view subnet, std::string_view seat,
                                                     const LineSink& sink) {
    if (kind != CodeKind::Admin || subnet.empty() || seat.empty()) return std::nullopt;
    if (auto granted = policy::empower::empower_seat(seat, subnet); !granted) {
        sink_line(sink, fmt::format("ENGINE_ROOM_ADMIN_BRINGUP_EMPOWER_FAILED:{}: {} \u2014 the seat is admitted and "
                                    "NOT empowered; `vyn api empower {} engine-room --admin-code <CODE>` still works.",
                                    subnet, granted.error(), subnet));
        return std::nullopt;
    }
    sink_line(sink, fmt::format("ENGINE_ROOM_ADMIN_BRINGUP_EMPOWERED:{} session={}", subnet, seat));
    return std::string(subnet);
}

void engine_room_briefing_sweep(const LineSink& sink) {
    const std::string endpoint(proto::engine_room_id);
    auto failed = [&](std::string_view error) {
        sink_line(sink, fmt::format("ENGINE_ROOM_BRIEFING_SWEEP_FAILED:{}: {} \u2014 this session may open beside "
                                    "briefings written for sessions that have ended; the OLDEST is delivered FIRST, "
                                    "so treat any posture statement above this session's own as history and {}",
                                    endpoint, error, er_advice));
    };
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return failed(dir.error().text());
    auto dropped = store::spool_delete_undelivered_from(*dir, policy::briefing::briefing_sender);
    if (!dropped) return failed(dropped.error().text());
    if (*dropped > 0)
        sink_line(sink, fmt::format("ENGINE_ROOM_BRIEFING_SWEPT:{}: dropped {} undelivered briefing(s) written for "
                                    "sessions that are gone \u2014 a posture statement is true of its own session "
                                    "and of nothing else, and this session's own briefing follows",
                                    endpoint, *dropped));
}

void engine_room_briefing_spool(const std::optional<std::string>& empowered, const LineSink& sink) {
    auto failed = [&](std::string_view error) {
        sink_line(sink, fmt::format("ENGINE_ROOM_BRIEFING_UNSPOOLED: {} \u2014 this session opens WITHOUT its "
                                    "posture briefing; {}",
                                    error, er_advice));
    };
    auto dir = store::endpoint_dir(proto::engine_room_id);
    if (!dir) return failed(dir.error().text());
    try {
        const auto briefing = policy::briefing::briefing_build(false, empowered);
        if (auto sent = policy::briefing::briefing_deliver(*dir, briefing); !sent) failed(sent.error());
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

std::shared_ptr<TranslationLane> engine_room_lane(BrokerState& broker, std::string_view endpoint) {
    std::lock_guard table(broker.sessions.mu);
    for (const auto& [id, row] : broker.sessions.rows)
        if (row.endpoint == endpoint) return row.lane;
    return nullptr;
}

// Waits, at most `wait`, for the perch to take input, then types the oldest
// briefing still queued into the session. Whatever fails, the briefing stays
// queued for the session's first idle moment.
void engine_room_briefing_present(std::weak_ptr<BrokerState> weak, std::chrono::milliseconds wait, LineSink sink) {
    const std::string endpoint(proto::engine_room_id);
    auto unpresented = [&](std::string_view why) {
        sink_line(sink, fmt::format("ENGINE_ROOM_BRIEFING_UNPRESENTED:{}: {} \u2014 the briefing stays queued",
                                    endpoint, why));
    };
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return unpresented(fmt::format("no perch directory ({})", dir.error().text()));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (path_absent(*dir / "info.json"))
            return unpresented("no perch record (info.json is absent), so there is no session to present it to");
        if (store::is_idle_in(*dir)) break;
        if (std::chrono::steady_clock::now() >= deadline)
            return unpresented(fmt::format("the perch never became deliverable within {}s", whole_seconds(wait)));
        std::this_thread::sleep_for(presenter_poll);
    }
    auto broker = weak.lock();
    if (!broker) return;
    auto lane = engine_room_lane(*broker, endpoint);
    if (!lane || lane->faulted()) return unpresented("no working translation binary to type it");
    auto pending = store::spool_peek_pending(*dir);
    if (!pending) return unpresented(fmt::format("the spool could not be read ({})", pending.error().text()));
    const auto it = std::find_if(pending->begin(), pending->end(), [](const store::PendingSpoolRow& row) {
        return row.from_id == policy::briefing::briefing_sender;
    });
    if (it == pending->end()) return;
    std::string framed = msg::msg_header_render(endpoint, it->from_id, it->body);
    framed += '\n';
    auto receipt = std::make_shared<InjectReceipt>(std::chrono::steady_clock::now() +
                                                   wire::endpoint_input_answer_bound);
    if (!lane->send(std::move(framed), receipt)) return unpresented("the translation binary did not take it");
    // Marked presented only once the terminal has taken it; a failed typing leaves the row queued.
    if (auto verdict = receipt->wait(); !verdict.landed) return unpresented(verdict.reason);
    if (auto marked = store::spool_mark_delivered(*dir, {it->id}); !marked)
        sink_line(sink, fmt::format("ENGINE_ROOM_BRIEFING_MARK_FAILED:{}: {} \u2014 it may be presented once more",
                                    endpoint, marked.error().text()));
}

}  // namespace

bool path_absent(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory;
    return status.type() == std::filesystem::file_type::not_found;
}

std::optional<std::uint64_t> live_session_of(BrokerState& broker, std::string_view endpoint) {
    std::lock_guard table(broker.sessions.mu);
    for (const auto& [id, row] : broker.sessions.rows)
        if (row.endpoint == endpoint) return id;
    return std::nullopt;
}

std::string launch_id_new() {
    std::array<std::byte, 8> bytes{};
    random_fill(bytes);
    auto id = proto::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    sodium_memzero(bytes.data(), bytes.size());
    return id;
}

std::expected<void, std::string> engine_room_bring_up(BrokerState& broker, const BrokerRequest& request,
                                                      std::chrono::milliseconds ready_wait) {
    auto req = decode_request<kind::BringUp>(request);
    if (!req) return std::unexpected(req.error());
    auto reply = [&](std::string_view outcome, std::string detail, std::uint64_t session = 0,
                     std::optional<std::string> admit = std::nullopt) {
        send_envelope(*request.conn, envelope_of<kind::BroughtUp>(BroughtUpReply{
                                         std::string(outcome), std::move(detail), session, std::move(admit)}));
        return std::expected<void, std::string>();
    };
    const std::string& endpoint = req->endpoint;
    if (!policy::engineroom::is_engine_room_id(endpoint))
        return reply(bring_up_refused, bring_up_entrance_detail(endpoint));
    if (auto live = live_session_of(broker, endpoint))
        return reply(bring_up_already_live, std::string(bring_up_already_live_detail), *live);

    const EngineRoomHooks hooks = broker.engine_room.get();
    auto gate = engine_room_gate(req->code, hooks, broker.sink);
    if (!gate) return reply(bring_up_refused, gate.error().message);

    const auto record = policy::engineroom::engine_room_load();
    if (!record) return reply(bring_up_refused, std::string(bring_up_record_vanished_detail));
    std::shared_ptr<const runtime::manifest::Manifest> manifest;
    std::filesystem::path install_dir;
    if (auto adapters = store::adapters_dir()) {
        if (auto loaded = runtime::registry::registry_load_option(*adapters, record->adapter);
            loaded && loaded->second.adapter.kind == runtime::manifest::AdapterKind::Harness) {
            install_dir = loaded->first.source_dir;
            manifest = std::make_shared<const runtime::manifest::Manifest>(std::move(loaded->second));
        }
    }
    if (!manifest) return reply(bring_up_refused, bring_up_adapter_not_harness_detail(record->adapter));

    std::string launch_id = launch_id_new();
    broker.bring_up.mark(endpoint, ready_wait, std::chrono::steady_clock::now());
    if (!record->home_subnet.empty()) engine_room_perch_anchor(endpoint, *record, broker.sink);

    const auto start = std::chrono::steady_clock::now();
    const auto wait_secs = whole_seconds(ready_wait);
    broker.sink(fmt::format("ER_BRINGUP_WAIT_START:{} adapter={} ready_wait_s={}", endpoint, record->adapter,
                            wait_secs));
    EngineRoomLaunch launch{broker.socket_name, endpoint,    record->adapter, manifest,
                            install_dir,        std::nullopt, launch_id};
    std::thread(engine_room_launch, std::move(launch), hooks.launch, broker.sink).detach();

    const auto deadline = start + ready_wait;
    std::optional<std::uint64_t> session;
    for (;;) {
        session = live_session_of(broker, endpoint);
        if (session) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            broker.sink(fmt::format("ER_BRINGUP_WAIT_EXPIRED:{} adapter={} waited_ms={} \u2014 no session row appeared",
                                    endpoint, record->adapter, bring_up_ms_since(start)));
            return reply(bring_up_refused,
                         bring_up_not_up_detail(record->adapter, static_cast<std::uint32_t>(wait_secs)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(bring_up_poll_ms));
    }
    auto ticket =
        broker.admission.mint(*session, std::chrono::steady_clock::now(), AdmitGrant{std::move(launch_id), *gate});
    broker.sink(fmt::format("ENGINE_ROOM_BROUGHT_UP:{} session={} adapter={} (gate admitted; one admit ticket "
                            "minted, good for {}s)",
                            endpoint, *session, record->adapter, admit_ticket_lifetime.count()));
    return reply(bring_up_admitted, std::string(bring_up_admitted_detail), *session, std::move(ticket));
}

ControlsVerdict engine_room_controls_judge(BrokerState& broker, std::uint64_t session_id,
                                           const std::optional<std::string>& code) {
    const auto now = std::chrono::steady_clock::now();
    auto unredeemed = [&] {
        auto refusal = bring_up_refusal(std::string(engine_room_admit_unredeemed), "engine-room-admit-unredeemed",
                                        broker.sink);
        return ControlsVerdict{std::nullopt, false, std::move(refusal.message), true};
    };
    if (code && code->starts_with(admit_ticket_prefix)) {
        if (auto grant = broker.admission.redeem(session_id, *code, now))
            return ControlsVerdict{std::move(*grant), true, {}, false};
        return unredeemed();
    }
    // While a bring-up's ticket for this session is live, it alone takes the seat.
    if (broker.admission.live_for(session_id, now)) return unredeemed();
    auto gate = engine_room_gate(code, broker.engine_room.get(), broker.sink);
    if (!gate) return ControlsVerdict{std::nullopt, false, std::move(gate.error().message), false};
    return ControlsVerdict{AdmitGrant{std::string(), *gate}, false, {}, false};
}

void engine_room_take_controls_effects(BrokerState& broker, const AdmitGrant& grant) {
    const auto record = policy::engineroom::engine_room_load();
    const std::string subnet = record ? record->home_subnet : std::string();
    const std::string seat = policy::engineroom::engine_room_session_id().value_or("");
    auto empowered = engine_room_admin_empower(grant.kind, subnet, seat, broker.sink);
    engine_room_briefing_sweep(broker.sink);
    engine_room_briefing_spool(empowered, broker.sink);
    std::thread(engine_room_briefing_present, broker.self, broker.engine_room.get().presenter_wait, broker.sink)
        .detach();
}

void engine_room_authority_drop(std::string_view endpoint, const LineSink& sink) {
    if (auto dropped = policy::empower::engine_room_drop_authority(endpoint); !dropped)
        sink_line(sink, fmt::format("ENGINE_ROOM_AUTHORITY_UNDROPPED:{}: {} \u2014 the empowerments of the controller "
                                    "that just left this seat could not be revoked; clear the session's empowerments "
                                    "file by hand",
                                    endpoint, dropped.error()));
}

void engine_room_register_handlers(BrokerServer& server, BrokerState& broker) {
    BrokerState* b = &broker;
    server.set_handler<kind::BringUp>(
        [b](BrokerRequest& r) { return engine_room_bring_up(*b, r, b->engine_room.get().ready_wait); });
}

}  // namespace vyn::broker
