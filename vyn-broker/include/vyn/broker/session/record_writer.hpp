#pragma once
// Writes of an endpoint's record asked for where no file lock may be waited
// on: the terminals' loop, which serves every session, learns that a
// translation program ended, and the record that says so takes the record's
// lock (held by whichever process writes it) and syncs to disk. The write runs
// on a thread of that endpoint's own, in the order posted; one endpoint's
// held lock keeps only its own writes waiting.

#include <functional>
#include <string>
#include <string_view>

namespace vyn::broker {

// Queues `write` for `endpoint`; it never waits on the write.
void record_write_post(std::string endpoint, std::function<void()> write);

// Returns once every write posted for `endpoint` before the call is done, so
// whatever reads the record next finds it written. A write of one's own after
// it keeps the order. Runs what is posted itself when no thread can be started.
void record_write_settle(std::string_view endpoint);

// True on the thread that runs posted writes.
bool record_write_running_here();

}  // namespace vyn::broker
