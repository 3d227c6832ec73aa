// `vyn shell send`: a text, a file or both onto the shell's two-way channel.
// Each payload is one EVENT line stamped under the key of the shell's link
// token and spooled on its perch; a file is first copied into the perch's
// files/ directory, its progress kept under a transfer id.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "vyn/cli/handlers/shell/definitions.hpp"
#include "vyn/cli/handlers/shell/shell.hpp"
#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/shellhost/waker.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/store/xfer/xfer_progress.hpp"

namespace vyn::cli {

namespace {

namespace fs = std::filesystem;

struct ShellSendTarget {
    std::string id;
    fs::path perch;
    runtime::manifest::Shell section;
    hubs::LinkKey key;
};

std::optional<ShellSendTarget> shell_send_target(const ShellEnv& env, std::string_view owner,
                                                 std::string_view reference) {
    auto found = store::shell_find(env.root, owner, reference);
    auto perch = found ? store::shell_entry_path(env.root, owner, found->name) : store::IoResult<store::Path>{};
    if (!found || !perch) {
        (void)proto::emit_line(*env.err, fmt::format("NO_SHELL:{}: no such instance for {}", reference, owner));
        return std::nullopt;
    }
    const std::string& id = found->name;
    auto adapter = hubs::shell_adapter_load(env.adapters, found->info.adapter_name);
    if (!adapter) {
        (void)proto::emit_line(*env.err, fmt::format("SHELL_ADAPTER_UNREGISTERED:{}: adapter {} is not "
                                                     "registered/active",
                                                     id, found->info.adapter_name));
        return std::nullopt;
    }
    if (adapter->section.command_receipt == runtime::manifest::CommandReceipt::Http) {
        (void)proto::emit_line(*env.err,
                               fmt::format("SHELL_RECEIPT_UNSUPPORTED:{}: command_receipt=http is not implemented yet", id));
        return std::nullopt;
    }
    auto token = hubs::shell_link_token_read(*perch);
    if (!token) {
        (void)proto::emit_line(*env.err,
                               fmt::format("NO_LINK:{}: no link token parked (instance never launched)", id));
        return std::nullopt;
    }
    return ShellSendTarget{id, *perch, std::move(adapter->section), hubs::link_key_derive(*token)};
}

// The last component of the path as typed; "blob" when it has none.
std::string send_file_name(const fs::path& path) {
    const auto name = path.filename();
    if (name.empty() || name == "." || name == "..") return "blob";
    return name.string();
}

void send_progress(const ShellEnv& env, const store::XferProgress& progress) {
    (void)store::xfer_progress_write(env.transfers, store::XferDirection::Send, progress);
}

// Creates the missing directories (0700) and copies the file in as 0600.
std::expected<void, std::string> send_copy_into(const fs::path& source, const fs::path& perch,
                                                const fs::path& relative) {
    const fs::path dest = perch / relative;
    if (auto made = store::create_private_dirs(dest.parent_path()); !made) return std::unexpected(made.error().text());
    std::ifstream in(source, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    (void)::fchmod(fd, 0600);
    char buf[64 * 1024];
    std::string failure;
    while (failure.empty()) {
        in.read(buf, sizeof buf);
        std::streamsize got = in.gcount();
        if (got <= 0) {
            if (in.bad()) failure = "read failed";
            break;
        }
        const char* p = buf;
        while (got > 0) {
            const ssize_t w = ::write(fd, p, static_cast<std::size_t>(got));
            if (w < 0) {
                if (errno == EINTR) continue;
                failure = std::strerror(errno);
                break;
            }
            p += w;
            got -= w;
        }
    }
    if (failure.empty() && ::fsync(fd) != 0) failure = std::strerror(errno);
    ::close(fd);
    if (!failure.empty()) {
        std::error_code ignored;
        fs::remove(dest, ignored);
        return std::unexpected(failure);
    }
    return {};
}

}  // namespace

int shell_send_run(const shell_action::Send& send, std::string_view owner, const ShellEnv& env) {
    if (!send.text && !send.file) {
        (void)proto::emit_line(*env.err, "USAGE: shell send <ref> [text] [--file <path>]");
        return 2;
    }
    auto target = shell_send_target(env, owner, send.shell_ref);
    if (!target) return 1;
    const std::string& id = target->id;
    std::string label;  // what was spooled: "text", "file xfer-id=…", joined by " + "
    const auto add_label = [&label](std::string_view one) {
        if (!label.empty()) label += " + ";
        label += one;
    };
    const auto spool = [&](const std::string& event) -> bool {
        auto appended = hubs::shell_spool_append(env.root, owner, id, hubs::link_stamp(target->key, event));
        if (!appended) {
            (void)proto::emit_line(*env.err, fmt::format("SHELL_SEND_FAIL:{}: {}", id, appended.error()));
            return false;
        }
        return true;
    };
    if (send.text) {
        if (!spool(hubs::shellchan_render_text(owner, *send.text))) return 1;
        add_label("text");
    }
    if (send.file) {
        const fs::path& path = *send.file;
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (ec || !fs::exists(status)) {
            const std::string why =
                ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
            (void)proto::emit_line(*env.err, fmt::format("SHELL_SEND_FAIL:{}: read {}: {}", id, path.string(), why));
            return 1;
        }
        std::uint64_t size = 0;
        if (fs::is_regular_file(status)) {
            size = fs::file_size(path, ec);
            if (ec) size = 0;
        }
        const std::uint64_t now = env.now_ns ? env.now_ns() : 0;
        const std::string xfer_id = fmt::format("shx-{}", now);
        const std::string name = send_file_name(path);
        const std::string relative = fmt::format("files/{}-{}", xfer_id, name);
        send_progress(env, {xfer_id, relative, 0, size, "active"});
        if (auto copied = send_copy_into(path, target->perch, relative); !copied) {
            send_progress(env, {xfer_id, relative, 0, size, "error"});
            (void)proto::emit_line(*env.err,
                                   fmt::format("SHELL_SEND_FAIL:{}: copy {}: {}", id, path.string(), copied.error()));
            return 1;
        }
        send_progress(env, {xfer_id, relative, size, size, "done"});
        if (!spool(hubs::shellchan_render_file(owner, xfer_id, relative, name))) return 1;
        add_label(fmt::format("file xfer-id={}", xfer_id));
    }
    return shell_local_deliver(env, owner, id, target->section, label);
}

void shell_action::define_send(Command& cmd) {
    cmd.arg(shell_ref(&Send::shell_ref, "Canonical id or alias"))
        .arg(positional(&Send::text).help("The text payload"))
        .arg(option(&Send::file).path().help("A file to transfer to the shell"))
        .arg(owner(&Send::owner))
        .about(
            "Send a text and/or file payload down the durable 2-way text+file channel "
            "(agent→shell; the "
            "shell answers via ordinary `vyn send`). File transfers are "
            "progress-queryable by xfer id");
}

}  // namespace vyn::cli
