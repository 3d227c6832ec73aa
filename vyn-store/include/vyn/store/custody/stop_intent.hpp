// Stop intent, "stop-intent.json" in an endpoint's directory: the process
// (pid and start stamp) of a stop or shutdown that is taking the endpoint
// down. It is written before the ready marker goes and the session is torn
// down, and removed once the record is stamped down, so that in the window
// between the two the record's "online, active" does not read as a session
// the live-agent host should bring back, and the ending session's own hooks
// do not leave a fresh ready marker behind.
#pragma once

#include <cstdint>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/store/liveness_probe.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

struct StopIntent {
    std::uint32_t pid = 0;
    std::uint64_t started_at = 0;  // the process's start stamp (equality only)
    bool operator==(const StopIntent&) const = default;
};

// Records the calling process durably; the directory must exist.
IoResult<void> stop_intent_set(const Path& endpoint_dir);
// A missing record is success.
IoResult<void> stop_intent_clear(const Path& endpoint_dir);
// True only while the recorded process is proven to run: a stop that died
// half-way, or a record whose process cannot be judged, holds nothing back,
// so no left-over record keeps an endpoint from coming up again.
bool stop_intent_held(const Path& endpoint_dir);
bool stop_intent_held(const Path& endpoint_dir, LivenessProbe probe);

// The gate a resume holds from its look at the stop intent and the record to
// the end of the spawn it decides on (".resume.lock" in the endpoint's
// directory). A stop, once its intent is recorded, waits at the gate for a
// resume already past its look: the session that resume starts is there for
// the stop to end, and a later resume sees the intent.
IoResult<sys::FileLock> resume_gate_take(const Path& endpoint_dir);

// Holds the intent for the scope of a teardown; taken, it has passed the
// resume gate once.
class StopIntentScope {
  public:
    explicit StopIntentScope(Path endpoint_dir);
    ~StopIntentScope();
    StopIntentScope(const StopIntentScope&) = delete;
    StopIntentScope& operator=(const StopIntentScope&) = delete;

  private:
    Path dir_;
    bool set_ = false;
};

}  // namespace vyn::store
