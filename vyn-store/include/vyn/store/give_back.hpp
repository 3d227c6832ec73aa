// The home of an elevated run, and handing back what such a run made there.
// A command run through sudo or pkexec works as root on a user's home; what it
// creates is root's until it is given back, and the user's own daemon could
// then not read its seeds or take the locks beside them.
#pragma once

#include <optional>
#include <string>

#include "vyn/store/home.hpp"
#include "vyn/sys/spawn.hpp"

namespace vyn::store {

struct ElevatedHome {
    Path home;
    // The user this elevated run works for (SUDO_UID or PKEXEC_UID); none
    // when the run is not elevated or no such user is known.
    std::optional<sys::UserIdentity> give_to;
};

// The home of this run. Elevated without VYN_HOME, it is the elevating user's
// default home (<their home>/.local/share/vyn-core): root's own would never be
// read. Otherwise `home_dir()`.
IoResult<ElevatedHome> elevated_run_home();

// Gives every entry under `where.home` that root owns (the home included) to
// the elevating user, and the folders this run made between the user's own
// home and it. Only a home the user owns, or one below the user's own home,
// is given: a home elsewhere is left as it is. Nothing is followed and a file
// with several names is left alone. Returns one line naming the first entry
// that could not be given, or none.
std::optional<std::string> give_home_back(const ElevatedHome& where);

}  // namespace vyn::store
