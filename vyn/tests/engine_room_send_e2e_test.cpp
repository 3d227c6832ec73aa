// A message to the engine room on a fresh home, through the built binary: the
// engine room has no controller, so the send is refused before anything is
// written, with the gate's line and the send's own refusal.
#include <gtest/gtest.h>

#include <filesystem>

#include "binary_home.hpp"
#include "run_binary.hpp"

namespace vyn {
namespace {

TEST(EngineRoomSend, RefusedOnAFreshHomeWithNothingSpooled) {
    test::BinaryHome h;
    const auto sent = test::run_vyn_with("hi\n", {"send", "engine-room"});
    EXPECT_EQ(sent.exit_code, 1);
    EXPECT_EQ(sent.out, "");
    EXPECT_EQ(sent.err,
              "ENGINE_ROOM_OFFLINE refusing MSG from a sender on this node: no controller is attached, so the "
              "engine room answers nothing — attach it with `vyn rc engine-room` at this machine. The harness "
              "is unaffected.\n"
              "REFUSED:engine-room: not delivered (nothing was spooled)\n");
    // No endpoint directory, no spool, no policy minted: the gate comes before all of it.
    for (auto it = std::filesystem::recursive_directory_iterator(h.home());
         it != std::filesystem::recursive_directory_iterator(); ++it)
        EXPECT_NE(it->path().filename(), "spool.db") << it->path();
    EXPECT_FALSE(std::filesystem::exists(h.home() / "identity" / "trust" / "access.json"));
}

}  // namespace
}  // namespace vyn
