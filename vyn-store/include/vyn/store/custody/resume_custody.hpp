// Resume custody, "resume-custody.json" in the directory of an endpoint that
// the daemon's live-agent host runs: the process (pid and start stamp) that
// holds the endpoint's live session, so a later check can tell whether it
// still does. The live-agent host sets, checks and clears it; the api
// start-up clears it. The older plain "resume.pid" file is deleted by the
// check and by the clear.
#pragma once

#include <cstdint>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/store/liveness_probe.hpp"

namespace vyn::store {

struct ResumeCustody {
    std::uint32_t pid = 0;
    std::uint64_t started_at = 0;    // the process's start stamp (equality only)
    bool deferred_unproven = false;  // a check could not judge the process once already
    bool operator==(const ResumeCustody&) const = default;
};

struct ResumeCustodyStatus {
    enum class Kind {
        Absent,    // no readable record
        Held,      // the recorded process runs and is the one recorded
        Released,  // the record was stale or unparsable and has been removed
        Deferred,  // the process could not be judged, for the first time; the record is marked
    } kind = Kind::Absent;
    std::uint32_t pid = 0;  // Held and Deferred
    bool operator==(const ResumeCustodyStatus&) const = default;
};

// Creates the directory and writes the record durably (compact JSON, every field).
IoResult<void> resume_custody_write(const Path& endpoint_dir, const ResumeCustody& custody);
// Records the process with its start stamp; a pid without one (0, or a process
// that cannot be read) clears any record instead, and succeeds.
IoResult<void> resume_custody_set(const Path& endpoint_dir, std::uint32_t pid);
// Deletes "resume.pid" (result dropped) and the record; a missing record is success.
IoResult<void> resume_custody_clear(const Path& endpoint_dir);

// Held while the process runs; Released (record removed) once it is proven
// gone or the record does not parse; a process that cannot be judged is
// Deferred at the first such check and Released at the second in a row.
ResumeCustodyStatus resume_custody_status(const Path& endpoint_dir);
ResumeCustodyStatus resume_custody_status(const Path& endpoint_dir, LivenessProbe probe);
// Held or Deferred.
bool resume_custody_is_held(const Path& endpoint_dir);
bool resume_custody_is_held(const Path& endpoint_dir, LivenessProbe probe);

}  // namespace vyn::store
