#pragma once
// The broker socket's server frame: the accept loop (at most the connection cap
// served at once), one "broker-conn" thread per connection, the hello check
// (bounded in time), and dispatch of each request word to the handler the broker
// registered for its kind of the protocol table. The handlers themselves belong
// to the broker's features.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/sys/thread.hpp"
#include "vyn/wire/conn_bounds.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/protocol.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

// `unknown command kind "<kind>"`, the kind quoted as a JSON string.
std::string unknown_kind_message(std::string_view kind);

// Writes "error" with an `ErrorEvent` {message} through the connection's gate: the
// only writer of "error".
std::expected<CheckoutResult, IoError> broker_send_error(BrokerConn& conn, std::string_view message);

// One request as a handler sees it. Replies and events go through `conn` (from
// this thread or, for pushed events, from any other).
struct BrokerRequest {
    std::shared_ptr<BrokerConn> conn;
    Envelope envelope;

    template <AnswerKind K>
    std::expected<CheckoutResult, IoError> reply(const typename K::Record& record) const {
        return conn->checkout(envelope_of<K>(record));
    }
};

// A handler's failure text is answered as "error"; the connection stays open.
using BrokerHandler = std::function<std::expected<void, std::string>(BrokerRequest&)>;
// The handler of a binary frame of keys (binary_frame.hpp): the connection, the
// session it names and the bytes, which live only for the call. Its failure is
// answered as a request's is.
using KeysHandler =
    std::function<std::expected<void, std::string>(BrokerConn& conn, std::uint64_t session_id, std::string_view bytes)>;

struct BrokerServerOptions {
    // The write bound of each new connection; read again per connection.
    std::function<std::chrono::milliseconds()> write_bound = brain_write_deadline;
    // How long a new connection has to deliver its hello; read again per connection.
    std::function<std::chrono::milliseconds()> hello_wait = wire::hello_wait;
    std::function<std::chrono::milliseconds()> request_wait = wire::request_wait;
    // Connections served at once; one past it is closed unread. Read at each accept.
    std::function<std::size_t()> max_connections = broker_connection_cap;
    ConnLifecycleStats* stats = nullptr;  // null: the process's
    LineSink sink;                        // empty: standard error
    // Runs on the connection's thread when it ends, before its writer is
    // released: the broker drops what the connection held, by connection id.
    std::function<void(BrokerConn&)> on_connection_end;
};

class BrokerServer {
  public:
    explicit BrokerServer(Listener listener, BrokerServerOptions options = {});
    // Shuts down and waits for every connection thread.
    ~BrokerServer();
    BrokerServer(const BrokerServer&) = delete;
    BrokerServer& operator=(const BrokerServer&) = delete;

    // Registers the handler of a request kind. Register before `run_accept_loop`.
    // A word without a handler is answered as an unknown kind, as a broker that
    // predates it would.
    template <RequestKind K>
    void set_handler(BrokerHandler handler) {
        handlers_[request_index<K>] = std::move(handler);
    }

    // Registers the handler of binary frames of keys. Without one, a client
    // that sends one (which no broker told it to) loses its connection, as it
    // does for a binary frame of any other kind.
    void set_keys_handler(KeysHandler handler) { keys_handler_ = std::move(handler); }

    // Accepts until `shutdown` (then returns success) or an accept error.
    std::expected<void, IoError> run_accept_loop();
    // Sets the shutdown flag, wakes the accept loop and removes the socket file.
    // Open connections carry on until the server is destroyed.
    void shutdown();

    const std::filesystem::path& path() const { return listener_.path(); }

  private:
    void serve(Stream stream);
    void dispatch(BrokerRequest& request);
    // False when the frame ends the connection.
    bool dispatch_binary(BrokerConn& conn, const BinaryFrame& frame);
    void reap_finished();
    // Out of descriptors: until one of this server's connections ends (at
    // most the accept pause, as what ran out may be another part's).
    void await_connection_end();

    Listener listener_;
    BrokerServerOptions options_;
    std::array<BrokerHandler, BrokerRequests::size> handlers_;
    KeysHandler keys_handler_;
    std::atomic<bool> shutting_down_{false};

    struct Live {
        sys::StackThread thread;
        std::shared_ptr<StreamSocket> socket;
    };
    std::mutex conns_mu_;
    std::condition_variable conns_cv_;
    std::map<std::uint64_t, Live> live_;
    std::vector<sys::StackThread> finished_;
    std::uint64_t next_slot_ = 0;
    std::uint64_t ended_ = 0;  // connections ended, their descriptors closed
};

// The connections the brokers of this process serve now, which the daemon's
// descriptors kept for its own work (its command line's calls) hold.
std::size_t broker_connections_served();

}  // namespace vyn::broker
