#pragma once
// The order in which the dispatcher's workers hand cross-node messages on.
// Streams that waited while no brain took them (a brain respawning after a
// crash) come due together and get workers at once; a message from one node
// to one endpoint must still reach it after every earlier one from that node.
// The loop enters each stream, before it starts its worker, in the order the
// network host numbered them as they came; a worker whose stream holds a
// message waits for its turn: until every earlier stream of the same node
// that is not read yet, or that holds a message to the same endpoint, has
// left. Streams of other kinds never wait, and keep no message waiting once
// read.
//
//     turns.enter(peer, stream_id);                 // the loop, before the worker starts
//     turns.message(peer, stream_id, "bob");        // the worker, once its opener is read
//     ... hand the message on ...
//     turns.leave(peer, stream_id);                 // however the worker ends
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::brain::dispatch {

class MessageTurns {
  public:
    // A stream about to get a worker: every later message of its node waits
    // for it until it is read or leaves.
    void enter(std::string_view peer, std::uint64_t stream_id);
    // The stream holds something other than a message: nothing waits for it any more.
    void not_a_message(std::string_view peer, std::uint64_t stream_id);
    // The stream holds a message to `target`: returns once every earlier
    // stream of the node has been read and holds no message to `target`.
    void message(std::string_view peer, std::uint64_t stream_id, std::string_view target);
    // The worker is done with the stream (served, failed or given up).
    void leave(std::string_view peer, std::uint64_t stream_id);
    // Streams of `peer` entered and not yet left (for tests).
    std::size_t waiting(std::string_view peer) const;

  private:
    struct Entry {
        // None while the opener is unread; the endpoint once it is a message.
        std::optional<std::string> target;
    };
    bool turn_is_here(const std::map<std::uint64_t, Entry>& streams, std::uint64_t stream_id,
                      std::string_view target) const;

    mutable std::mutex mu_;
    std::condition_variable moved_;
    std::map<std::string, std::map<std::uint64_t, Entry>, std::less<>> peers_;
};

}  // namespace vyn::brain::dispatch
