// The table node's work is done by libtorrent inside a shared object the
// executable carries (dht_table_api.h), opened by the first provider: only a
// process that publishes or looks up maps libtorrent, not every command.
#include "vyn/net/discovery/dht.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "dht_table_api.h"
#include "lookup_pace.hpp"
#include "record_due.hpp"
#include "record_put.hpp"
#include "spent_file.hpp"
#include "table_budget.hpp"
#include "vyn/net/discovery/addr_record.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/net_if.hpp"
#include "vyn/sys/shared_library.hpp"
#include "vyn/sys/thread_name.hpp"

extern "C" const std::byte vyn_dht_table_image_begin[];
extern "C" const std::byte vyn_dht_table_image_end[];

namespace vyn::net::discovery {

namespace {

using Clock = std::chrono::steady_clock;

// A record is put again this often, well within addr_record_max_age, so
// readers always find a fresh one and the table's nodes (which drop items
// after two hours) keep it.
constexpr std::chrono::minutes republish_period{10};
// The longest a lookup waits for the table's last word; a dial then goes on
// with what was found by then (a meet probe has 7 s in all).
constexpr std::chrono::seconds lookup_bound{4};
// Once a lookup holds a record that reads, it waits this much longer for a
// newer one from the other nodes, then answers with the newest it has: the
// table's last word often comes only when its silent nodes (those behind a
// NAT) have timed out, which took every lookup, and so every meet probe of a
// joiner, to the whole bound.
constexpr std::chrono::milliseconds lookup_gather{500};
// A lookup that has found no record this long after its start asks the
// table once more: a record put just after the first ask (a member's meet
// record right after `subnet create`) is then found within the lookup rather
// than by the next one, seconds later. Once of its own accord, and again
// only for someone new waiting on it (`lookup_ask_spacing`): a table
// node stops answering an address that sends it more than a few packets a
// second.
constexpr std::chrono::milliseconds lookup_reask{1000};
// Someone new waiting on a lookup that has found nothing has the table asked
// again once the last ask is this old: a meet probe looks again every
// second, and a timer a hair early found its second not yet full.
constexpr std::chrono::milliseconds lookup_ask_spacing{lookup_reask / 2};
// How long after a record's first put at once a change to it goes at once
// too: a code read off a subnet just created is good for a step or two.
constexpr std::chrono::seconds at_once_kept{60};
// A lookup of a record found this recently is a refresh (a peer's pump
// dialling it again each pass): it keeps to `TableBudget::window_packets`,
// and the rest of the at-once room is left to lookups of records not found
// yet. A joiner's own pump, looking its members up again and again, filled
// the window to the brim, and the second ask of its meet record waited.
constexpr std::chrono::seconds refresh_recent{10};
// How often the loop looks at its renewals and lookups between alerts.
constexpr std::chrono::milliseconds loop_step{100};
// A new record is first put this long after it was given, not at once: an
// endpoint just bound learns its relayed address a moment later, and one
// put then carries both. A record changed later goes as soon as it may.
constexpr std::chrono::milliseconds record_settle{250};
// A record put to the bootstrap nodes alone has the library's own put
// follow at least this much later, when the window has room to spare
// (`TableBudget::table_put_room`), and once it has waited this long past
// that, within the renewals' room.
constexpr std::chrono::seconds table_put_after{5};
constexpr std::chrono::seconds table_put_overdue{60};
// A lookup that found nothing has the bootstrap nodes asked whether they
// answer us at all, at most this often: a node that stopped answering us
// (it holds off an address that sent it too much, for five minutes, and each
// packet meanwhile starts that again) is then told apart from a record that
// is not there.
constexpr std::chrono::seconds seed_ping_every{30};
// While every bootstrap node leaves us unanswered, nothing goes to them but
// a join's lookups (someone waits) and a ping now and then to tell when they
// answer again, the pings spaced out from the first to the last of these:
// a bootstrap node holding an address off starts its five minutes again at
// each packet, and the renewals, the puts gone again and the lookups of a
// node banned had it send three times what it sent idle, all unanswered.
constexpr std::chrono::seconds silent_ping_first{10};
constexpr std::chrono::seconds silent_ping_last{320};
// A record's put that no bootstrap node took within this long is put again,
// and the wait doubles with each miss up to the renewal's: a put lost on its
// way (a bootstrap node not listening yet or restarting, a packet dropped)
// otherwise waited for the record's renewal, ten minutes, and a subnet just
// created had no member to be found until the next step's record went, half
// a minute later, while its joiner looked it up again and again.
constexpr std::chrono::seconds put_taken_wait{1};

// The machine's addresses come and go in bursts (a move adds the new one,
// then drops the old): the table node's sockets are opened afresh once they
// have been still this long.
constexpr std::chrono::milliseconds addr_settle{200};

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The table library, opened once per process and kept to the end (its
// threads and the node run until exit).
std::expected<const vyn_dht_table_api*, std::string> table_api() {
    static const auto api = []() -> std::expected<const vyn_dht_table_api*, std::string> {
        const std::span image(vyn_dht_table_image_begin,
                              static_cast<std::size_t>(vyn_dht_table_image_end - vyn_dht_table_image_begin));
        auto lib = sys::shared_library_open_image("vyn-dht-table", image);
        if (!lib) return std::unexpected(lib.error());
        auto* get = reinterpret_cast<const vyn_dht_table_api* (*)()>(lib->symbol("vyn_dht_table_api_get"));
        const vyn_dht_table_api* found = get ? get() : nullptr;
        if (!found || found->version != VYN_DHT_TABLE_API_VERSION)
            return std::unexpected(std::string("the table library does not match this executable"));
        return found;
    }();
    return api;
}

class DhtNode {
  public:
    DhtNode(const vyn_dht_table_api& api, void* table, std::filesystem::path spent_file)
        : api_(api), table_(table), spent_file_(std::move(spent_file)) {
        carry_spent();
        thread_ = std::thread([this] {
            sys::set_thread_name("vyn-dht");
            loop();
        });
        thread_.detach();  // kept until the process ends, with the node
    }

    void publish(const proto::NodeSigningKey& key, const EndpointAddr& addr, bool shared, bool at_once,
                 std::int64_t current_until) {
        std::lock_guard lock(mu_);
        auto it = pubs_.find(proto::public_key_bytes(key.public_key()));
        if (it == pubs_.end()) {
            Pub p{key, std::make_shared<Latest>(addr), Clock::now() + record_settle, shared, at_once};
            p.current_until = current_until;
            pubs_.emplace(proto::public_key_bytes(key.public_key()), std::move(p));
            return;
        }
        const EndpointAddr before = [&] {
            std::lock_guard latest(it->second.latest->mu);
            return std::exchange(it->second.latest->addr, addr);
        }();
        // A record already waiting for its turn keeps its place; one not yet
        // put goes once its first wait is over, with this address.
        if (!it->second.put_once) return;
        const auto now = Clock::now();
        // A subnet created in the step before still has that step's record
        // go at once (below): the running step's record of it waits its
        // turn, and a join on a code just read found the record the relay
        // had forgotten for eight seconds.
        const bool past = it->second.current_until != 0 && unix_now() >= it->second.current_until &&
                          now >= it->second.at_once_until;
        const auto due = changed_record_due(it->second.due, now, before, addr, it->second.shared, past);
        // A subnet created moments ago has its code being read off: a change
        // to its record (the relay restarted, the address moved) goes at once
        // as its first put did. As a renewal it waited for the window that
        // the creates themselves had filled, and the join on the code found
        // the address that no longer answers for seconds.
        if (due < it->second.due && now < it->second.at_once_until) it->second.at_once = true;
        it->second.due = due;
    }

    void withdraw(const proto::NodePublicKey& id) {
        // The table cannot delete: the record ages out (addr_record_max_age).
        std::lock_guard lock(mu_);
        pubs_.erase(proto::public_key_bytes(id));
    }

    void resolve(const proto::NodePublicKey& id, Resolved done) {
        const auto key = proto::public_key_bytes(id);
        bool start = false;
        if (held(key)) {
            // Found nothing lately, and no one waits on it now: answered
            // with nothing at once, no packet spent. A roster entry that
            // never comes online was looked up at every pump pass.
            done({});
            return;
        }
        {
            std::lock_guard lock(mu_);
            const auto now = Clock::now();
            auto it = gets_.find(key);
            const bool fresh = it == gets_.end();
            if (fresh) {
                it = gets_.emplace(key, Get{id, {}, {}, {}, {}, {}, -1}).first;
                it->second.kind = pace_.wanted(key, now)        ? Get::Kind::Now
                                  : pace_.wanted_once(key, now) ? Get::Kind::Once
                                  : recently_found(key, now)    ? Get::Kind::Refresh
                                                                : Get::Kind::Idle;
            } else if (it->second.kind != Get::Kind::Now && pace_.wanted(key, now)) {
                // Someone now waits on a lookup that went at an idle pace.
                if (it->second.queued && it->second.kind == Get::Kind::Idle) ++queued_gets_;
                it->second.kind = Get::Kind::Now;
            }
            auto& g = it->second;
            const double limit = get_limit(g);
            if (!fresh) {
                // Someone new waits on a lookup that has found nothing: the
                // table is asked again once the last ask is
                // `lookup_ask_spacing` old. A meet probe looks its identity up
                // again every second, and each look joined the lookup begun
                // before it, whose one second ask had come too early for a
                // member's record put a moment late (a member busy renewing
                // a dozen subnets, a loaded machine): nothing asked again
                // until the lookup's bound, and the join waited seconds for
                // a record long there.
                if (g.kind == Get::Kind::Now && !g.queued && !g.best && now - g.asked >= lookup_ask_spacing &&
                    try_spend(now, TableBudget::get_cost, limit)) {
                    g.asked = now;
                    g.reask = Clock::time_point::max();
                    start = true;
                }
            } else {
                // Held to the budget as a put is: a joiner looking up a dozen
                // subnets' meet records in a row, each again and again until
                // a member answers, sent a bootstrap node past what it allows
                // and was cut off for five minutes. A lookup the window has
                // no room for waits for it, first in line before any put.
                start = try_spend(now, TableBudget::get_cost, limit);
                if (start) {
                    g.deadline = now + lookup_bound;
                    g.reask = reask_after(g, now);
                    g.asked = now;
                } else {
                    g.deadline = now + TableBudget::window + lookup_bound;
                    g.reask = Clock::time_point::max();
                    g.queued = true;
                    if (g.kind != Get::Kind::Idle) ++queued_gets_;
                }
            }
            g.waiting.push_back(std::move(done));
        }
        if (start) api_.get(table_, key.data(), addr_record_salt.data(), addr_record_salt.size());
    }

    // A lookup of `key` no one waits on, begun by no one else, of a record
    // not found lately, whose last lookup found nothing within its wait.
    bool held(const proto::Key32& key) {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        if (gets_.contains(key) || pace_.wanted(key, now)) return false;
        // Wanted once: held after a miss as any other, but not while silent.
        if (pace_.wanted_once(key, now)) return pace_.held(key, now);
        // The bootstrap nodes answer no one of ours now: only a join's lookups go.
        return silent_ || (!found_at_.contains(key) && pace_.held(key, now));
    }

    // The lookup of `id` is wanted now: someone waits on it.
    void want(const proto::NodePublicKey& id, bool again) {
        std::lock_guard lock(mu_);
        pace_.want(proto::public_key_bytes(id), Clock::now(), again);
    }

    std::optional<std::chrono::seconds> silence() {
        const long secs = api_.seeds_silent_secs(table_);
        if (secs < 0) return std::nullopt;
        return std::chrono::seconds(secs);
    }

  private:
    // What a key's next put signs: the newest record, and the sequence its
    // last put took. A record changed again within the second (an endpoint
    // that gets its relayed address just after the bind) must still go past
    // the one put before it, and a put that runs after a later one must not
    // bring back the older record: every put signs the newest.
    struct Latest {
        explicit Latest(EndpointAddr a) : addr(std::move(a)) {}
        std::mutex mu;
        EndpointAddr addr;
        std::int64_t seq = 0;
    };
    struct Pub {
        proto::NodeSigningKey key;
        std::shared_ptr<Latest> latest;
        Clock::time_point due;
        bool shared = false;   // a key other endpoints hold too: its record gathers theirs
        bool at_once = false;  // its first put goes out without waiting for the budget
        bool put_once = false;
        Clock::time_point at_once_until{};  // a change until then goes at once too
        std::int64_t current_until = 0;     // unix second its step ends (a meet record's); 0: none
        // When the library's own put of it follows one to the bootstrap nodes alone; max: none waits.
        Clock::time_point table_due = Clock::time_point::max();
        std::uint64_t put_number = 0;  // of its latest put, which alone may say it was taken
        // When its latest put, not yet taken by a bootstrap node, goes again; max: none waits.
        Clock::time_point untaken_by = Clock::time_point::max();
        int misses = 0;  // its puts in a row that no bootstrap node took
    };
    struct Get {
        proto::NodePublicKey id;
        Clock::time_point deadline{};
        Clock::time_point reask{};  // the second ask, while nothing is found
        Clock::time_point asked{};  // the latest ask
        std::vector<Resolved> waiting;
        std::optional<EndpointAddr> best;
        std::int64_t best_seq = -1;
        bool queued = false;  // not asked yet: waiting for the budget
        // Someone waits on it now (a join's) or once (the steps beside a
        // join's own), a record found lately (`refresh_recent`), or any
        // other, which goes at an idle pace (lookup_pace.hpp).
        enum class Kind { Now, Once, Refresh, Idle } kind = Kind::Idle;
    };

    static double get_limit(const Get& g) {
        switch (g.kind) {
            case Get::Kind::Now:
            case Get::Kind::Once: return TableBudget::at_once_packets;
            case Get::Kind::Refresh: return TableBudget::window_packets;
            case Get::Kind::Idle: break;
        }
        return LookupPace::idle_packets;
    }
    // A lookup that found nothing asks once more a second later, unless it
    // goes at an idle pace: a record put just after a join's first ask is
    // found within the lookup, but a roster entry that never comes online is
    // not asked twice per dial.
    static Clock::time_point reask_after(const Get& g, Clock::time_point now) {
        return g.kind == Get::Kind::Idle || g.kind == Get::Kind::Once ? Clock::time_point::max() : now + lookup_reask;
    }
    // Under mu_, as a lookup that asked ends: what it found (or not) sets
    // when the key may be asked again.
    void lookup_ended(const proto::Key32& key, bool found, Clock::time_point now) {
        if (found)
            pace_.found(key);
        else
            pace_.missed(key, now);
    }

    // Under mu_. Entries older than `refresh_recent` go as they are met, and
    // all of them at the sweep in `expire`, so the map holds only the keys
    // found within it.
    bool recently_found(const proto::Key32& key, Clock::time_point now) {
        const auto it = found_at_.find(key);
        if (it == found_at_.end()) return false;
        if (now - it->second < refresh_recent) return true;
        found_at_.erase(it);
        return false;
    }

    void loop() {
        auto watch = sys::addr_change_watch();
        std::optional<Clock::time_point> reopen_at;
        for (;;) {
            api_.wait(table_, static_cast<int>(loop_step.count()), &DhtNode::item_sink, this);
            if (watch) {
                const auto changed = sys::addr_change_drain(watch->get());
                if (!changed || *changed) reopen_at = Clock::now() + addr_settle;
                if (!changed) watch = std::unexpected(changed.error());  // a broken watch stops here
            }
            if (reopen_at && Clock::now() >= *reopen_at) {
                reopen_at.reset();
                api_.reopen(table_);
            }
            watch_silence();
            // A record changed by an address that went or came is put once
            // the sockets are open afresh: from the one on the address that
            // went, its put to the bootstrap nodes was lost.
            if (!reopen_at) renew();
            expire();
            save_spent();
        }
    }

    // Whether every bootstrap node leaves us unanswered, and while so, a
    // ping now and then (`silent_ping_first`) to tell when they answer again.
    void watch_silence() {
        const bool silent = api_.seeds_silent_secs(table_) >= 0;
        bool ping = false;
        {
            std::lock_guard lock(mu_);
            const auto now = Clock::now();
            if (!silent) {
                silent_ = false;
                silent_ping_gap_ = silent_ping_first;
                return;
            }
            if (!silent_) {
                silent_ = true;
                silent_ping_at_ = now + silent_ping_gap_;
            } else if (now >= silent_ping_at_) {
                ping = true;
                pinged_ = now;
                silent_ping_gap_ = std::min<Clock::duration>(2 * silent_ping_gap_, silent_ping_last);
                silent_ping_at_ = now + silent_ping_gap_;
                budget_.spend(now, TableBudget::get_cost);
                spent_since_save_ = true;
            }
        }
        if (ping) api_.ping_seeds(table_);
    }

    bool try_spend(Clock::time_point now, double cost, double limit = TableBudget::window_packets) {
        if (!budget_.try_spend(now, cost, limit)) return false;
        spent_since_save_ = true;
        return true;
    }

    // What the process before this one sent the bootstrap nodes within the
    // window still counts there (spent_file.hpp).
    void carry_spent() {
        std::lock_guard lock(mu_);
        spent_file_carry(spent_file_, budget_, Clock::now());
    }

    // Written once per pass that spent, off the lock.
    void save_spent() {
        if (spent_file_.empty()) return;
        TableBudget::Recent recent;
        {
            std::lock_guard lock(mu_);
            if (!spent_since_save_) return;
            spent_since_save_ = false;
            recent = budget_.recent(Clock::now());
        }
        spent_file_save(spent_file_, recent);
    }

    // Called from the library, which must see no exception of ours.
    static void item_sink(void* self, const vyn_dht_item* item) {
        try {
            static_cast<DhtNode*>(self)->on_item(*item);
        } catch (...) {
            // The lookup's bound answers its waiters.
        }
    }

    void on_item(const vyn_dht_item& a) {
        proto::Key32 key{};
        std::memcpy(key.data(), a.key, key.size());
        std::vector<Resolved> finished;
        std::vector<EndpointAddr> found;
        bool ping = false;
        {
            std::lock_guard lock(mu_);
            auto it = gets_.find(key);
            // A lookup still waiting for the budget has asked nothing yet.
            if (it == gets_.end() || it->second.queued) return;
            auto& g = it->second;
            if (a.has_item) {
                AddrRecordItem item;
                item.key = key;
                item.seq = a.seq;
                item.value.assign(a.value, a.value_len);
                std::memcpy(item.sig.data(), a.sig, item.sig.size());
                item.salt.assign(a.salt, a.salt_len);
                // A record that does not hold is dropped here, before any dial sees it.
                if (auto addr = addr_record_read(item, g.id, unix_now()); addr && a.seq > g.best_seq) {
                    g.best = std::move(*addr);
                    g.best_seq = a.seq;
                    g.deadline = std::min(g.deadline, Clock::now() + lookup_gather);
                }
            }
            if (!a.authoritative) return;
            finished = std::move(g.waiting);
            lookup_ended(key, g.best.has_value(), Clock::now());
            if (g.best) {
                found_at_[key] = Clock::now();
                found.push_back(std::move(*g.best));
            } else {
                ping = ping_due(Clock::now());
            }
            gets_.erase(it);
        }
        if (ping) api_.ping_seeds(table_);
        for (auto& d : finished)
            d(found);
    }

    // Under mu_: whether a lookup that found nothing has the bootstrap nodes
    // asked now whether they answer us (`seed_ping_every`).
    bool ping_due(Clock::time_point now) {
        if (silent_ || now - pinged_ < seed_ping_every ||
            !try_spend(now, TableBudget::get_cost, TableBudget::at_once_packets))
            return false;
        pinged_ = now;
        return true;
    }

    void expire() {
        std::vector<std::pair<std::vector<Resolved>, std::vector<EndpointAddr>>> done;
        std::vector<proto::Key32> again;
        bool ping = false;
        {
            std::lock_guard lock(mu_);
            const auto now = Clock::now();
            std::erase_if(found_at_, [&](const auto& kv) { return now - kv.second >= refresh_recent; });
            pace_.sweep(now);
            for (auto it = gets_.begin(); it != gets_.end();) {
                if (it->second.deadline > now) {
                    if (it->second.queued) {
                        if (try_spend(now, TableBudget::get_cost, get_limit(it->second))) {
                            it->second.queued = false;
                            if (it->second.kind != Get::Kind::Idle) --queued_gets_;
                            it->second.deadline = now + lookup_bound;
                            it->second.reask = reask_after(it->second, now);
                            it->second.asked = now;
                            again.push_back(it->first);
                        }
                    } else if (!it->second.best && it->second.reask <= now &&
                               try_spend(now, TableBudget::get_cost, get_limit(it->second))) {
                        it->second.reask = Clock::time_point::max();
                        it->second.asked = now;
                        again.push_back(it->first);
                    }
                    ++it;
                    continue;
                }
                if (it->second.queued && it->second.kind != Get::Kind::Idle) --queued_gets_;
                // One that asked and heard nothing by its bound (the
                // bootstrap nodes silent, restarting, or holding us off)
                // waits as one that found nothing: asked again at once, it
                // only adds to what they count against us.
                if (!it->second.queued) lookup_ended(it->first, it->second.best.has_value(), now);
                std::vector<EndpointAddr> found;
                if (it->second.best) {
                    found_at_[it->first] = now;
                    found.push_back(std::move(*it->second.best));
                }
                if (found.empty() && !it->second.queued) ping = ping_due(now) || ping;
                done.emplace_back(std::move(it->second.waiting), std::move(found));
                it = gets_.erase(it);
            }
        }
        if (ping) api_.ping_seeds(table_);
        for (const auto& key : again)
            api_.get(table_, key.data(), addr_record_salt.data(), addr_record_salt.size());
        for (auto& [waiting, found] : done)
            for (auto& d : waiting)
                d(found);
    }

    // The records due go out as far as the table's budget allows, the
    // newest first (a record just changed is the one a peer is looking
    // for); the rest keep their place for the next pass. A node with a dozen
    // subnets puts a dozen meet records at each step's start, which all at
    // once got it banned by the bootstrap node. A record asked to go at once
    // (a subnet just created, whose code is being read off) goes ahead of the
    // rest and of the lookups waiting, as far as the window allows.
    void renew() {
        std::vector<std::pair<Pub, int>> due;
        // A bootstrap node that keeps nothing (a router of a public table)
        // needs the library's put at once: it is the only one that stores.
        const bool seeds_store = api_.seeds_store(table_) != 0;
        {
            std::lock_guard lock(mu_);
            const auto now = Clock::now();
            std::vector<Pub*> ready;
            for (auto& [k, p] : pubs_) {
                // Unanswered, a put goes again once they answer, but for a
                // subnet's just created: its code is being read off, and a
                // bootstrap node coming up late stores its retry.
                if (silent_ && !p.at_once && now >= p.at_once_until) continue;
                if (p.untaken_by <= now) {
                    p.untaken_by = Clock::time_point::max();
                    ++p.misses;
                    // A meet record of a step gone by serves no joiner the
                    // running step's does not.
                    if (p.current_until == 0 || unix_now() < p.current_until) {
                        p.due = std::min(p.due, now);
                        // A subnet just created has its code being read off.
                        if (now < p.at_once_until) p.at_once = true;
                    }
                }
                if (p.due <= now) ready.push_back(&p);
            }
            // Those asked to go at once first, then those never put: no one
            // can find those at all, where one put before still leads to us,
            // if only by some addresses. A relay back at a step's start had
            // the records of the step just gone, and the member's own, put
            // before the new step's, and a join on a code just read waited
            // the window out for its record.
            std::sort(ready.begin(), ready.end(), [](const Pub* a, const Pub* b) {
                if (a->at_once != b->at_once) return a->at_once;
                if (a->put_once != b->put_once) return !a->put_once;
                return a->due > b->due;
            });
            for (auto* p : ready) {
                // A record asked to go at once goes first, and within a bound
                // as well: fifteen subnets created in a row put past any.
                if (!p->at_once && queued_gets_ > 0) break;
                if (!try_spend(now, seeds_store ? TableBudget::seed_put_cost : TableBudget::put_cost,
                               p->at_once ? TableBudget::at_once_packets : TableBudget::renewal_packets))
                    break;
                if (p->at_once && !p->put_once) p->at_once_until = now + at_once_kept;
                p->at_once = false;
                p->put_once = true;
                ++p->put_number;
                p->untaken_by = now + untaken_wait(p->misses);
                due.emplace_back(*p, seeds_store ? VYN_DHT_PUT_SEEDS : VYN_DHT_PUT_SEEDS | VYN_DHT_PUT_TABLE);
                p->due = now + republish_period;
                // A meet record lives a step or two, and every joiner asks the
                // bootstrap nodes for it first: the library's put of it, which
                // lands only once its lookup has heard from every node it asked
                // (up to 15 s later, in a window that may be a burst's), buys
                // nothing worth its packets.
                const bool follows = seeds_store && p->current_until == 0;
                p->table_due = follows ? std::min(p->table_due, now + table_put_after) : Clock::time_point::max();
            }
            // The library's halves that wait, the longest waiting first, in
            // the room a burst of changes would leave them.
            if (queued_gets_ == 0 && !silent_) {
                std::vector<Pub*> follow;
                for (auto& [k, p] : pubs_)
                    if (p.table_due <= now) follow.push_back(&p);
                std::sort(follow.begin(), follow.end(),
                          [](const Pub* a, const Pub* b) { return a->table_due < b->table_due; });
                for (auto* p : follow) {
                    const bool overdue = now - p->table_due >= table_put_overdue;
                    if (!try_spend(now, TableBudget::table_put_cost,
                                   overdue ? TableBudget::renewal_packets : TableBudget::table_put_room))
                        break;
                    p->table_due = Clock::time_point::max();
                    due.emplace_back(*p, VYN_DHT_PUT_TABLE);
                }
            }
        }
        std::vector<std::pair<proto::Key32, std::uint64_t>> unwatched;
        for (auto& [p, where] : due) {
            const auto pk = proto::public_key_bytes(p.key.public_key());
            auto* ctx = new PutCtx{p.key, p.latest, p.shared, this, pk, p.put_number};
            const int watched = api_.put(
                table_, pk.data(), addr_record_salt.data(), addr_record_salt.size(), &DhtNode::sign_put, ctx,
                [](void* c) { delete static_cast<PutCtx*>(c); }, &DhtNode::put_taken, where);
            // No bootstrap node that may keep it was sent it (none named by
            // address, or only ones that keep nothing): nothing will say it
            // was taken, and its renewal stands.
            if ((where & VYN_DHT_PUT_SEEDS) && watched == 0) unwatched.emplace_back(pk, p.put_number);
        }
        if (!unwatched.empty()) {
            std::lock_guard lock(mu_);
            for (const auto& [key, number] : unwatched)
                if (auto it = pubs_.find(key); it != pubs_.end() && it->second.put_number == number)
                    it->second.untaken_by = Clock::time_point::max();
        }
    }

    static Clock::duration untaken_wait(int misses) {
        const Clock::duration wait = put_taken_wait * (std::int64_t{1} << std::min(misses, 16));
        return std::min(wait, Clock::duration(republish_period));
    }

    struct PutCtx {
        proto::NodeSigningKey key;
        std::shared_ptr<Latest> latest;
        bool shared = false;
        DhtNode* node = nullptr;
        proto::Key32 pub{};
        std::uint64_t put_number = 0;
    };

    // Within the library's wait, on the loop's thread, with no lock held.
    static void put_taken(void* c) {
        try {
            auto& ctx = *static_cast<PutCtx*>(c);
            std::lock_guard lock(ctx.node->mu_);
            auto it = ctx.node->pubs_.find(ctx.pub);
            if (it == ctx.node->pubs_.end() || it->second.put_number != ctx.put_number) return;
            it->second.untaken_by = Clock::time_point::max();
            it->second.misses = 0;
        } catch (...) {
            // A put counted as not taken goes again.
        }
    }

    // Runs on the library's thread once the table's nodes for the key are
    // found (record_put.hpp).
    static long sign_put(void* c, std::int64_t* seq, const vyn_dht_item* stored, char* value, std::size_t cap,
                         unsigned char sig[64]) {
        try {
            auto& ctx = *static_cast<PutCtx*>(c);
            std::lock_guard lock(ctx.latest->mu);
            const auto put = record_put(ctx.key, ctx.latest->addr, ctx.shared, stored, *seq, ctx.latest->seq, cap,
                                        unix_now());
            if (!put) return -1;
            ctx.latest->seq = put->seq;
            std::memcpy(value, put->text.data(), put->text.size());
            std::memcpy(sig, put->sig.data(), put->sig.size());
            *seq = put->seq;
            return static_cast<long>(put->text.size());
        } catch (...) {
            return -1;
        }
    }

    const vyn_dht_table_api& api_;
    void* table_;
    std::thread thread_;
    std::mutex mu_;
    std::map<proto::Key32, Pub> pubs_;
    std::map<proto::Key32, Get> gets_;
    std::map<proto::Key32, Clock::time_point> found_at_;  // under mu_: when each key's record was last found
    TableBudget budget_{Clock::now()};  // under mu_
    std::size_t queued_gets_ = 0;        // under mu_: lookups someone waits on, waiting for the budget
    LookupPace pace_;                    // under mu_
    Clock::time_point pinged_{};         // under mu_: the bootstrap nodes last asked whether they answer
    bool silent_ = false;                // under mu_: every bootstrap node leaves us unanswered
    Clock::time_point silent_ping_at_{};  // under mu_: while silent, the next ping
    Clock::duration silent_ping_gap_ = silent_ping_first;  // under mu_
    bool spent_since_save_ = false;     // under mu_
    const std::filesystem::path spent_file_;
};

std::mutex node_mu;
DhtNode* node = nullptr;  // made once, never destroyed (its thread runs to the end)

class DhtProvider final : public Provider {
  public:
    DhtProvider(DhtNode& n, proto::NodeSigningKey key, bool shared, bool first_at_once, std::int64_t current_until)
        : node_(n), key_(std::move(key)), shared_(shared), first_at_once_(first_at_once),
          current_until_(current_until) {}
    // Only what a stranger can use goes into the table; a record with
    // nothing of that kind is not put at all.
    void publish(const EndpointAddr& addr) override {
        auto shown = addr_record_public(addr);
        if (shown.addrs.empty() && shown.relays.empty())
            node_.withdraw(key_.public_key());
        else
            node_.publish(key_, shown, shared_, first_at_once_, current_until_);
    }
    void withdraw() override { node_.withdraw(key_.public_key()); }
    void resolve(const proto::NodePublicKey& id, Resolved done) override { node_.resolve(id, std::move(done)); }

  private:
    DhtNode& node_;
    proto::NodeSigningKey key_;
    bool shared_;
    bool first_at_once_;
    std::int64_t current_until_;
};

}  // namespace

std::expected<std::vector<std::string>, std::string> dht_bootstrap_parse(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        auto one = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (one.empty()) continue;
        if (one.size() > proto::limits::dht_bootstrap_name_bytes)
            return std::unexpected(fmt::format("bootstrap node longer than {} bytes",
                                               proto::limits::dht_bootstrap_name_bytes));
        const auto colon = one.rfind(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == one.size() ||
            !std::all_of(one.begin() + static_cast<std::ptrdiff_t>(colon) + 1, one.end(),
                         [](char c) { return c >= '0' && c <= '9'; }) ||
            std::any_of(one.begin(), one.end(), [](char c) { return c <= ' ' || c == ',' || c > '~'; }))
            return std::unexpected(fmt::format("bootstrap node is not host:port: {}", one));
        if (out.size() == proto::limits::dht_bootstrap_nodes)
            return std::unexpected(fmt::format("more than {} bootstrap nodes", proto::limits::dht_bootstrap_nodes));
        out.emplace_back(one);
    }
    return out;
}

std::optional<std::chrono::seconds> dht_bootstrap_silence() {
    DhtNode* n = nullptr;
    {
        std::lock_guard lock(node_mu);
        n = node;
    }
    return n ? n->silence() : std::nullopt;
}

void dht_lookup_wanted(const proto::NodePublicKey& id, bool again) {
    DhtNode* n = nullptr;
    {
        std::lock_guard lock(node_mu);
        n = node;
    }
    if (n) n->want(id, again);
}

std::expected<std::unique_ptr<Provider>, std::string> dht_provider(const DhtSettings& settings,
                                                                   const proto::NodeSigningKey& key) {
    if (settings.bootstrap.empty()) return std::unexpected(std::string("no bootstrap nodes"));
    std::lock_guard lock(node_mu);
    if (!node) {
        auto api = table_api();
        if (!api) return std::unexpected(fmt::format("table node failed to start: {}", api.error()));
        std::string joined;
        for (const auto& b : settings.bootstrap)
            joined += (joined.empty() ? "" : ",") + b;
        const std::string listen = fmt::format("0.0.0.0:{},[::]:{}", settings.port, settings.port);
        std::array<char, 256> err{};
        void* table = (*api)->start(joined.c_str(), listen.c_str(), err.data(), err.size());
        if (!table) return std::unexpected(fmt::format("table node failed to start: {}", err.data()));
        node = new DhtNode(**api, table, settings.spent_file);
    }
    return std::make_unique<DhtProvider>(*node, key, settings.shared_key, settings.first_put_at_once,
                                         settings.current_until);
}

}  // namespace vyn::net::discovery
