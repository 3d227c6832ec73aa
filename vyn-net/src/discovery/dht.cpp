// The table node's work is done by libtorrent inside a shared object the
// executable carries (dht_table_api.h), opened by the first provider: only a
// process that publishes or looks up maps libtorrent, not every command.
#include "vyn/net/discovery/dht.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dht_table_api.h"
#include "lookup_table.hpp"
#include "record_put.hpp"
#include "record_schedule.hpp"
#include "seed_silence.hpp"
#include "spent_file.hpp"
#include "table_window.hpp"
#include "vyn/net/discovery/addr_record.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/net_if.hpp"
#include "vyn/sys/shared_library.hpp"
#include "vyn/sys/thread_name.hpp"

extern "C" const std::byte vyn_dht_table_image_begin[];
extern "C" const std::byte vyn_dht_table_image_end[];

namespace vyn::net::discovery {

namespace {

using Clock = std::chrono::steady_clock;

// How often the loop looks at its renewals and lookups between alerts.
constexpr std::chrono::milliseconds loop_step{100};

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

// The node's bookkeeping is in its units (lookup_table.hpp,
// record_schedule.hpp, seed_silence.hpp, table_window.hpp), all under mu_;
// the node reads the clocks, calls them, and makes the library calls they
// decide on off the lock.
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
        records_.publish(key, addr, shared, at_once, current_until, Clock::now(), unix_now());
    }

    void withdraw(const proto::NodePublicKey& id) {
        std::lock_guard lock(mu_);
        records_.withdraw(id);
    }

    void resolve(const proto::NodePublicKey& id, Resolved done) {
        const auto key = proto::public_key_bytes(id);
        if (held(key)) {
            // Found nothing lately, and no one waits on it now: answered
            // with nothing at once, no packet spent. A roster entry that
            // never comes online was looked up at every pump pass.
            done({});
            return;
        }
        bool start = false;
        {
            std::lock_guard lock(mu_);
            start = lookups_.resolve(id, std::move(done), Clock::now(), window_);
        }
        if (start) api_.get(table_, key.data(), addr_record_salt.data(), addr_record_salt.size());
    }

    bool held(const proto::Key32& key) {
        std::lock_guard lock(mu_);
        return lookups_.held(key, Clock::now(), silence_.silent());
    }

    // The lookup of `id` is wanted now: someone waits on it.
    void want(const proto::NodePublicKey& id, bool again) {
        std::lock_guard lock(mu_);
        lookups_.want(proto::public_key_bytes(id), Clock::now(), again);
    }

    std::optional<std::chrono::seconds> silence() {
        const long secs = api_.seeds_silent_secs(table_);
        if (secs < 0) return std::nullopt;
        return std::chrono::seconds(secs);
    }

  private:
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

    void watch_silence() {
        const bool silent = api_.seeds_silent_secs(table_) >= 0;
        bool ping = false;
        {
            std::lock_guard lock(mu_);
            ping = silence_.watch(silent, Clock::now(), window_);
        }
        if (ping) api_.ping_seeds(table_);
    }

    // What the process before this one sent the bootstrap nodes within the
    // window still counts there (spent_file.hpp).
    void carry_spent() {
        std::lock_guard lock(mu_);
        spent_file_carry(spent_file_, window_.budget(), Clock::now());
    }

    // Written once per pass that spent, off the lock.
    void save_spent() {
        if (spent_file_.empty()) return;
        std::optional<TableBudget::Recent> recent;
        {
            std::lock_guard lock(mu_);
            recent = window_.unsaved(Clock::now());
        }
        if (recent) spent_file_save(spent_file_, *recent);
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
        LookupTable::Steps steps;
        {
            std::lock_guard lock(mu_);
            steps = lookups_.on_item(a, Clock::now(), unix_now(), window_, silence_);
        }
        carry_out(std::move(steps));
    }

    void expire() {
        LookupTable::Steps steps;
        {
            std::lock_guard lock(mu_);
            steps = lookups_.expire(Clock::now(), window_, silence_);
        }
        carry_out(std::move(steps));
    }

    // Off the lock: what the lookups decided on.
    void carry_out(LookupTable::Steps steps) {
        if (steps.ping) api_.ping_seeds(table_);
        for (const auto& key : steps.ask)
            api_.get(table_, key.data(), addr_record_salt.data(), addr_record_salt.size());
        for (auto& [waiting, found] : steps.answers)
            for (auto& d : waiting)
                d(found);
    }

    void renew() {
        std::vector<RecordSchedule::Put> due;
        // A bootstrap node that keeps nothing (a router of a public table)
        // needs the library's put at once: it is the only one that stores.
        const bool seeds_store = api_.seeds_store(table_) != 0;
        {
            std::lock_guard lock(mu_);
            due = records_.due(Clock::now(), unix_now(), seeds_store, silence_.silent(), lookups_.queued(), window_);
        }
        std::vector<std::pair<proto::Key32, std::uint64_t>> unwatched;
        for (auto& p : due) {
            const auto pk = p.pub;
            const auto number = p.put_number;
            const int where = p.where;
            auto* ctx = new PutCtx{std::move(p), this};
            const int watched = api_.put(
                table_, pk.data(), addr_record_salt.data(), addr_record_salt.size(), &DhtNode::sign_put, ctx,
                [](void* c) { delete static_cast<PutCtx*>(c); }, &DhtNode::put_taken, where);
            // No bootstrap node that may keep it was sent it (none named by
            // address, or only ones that keep nothing): nothing will say it
            // was taken, and its renewal stands.
            if ((where & VYN_DHT_PUT_SEEDS) && watched == 0) unwatched.emplace_back(pk, number);
        }
        if (!unwatched.empty()) {
            std::lock_guard lock(mu_);
            for (const auto& [key, number] : unwatched) records_.unwatched(key, number);
        }
    }

    struct PutCtx {
        RecordSchedule::Put put;
        DhtNode* node = nullptr;
    };

    // Within the library's wait, on the loop's thread, with no lock held.
    static void put_taken(void* c) {
        try {
            auto& ctx = *static_cast<PutCtx*>(c);
            std::lock_guard lock(ctx.node->mu_);
            ctx.node->records_.taken(ctx.put.pub, ctx.put.put_number);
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
            const auto put =
                record_put_latest(ctx.put.key, *ctx.put.latest, ctx.put.shared, stored, *seq, cap, unix_now());
            if (!put) return -1;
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
    TableWindow window_{Clock::now()};  // under mu_
    SeedSilence silence_;               // under mu_
    LookupTable lookups_;               // under mu_
    RecordSchedule records_;            // under mu_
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
