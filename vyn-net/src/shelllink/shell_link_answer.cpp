#include "vyn/net/shelllink/shell_link_answer.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vyn::net::shelllink {

namespace {

template <class... F>
struct ShellLinkOverload : F... {
    using F::operator()...;
};

ShellLinkReply shell_link_fail(std::string text) {
    return ShellLinkReply{"fail", std::move(text)};
}

}  // namespace

std::string_view stop_doubt_text(StopDoubt doubt) {
    switch (doubt) {
        case StopDoubt::Outlived:
            return "the pid+birth pair still matches the binary we launched — it outlived the close";
        case StopDoubt::NoBirthStamp:
            return "a process holds that pid and the record carries no birth stamp, so a survivor and a "
                   "recycled pid cannot be told apart";
        case StopDoubt::Unidentified:
            break;
    }
    return "the process could not be identified (no process table, or an unreadable start time) — nothing is "
           "claimed about that pid";
}

ShellLinkReply shell_link_failure_reply(const ShellLinkFailure& failure) {
    return std::visit(
        ShellLinkOverload{
            [](const failure::NoShell&) {
                return ShellLinkReply{"no_shell", ""};
            },
            [](const failure::NeedsApproval& f) {
                return ShellLinkReply{
                    "needs_approval",
                    fmt::format("op needs approval on the shell's node ({}); approve there, then re-drive",
                                f.op)};
            },
            [](const failure::AdapterInactive& f) {
                return shell_link_fail(fmt::format("adapter {} is not registered/active", f.adapter));
            },
            [](const failure::HttpReceipt&) {
                return shell_link_fail("command_receipt=http is not implemented yet");
            },
            [](const failure::NoLinkToken&) {
                return shell_link_fail("no link token parked (never launched)");
            },
            [](const failure::AlreadyOnline&) {
                return shell_link_fail("already online — relink is the online switch");
            },
            [](const failure::EphemeralForce&) {
                return shell_link_fail(
                    "an ephemeral instance has no stop-and-restart shape: its close IS its teardown (perch + "
                    "spool history erased), so --force would destroy what it was asked to restart — tear it "
                    "down and spawn a replacement instead");
            },
            [](const failure::NotProvenStopped& f) {
                return shell_link_fail(fmt::format(
                    "the link closed but pid={} was not proven stopped ({}) — refusing to launch a second "
                    "binary for one instance",
                    f.pid, stop_doubt_text(f.doubt)));
            },
            [](const failure::UnknownDriveType& f) {
                return shell_link_fail(
                    fmt::format("unknown drive-type '{}' — the shell's drive vocabulary is [{}]",
                                f.drive_type, fmt::join(f.vocabulary, ", ")));
            },
            [](const failure::UnknownOp& f) {
                return shell_link_fail(fmt::format(
                    "unknown op '{}' — the cmd capability set is [{}]; send-payload verbs and drive "
                    "types are not listed here; see the adapter's manifest",
                    f.op, fmt::join(f.ops, ", ")));
            },
            [](const failure::TooManyArgs& f) {
                return shell_link_fail(fmt::format("op '{}' takes at most {} arg(s) [{}], got {}", f.op,
                                                   f.limit, fmt::join(f.declared, ", "), f.given));
            },
            [](const failure::Other& f) { return shell_link_fail(f.text); },
        },
        failure);
}

ShellLinkReply shell_link_relinked_reply(std::string_view shell, const Relinked& done) {
    if (!done.pid) return ShellLinkReply{"ok", "already online"};
    return ShellLinkReply{"ok", fmt::format("relinked {} pid={} (online at bind)", shell, *done.pid)};
}

ShellLinkReply shell_link_spooled_reply(std::string_view op, std::string_view shell, const Spooled& done) {
    std::string detail = fmt::format("spooled op={} at {}", op, shell);
    if (done.woke) {
        if (done.woke->error.empty())
            detail += fmt::format("; woke binary pid={}", done.woke->value);
        else
            detail += fmt::format("; wake failed: {}", done.woke->error);
    }
    if (done.stdin_frames) {
        if (done.stdin_frames->error.empty())
            detail += fmt::format("; {} frame(s) via stdin", done.stdin_frames->value);
        else
            detail += fmt::format("; stdin pending: {}", done.stdin_frames->error);
    }
    return ShellLinkReply{"ok", std::move(detail)};
}

ShellLinkReply shell_link_drove_reply(std::string_view shell, std::string_view drive_type,
                                      const Drove& done) {
    if (done.delivered)
        return ShellLinkReply{"ok",
                              fmt::format("drove {} type={} (live slot, latest-wins)", shell, drive_type)};
    return ShellLinkReply{
        "ok",
        fmt::format("dropped {} type={} (shell offline — drive never spools or wakes)", shell, drive_type)};
}

ShellLinkReply shell_link_answer(const ShellLinkRequest& request, ShellLinkServices& services) {
    if (!shell_link_names_pass(request.owner, request.shell_ref)) return ShellLinkReply{"no_shell", ""};
    auto action = shell_link_action(request);
    if (!action) return std::move(action.error());
    const std::string_view owner = request.owner;
    const std::string_view shell = request.shell_ref;
    return std::visit(ShellLinkOverload{
                          [&](const Relink& relink) {
                              auto done = services.relink(owner, shell, relink.force);
                              return done ? shell_link_relinked_reply(shell, *done)
                                          : shell_link_failure_reply(done.error());
                          },
                          [&](const Cmd& cmd) {
                              auto done = services.cmd(owner, shell, cmd.op, cmd.args);
                              return done ? shell_link_spooled_reply(cmd.op, shell, *done)
                                          : shell_link_failure_reply(done.error());
                          },
                          [&](const Drive& drive) {
                              auto done = services.drive(owner, shell, drive.drive_type, drive.payload);
                              return done ? shell_link_drove_reply(shell, drive.drive_type, *done)
                                          : shell_link_failure_reply(done.error());
                          },
                      },
                      *action);
}

}  // namespace vyn::net::shelllink
