// Whether older mail waits in an endpoint's spool, asked on every message a
// sender (not a drain) hands to a hosted session: the broker keeps a few spool
// connections open so that the look costs one query, not an open.
#pragma once

#include <cstddef>
#include <string>

namespace vyn::broker {

// What cannot be answered counts as waiting, and the message goes the spool's way.
bool spool_has_waiting(const std::string& endpoint);

// Closes the endpoint's kept connection, if any (its session ended).
void spool_look_forget(const std::string& endpoint);

// Connections kept open now.
std::size_t spool_looks_held();

}  // namespace vyn::broker
