#include "perch_files.hpp"

#include <filesystem>
#include <system_error>

#include "vyn/store/atomic_write.hpp"
#include "vyn/store/custody/stop_intent.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/stamps.hpp"

namespace vyn::msg {

store::IoResult<void> write_ready_marker(const store::Path& endpoint_dir) {
    // A stop under way took the marker away; the ending session does not put it back.
    if (store::stop_intent_held(endpoint_dir))
        return std::unexpected(
            store::IoError::with_text(std::errc::operation_canceled, "the endpoint is being stopped"));
    return store::write_atomic(store::ready_marker_in(endpoint_dir), "");
}

void remove_ready_marker(const store::Path& endpoint_dir) {
    std::error_code ec;
    std::filesystem::remove(store::ready_marker_in(endpoint_dir), ec);
}

void record_ready_session(const store::Path& endpoint_dir, std::string_view session_id,
                          const store::InfoJson& record) {
    store::SessionEntry entry;
    entry.ts = store::now_timestamp_text();
    entry.session_id = std::string(session_id);
    entry.trigger = store::SessionTrigger::Boot;
    entry.cwd = record.cwd;
    entry.adapter = record.adapter;
    (void)store::sessions_log_append(endpoint_dir, std::move(entry));
    // The project index is not kept on this node yet, so there is nothing to
    // invalidate for the working directory.
}

void advertise_now_touch() {
    auto path = store::advertise_now_path();
    if (!path) return;
    if (!store::create_private_dirs(path->parent_path())) return;
    (void)store::write_atomic(*path, "");
}

}  // namespace vyn::msg
