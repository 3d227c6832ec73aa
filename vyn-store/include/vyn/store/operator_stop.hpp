// The operator stop: a marker in the home that keeps the daemon auto-start from
// bringing back a daemon the operator stopped. It stands exactly while an entry
// named "daemon-stop.inhibit" exists; its content is for the operator's eyes.
#pragma once

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

Path operator_stop_path_in(const Path& home);

// Creates the home when missing and writes "stopped_by_operator_at_epoch_secs=<secs>\n" durably.
IoResult<void> operator_stop_set_in(const Path& home);
IoResult<void> operator_stop_set();
// A missing marker is success; anything else that keeps it from going is returned.
IoResult<void> operator_stop_clear_in(const Path& home);
IoResult<void> operator_stop_clear();
// Whether an entry stands at the marker's path (links followed); never fails.
bool operator_stop_standing_in(const Path& home);
bool operator_stop_standing();

}  // namespace vyn::store
