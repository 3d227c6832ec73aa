#pragma once
// The hosted session a translation lane types into, as every step of the
// typing path (the worker, the drive, the line typing) names it.
#include <cstdint>
#include <memory>

namespace vyn::broker {

struct Session;

// The session a lane types into: its output numbering and backlog.
struct LaneSession {
    std::shared_ptr<Session> session;
    std::uint64_t session_id = 0;
};

}  // namespace vyn::broker
