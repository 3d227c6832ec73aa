#pragma once
// Session hosting's own state: the sessions table, the spawn claims that let one
// spawn per endpoint past the gate at a time, and the exit waiters still running.
// Lock order: the table, then the claims, then one session's lock; code that needs
// several sessions copies their rows out of the table first.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vyn/broker/session/session_state.hpp"

namespace vyn::broker {

struct SpawnClaim {
    std::uint64_t generation = 0;
    SteadyTime started;  // when `phase` began
    std::string phase = "gate_claimed";
};

class SessionHost {
  public:
    static constexpr std::size_t output_ring_capacity = 4096;

    SessionHost() = default;
    SessionHost(const SessionHost&) = delete;
    SessionHost& operator=(const SessionHost&) = delete;
    // Kills every hosted program and waits for its exit waiter.
    ~SessionHost();

    // The sessions table.
    std::mutex mu;
    std::unordered_map<std::uint64_t, SessionRow> rows;
    std::atomic<std::uint64_t> next_session_id{1};

    // Taken under `mu` by the gate; alone elsewhere.
    std::mutex claims_mu;
    std::map<std::string, SpawnClaim> spawn_claims;
    std::atomic<std::uint64_t> claim_generation{0};

    // Copies taken under the table lock and used after it is released. A row
    // without session state (made by hand) is not one a client can reach.
    std::optional<SessionRow> reachable_row(std::uint64_t id);
    std::optional<SessionRow> reachable_row_for(std::string_view endpoint);
    std::vector<SessionRow> rows_copy();
    // The rows of one endpoint (usually one, or none).
    std::vector<SessionRow> rows_of(std::string_view endpoint);
    // What a key for a session needs of its row (no strings copied, so a key
    // costs no allocation); none for a session a client cannot reach.
    struct InputRoute {
        std::shared_ptr<Session> session;
        std::shared_ptr<PtyInputWriter> input;
        std::shared_ptr<TranslationLane> lane;
    };
    std::optional<InputRoute> input_route(std::uint64_t id);

    // An exit waiter began or ended; the host's end waits until none runs.
    void waiter_started();
    void waiter_finished();

  private:
    std::mutex waiters_mu_;
    std::condition_variable waiters_cv_;
    std::size_t live_waiters_ = 0;
};

}  // namespace vyn::broker
