// The table node on libtorrent, built as a shared object of its own that the
// executable carries and opens when a node first publishes or looks up (see
// dht_table_api.h): libtorrent ships only shared, and linked into the
// executable it would be loaded, with the C++ runtime and TLS library behind
// it, by every short command.
#include "dht_table_api.h"

#include "direct_puts.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace lt = libtorrent;

// BEP 44's bound on a stored value.
constexpr std::size_t value_cap = 1000;

// One item on its way to a bootstrap node: the get that fetches the node's
// write token and the item it holds, then the put that stores ours, signed
// once that answer is in (a record several endpoints share is made from
// what is stored).
struct DirectPut {
    std::array<char, 32> key{};
    std::string salt;
    vyn_dht_signer sign = nullptr;
    std::shared_ptr<void> ctx;  // the signer's, released with the last put
    void (*stored)(void* ctx) = nullptr;  // told when the node takes the put
    bool token_asked = true;    // false once the put itself is out
    // Put to the bootstrap nodes alone: a step of it that goes unanswered
    // (a lost packet, a socket on an address that just went) has the
    // library's own put take its place, since no other put follows.
    bool fall_back = false;
};

// What a direct request carries back with its answer: the number of its put
// in the table's DirectPuts, never a pointer to the put itself (an answer the
// alert queue drops would leave that put to nobody).
struct DirectPutNumber;

// The library gives a direct request up after a few seconds of silence; a
// put that waited this long has had its answer or lost it.
constexpr auto direct_put_wait = std::chrono::seconds(60);
// Puts come a few per renewal and bootstrap node: this many waiting means
// answers are being lost, and the oldest go first.
constexpr std::size_t direct_puts_cap = 256;

struct Table {
    Table(lt::session_params params, std::vector<lt::udp::endpoint> seeds_)
        : session(std::move(params)), seeds(std::move(seeds_)) {}
    lt::session session;
    // The bootstrap nodes named by address: every put is also stored on them
    // straight away (see table_put).
    std::vector<lt::udp::endpoint> seeds;
    // Touched by the caller of put and the caller of wait, which may be two threads.
    std::mutex puts_mu;
    vyn::net::dht::DirectPuts<DirectPut> puts{direct_puts_cap, direct_put_wait};
    // Under puts_mu: whether each bootstrap node answered our latest ask for
    // its write token with one (a router that keeps nothing sends none).
    std::map<lt::udp::endpoint, bool> storing;
    // Under puts_mu: since when each bootstrap node has left our direct
    // requests unanswered (absent: it answered the latest, or was not asked).
    std::map<lt::udp::endpoint, std::chrono::steady_clock::time_point> silent_since;
};

// Sends one step of a put, under the number it is kept by.
void send_direct(Table& t, const lt::udp::endpoint& to, const lt::entry& msg, std::unique_ptr<DirectPut> put) {
    std::uint64_t number = 0;
    {
        std::lock_guard hold(t.puts_mu);
        number = t.puts.keep(std::move(put), std::chrono::steady_clock::now());
    }
    t.session.dht_direct_request(
        to, msg, lt::client_data_t(reinterpret_cast<DirectPutNumber*>(static_cast<std::uintptr_t>(number))));
}

// "host:port,..." as the endpoints of those given by address (names are
// left to the library's own bootstrap).
std::vector<lt::udp::endpoint> seeds_of(const char* bootstrap) {
    std::vector<lt::udp::endpoint> out;
    std::string list = bootstrap ? bootstrap : "";
    std::size_t at = 0;
    while (at <= list.size()) {
        const auto end = std::min(list.find(',', at), list.size());
        const auto item = list.substr(at, end - at);
        at = end + 1;
        const auto colon = item.rfind(':');
        if (colon == std::string::npos) continue;
        try {
            auto host = item.substr(0, colon);
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            out.emplace_back(lt::make_address(host), static_cast<std::uint16_t>(std::stoi(item.substr(colon + 1))));
        } catch (...) {
            // A name, or no port: only the library's bootstrap uses it.
        }
    }
    return out;
}

lt::session_params params_of(const char* bootstrap, const char* listen) {
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, bootstrap);
    pack.set_str(lt::settings_pack::listen_interfaces, listen);
    pack.set_bool(lt::settings_pack::enable_dht, true);
    // Nothing but the table: no peer discovery on the local network, no
    // port mapping, no torrents.
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_tcp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::dht);
    return lt::session_params(std::move(pack));
}

std::array<char, 32> key_of(const unsigned char* key) {
    std::array<char, 32> out{};
    std::memcpy(out.data(), key, out.size());
    return out;
}

void* table_start(const char* bootstrap, const char* listen, char* err, std::size_t err_cap) {
    try {
        return new Table(params_of(bootstrap, listen), seeds_of(bootstrap));
    } catch (const std::exception& e) {
        if (err && err_cap) {
            const std::size_t n = std::min(std::strlen(e.what()), err_cap - 1);
            std::memcpy(err, e.what(), n);
            err[n] = '\0';
        }
    } catch (...) {
        if (err && err_cap) err[0] = '\0';
    }
    return nullptr;
}

void table_get(void* table, const unsigned char key[32], const char* salt, std::size_t salt_len) {
    try {
        static_cast<Table*>(table)->session.dht_get_item(key_of(key), std::string(salt, salt_len));
    } catch (...) {
        // The lookup's bound answers for it.
    }
}

// The library's own put: its lookup of the key's nodes, then the put to each
// that sent a token, signed over what the lookup found stored.
void put_on_table(Table& t, const unsigned char key[32], const char* salt, std::size_t salt_len, vyn_dht_signer sign,
                  const std::shared_ptr<void>& held) {
    t.session.dht_put_item(
        key_of(key),
        [sign, held, k = key_of(key)](lt::entry& e, std::array<char, 64>& sig, std::int64_t& seq,
                                      const std::string& item_salt) {
            // What the lookup found stored (the library checked its
            // signature), or nothing.
            std::string stored_value;
            vyn_dht_item stored{};
            stored.key = reinterpret_cast<const unsigned char*>(k.data());
            stored.salt = item_salt.data();
            stored.salt_len = item_salt.size();
            stored.sig = reinterpret_cast<const unsigned char*>(sig.data());
            stored.seq = seq;
            if (e.type() != lt::entry::undefined_t) {
                lt::bencode(std::back_inserter(stored_value), e);
                stored.value = stored_value.data();
                stored.value_len = stored_value.size();
                stored.has_item = stored_value.size() <= value_cap ? 1 : 0;
            }
            std::array<char, value_cap> value{};
            std::array<unsigned char, 64> signature{};
            std::int64_t signed_seq = seq;
            const long n = sign(held.get(), &signed_seq, &stored, value.data(), value.size(), signature.data());
            if (n < 0 || static_cast<std::size_t>(n) > value.size()) return;
            e = lt::entry(std::string(value.data(), static_cast<std::size_t>(n)));
            seq = signed_seq;
            std::memcpy(sig.data(), signature.data(), sig.size());
        },
        std::string(salt, salt_len));
}

// A put of the library lands only once its lookup has heard from, or given
// up on, every node it asked: in a small table whose other nodes sit behind
// NATs (they answer no one they did not write to first), that is the whole
// query timeout, about 15 s, while a joiner or a peer that lost our relayed
// address looks for the record. The bootstrap nodes, which every lookup asks
// first, get it straight away: a get for their write token, then the put.
int put_on_seeds(Table& t, const unsigned char key[32], const char* salt, std::size_t salt_len, vyn_dht_signer sign,
                 const std::shared_ptr<void>& ctx, void (*stored)(void*), bool fall_back) {
    if (t.seeds.empty()) return 0;
    lt::hasher target(reinterpret_cast<const char*>(key), 32);
    target.update(salt, static_cast<int>(salt_len));
    const auto digest = target.final();
    int may_store = 0;
    for (const auto& seed : t.seeds) {
        {
            // One that went silent counts as keeping nothing for the choice
            // of put, but may well store once it answers again.
            std::lock_guard hold(t.puts_mu);
            const auto it = t.storing.find(seed);
            if (it == t.storing.end() || it->second || t.silent_since.contains(seed)) ++may_store;
        }
        auto put = std::make_unique<DirectPut>();
        std::memcpy(put->key.data(), key, put->key.size());
        put->salt.assign(salt, salt_len);
        put->sign = sign;
        put->ctx = ctx;
        put->stored = stored;
        put->fall_back = fall_back;
        lt::entry get;
        get["q"] = "get";
        get["a"]["target"] = std::string(digest.data(), digest.size());
        send_direct(t, seed, get, std::move(put));
    }
    return may_store;
}

// The bootstrap node's answer to one step of a DirectPut: the token's get
// sends the put, signed over the item the answer holds; the put's answer (or
// a timeout) ends it.
void on_direct(Table& t, const lt::dht_direct_response_alert& a) {
    // The library gives a request up after some seconds of silence, and
    // says so with an empty answer.
    const bool answered = a.response().type() == lt::bdecode_node::dict_t;
    {
        std::lock_guard hold(t.puts_mu);
        if (answered)
            t.silent_since.erase(a.endpoint);
        else
            t.silent_since.try_emplace(a.endpoint, std::chrono::steady_clock::now());
    }
    const auto number = reinterpret_cast<std::uintptr_t>(a.userdata.get<DirectPutNumber>());
    if (number == 0) return;
    std::unique_ptr<DirectPut> put;
    {
        std::lock_guard hold(t.puts_mu);
        put = t.puts.take(number);
    }
    if (!put) return;
    if (!answered && put->fall_back && put->ctx) {
        put_on_table(t, reinterpret_cast<const unsigned char*>(put->key.data()), put->salt.data(), put->salt.size(),
                     put->sign, put->ctx);
        return;
    }
    const auto reply = a.response();
    const auto r = reply.type() == lt::bdecode_node::dict_t ? reply.dict_find_dict("r") : lt::bdecode_node();
    if (!put->token_asked) {
        // The put's own answer: an error comes back as a dict too, without "r".
        if (r && put->stored && put->ctx) put->stored(put->ctx.get());
        return;
    }
    lt::string_view token;
    if (r) token = r.dict_find_string_value("token");
    {
        // Silence counts as keeping nothing, until the node answers again.
        std::lock_guard hold(t.puts_mu);
        t.storing[a.endpoint] = !token.empty();
    }
    if (token.empty()) {
        // A node that keeps nothing after all: the library's put stores it elsewhere.
        if (put->fall_back)
            put_on_table(t, reinterpret_cast<const unsigned char*>(put->key.data()), put->salt.data(),
                         put->salt.size(), put->sign, put->ctx);
        return;
    }
    // The item the node holds, as it sent it: the signer checks it before
    // any use, so here only its shape is held to the table's bounds.
    std::string stored_value;
    std::int64_t stored_seq = 0;
    std::array<unsigned char, 64> stored_sig{};
    vyn_dht_item stored{};
    stored.key = reinterpret_cast<const unsigned char*>(put->key.data());
    stored.salt = put->salt.data();
    stored.salt_len = put->salt.size();
    stored.sig = stored_sig.data();
    const auto v = r.dict_find("v");
    const auto sig = r.dict_find_string_value("sig");
    const auto k = r.dict_find_string_value("k");
    const auto seq = r.dict_find_int("seq");
    const auto section = v ? v.data_section() : lt::span<char const>();
    if (v && seq && sig.size() == stored_sig.size() && k.size() == put->key.size() &&
        std::memcmp(k.data(), put->key.data(), put->key.size()) == 0 && section.size() >= 0 &&
        static_cast<std::size_t>(section.size()) <= value_cap) {
        stored_value.assign(section.data(), static_cast<std::size_t>(section.size()));
        stored_seq = seq.int_value();
        std::memcpy(stored_sig.data(), sig.data(), stored_sig.size());
        stored.seq = stored_seq;
        stored.value = stored_value.data();
        stored.value_len = stored_value.size();
        stored.has_item = 1;
    }
    std::array<char, value_cap> value{};
    std::array<unsigned char, 64> signature{};
    std::int64_t signed_seq = stored_seq;
    const long n = put->sign(put->ctx.get(), &signed_seq, &stored, value.data(), value.size(), signature.data());
    if (n < 0 || static_cast<std::size_t>(n) > value.size()) {
        // Nothing new to put: what the node holds already carries ours.
        if (n < 0 && stored.has_item && put->stored && put->ctx) put->stored(put->ctx.get());
        return;
    }
    lt::entry msg;
    msg["q"] = "put";
    auto& args = msg["a"];
    args["token"] = std::string(token);
    args["k"] = std::string(put->key.data(), put->key.size());
    if (!put->salt.empty()) args["salt"] = put->salt;
    args["seq"] = signed_seq;
    args["sig"] = std::string(reinterpret_cast<const char*>(signature.data()), signature.size());
    args["v"] = lt::entry(std::string(value.data(), static_cast<std::size_t>(n)));
    put->token_asked = false;
    // Kept until the put's answer, for the fall-back and for telling that it was taken.
    send_direct(t, a.endpoint, msg, std::move(put));
}

int table_put(void* table, const unsigned char key[32], const char* salt, std::size_t salt_len, vyn_dht_signer sign,
              void* ctx, void (*release)(void*), void (*stored)(void*), int where) {
    std::shared_ptr<void> held(ctx, [release](void* c) {
        if (release) release(c);
    });
    int sent = 0;
    try {
        if (where & VYN_DHT_PUT_SEEDS)
            sent = put_on_seeds(*static_cast<Table*>(table), key, salt, salt_len, sign, held, stored,
                                !(where & VYN_DHT_PUT_TABLE));
        if (where & VYN_DHT_PUT_TABLE) put_on_table(*static_cast<Table*>(table), key, salt, salt_len, sign, held);
    } catch (...) {
        // The next renewal puts it again.
    }
    return sent;
}

void table_wait(void* table, int timeout_ms, vyn_dht_item_sink sink, void* ctx) {
    try {
        auto& t = *static_cast<Table*>(table);
        auto& session = t.session;
        session.wait_for_alert(lt::milliseconds(timeout_ms));
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        {
            // The caller waits again and again: the sweep rides on its turns.
            std::lock_guard hold(t.puts_mu);
            t.puts.sweep(std::chrono::steady_clock::now());
        }
        for (auto* a : alerts) {
            if (auto* direct = lt::alert_cast<lt::dht_direct_response_alert>(a)) {
                on_direct(t, *direct);
                continue;
            }
            auto* item = lt::alert_cast<lt::dht_mutable_item_alert>(a);
            if (!item) continue;
            std::string value;
            const bool has = item->item.type() != lt::entry::undefined_t;
            if (has) lt::bencode(std::back_inserter(value), item->item);
            vyn_dht_item out{};
            out.key = reinterpret_cast<const unsigned char*>(item->key.data());
            out.seq = item->seq;
            out.value = value.data();
            out.value_len = value.size();
            out.sig = reinterpret_cast<const unsigned char*>(item->signature.data());
            out.salt = item->salt.data();
            out.salt_len = item->salt.size();
            out.has_item = has ? 1 : 0;
            out.authoritative = item->authoritative ? 1 : 0;
            sink(ctx, &out);
        }
    } catch (...) {
        // The caller's next wait tries again.
    }
}

// libtorrent binds the table node's sockets to each address an interface
// holds, not to the unspecified one it is given, and follows a move of that
// address late or not at all: a node whose LAN address moved kept a socket on
// the address that went, its puts left from there unanswered, and joiners
// found no member until its daemon was restarted.
void table_reopen(void* table) {
    try {
        static_cast<Table*>(table)->session.reopen_network_sockets({});
    } catch (...) {
        // The next change tries again.
    }
}

int table_seeds_store(void* table) {
    auto& t = *static_cast<Table*>(table);
    std::lock_guard hold(t.puts_mu);
    if (t.seeds.empty()) return 0;
    for (const auto& seed : t.seeds) {
        const auto it = t.storing.find(seed);
        if (it == t.storing.end() || !it->second) return 0;
    }
    return 1;
}

void table_ping_seeds(void* table) {
    auto& t = *static_cast<Table*>(table);
    try {
        for (const auto& seed : t.seeds) {
            lt::entry ping;
            ping["q"] = "ping";
            t.session.dht_direct_request(seed, ping, lt::client_data_t());
        }
    } catch (...) {
        // The next empty lookup asks again.
    }
}

long table_seeds_silent_secs(void* table) {
    auto& t = *static_cast<Table*>(table);
    std::lock_guard hold(t.puts_mu);
    if (t.seeds.empty()) return -1;
    const auto now = std::chrono::steady_clock::now();
    long least = -1;
    for (const auto& seed : t.seeds) {
        const auto it = t.silent_since.find(seed);
        if (it == t.silent_since.end()) return -1;
        const long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count());
        least = least < 0 ? secs : std::min(least, secs);
    }
    return least;
}

constexpr vyn_dht_table_api table_api{VYN_DHT_TABLE_API_VERSION, table_start, table_get, table_put, table_wait,
                                      table_reopen, table_seeds_store, table_ping_seeds, table_seeds_silent_secs};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vyn_dht_table_api* vyn_dht_table_api_get(void) {
    return &table_api;
}
