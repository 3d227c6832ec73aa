#include "vyn/broker/session/spool_looks.hpp"

#include <list>
#include <mutex>
#include <unordered_map>

#include "vyn/proto/limits.hpp"
#include "vyn/store/delivery_turn.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/sqlite.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::broker {

namespace {

struct Open {
    std::string endpoint;
    sys::FileStamp file;
    store::Database db;
};

// Most recently looked at first; the map finds an endpoint's place in it.
struct Looks {
    std::mutex mu;
    std::list<Open> order;
    std::unordered_map<std::string, std::list<Open>::iterator> by_endpoint;

    void drop(const std::string& endpoint) {
        auto it = by_endpoint.find(endpoint);
        if (it == by_endpoint.end()) return;
        order.erase(it->second);
        by_endpoint.erase(it);
    }
};

Looks& looks() {
    // Never destroyed: sessions may end while the process exits.
    static Looks* kept = new Looks;
    return *kept;
}

}  // namespace

// A spool made anew under the same name (the endpoint purged and created
// again) is a new file, and is opened afresh.
bool spool_has_waiting(const std::string& endpoint) {
    auto dir = store::endpoint_dir(endpoint);
    if (!dir) return false;
    const auto file = *dir / std::string(store::spool_db_name);
    const auto kind = sys::entry_kind(file, false);
    Looks& l = looks();
    std::lock_guard lock(l.mu);
    if (!kind || *kind != sys::EntryKind::File) {
        l.drop(endpoint);
        return false;
    }
    const auto stamp = sys::file_stamp(file);
    if (!stamp) {
        l.drop(endpoint);
        return true;
    }
    auto found = l.by_endpoint.find(endpoint);
    if (found != l.by_endpoint.end() &&
        (found->second->file.dev != stamp->dev || found->second->file.ino != stamp->ino)) {
        l.drop(endpoint);
        found = l.by_endpoint.end();
    }
    if (found == l.by_endpoint.end()) {
        auto db = store::Database::open(file, store::OpenMode::ReadWrite);
        if (!db) return true;
        while (l.order.size() >= proto::limits::spool_looks_open)
            l.drop(l.order.back().endpoint);
        l.order.push_front(Open{endpoint, *stamp, std::move(*db)});
        found = l.by_endpoint.emplace(endpoint, l.order.begin()).first;
    } else if (found->second != l.order.begin()) {
        l.order.splice(l.order.begin(), l.order, found->second);
    }
    if (auto waiting = store::spool_has_waiting_in(found->second->db)) return *waiting;
    l.drop(endpoint);
    return store::spool_has_waiting_undeferred(*dir);
}

void spool_look_forget(const std::string& endpoint) {
    Looks& l = looks();
    std::lock_guard lock(l.mu);
    l.drop(endpoint);
}

std::size_t spool_looks_held() {
    Looks& l = looks();
    std::lock_guard lock(l.mu);
    return l.order.size();
}

}  // namespace vyn::broker
