#include "vyn/brain/dispatch/dispatch_starter.hpp"

#include <thread>

#include "vyn/sys/thread_name.hpp"

namespace vyn::brain::dispatch {

NetConsumerStarter dispatch_starter(std::filesystem::path home, std::shared_ptr<const DispatchHandlers> handlers) {
    return NetConsumerStarter{
        "dispatch", false, [home = std::move(home), handlers = std::move(handlers)](const NetConsumerArgs& args) {
            DispatchEnv env;
            env.broker_socket = args.broker_socket;
            env.paths = dispatch_paths_in(home);
            env.handlers = handlers;
            std::thread([env = std::move(env), stop = args.stop] {
                sys::set_thread_name("dispatcher");
                dispatch_supervise(env, *stop);
            }).detach();
        }};
}

}  // namespace vyn::brain::dispatch
