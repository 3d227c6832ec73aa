// The small files of a perch that the ready agent and ring write and remove.
#pragma once

#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::msg {

// The readiness marker "ready", an empty file.
store::IoResult<void> write_ready_marker(const store::Path& endpoint_dir);
// Failures are ignored: a marker that stays behind names a process that is gone.
void remove_ready_marker(const store::Path& endpoint_dir);

// The session log line of a ready agent, and the project-index note that
// follows it; failures are ignored.
void record_ready_session(const store::Path& endpoint_dir, std::string_view session_id,
                          const store::InfoJson& record);

// Writes the peer pump's "advertise-now" trigger; failures are ignored.
void advertise_now_touch();

}  // namespace vyn::msg
