// The seal ceremony's three request words on the broker socket, and the links
// that put its book on this broker's sessions and connections.
#include "vyn/broker/seal_ceremony_host.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/engine_room.hpp"
#include "vyn/broker/seal_ceremony.hpp"
#include "vyn/broker/seal_ceremony_mint.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/enroll/enroll_store.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/seal/seal_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::broker {

// Serves seal, enrollment and code requests by decoding them and passing them to one ceremony
// book, which judges and mints through the verifier and minter held beside it. A seal or
// enrollment is checked, packed into a CeremonyOpening, tested against the requester's own session
// and then opened. A code goes to the book with the time it arrived. The book sees sessions
// through the links built here, which look a session up again on each call. A host exists once the
// handlers are registered, so the free functions at the end do nothing or return zero before that.
class SealCeremonyHost {
  public:
    // Members initialise in declaration order, so links() may use broker_, and verifier_ and
    // minter_ exist before book_ takes them. The verifier gets a callable instead of a copy of the
    // hooks, so hooks set later apply from its next check. That callable holds this, so the host
    // must stay at one address.
    explicit SealCeremonyHost(BrokerState& broker)
        : broker_(broker),
          verifier_([this] { return hooks(); }, broker.sink),
          minter_(broker.sink),
          book_(links(), verifier_, minter_) {}

    // Returns a copy, so the hook functions run after the mutex is released and a hook may itself
    // call set_hooks without deadlock.
    SealCeremonyHooks hooks() const {
        std::lock_guard lock(hooks_mu_);
        return hooks_;
    }
    // Replaces the whole set. A check that already took its copy finishes with the old hooks.
    void set_hooks(SealCeremonyHooks hooks) {
        std::lock_guard lock(hooks_mu_);
        hooks_ = std::move(hooks);
    }
    // Gives milliseconds since the epoch, from the hook if one is set. A system clock before the
    // epoch gives 0, because a count of -5 cast to unsigned would become 18446744073709551611.
    std::uint64_t wall_ms() const {
        const auto h = hooks();
        if (h.wall_ms) return h.wall_ms();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    }

    BrokerState& broker() { return broker_; }
    SealCeremonyBook& book() { return book_; }

  private:
    CeremonyLinks links();

    BrokerState& broker_;
    // Mutable so that the const hooks() can lock it. It guards hooks_ and nothing else.
    mutable std::mutex hooks_mu_;
    SealCeremonyHooks hooks_;
    // Keep this field and minter_ above book_, which is built from both and is destroyed before
    // them.
    GateCeremonyVerifier verifier_;
    StoreCeremonyMinter minter_;
    SealCeremonyBook book_;
};

namespace {

constexpr std::string_view seal_foreign_code = "SEAL_CEREMONY_FOREIGN_REQUESTER";

// The final reply goes on the requester's own connection; one that has gone drops it.
ReplySink seal_reply_sink(const std::shared_ptr<BrokerConn>& conn) {
    // The pointer is weak because a ceremony can keep this sink while it waits, and a shared one
    // would keep a closed connection's object alive. The locked copy holds the connection for the
    // length of the send.
    return [weak = std::weak_ptr<BrokerConn>(conn)](Envelope envelope) {
        if (auto conn = weak.lock()) send_envelope(*conn, envelope);
    };
}

// Loads the store on each call instead of caching it. The found pointer points into the local
// list, so only the null test may leave this function.
bool subnet_key_material_present(std::string_view subnet) {
    const auto subnets = store::subnet_store_load();
    return store::subnet_store_find(subnets, subnet) != nullptr;
}

// Counts characters instead of bytes: an em dash takes three bytes in UTF-8 but adds one here.
std::size_t seal_scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        const auto ch = proto::utf8_decode_at(text, pos);
        // A decoded length of 0 still moves one byte on, otherwise the loop would never end.
        pos += ch.len > 0 ? ch.len : 1;
    }
    return count;
}

// The endpoint whose session hosts the requesting process, from the pid the
// kernel gave its connection; none outside every session or when unknown.
std::optional<std::string> seal_requester_session_of(BrokerState& broker, const BrokerConn& conn) {
    const auto pid = conn.peer_pid();
    if (!pid) return std::nullopt;
    std::vector<std::pair<std::uint32_t, std::string>> session_pids;
    {
        // Pids and endpoints are copied under the table lock and the process tree is walked after
        // its release, so slow parent lookups don't hold up other users of the table.
        std::lock_guard table(broker.sessions.mu);
        for (const auto& [id, row] : broker.sessions.rows)
            if (row.pid) session_pids.emplace_back(*row.pid, row.endpoint);
    }
    if (session_pids.empty()) return std::nullopt;
    return seal_requester_session(*pid, session_pids, sys::process_parent_pid);
}

// Opens the ceremony, or answers the requester's one refusal.
void seal_open_or_refuse(SealCeremonyHost& host, const BrokerRequest& request, CeremonyOpening opening) {
    auto reply = seal_reply_sink(request.conn);
    // Copied because opening is moved into open() below, while a failed open still needs the name
    // for its refusal.
    const std::string endpoint = opening.endpoint;
    // Only the endpoint's own session, or someone outside every session (an
    // operator minting for it), may put a ceremony on its controller's screen.
    if (auto home = seal_requester_session_of(host.broker(), *request.conn); home && *home != endpoint) {
        // A requester inside the session of 'a' that asks for 'b' ends here. One inside 'b', or
        // with no session found, goes on to open.
        host.book().refuse(request.conn->id(), endpoint,
                           fmt::format("{}: the requester runs in the session of '{}', not '{}' \u2014 nothing was "
                                       "opened.",
                                       seal_foreign_code, *home, endpoint),
                           reply);
        return;
    }
    auto opened = host.book().open(request.conn->id(), std::move(opening), reply);
    if (!opened) host.book().refuse(request.conn->id(), endpoint, opened.error(), reply);
}

// Fails in two ways. A request or content that can't be decoded comes back as the handler's error,
// while a decoded one that is turned down is answered through the book and the handler returns
// success.
std::expected<void, std::string> broker_seal_ceremony(SealCeremonyHost& host, const BrokerRequest& request) {
    auto req = decode_request<kind::SealCeremony>(request);
    if (!req) return std::unexpected(req.error());
    auto content = proto::b64_decode(req->content_b64);
    if (!content) return std::unexpected(fmt::format("bad seal-ceremony content base64: {}", content.error().text()));
    auto refuse = [&](std::string_view detail) {
        host.book().refuse(request.conn->id(), req->endpoint, detail, seal_reply_sink(request.conn));
        return std::expected<void, std::string>();
    };
    // Judges the decoded bytes, before any key or store is read for them.
    if (auto refusal = seal_content_refusal(*content)) return refuse(*refusal);
    if (!subnet_key_material_present(req->subnet))
        return refuse(fmt::format("this node holds no key material for subnet '{}' \u2014 the seal's binding subnet "
                                  "must be one this node is a member of.",
                                  req->subnet));
    // Must run before content is moved into the opening, since the offer hashes it. The time
    // passed here becomes the mint time of a seal made by signature.
    auto offer = seal_fido2_offer(req->endpoint, req->subnet, *content, host.wall_ms());
    CeremonyOpening opening;
    opening.endpoint = req->endpoint;
    opening.subnet = req->subnet;
    opening.content = std::move(*content);
    opening.destination = req->destination;
    opening.fido2 = std::move(offer.offer);
    // True when the node key was readable but the node has no enrollment for this subnet.
    opening.offer_enroll = offer.offer_enroll;
    seal_open_or_refuse(host, request, std::move(opening));
    return {};
}

// Composes the content itself, so the screen shows the broker's wording around the requested key.
// No enrollment is written here; the opening only carries the key and backend kind for a later
// mint.
std::expected<void, std::string> broker_seal_enroll(SealCeremonyHost& host, const BrokerRequest& request) {
    auto req = decode_request<kind::SealEnroll>(request);
    if (!req) return std::unexpected(req.error());
    auto refuse = [&](std::string_view detail) {
        host.book().refuse(request.conn->id(), req->endpoint, detail, seal_reply_sink(request.conn));
        return std::expected<void, std::string>();
    };
    const std::string& subnet = req->subnet;
    if (!subnet_key_material_present(subnet))
        return refuse(fmt::format("this node holds no key material for subnet '{}' \u2014 the enrollment's binding "
                                  "subnet must be one this node is a member of.",
                                  subnet));
    auto key = store::node_key_load_or_create();
    if (!key)
        return refuse(fmt::format("this node's identity key could not be read ({}) \u2014 the enrollment record's "
                                  "node half cannot be composed; nothing was enrolled.",
                                  store::node_key_error_display(key.error())));
    const std::string node = proto::short_id(proto::public_key_hex(key->public_key()));
    const auto enrollments = store::enroll_store_load();
    // An early answer that spares the user a pointless ceremony. Another ceremony may still enroll
    // this pair before this one is admitted, so the mint checks again under the store lock.
    if (const auto* held = store::enroll_find(enrollments, node, subnet))
        return refuse(fmt::format("SEAL_ENROLL_ALREADY_ENROLLED: node {} x subnet '{}' already holds pubkey {} ({}); "
                                  "records are immutable in v1 \u2014 re-enrollment or revocation needs an operator "
                                  "ruling.",
                                  node, subnet, held->pubkey_hex, held->backend_kind));
    // The hash is taken over the hex text as sent, so the same key written in other letter case
    // shows a different value.
    std::string brief = fmt::format(
        "ENROLL AUTHENTICATOR \u2014 not a seal: admitting this ceremony enrolls a platform-authenticator public key "
        "into subnet security material.\nnode: {}\nsubnet: {}\nbackend: {}\npubkey-sha256: {}\nA member-or-admin "
        "code of '{}' admits this enrollment; Esc cancels.",
        node, subnet, req->backend_kind, store::seal_content_hash(req->pubkey_hex), subnet);
    // The subnet name appears twice in the brief, so a name of 40 characters uses 80 of the cap.
    if (const std::size_t chars = seal_scalar_count(brief); chars > seal_content_max_chars)
        return refuse(fmt::format("SEAL_ENROLL_BRIEF_TOO_LONG: the enrollment brief would run to {} characters, over "
                                  "the ceremony's {}-character cap \u2014 the subnet name or the backend kind is too "
                                  "long; nothing was opened.",
                                  chars, seal_content_max_chars));
    CeremonyOpening opening;
    opening.endpoint = req->endpoint;
    opening.subnet = subnet;
    opening.content = std::move(brief);
    // This field marks the opening as an enrollment. No signature offer is set, so
    // verify_signature turns down any signature presented for it.
    opening.enrollment = EnrollmentRequest{req->pubkey_hex, req->backend_kind};
    seal_open_or_refuse(host, request, std::move(opening));
    return {};
}

// Here a refusal by the book returns as the handler's error, unlike in the two opening handlers,
// which answer through the reply sink.
std::expected<void, std::string> broker_seal_ceremony_code(SealCeremonyHost& host, const BrokerRequest& request) {
    // The mint time of a code is when it arrived, whatever the gate's lock costs.
    const std::uint64_t now_ms = host.wall_ms();
    auto req = decode_request<kind::SealCeremonyCode>(request);
    if (!req) return std::unexpected(req.error());
    if (auto refused = host.book().answer(request.conn->id(), *req, now_ms)) return std::unexpected(*refused);
    return {};
}

}  // namespace

// The lambdas capture the broker's state, not the host, and keep session ids instead of row
// pointers. A session that ends between two calls is then simply not found.
CeremonyLinks SealCeremonyHost::links() {
    BrokerState* b = &broker_;
    CeremonyLinks links;
    links.surface = [b](std::string_view endpoint) {
        CeremonySurface surface;
        surface.session_id = live_session_of(*b, endpoint);
        if (!surface.session_id) return surface;
        // The session can end between the two lookups. That case is reported as vanished, apart
        // from the case of no live session, which leaves session_id empty.
        auto row = b->sessions.reachable_row(*surface.session_id);
        if (!row) {
            surface.vanished = true;
            return surface;
        }
        // The state stays locked until the return, so the connection id and the seal_ceremony flag
        // belong to the same controller.
        auto state = session_state_lock(*row->session, b->sink, row->id);
        if (state->controller) {
            surface.controller = state->controller->conn_id;
            surface.seal_ceremony = state->controller->seal_ceremony;
        }
        return surface;
    };
    // An ended session and one without a controller give the same empty answer.
    links.controller_of = [b](std::uint64_t session_id) -> std::optional<ConnId> {
        auto row = b->sessions.reachable_row(session_id);
        if (!row) return std::nullopt;
        auto state = session_state_lock(*row->session, b->sink, row->id);
        if (!state->controller) return std::nullopt;
        return state->controller->conn_id;
    };
    // Events reach the controller through its writer queue, in order with its output.
    links.to_controller = [b](std::uint64_t session_id, ConnId controller, Envelope envelope) {
        auto row = b->sessions.reachable_row(session_id);
        if (!row) return;
        auto state = session_state_lock(*row->session, b->sink, row->id);
        // The id is compared under the lock because control may have changed hands. An event meant
        // for connection 7 is dropped if connection 9 now controls the session, so it can't appear
        // on the wrong screen.
        if (!state->controller || state->controller->conn_id != controller || !state->controller->queue) return;
        (void)state->controller->queue->push(ControllerMsg{ControllerMsg::Kind::Other, 0, std::move(envelope)});
    };
    // Every reply travels through the sink kept with its request; nothing is
    // addressed to a bare connection id.
    links.send = [](ConnId, Envelope) {};
    links.log = [b](std::string_view line) { sink_line(b->sink, line); };
    return links;
}

// Takes the parent lookup as a function, so it works on any process tree it is given and needs no
// broker.
std::optional<std::string> seal_requester_session(
    std::uint32_t pid, const std::vector<std::pair<std::uint32_t, std::string>>& session_pids,
    const std::function<std::optional<std::uint32_t>(std::uint32_t)>& parent_of) {
    // The walk is the outer loop, so the ancestor met first decides, whatever the order of the
    // list. If the walk gives 50, 40, 10 and sessions run at 10 and 40, the endpoint of 40 is
    // returned.
    for (const sys::Pid p : sys::ancestry_walk(pid, parent_of))
        for (const auto& [session_pid, endpoint] : session_pids)
            if (session_pid == p) return endpoint;
    return std::nullopt;
}

// Call this after the handlers are registered; without a host the hooks are dropped.
void seal_ceremony_set_hooks(BrokerState& broker, SealCeremonyHooks hooks) {
    if (broker.seal_ceremony) broker.seal_ceremony->set_hooks(std::move(hooks));
}

void seal_ceremonies_abort_for_conn(BrokerState& broker, std::uint64_t conn_id) {
    if (broker.seal_ceremony) broker.seal_ceremony->book().abort_for_conn(conn_id);
}

std::size_t seal_ceremonies_pending(BrokerState& broker) {
    return broker.seal_ceremony ? broker.seal_ceremony->book().pending_count() : 0;
}

void seal_ceremony_register_handlers(BrokerServer& server, BrokerState& broker) {
    // The broker owns the host and the handlers below keep a bare pointer to it, so it must not be
    // replaced or reset while the server can still dispatch to them.
    broker.seal_ceremony = std::make_shared<SealCeremonyHost>(broker);
    SealCeremonyHost* host = broker.seal_ceremony.get();
    server.set_handler<kind::SealCeremony>([host](BrokerRequest& r) { return broker_seal_ceremony(*host, r); });
    server.set_handler<kind::SealEnroll>([host](BrokerRequest& r) { return broker_seal_enroll(*host, r); });
    server.set_handler<kind::SealCeremonyCode>(
        [host](BrokerRequest& r) { return broker_seal_ceremony_code(*host, r); });
}

}  // namespace vyn::broker
