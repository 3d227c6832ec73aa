// The one window the table node's lookups, puts and pings all spend from
// (table_budget.hpp), and whether it has spent since the spent file was last
// written (spent_file.hpp): a pass that sent nothing writes nothing. Plain
// C++, held under the node's lock by DhtNode and its units.
#pragma once

#include <optional>

#include "table_budget.hpp"

namespace vyn::net::discovery {

class TableWindow {
  public:
    using Clock = TableBudget::Clock;

    explicit TableWindow(Clock::time_point now) : budget_(now) {}

    bool try_spend(Clock::time_point now, double cost, double limit = TableBudget::window_packets) {
        if (!budget_.try_spend(now, cost, limit)) return false;
        spent_since_save_ = true;
        return true;
    }
    void spend(Clock::time_point now, double cost) {
        budget_.spend(now, cost);
        spent_since_save_ = true;
    }

    // What the window holds now, once per spending: none when nothing was
    // spent since the last call.
    std::optional<TableBudget::Recent> unsaved(Clock::time_point now) {
        if (!spent_since_save_) return std::nullopt;
        spent_since_save_ = false;
        return budget_.recent(now);
    }

    // For the carry of what the process before this one spent, which is not
    // this process's to write again.
    TableBudget& budget() { return budget_; }

  private:
    TableBudget budget_;
    bool spent_since_save_ = false;
};

}  // namespace vyn::net::discovery
