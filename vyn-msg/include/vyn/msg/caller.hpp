// Which local endpoint the calling process belongs to: the harness's session
// id, the two id variables the daemon sets, then the chain of parent processes
// against the owners the endpoint records name. The send path names its sender
// with it; the serve verb, the endpoint listing and the ring command ask it too.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::msg {

// An environment variable as caller resolution counts it: set, valid UTF-8
// and not empty; anything else reads as absent.
std::optional<std::string> caller_env_var(const char* name);

// The endpoint of the calling session, or none. Never fails. Reads
// QAV_SESSION_ID (matched against every record's session id, nested endpoints
// included), VYN_AGENT_ID (returned as it is), VYN_ENDPOINT_ID (returned when
// its record reads), then the process ancestry; the first that answers wins.
// Writes ROSTER_WAIT lines when the calling thread traces.
std::optional<std::string> resolve_session_endpoint();

// The ancestry step alone: the nearest ancestor that a top-level record names
// as its live `pid` or `parent_pid` settles the answer. When that ancestor is
// claimed by two or more endpoints, the ambiguity notice is written (once per
// process) and there is no answer.
std::optional<std::string> resolve_by_ancestry();

// ---- the same steps over given sources, for callers and tests that supply them ----

// The once-per-process guard of the ambiguity notice.
class NoticeLatch {
  public:
    // True for the first caller only.
    bool take() { return !fired_.exchange(true); }

  private:
    std::atomic<bool> fired_{false};
};
NoticeLatch& ambiguity_notice_latch();

struct AncestrySources {
    std::function<std::vector<sys::Pid>()> ancestry = sys::process_ancestry;  // nearest first
    std::function<bool(sys::Pid)> is_live = sys::pid_alive;
    NoticeLatch* latch = nullptr;        // none: the process-wide latch
    proto::Sink* notice_sink = nullptr;  // none: standard error
};

// "SELF_DETECT_AMBIGUOUS:{pid}: endpoints {ids} all record process {pid} ..."
std::string ambiguity_notice_text(sys::Pid pid, std::span<const std::string> ids);

std::optional<std::string> resolve_by_ancestry_in(const store::Path& endpoint_root,
                                                  const AncestrySources& sources);
std::optional<std::string> resolve_session_endpoint_in(const store::Path& endpoint_root,
                                                       const AncestrySources& sources);

}  // namespace vyn::msg
