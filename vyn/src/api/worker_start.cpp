#include <fmt/format.h>
#include <unistd.h>

#include "vyn/cli/api/auth.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/seed.hpp"
#include "vyn/cli/api/worker.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/worker_seq.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

namespace {

void worker_start_line(std::string_view text) {
    (void)proto::emit_line(text);
}

}  // namespace

int api_worker_start(std::string_view parent, const std::optional<std::string>& agent_id,
                     const std::optional<std::string>& agent_type,
                     const std::optional<std::string>& caller_session) {
    if (auto refused = refuse_invalid_id(parent)) return *refused;
    auto root = store::endpoint_root_dir();
    if (!root) {
        worker_start_line(fmt::format("WORKER_START_FAIL:{}: mint: {}", parent, root.error().text()));
        return 1;
    }
    auto worker = store::mint_worker_id_in(*root, parent);
    if (!worker) {
        worker_start_line(fmt::format("WORKER_START_FAIL:{}: mint: {}", parent, worker.error().text()));
        return 1;
    }
    // A long parent id can make a worker id the rule refuses.
    if (auto refused = refuse_invalid_id(*worker)) return *refused;
    auto dir = store::endpoint_dir_in(*root, *worker);
    if (!dir) {
        worker_start_line(fmt::format("WORKER_START_FAIL:{}: {}", *worker, dir.error().text()));
        return 1;
    }
    if (auto made = sys::create_dirs(*dir, 0700); !made) {
        worker_start_line(fmt::format("WORKER_START_FAIL:{}: {}", *worker, made.error().message()));
        return 1;
    }

    std::string session;
    if (auto parent_dir = store::endpoint_dir_in(*root, parent); parent_dir)
        if (auto record = store::info_read(*parent_dir); record && !record->session_id.empty())
            session = record->session_id;
    if (session.empty() && caller_session) session = *caller_session;

    auto record = store::info_json_new(*worker, unix_seconds_text(), static_cast<std::uint32_t>(::getpid()),
                                       session, "worker");
    record.agent_id = agent_id;
    record.agent_type = agent_type;
    if (auto written = store::info_write_locked(*dir, record); !written) {
        worker_start_line(fmt::format("WORKER_START_FAIL:{}: {}", *worker, written.error().text()));
        return 1;
    }
    (void)sys::write_file(store::ready_marker_in(*dir), "", 0600);

    (void)sys::write_std(sys::StdStream::Out, *worker + "\n");
    worker_start_line(fmt::format("WORKER_STARTED:{} under {}", *worker, parent));
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_worker_start(Command& cmd) {
    cmd.arg(positional(&WorkerStart::parent).required())
        .arg(option(&WorkerStart::agent_id).help("Adapter's own agent id (correlation metadata only)"))
        .arg(option(&WorkerStart::agent_type).help("Adapter's own agent type (correlation metadata only)"));
    auth_flags_define(cmd);
    cmd.about(
        "Create a nested worker perch under a parent. The worker id is minted by vyn-core (`{parent}-w{N}`) "
        "and echoed as the bare id on stdout — the caller does NOT pass one. `--agent-id`/`--agent-type` "
        "are optional correlation metadata, never the perch identity");
}

}  // namespace vyn::cli::api_verb
