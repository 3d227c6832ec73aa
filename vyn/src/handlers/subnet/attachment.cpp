// `vyn subnet detach|attach`: one verb with its sign flipped, so the two
// handlers share the one body.
#include "vyn/cli/handlers/subnet/attachment.hpp"

#include <fmt/format.h>

#include "vyn/cli/groups/subnet.hpp"
#include "vyn/cli/handlers/subnet/definitions.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::cli {

namespace {

constexpr const char* save_help = "Also persist as the startup default (survives daemon restarts)";

}  // namespace

int subnet_attach_detach_in(const std::filesystem::path& home, std::string_view name, bool detach,
                            bool save) {
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    if (!store::subnet_store_find(subnets, name)) {
        (void)proto::emit_line(fmt::format("NO_SUCH_SUBNET:{}", name));
        return 2;
    }
    // The change is made under the store's lock, so a concurrent verb keeps its own.
    bool changed = false;
    auto saved = store::attachment_store_update_at(
        store::attachment_store_path_in(home),
        [&](store::AttachmentStore& s) { changed = store::attachment_set_detached(s, name, detach); });
    if (!saved) {
        (void)proto::emit_line(fmt::format("ATTACHMENT_SAVE_FAIL:{}: {}", name, saved.error()));
        return 1;
    }
    const std::string_view label = detach ? "DETACHED" : "ATTACHED";
    const std::string_view lower = detach ? "detached" : "attached";
    if (changed)
        (void)proto::emit_line(fmt::format("{}:{} (takes effect within one pump cadence)", label, name));
    else
        (void)proto::emit_line(fmt::format("NO_EDGE:{} (already {})", name, lower));
    if (save) {
        auto edited = daemon::daemon_config_edit(
            daemon::daemon_config_path_in(home),
            [&](daemon::DaemonConfig& c) { daemon::detached_subnets_apply(c, name, detach); });
        if (!edited) {
            (void)proto::emit_line(fmt::format("CONFIG_SAVE_FAIL:{}: {}", name, edited.error().text()));
            return 1;
        }
        (void)proto::emit_line(fmt::format("SAVED:{} startup default = {}", name, lower));
    }
    return 0;
}

int subnet_attach_detach_command(std::string_view name, bool detach, bool save) {
    auto home = store::home_dir();
    if (!home) {
        (void)proto::emit_line(fmt::format("ATTACHMENT_SAVE_FAIL:{}: {}", name, home.error().text()));
        return 1;
    }
    return subnet_attach_detach_in(*home, name, detach, save);
}

void subnet_action::define_detach(Command& cmd) {
    describe(cmd, "Stop serving a held subnet (the daemon keeps running)",
             "The membership (seed) stays on disk, but this node neither advertises into nor connects "
             "to the subnet — pairing responder, rendezvous meet, and registry gossip all skip it. "
             "Takes effect within one pump cadence; `vyn subnet attach` reverses it.")
        .arg(positional(&Detach::name).required().help("The held subnet to stop serving"))
        .arg(flag(&Detach::save).help(save_help));
}

int subnet_action::handle_detach(const Detach& detach, const Invocation&) {
    return subnet_attach_detach_command(detach.name, true, detach.save);
}

void subnet_action::define_attach(Command& cmd) {
    describe(cmd, "Resume serving a detached subnet",
             "Advertising + connecting restart within one pump cadence.")
        .arg(positional(&Attach::name).required().help("The held subnet to serve again"))
        .arg(flag(&Attach::save).help(save_help));
}

int subnet_action::handle_attach(const Attach& attach, const Invocation&) {
    return subnet_attach_detach_command(attach.name, false, attach.save);
}

}  // namespace vyn::cli
