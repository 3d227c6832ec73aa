#pragma once
// One brain process from its parsed command line to its exit: connect back to
// the daemon's broker, announce this build and generation, resume the hosted
// sessions' output cursors, write brain.ready, start the long-lived services,
// then poll the broker until it stops answering. The net consumers start once,
// at the first poll that finds the network enabled. The services and consumers
// are tables of starters filled by the caller; a starter not in the build is
// simply not in the table.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/brain/generations/generations.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::brain {

// A long-lived service of the brain; it gets a stop flag of its own, which the
// brain never sets (the services end with the process).
struct ServiceStarter {
    std::string name;
    std::function<void(std::shared_ptr<std::atomic<bool>> stop, StartReason reason)> start;
};

struct NetConsumerArgs {
    std::string broker_socket;
    std::string node_id;                      // empty when the broker gave none
    std::shared_ptr<std::atomic<bool>> stop;  // one for every consumer
};

struct NetConsumerStarter {
    std::string name;
    bool peer_pump = false;  // started only while the daemon's configuration leaves the pump on
    std::function<void(const NetConsumerArgs&)> start;
};

struct BrainEnv {
    std::string broker_socket;
    std::filesystem::path ready_path;
    std::vector<ServiceStarter> services;
    std::vector<NetConsumerStarter> net_consumers;
    // The configuration's `peer_pump` (on unless it says false).
    std::function<bool()> peer_pump_on;
    unsigned connect_attempts = 300;
    std::chrono::milliseconds connect_pause{10};
    std::chrono::milliseconds poll{500};
    std::function<void(std::string_view)> log;  // empty: standard error
};

// SHA-256 of the bytes this process runs (/proc/self/exe) as 64 lower-case hex
// digits; computed at most once per process, none when it cannot be read.
std::optional<std::string> exe_hash_cached();
// How many times the digest has been computed in this process (0 or 1).
std::uint64_t exe_hash_computations();

struct ReadyWrite {
    std::chrono::milliseconds digest_time{0};
    bool computed = false;  // this call computed the digest
};
// Writes brain.ready for this process; a failed write is ignored. With `held`
// (what this process last left there), a file still in that state only has
// its time renewed, unread; `held` then holds the state left.
ReadyWrite brain_ready_write(const std::filesystem::path& ready, std::uint64_t generation,
                             std::optional<sys::FileStamp>* held = nullptr);

// Runs the brain; returns only with the error that ended it (the broker could
// not be reached, or stopped answering).
std::string brain_main(const BrainEnv& env, std::uint64_t generation, StartReason reason);

// Starts the net consumers in order, the peer pump only while the
// configuration leaves it on.
void brain_net_consumers_start(const BrainEnv& env, std::string_view node_id);

}  // namespace vyn::brain
