#pragma once
// The dispatcher as one of the brain's net consumers: started once, on a
// detached thread, when the network consumers start, whether or not the peer
// pump runs. A loop that fails ("DISPATCH_LOOP_FAIL:") is started again, 1 s
// doubling to 30 s, so inbound dispatch lasts as long as the brain.

#include <filesystem>
#include <memory>

#include "vyn/brain/body/brain_main.hpp"
#include "vyn/brain/dispatch/dispatch.hpp"

namespace vyn::brain::dispatch {

NetConsumerStarter dispatch_starter(std::filesystem::path home, std::shared_ptr<const DispatchHandlers> handlers);

}  // namespace vyn::brain::dispatch
