#pragma once
// The connections feature's state: what each broker connection holds (the
// sessions it attached to, the streams it subscribed to or opened, its presence
// subscription), recorded by the handlers and undone once when its read side ends.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vyn::broker {

struct ConnectionScope {
    std::vector<std::uint64_t> attached_sessions;  // may repeat
    std::vector<std::uint64_t> subscribed_streams;
    std::vector<std::uint64_t> bound_streams;  // each once
    bool presence_subscribed = false;
    // The hosted session whose terminal the connection's process runs on:
    // what it shows of a session it watches goes into that one.
    std::optional<std::uint64_t> hosted_in;
};

class ConnectionScopes {
  public:
    void attach_session(std::uint64_t conn_id, std::uint64_t session_id);
    void bind_stream(std::uint64_t conn_id, std::uint64_t stream_id);
    // A bound stream its opener retired for good: nothing is left to end when
    // the connection does, and a long-lived connection's list stays short.
    void unbind_stream(std::uint64_t conn_id, std::uint64_t stream_id);
    void subscribe_stream(std::uint64_t conn_id, std::uint64_t stream_id);
    void unsubscribe_stream(std::uint64_t conn_id, std::uint64_t stream_id);
    void presence_subscribed(std::uint64_t conn_id);
    void hosted_in(std::uint64_t conn_id, std::uint64_t session_id);
    std::optional<std::uint64_t> host_of(std::uint64_t conn_id) const;

    // Takes the connection's scope out, so that its undoing runs once however
    // often the end of one connection is reported.
    std::optional<ConnectionScope> take(std::uint64_t conn_id);
    // How many connections hold the session among their attachments.
    std::size_t holders_of(std::uint64_t session_id) const;

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, ConnectionScope> scopes_;
};

}  // namespace vyn::broker
