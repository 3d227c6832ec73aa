#include "vyn/hubs/drivehub/drive_client.hpp"

#include <chrono>

#include "vyn/hubs/hubwire/hub_record.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::hubs {

namespace {

std::expected<wire::Stream, std::string> drive_connect(std::string_view socket) {
    auto conn = wire::transport_connect(socket);
    if (!conn) return std::unexpected(conn.error().text());
    if (auto hello = wire::send_hello(*conn, wire::Role::Brain); !hello) return std::unexpected(hello.error().text());
    return std::move(*conn);
}

std::expected<wire::Stream, std::string> drive_send_one(std::string_view socket, std::string kind,
                                                        proto::Json payload) {
    auto conn = drive_connect(socket);
    if (!conn) return conn;
    if (auto sent = wire::write_frame(*conn, wire::envelope_new(std::move(kind), std::move(payload))); !sent)
        return std::unexpected(sent.error().text());
    return conn;
}

std::expected<void, std::string> drive_write_kind(std::string_view socket, std::string kind, std::string_view owner,
                                                  std::string_view shell_id, std::string_view token,
                                                  std::string_view frame) {
    proto::Json payload = proto::Json::object();
    payload["owner"] = owner;
    payload["shell_id"] = shell_id;
    payload["token"] = token;
    payload["frame"] = frame;
    auto sent = drive_send_one(socket, std::move(kind), std::move(payload));
    if (!sent) return std::unexpected(sent.error());
    hub_request_settle(*sent);
    return {};
}

}  // namespace

std::expected<void, std::string> drive_write(std::string_view socket, std::string_view owner,
                                             std::string_view shell_id, std::string_view token,
                                             std::string_view frame) {
    return drive_write_kind(socket, "drive_write", owner, shell_id, token, frame);
}

std::expected<void, std::string> drive_activity_write(std::string_view socket, std::string_view owner,
                                                      std::string_view shell_id, std::string_view token,
                                                      std::string_view frame) {
    return drive_write_kind(socket, "activity_write", owner, shell_id, token, frame);
}

std::expected<void, std::string> drive_attach_write(std::string_view socket, std::string_view owner,
                                                    std::string_view shell_id, std::string_view token,
                                                    std::string_view frame) {
    return drive_write_kind(socket, "attach_write", owner, shell_id, token, frame);
}

std::expected<DriveResult, std::string> drive_take(std::string_view socket, std::string_view owner,
                                                   std::string_view shell_id, std::string_view token) {
    proto::Json payload = proto::Json::object();
    payload["owner"] = owner;
    payload["shell_id"] = shell_id;
    payload["token"] = token;
    auto conn = drive_send_one(socket, "drive_take", std::move(payload));
    if (!conn) return std::unexpected(conn.error());
    // A hub that took the request and never answers must not hold the poll for good.
    auto reply = wire::read_frame(*conn, std::chrono::steady_clock::now() + proto::limits::hub_idle_wait);
    if (!reply) return std::unexpected(reply.error().text());
    auto record = HubRecord::open(reply->payload, "DriveResult", 0, 3);
    if (!record) return std::unexpected(record.error());
    DriveResult result;
    auto frame = record->text_opt(0, "frame");
    if (!frame) return std::unexpected(frame.error());
    auto activity = record->text_opt(1, "activity");
    if (!activity) return std::unexpected(activity.error());
    auto attach = record->text_opt(2, "attach");
    if (!attach) return std::unexpected(attach.error());
    return DriveResult{std::move(*frame), std::move(*activity), std::move(*attach)};
}

std::expected<void, std::string> drive_clear(std::string_view socket, std::string_view owner,
                                             std::string_view shell_id) {
    proto::Json payload = proto::Json::object();
    payload["owner"] = owner;
    payload["shell_id"] = shell_id;
    auto sent = drive_send_one(socket, "drive_clear", std::move(payload));
    if (!sent) return std::unexpected(sent.error());
    hub_request_settle(*sent);
    return {};
}

}  // namespace vyn::hubs
