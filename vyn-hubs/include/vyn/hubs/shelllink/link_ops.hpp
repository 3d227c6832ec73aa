// The operations on one hosted shell that a shell link (or the command line)
// asks for: resolve it, queue a command op, push a drive payload, relink it
// (a forced relink stops the old binary first, and only launches again when
// that binary is proven gone), wake it after a command, open or resolve its
// tunnel, and launch it for the daemon's drive hub. `link_action_dispatch`
// maps one peer request onto them.
//
// Every operation takes the endpoints root, the owner and the shell name;
// the owner passes the endpoint-id rule and the name the safe-segment rule
// before any path is built, so a bad one is simply no shell.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/hubs/shellhost/shell_host.hpp"
#include "vyn/hubs/shellhost/shell_host_env.hpp"
#include "vyn/net/shelllink/shell_link_record.hpp"
#include "vyn/net/xnode/shell_link.hpp"
#include "vyn/policy/grants/grant_store.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::hubs {

// Why a closed shell's process may still be running.
enum class StopReceipt { Ours, Unstamped, Unproven };
std::string_view stop_receipt_text(StopReceipt receipt);

struct LinkError {
    enum class Kind {
        NoShell,
        AdapterUnregistered,
        ReceiptUnsupported,
        NoLink,
        Vocab,
        Failed,
        AlreadyOnline,
        ForceEphemeral,
        ForceSurvivor,
        NeedsApproval,
    } kind = Kind::Failed;
    std::string text;                     // AdapterUnregistered: the adapter; Vocab, Failed: the text
    std::uint32_t pid = 0;                // ForceSurvivor
    StopReceipt receipt = StopReceipt::Unproven;  // ForceSurvivor
    policy::grants::GrantRow approval;    // NeedsApproval
    bool remembered = false;              // NeedsApproval

    std::string display() const;
    // The variant name and its fields: `NoShell`, `AdapterUnregistered("tool")`.
    std::string debug() const;

    static LinkError of(Kind kind, std::string text = {}) {
        LinkError e;
        e.kind = kind;
        e.text = std::move(text);
        return e;
    }
};

// What the operations reach beyond the shell host: the adapter registry,
// this node's id and grants (for the act gate), and the drive and tunnel
// hubs. `link_env_default` fills them from the home; an empty hub service
// answers that no hub was given.
struct LinkEnv {
    ShellHostEnv shell;
    std::filesystem::path adapters;
    std::function<std::string()> node_id;  // 64 hex characters; empty without a key
    std::function<policy::grants::GrantStore()> grants;
    // The drive hub's `drive_write` (owner, shell, token, event).
    std::function<std::expected<void, std::string>(std::string_view, std::string_view, std::string_view,
                                                   std::string_view)>
        drive_write;
    // The tunnel hub's `tunnel_ensure` (owner, shell, token).
    std::function<std::expected<void, std::string>(std::string_view, std::string_view, std::string_view)>
        tunnel_ensure;
    // The tunnel hub's `tunnel_resolve` for the owner's end.
    std::function<std::optional<std::string>(std::string_view, std::string_view, std::string_view)>
        tunnel_resolve;
};
inline constexpr std::string_view drive_hub_absent = "no drive hub was given to the shell links";
inline constexpr std::string_view tunnel_hub_absent = "no tunnel hub was given to the shell links";

LinkEnv link_env_default(ShellHostEnv shell);

struct ResolvedShell {
    std::string name;
    std::filesystem::path dir;
    store::ShellInfo info;
    Shell section;
    std::filesystem::path adapter_dir;
};
std::expected<ResolvedShell, LinkError> shell_instance_resolve(const std::filesystem::path& root,
                                                               std::string_view owner, std::string_view shell,
                                                               const LinkEnv& env);

struct CmdQueued {
    std::string name;
    Shell section;
};
std::expected<CmdQueued, LinkError> shell_cmd(const std::filesystem::path& root, std::string_view owner,
                                              std::string_view shell, std::string_view op,
                                              const std::vector<std::string>& args, const LinkEnv& env);

// The act gate: none when the op may run, else the NeedsApproval error.
std::optional<LinkError> shell_act_gate(const Shell& section, std::string_view owner, std::string_view op,
                                        const LinkEnv& env);

struct DriveDone {
    std::string name;
    std::string drive_type;
    bool dropped = false;
};
std::expected<DriveDone, LinkError> shell_drive(const std::filesystem::path& root, std::string_view owner,
                                                std::string_view shell, std::string_view drive_type,
                                                std::string_view payload, const LinkEnv& env);

struct Relinked {
    std::string name;
    std::uint32_t pid = 0;
};
std::expected<Relinked, LinkError> shell_relink(bool route, const std::filesystem::path& root,
                                                std::string_view owner, std::string_view shell, bool force,
                                                const LinkEnv& env);
std::expected<Relinked, LinkError> shell_relink_unforced(bool route, const std::filesystem::path& root,
                                                         std::string_view owner, std::string_view shell,
                                                         const LinkEnv& env);

// Stops an online shell before a forced relink; an error when it must not
// launch again.
std::optional<LinkError> shell_force_stop(const std::filesystem::path& root, std::string_view owner,
                                          const ResolvedShell& resolved, const LinkEnv& env);

// "woke binary pid={pid}", "wake failed: {text}", or none.
std::optional<std::string> shell_wake_after_cmd(bool route, const std::filesystem::path& root,
                                                std::string_view owner, std::string_view shell,
                                                const Shell& section, const LinkEnv& env);
std::optional<std::string> shell_wake_note(const std::filesystem::path& root, std::string_view owner,
                                           std::string_view shell, const Shell& section, const LinkEnv& env);

std::expected<bool, std::string> shell_tunnel_open(const std::filesystem::path& root, std::string_view owner,
                                                   std::string_view shell, const LinkEnv& env);
std::optional<std::string> shell_tunnel_resolve(const std::filesystem::path& root, std::string_view owner,
                                                std::string_view shell, const LinkEnv& env);

struct HubLaunch {
    std::uint32_t pid = 0;
    bool already = false;  // a recorded launch was still running
};
// A refusal of the resolve comes back in its debug form.
std::expected<HubLaunch, std::string> shell_launch_for_hub(const std::filesystem::path& root,
                                                           std::string_view owner, std::string_view shell,
                                                           const LinkEnv& env);

// One admitted peer request, answered: the outcome for the caller (never
// Refused) and the reply record.
std::pair<net::xnode::LinkServeOutcome, net::shelllink::ShellLinkReply> link_action_dispatch(
    const std::filesystem::path& root, const net::shelllink::ShellLinkRequest& request, const LinkEnv& env);

}  // namespace vyn::hubs
