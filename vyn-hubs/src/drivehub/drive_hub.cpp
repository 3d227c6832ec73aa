#include "vyn/hubs/drivehub/drive_hub.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "vyn/hubs/hubwire/hub_record.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/wire/conn_bounds.hpp"

namespace vyn::hubs {

namespace {

struct DriveWriteFields {
    std::string owner, shell_id, token, frame;
};
struct DriveKeyFields {
    std::string owner, shell_id, token;
};

std::expected<DriveWriteFields, std::string> drive_write_req_read(const proto::Json& payload) {
    auto record = HubRecord::open(payload, "DriveWriteReq", 4, 4);
    if (!record) return std::unexpected(record.error());
    DriveWriteFields out;
    auto owner = record->text(0, "owner");
    if (!owner) return std::unexpected(owner.error());
    auto shell = record->text(1, "shell_id");
    if (!shell) return std::unexpected(shell.error());
    auto token = record->text(2, "token");
    if (!token) return std::unexpected(token.error());
    auto frame = record->text(3, "frame");
    if (!frame) return std::unexpected(frame.error());
    return DriveWriteFields{std::move(*owner), std::move(*shell), std::move(*token), std::move(*frame)};
}

std::expected<DriveKeyFields, std::string> drive_key_req_read(const proto::Json& payload, bool with_token) {
    auto record = with_token ? HubRecord::open(payload, "DriveTakeReq", 3, 3)
                             : HubRecord::open(payload, "DriveClearReq", 2, 2);
    if (!record) return std::unexpected(record.error());
    auto owner = record->text(0, "owner");
    if (!owner) return std::unexpected(owner.error());
    auto shell = record->text(1, "shell_id");
    if (!shell) return std::unexpected(shell.error());
    DriveKeyFields out{std::move(*owner), std::move(*shell), {}};
    if (with_token) {
        auto token = record->text(2, "token");
        if (!token) return std::unexpected(token.error());
        out.token = std::move(*token);
    }
    return out;
}

std::optional<std::string> drive_slot_take_one(DriveTable& table, const std::string& key, std::string_view token) {
    std::lock_guard lock(table.mu);
    auto found = table.slots.find(key);
    if (found == table.slots.end()) return std::nullopt;
    auto slot = std::move(found->second);
    table.slots.erase(found);
    // A value written under another link is discarded, never replayed.
    if (slot.token != token) return std::nullopt;
    return std::move(slot.payload);
}

void drive_emit(const DriveHubRoutes& routes, std::string_view line) {
    if (routes.emit)
        routes.emit(line);
    else
        (void)proto::emit_line(line);
}

// Holds one place under the hub's connection bound for as long as it lives.
struct DriveConnSlot {
    std::shared_ptr<DriveHub> hub;
    ~DriveConnSlot() {
        if (hub) hub->connections.fetch_sub(1);
    }
};

}  // namespace

std::shared_ptr<DriveHub> drive_hub_new() {
    return std::make_shared<DriveHub>();
}

std::string drive_key(std::string_view owner, std::string_view shell_id) {
    return fmt::format("{}/{}", owner, shell_id);
}

void drive_slot_put(DriveTable& table, std::string_view owner, std::string_view shell_id, std::string_view token,
                    std::string_view payload) {
    auto key = drive_key(owner, shell_id);
    std::lock_guard lock(table.mu);
    table.slots.insert_or_assign(std::move(key), DriveSlot{std::string(token), std::string(payload)});
}

DriveResult drive_slot_take(DriveHub& hub, std::string_view owner, std::string_view shell_id,
                            std::string_view token) {
    const auto key = drive_key(owner, shell_id);
    DriveResult result;
    result.frame = drive_slot_take_one(hub.frames, key, token);
    result.activity = drive_slot_take_one(hub.activity, key, token);
    result.attach = drive_slot_take_one(hub.attach, key, token);
    return result;
}

void drive_slots_clear(DriveHub& hub, std::string_view owner, std::string_view shell_id) {
    const auto key = drive_key(owner, shell_id);
    for (DriveTable* table : {&hub.frames, &hub.activity, &hub.attach}) {
        std::lock_guard lock(table->mu);
        table->slots.erase(key);
    }
}

std::expected<wire::Stream, wire::IoError> listener_accept(wire::Listener& listener) {
    return listener.accept();
}

void drive_conn_serve(const wire::Stream& conn, DriveHub& hub, const DriveHubRoutes& routes) {
    if (!wire::recv_hello(conn, wire::Role::Brain, std::chrono::steady_clock::now() + wire::hello_wait())) return;
    for (;;) {
        auto frame = wire::read_frame(conn, std::chrono::steady_clock::now() + proto::limits::hub_idle_wait);
        if (!frame) return;
        const auto& kind = frame->kind;
        DriveTable* table = nullptr;
        if (kind == "drive_write")
            table = &hub.frames;
        else if (kind == "activity_write")
            table = &hub.activity;
        else if (kind == "attach_write")
            table = &hub.attach;
        if (table) {
            auto req = drive_write_req_read(frame->payload);
            if (!req) return;
            drive_slot_put(*table, req->owner, req->shell_id, req->token, req->frame);
            continue;
        }
        if (kind == "drive_take") {
            auto req = drive_key_req_read(frame->payload, true);
            if (!req) return;
            const auto result = drive_slot_take(hub, req->owner, req->shell_id, req->token);
            proto::Json payload = proto::Json::object();
            if (result.frame) payload["frame"] = *result.frame;
            if (result.activity) payload["activity"] = *result.activity;
            if (result.attach) payload["attach"] = *result.attach;
            if (!wire::write_frame(conn, wire::envelope_new("drive_result", std::move(payload)))) return;
            continue;
        }
        if (kind == "drive_clear") {
            auto req = drive_key_req_read(frame->payload, false);
            if (!req) return;
            drive_slots_clear(hub, req->owner, req->shell_id);
            continue;
        }
        if (kind == "shell_launch") {
            // The launch exchange owns the connection from here on.
            if (routes.shell_launch) routes.shell_launch(*frame, conn);
            return;
        }
        drive_emit(routes, fmt::format("DRIVE_UNKNOWN_OP:{}: this daemon serves no such drive-control op (it "
                                       "predates it, or the caller is newer) — hanging up rather than leaving "
                                       "the caller waiting on a reply that will never come",
                                       kind));
        return;
    }
}

void drive_hub_accept_loop(wire::Listener& listener, std::shared_ptr<DriveHub> hub, DriveHubRoutes routes) {
    auto shared_routes = std::make_shared<const DriveHubRoutes>(std::move(routes));
    for (;;) {
        auto conn = listener_accept(listener);
        if (!conn) return;
        if (hub->connections.fetch_add(1) >= proto::limits::hub_connections) {
            hub->connections.fetch_sub(1);
            continue;  // closed unread: the stream goes out of scope
        }
        std::shared_ptr<DriveConnSlot> slot(new DriveConnSlot{hub});
        try {
            std::thread([conn = std::move(*conn), slot, shared_routes] {
                drive_conn_serve(conn, *slot->hub, *shared_routes);
            }).detach();
        } catch (const std::system_error&) {
            // No thread for it: this connection is closed, and the hub keeps
            // serving once threads can be made again.
            std::this_thread::sleep_for(sys::accept_pause);
        }
    }
}

void drive_hub_serve(std::string_view socket, std::shared_ptr<DriveHub> hub, DriveHubRoutes routes) {
    auto listener = wire::transport_listen(socket);
    if (!listener) return;
    drive_hub_accept_loop(*listener, std::move(hub), std::move(routes));
}

}  // namespace vyn::hubs
