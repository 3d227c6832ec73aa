#pragma once
// The diagnostic lines a broker under test writes, kept for the test to search.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vyn/broker/broker_conn.hpp"

namespace vyn::testing {

using namespace vyn::broker;

struct CapturedLines {
    std::mutex mu;
    std::vector<std::string> lines;
    LineSink sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        };
    }
    // A sink that keeps the lines alive for writers that outlive their test.
    static LineSink lasting_sink(std::shared_ptr<CapturedLines> owner) {
        return [owner = std::move(owner)](std::string_view line) { owner->sink()(line); };
    }
    std::vector<std::string> matching(std::string_view part) {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
    std::vector<std::string> starting(std::string_view prefix) {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& l : lines)
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }
    std::size_t count(std::string_view part) { return matching(part).size(); }
    // Waits, loosely bounded (20 s), for a line holding `part`.
    bool wait_for(std::string_view part) {
        for (int i = 0; i < 2000; ++i) {
            if (!matching(part).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

}  // namespace vyn::testing
