// Who may run the engine-room verbs, how they are refused, and the notices
// the engine room gets from them.
#include <fmt/format.h>

#include <chrono>

#include "vyn/cli/api/auth.hpp"
#include "vyn/cli/api/engine_room.hpp"
#include "vyn/msg/notif/engine_room_notify.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/net/pairing/ceremony_clock.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::cli::api {

namespace {

std::uint64_t engine_room_wall_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Each control character (C0, DEL, C1) and each Unicode line or paragraph
// separator becomes "?"; the rest of the text is kept byte for byte.
std::string engine_room_shown_id(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (std::size_t i = 0; i < id.size(); ++i) {
        const auto c = static_cast<unsigned char>(id[i]);
        if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else if (c == 0xc2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(id[i + 1]) <= 0x9f) {
            out += '?';
            i += 1;
        } else if (c == 0xe2 && i + 2 < id.size() && static_cast<unsigned char>(id[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(id[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(id[i + 2]) == 0xa9)) {
            out += '?';
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

EngineRoomClock engine_room_clock_default() {
    return EngineRoomClock{engine_room_wall_ms, [] { return net::ceremony_clock_now(); }};
}

EngineRoomCaller engine_room_caller_check(std::string_view id, const AuthFlags& flags) {
    if (!policy::engineroom::is_engine_room_id(id)) return EngineRoomCaller::NotEngineRoom;
    if (!policy::engineroom::engine_room_load()) return EngineRoomCaller::Absent;
    auto root = store::endpoint_root_dir();
    if (!root) return EngineRoomCaller::NoPerch;
    switch (api_auth_check(id, api_auth_from_flags(flags), ProofWorld{*root, nullptr})) {
        case AuthOutcome::Authorized:
            return EngineRoomCaller::Authorised;
        case AuthOutcome::NoEndpoint:
            return EngineRoomCaller::NoPerch;
        case AuthOutcome::Refused:
            break;
    }
    return EngineRoomCaller::Refused;
}

int engine_room_refusal(EngineRoomCaller caller, std::string_view id) {
    std::string line;
    switch (caller) {
        case EngineRoomCaller::Authorised:
            return 0;
        case EngineRoomCaller::NotEngineRoom:
            line = fmt::format(
                "ENGINE_ROOM_ONLY:{} \u2014 this command sets access posture, and only this node's engine "
                "room "
                "may run it. Nothing was read or changed.",
                id);
            break;
        case EngineRoomCaller::Absent:
            line =
                "ENGINE_ROOM_ABSENT: this node has no engine room yet. It is created by the engine-room "
                "ceremony, which is also the only way to re-home one. Nothing was read or changed.";
            break;
        case EngineRoomCaller::NoPerch:
            line = fmt::format(
                "NO_ENDPOINT:{} has no perch to authenticate against \u2014 the engine room is not online. "
                "Nothing was read or changed.",
                id);
            break;
        case EngineRoomCaller::Refused:
            line = fmt::format(
                "AUTH_REFUSED:{} (need --token or matching --session-id). Nothing was read or changed.", id);
            break;
    }
    (void)proto::emit_line(line);
    return 1;
}

std::expected<void, std::string> engine_room_notify(std::string_view subnet, std::string_view body,
                                                    store::NotifScope scope,
                                                    const std::optional<std::string>& coalesce_key) {
    return msg::engine_room_notify(subnet, body, scope, coalesce_key, engine_room_wall_ms(),
                                   net::notif::notif_hooks_default());
}

std::string engine_room_probe_body(EngineRoomCaller caller, std::string_view id, std::string_view subnet) {
    const std::string subject =
        caller == EngineRoomCaller::Refused
            ? std::string("a caller claiming to be this node's engine room, without its proof,")
            : fmt::format("'{}', which is not this node's engine room,", engine_room_shown_id(id));
    return fmt::format(
        "{} tried to take admin authority over subnet {} at this node's engine room. The attempt was "
        "refused. "
        "If that was not you, an agent on this machine is reaching for governance it does not have.",
        subject, engine_room_shown_id(subnet));
}

std::string empower_brute_force_body(std::uint32_t failures, std::string_view subnet) {
    return fmt::format(
        "{} wrong admin codes have been presented for subnet {} at this node's engine room. If that was not "
        "you, someone is guessing them.",
        failures, subnet);
}

std::expected<bool, std::string> capture_subnet_posture(std::string_view subnet, store::AccessMode mode) {
    bool changed = false;
    auto updated = policy::access::access_store_update([&](policy::access::AccessStore& access) {
        for (const auto& row : access.captured_subnets)
            if (row.subnet == subnet && row.modes.all == mode) return false;
        policy::access::access_capture_subnet_mode(access, subnet, mode);
        changed = true;
        return true;
    });
    if (!updated) return std::unexpected(std::move(updated.error()));
    return changed;
}

}  // namespace vyn::cli::api
