// The direct puts to bootstrap nodes that wait for an answer, for the table
// node (dht_table.cpp). An answer comes as an alert, and the library's alert
// queue is bounded: one it drops never comes, so nothing may wait on it alone.
// Each put is kept here under a number of its own, which is what travels with
// the request; a put is let go when its answer takes it, when it has waited
// past the bound, or when newer ones crowd it out. A late answer finds no put
// and is ignored, and a number is never dealt twice, so it never meets
// another put. Plain C++ without the library, so that it is tested alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>

namespace vyn::net::dht {

template <class Put>
class DirectPuts {
  public:
    using Clock = std::chrono::steady_clock;

    DirectPuts(std::size_t cap, Clock::duration wait) : cap_(cap == 0 ? 1 : cap), wait_(wait) {}

    // Keeps the put until `now + wait`; its number (never 0).
    std::uint64_t keep(std::unique_ptr<Put> put, Clock::time_point now) {
        while (puts_.size() >= cap_)
            puts_.erase(puts_.begin());  // the oldest: numbers grow with time
        const std::uint64_t id = next_++;
        puts_.emplace(id, Kept{std::move(put), now + wait_});
        return id;
    }
    // The put of that number, taken out; none when it was let go (or never kept).
    std::unique_ptr<Put> take(std::uint64_t id) {
        auto it = puts_.find(id);
        if (it == puts_.end()) return nullptr;
        auto put = std::move(it->second.put);
        puts_.erase(it);
        return put;
    }
    // Lets go of every put whose wait ended by `now`.
    void sweep(Clock::time_point now) {
        for (auto it = puts_.begin(); it != puts_.end();)
            it = it->second.until <= now ? puts_.erase(it) : std::next(it);
    }
    std::size_t size() const { return puts_.size(); }

  private:
    struct Kept {
        std::unique_ptr<Put> put;
        Clock::time_point until;
    };
    std::size_t cap_;
    Clock::duration wait_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Kept> puts_;
};

}  // namespace vyn::net::dht
