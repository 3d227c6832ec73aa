#pragma once
// The broker's stamping of endpoint records: after every "sessions" answer the
// controller and viewer facts of each listed session are written into its
// endpoint's info.json, and so are a session's at once when a connection lets
// go of it (an "unsubscribe", a connection's end), since a control attach
// that follows reads its driver from the record. Each endpoint has a process-wide lock and a stamp
// generation; clearing a session's marks at its end raises the generation
// under the lock, so a stamp made from a snapshot taken before that end is
// refused instead of writing a dead session's controller back. Stamps are
// also ordered: each snapshot takes the endpoint's next order number under the
// session's lock, and a stamp is written only when no later snapshot's has
// been, so a listing that saw the controller before a detach cannot write it
// back after the detach's own stamp (the next control attach would read the
// window that left, and be refused).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::broker {

struct SessionState;

// The controller and viewer facts a stamp writes.
struct StampFacts {
    std::optional<std::string> driven_by;
    bool controlled = false;
    std::uint32_t viewers = 0;
    bool operator==(const StampFacts&) const = default;
};

struct EndpointLock {
    std::mutex mu;  // held while the controller and viewer fields are rewritten
    std::atomic<std::uint64_t> generation{0};
    // Under `mu`: the facts the record was last read holding, with the file's
    // stamp before that read. While the file keeps the stamp it holds them, so
    // a stamp of the same facts (every poll, for an idle session) reads nothing.
    std::optional<std::pair<sys::FileStamp, StampFacts>> known;
    std::atomic<std::uint64_t> next_order{0};  // the order number of the next snapshot
    std::uint64_t written_order = 0;           // under `mu`: that of the last stamp written
};

// Created on first use and never removed.
std::shared_ptr<EndpointLock> endpoint_lock_for(std::string_view endpoint);

struct StampChanges {
    bool driver = false;   // driven_by (absent is a value of its own) or controlled differ
    bool viewers = false;  // the viewer counts differ
    bool operator==(const StampChanges&) const = default;
};
StampChanges stamp_changes(const std::optional<std::string>& recorded_by, bool recorded_controlled,
                           std::uint32_t recorded_viewers, const std::optional<std::string>& new_by,
                           bool new_controlled, std::uint32_t new_viewers);

// Writes what changed; false for an empty endpoint, a generation that moved
// on since the snapshot (one STAMP_STALE_SKIP line), a snapshot older than
// one already written (`order`, 0 for none), or no record. When the controls
// are let go, the engine room's seat loses its empowerments.
bool endpoint_record_stamp(std::string_view endpoint, const std::optional<std::string>& driven_by,
                           bool controlled, std::uint32_t viewers, std::uint64_t generation,
                           const LineSink& sink, std::uint64_t order = 0);


// One session's facts for its endpoint's record, taken under the session's
// lock together with the endpoint's stamp generation and its order number.
struct RecordStamp {
    std::string endpoint;
    StampFacts facts;
    std::uint64_t generation = 0;
    std::uint64_t order = 0;
};
// None for a session of no endpoint.
std::optional<RecordStamp> record_stamp_of(const SessionState& state, std::string_view endpoint);
bool endpoint_record_stamp(const RecordStamp& stamp, const LineSink& sink);

}  // namespace vyn::broker
