// The order of deliveries into one hosted endpoint. A message typed straight
// into the session must not overtake older ones waiting in its spool, and a
// drain of that spool must not be overtaken while it types what it claimed.
// So a drain holds the endpoint's turn alone from its claim to its last
// answer, and a send that would go straight in holds it shared while it looks
// for waiting messages and delivers; finding some, it queues behind them.
// Used by the command line's send, the ring, the cross-node receiver and the
// parked drain.
#pragma once

#include <optional>
#include <string>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

// The held turn; dropping it lets the next one go.
using DeliveryTurn = sys::FileLock;

// "<endpoint dir>/.delivery.lock", exclusive: a drain.
IoResult<DeliveryTurn> delivery_turn_drain(const Path& endpoint_dir);
// The same lock, shared: a send that would go straight into the session.
IoResult<DeliveryTurn> delivery_turn_direct(const Path& endpoint_dir);

// Why no turn can be had on the endpoint: its lock file's name holds what is
// not one (a FIFO, a folder, a link), named with its path; none when it can.
// It looks and writes nothing: no lock file is made where there is none.
std::optional<std::string> delivery_turn_refusal(const Path& endpoint_dir);

// The endpoint's spool holds a message, not deferred, that waits for a drain.
// An endpoint without a spool has none (and gets no spool from the look).
bool spool_has_waiting_undeferred(const Path& endpoint_dir);

class Database;
// The same look through a spool already open (the broker keeps one per
// endpoint): none when the spool could not answer.
std::optional<bool> spool_has_waiting_in(Database& spool);

}  // namespace vyn::store
