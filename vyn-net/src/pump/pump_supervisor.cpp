#include "vyn/net/pump/pump.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"

namespace vyn::net::pump {

namespace {

constexpr milliseconds supervisor_cap{300'000};
constexpr milliseconds supervisor_calm_run{60'000};
constexpr milliseconds supervisor_slice{200};

milliseconds doubled_capped(milliseconds delay) {
    if (delay.count() > supervisor_cap.count() / 2) return supervisor_cap;
    return std::min(delay * 2, supervisor_cap);
}

}  // namespace

PumpClock pump_system_clock() {
    return PumpClock{
        .now = [] { return PumpSteady::now(); },
        .wall_ms =
            [] {
                const auto since = std::chrono::system_clock::now().time_since_epoch();
                const auto ms = std::chrono::duration_cast<milliseconds>(since).count();
                return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
            },
        .sleep = [](milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

PumpLog pump_stderr_log() {
    return [](std::string_view line) { (void)proto::emit_line(line); };
}

void pump_supervise(const std::atomic<bool>& stop, milliseconds base, const PumpBody& body,
                    const PumpClock& clock, const PumpLog& log) {
    milliseconds delay = base;
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        const auto started = clock.now();
        std::string line;
        try {
            auto ended = body();
            if (!ended)
                line = "PEER_PUMP_FAIL: " + ended.error();
            else
                line = "PEER_PUMP_EXIT: loop returned without stop — restarting";
        } catch (const std::exception& e) {
            line = std::string("PEER_PUMP_PANIC: ") + e.what();
        } catch (...) {
            line = "PEER_PUMP_PANIC: <non-string panic>";
        }
        if (stop.load(std::memory_order_relaxed)) return;
        log(line);
        delay = clock.now() - started >= supervisor_calm_run ? base : doubled_capped(delay);
        log(fmt::format("PEER_PUMP_RESTART: supervised restart in {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
        milliseconds slept{0};
        while (slept < delay && !stop.load(std::memory_order_relaxed)) {
            clock.sleep(std::min(supervisor_slice, delay - slept));
            slept += supervisor_slice;
        }
    }
}

void pump_thread_main(const PumpRunArgs& args, std::shared_ptr<std::atomic<bool>> stop) {
    pump_supervise(
        *stop, milliseconds{5'000}, [&] { return pump_run(args, *stop); }, args.clock, args.log);
}

}  // namespace vyn::net::pump
