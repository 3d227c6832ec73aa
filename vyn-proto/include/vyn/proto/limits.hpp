// Every bound vyn puts on bytes that come from outside the process: frames on the
// broker and seed sockets, the perch wire, stored documents, and later the peer
// wire and manifests. A reader of outside bytes takes its bound from here, so
// each limit has one name and one value, and the bound tests can walk them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vyn::proto::limits {

// The largest frame body on the broker socket, the seed socket and the perch
// wire. The length prefix is only a claim: readers grow their buffer as bytes
// arrive rather than allocating what the prefix announces.
inline constexpr std::uint32_t frame_bytes = 16'777'216;

// A binary frame of the broker socket (keys typed into a hosted session, a
// chunk of its live output): its body, a fixed head and the bytes, is at most
// this long. The length prefix tells a binary frame from a JSON one, so a
// longer claim is refused from its four bytes alone and ends the connection.
// A terminal read is at most 16 KiB, so every live chunk fits; keys or a paste
// past it go as an "input" record instead.
inline constexpr std::uint32_t binary_frame_bytes = 65'536;

// The most bytes of a terminal mode sequence (ESC [ ? numbers h) cut at the end
// of one chunk of a program's output that a reader of the modes holds for the
// next, and that a hand-back carries to the client; a longer one is no
// sequence a program sends, and is dropped.
inline constexpr std::size_t mode_sequence_tail = 32;

// The session output the daemon keeps for a terminal a client handed it, while
// that terminal has no room for it. Past this the terminal goes back to its
// client with what waits: a terminal nobody drains holds no more than this of
// the daemon's memory, and the client's own stream, with its gap reporting,
// carries the rest.
inline constexpr std::size_t handed_terminal_backlog = 1'048'576;

// The deepest nesting of arrays and objects a JSON document from outside may
// have. Our own records nest a handful of levels; the bound keeps every
// recursive walk over a parsed document (key ordering, the record codec, the
// serialiser) far from the thread's stack.
inline constexpr std::size_t json_depth = 64;

// The most a frame reader adds to its buffer before the bytes to fill it have
// arrived: a prefix announcing 16 MiB costs the reader nothing until the bytes
// come, and then no more than twice what came.
inline constexpr std::size_t frame_read_chunk = 65'536;

// How long a new connection on the broker or seed socket has to deliver its
// hello, whole: a client that connects and says nothing holds a thread, so it
// is closed. Our own clients send the hello as soon as they are connected.
inline constexpr std::chrono::milliseconds hello_wait{5'000};

// How long a connection on the broker socket that has said its hello has to
// send its first request, and one on the seed socket each next request. Our
// clients ask at once (a subscription asks first and only listens after it),
// and a seed exchange takes milliseconds: a connection silent past it only
// holds one of the slots below, so it is closed.
inline constexpr std::chrono::milliseconds request_wait{30'000};

// Connections the broker socket serves at once. Each one holds a reader and a
// write watchdog thread; the brain, hosted sessions' viewers and the command
// line together use a few dozen. One past the bound is closed unread.
inline constexpr std::size_t broker_connections = 256;

// Connections the seed socket serves at once. Its clients (liveness pings,
// seeds, the stop request) each hold one for a few milliseconds; one past the
// bound is closed unread and the others are answered as before.
inline constexpr std::size_t seed_connections = 64;

// Spool databases the broker keeps open for the order check of a send (each
// costs three descriptors: the file, its log and its shared memory). Past the
// bound the one looked at longest ago is closed, and a hosted session's is
// closed when the session ends: a daemon hosting hundreds of sessions does not
// spend its descriptors on spools nobody sends to.
inline constexpr std::size_t spool_looks_open = 32;

// Descriptors a hosted session may take at its start (its terminal, its reader
// and exit watches, the translation program's pipes, a spool look), and those
// the daemon keeps free for itself beyond them (the command line's calls, the
// brain, its logs and stores). A start that would leave fewer is refused with
// the limit named: the sessions already hosted and the daemon's own serving
// come first.
inline constexpr std::size_t session_start_descriptors = 16;
inline constexpr std::size_t daemon_reserved_descriptors = 64;

// How long a perch listener waits for one connection's whole frame, its first
// byte and the sender's end of stream included: the listener serves one
// connection at a time, so a silent or slow sender may hold it no longer.
inline constexpr std::chrono::milliseconds perch_frame_time{2000};

// A time server's answer to the ceremony clock: one datagram, of which only
// the 48 bytes of the SNTP header are read, awaited for one bounded time (used
// as both the read and the write time-out of the exchange; datagrams from
// other senders do not extend it).
inline constexpr std::size_t sntp_reply_bytes = 48;
inline constexpr std::chrono::milliseconds sntp_exchange_time{1500};

// The largest TOML document read from outside (an adapter manifest, a profile,
// a registry record). Manifests run to a few KiB; long texts belong in the
// files that `[strings]` points to.
inline constexpr std::size_t toml_document_bytes = 1'048'576;
// The largest file an adapter's `[strings]` points to, read whole into one
// value (a prompt, a briefing); it comes from the adapter's source tree.
inline constexpr std::size_t strings_file_bytes = 4'194'304;
// What an adapter's strings/ tree may hold when registration copies it into the
// home (or checks it in place): every regular file's bytes together, and its
// entries (files and directories) together. A tree past either is refused
// whole: it comes from a repository, and the home is not its disk.
inline constexpr std::uint64_t adapter_strings_tree_bytes = 67'108'864;
inline constexpr std::size_t adapter_strings_tree_entries = 10'000;
// The largest adapter release archive (or its detached signature file) taken
// from a repository's releases; it is read whole to be checked and written.
inline constexpr std::size_t adapter_archive_bytes = 134'217'728;
inline constexpr std::size_t adapter_signature_bytes = 4'096;

// The parts of one dotted key or table header (`[a.b.c]` has three), and the
// arrays and inline tables open at once, in a TOML document from outside. The
// TOML library walks its tree recursively, and a header of a few hundred
// thousand parts fits in a document of the size above; together these keep
// every tree we read under about 2200 levels.
inline constexpr std::size_t toml_key_parts = 32;
inline constexpr std::size_t toml_nesting = 64;

// The memory RE2 may use for one regular expression from outside (a hint
// keyword of a manifest, a monic trigger of another endpoint): its compiled
// program and its matching cache. A pattern whose program does not fit does
// not compile and matches nothing; a match whose cache fills falls back to a
// slower scan, still linear in the text.
inline constexpr std::size_t text_pattern_program_bytes = 8'388'608;

// The QUIC endpoint of the peer network. A peer's datagrams are parsed by the
// QUIC library; these bound what one peer can make this node hold or wait for.

// Bytes a peer may send on one stream beyond what the application has read
// (the stream's flow-control window). Credit returns only as the reader reads,
// so a slow reader holds back its sender instead of filling memory.
inline constexpr std::uint64_t quic_stream_window = 1'048'576;
// The same over all streams of one connection.
inline constexpr std::uint64_t quic_connection_window = 16'777'216;
// Bidirectional streams a peer may have open at once on one connection; one
// more is granted each time one of them closes.
inline constexpr std::uint64_t quic_concurrent_streams = 256;
// The most bytes one chunked read hands over.
inline constexpr std::size_t quic_read_chunk_bytes = 65'536;
// The most bytes of the one greeting a peer may send on a connection (a
// unidirectional stream, the only one either side may open); its credit is
// never raised, so a longer one stalls and its wait ends at the caller's bound.
inline constexpr std::uint64_t quic_greeting_bytes = 1'024;
// Connections one endpoint holds at once, in every state (handshaking, open,
// closing or draining).
inline constexpr std::size_t quic_endpoint_connections = 4'096;
// Inbound connections still in their handshake, or through it and not yet
// taken by an accept. A datagram that would start one more is dropped.
inline constexpr std::size_t quic_pending_inbound = 256;
// How long an inbound handshake may take before its state is dropped.
inline constexpr std::chrono::seconds quic_handshake_time{10};
// The bytes of a peer's close reason that are kept for display.
inline constexpr std::size_t quic_close_reason_bytes = 256;
// Stateless resets an endpoint sends per second at most, whoever provokes
// them: each answers a datagram for a connection it does not hold.
inline constexpr std::size_t quic_stateless_resets_per_second = 64;

// Public keys that passed the point check and are remembered, so that a key
// met again (a peer named in every record and request) is not checked again.
// Keys come from peers: the memo holds this many at most, the oldest giving
// way to the next.
inline constexpr std::size_t public_key_memo_entries = 64;

// The largest endpoint address record, as text: its id and every address it
// lists. A node has a handful of addresses; the bound keeps a record from
// another node (a dial request, a roster row, a discovery answer) small
// wherever it is stored or passed on.
inline constexpr std::size_t endpoint_addr_bytes = 4'096;
// The home's record of the last bound UDP port ("65535\n" and some slack).
inline constexpr std::size_t net_port_file_bytes = 16;
// The home's record of what the lookup table's node sent its bootstrap nodes
// in the last window ("vyn-lookup-spent 1 <ms>" and 41 slots of a few digits).
inline constexpr std::size_t lookup_spent_file_bytes = 512;
// The most packets one quarter-second slot of that record may name (a
// burst of lookups spends past the window; anything more is not ours).
inline constexpr std::int64_t lookup_spent_slot_packets = 100'000;

// The pairing meet (anyone who knows a subnet's name can reach a member's meet
// endpoint): the most of a probe stream a member reads before it gives up on
// the connection, and the largest address reply a joiner accepts.
inline constexpr std::size_t meet_probe_bytes = 4'096;
inline constexpr std::size_t meet_reply_bytes = 4'096;

// Local-network discovery (mDNS): any host on the link can send to its
// socket, and most of what arrives is other programs' traffic.
// The largest datagram read whole (the most an mDNS packet may be); a longer
// one is dropped.
inline constexpr std::size_t mdns_packet_bytes = 9'000;
// Compression pointers followed within one name: with the 255-byte bound on
// a name, they keep a name that points into itself from looping.
inline constexpr std::size_t mdns_name_jumps = 16;
// Other nodes' records held at once; past it the soonest to expire goes, so a
// flood of made-up records costs a bounded table.
inline constexpr std::size_t mdns_cached_records = 512;
// The longest a record is believed, whatever time it claims: a node that
// leaves without saying so is forgotten within a minute.
inline constexpr std::chrono::seconds mdns_record_ttl{60};
// The least time between two answers carrying one record, so a host that
// keeps asking cannot make this node multicast faster.
inline constexpr std::chrono::milliseconds mdns_answer_interval{250};

// The peers that may wait at once for a background dial (the daemon's start,
// the peer pump, the status view's look at the nodes nothing vouches for):
// each is queued once whatever asks for it again, and past this many a new
// one is told as a failed dial rather than kept.
inline constexpr std::size_t background_dials_queued = 512;

// The addresses one resolve of a bare node id hands to a dial, taken in turn
// from each record found. Records come from the network (any host on the
// link can announce some for any id), and each address costs a connection
// attempt, so a flood of them neither fans a dial out nor crowds out the
// addresses of the node's own records.
inline constexpr std::size_t resolved_addrs = 32;

// Address records found by lookup on the wide-area table (Mainline DHT
// mutable items): any host on the internet can answer a lookup, so what comes
// back is read as hostile. The largest value an item may carry (the table's
// own bound), how old a record may be and still be dialled (its publisher
// renews it well within that), and how far ahead of this clock its time may be.
inline constexpr std::size_t addr_record_bytes = 1'000;
inline constexpr std::chrono::seconds addr_record_max_age{1'800};
inline constexpr std::chrono::seconds addr_record_future_slack{300};
// Bootstrap nodes of the table named in the settings, and the bytes of one name.
inline constexpr std::size_t dht_bootstrap_nodes = 16;
inline constexpr std::size_t dht_bootstrap_name_bytes = 255;

// Knocks and knock-code redemption attempts that one machine may make on this
// node within a sliding hour, counted together. Past the bound an attempt is
// refused and not recorded, so a peer can neither grow knocks.json nor guess
// codes faster than this.
inline constexpr std::size_t knock_arrivals = 10;
inline constexpr std::chrono::milliseconds knock_arrival_window{3'600'000};

// The longest line a peer stream may carry, its line feed not counted. The
// framing reads no length prefix, so a peer that never ends its line would
// otherwise grow the reader's buffer without end: past this many bytes the line
// is dropped up to its line feed, as one undecodable line, and the lines around
// it still count. A decoder holds at most this much plus one received chunk.
inline constexpr std::size_t peer_line_bytes = 16'777'216;

// The longest first line of a peer stream that the broker keeps as the
// stream's opener, its line feed not counted. The opener is collected across
// chunks until its line feed arrives, so without a bound a peer could make the
// broker hold a stream's whole data twice; a first line that outgrows this
// never becomes an opener, and the bytes collected for it are let go.
inline constexpr std::size_t stream_opener_bytes = 65'536;

// The most bytes one piece of a file transfer (sync bundle, update artifact,
// web answer body) carries before its base64, so no line of a transfer grows
// with the file.
inline constexpr std::size_t transfer_piece_bytes = 65'536;
// The largest git bundle of context branches a peer's sync answer may fill:
// pieces past it, and a done record that announces more, are refused, so a
// peer cannot make the puller write a file without bound.
inline constexpr std::uint64_t sync_bundle_bytes = 268'435'456;

// A registry feed's receiver hands its gathered records over once this many
// have come in after a delivery, so a long feed is never held whole.
inline constexpr std::size_t registry_feed_batch_records = 4'096;

// How long a requester on the peer wire waits for the one reply to its
// request: restarted by every chunk of data the stream brings, or counted
// once from the start where the family says so. Past it the peer is silent.
inline constexpr std::chrono::milliseconds peer_reply_wait{30'000};
// The longest a "net-streams-wait" holds its broker connection before it
// answers with the list as it is. Held that long, a settled dispatcher wakes
// for the broker's news, not for a second gone by. While it waits, the
// connection's thread looks every `net_streams_wait_look` whether the asker
// hung up, said more, or the broker stops, and answers at once if so.
inline constexpr std::chrono::milliseconds net_streams_wait{10'000};
inline constexpr std::chrono::milliseconds net_streams_wait_look{1'000};

// How long the asking side of a web fetch or serve-for waits on the owning
// node: a fetch restarts it with every chunk of data, a serve-for counts it
// once from the start. Past it the owner is taken to be silent.
inline constexpr std::chrono::milliseconds web_read_deadline{20'000};

// The pairing stream: a frame body is 1 to this many bytes, its length prefix
// read first and checked before a byte of the body is taken, so a joiner or
// member that announces more loses its ceremony. The stream carries one short
// ceremony; the largest frame is the member's roster, which this also caps.
inline constexpr std::uint32_t pairing_frame_bytes = 65'536;
// One length-prefixed field inside a pairing frame body (a text, a SPAKE2
// message, a roster address); one past it is refused even where the body
// would still hold it.
inline constexpr std::uint32_t pairing_field_bytes = 65'536;
// The member's answers under the codes of earlier steps (two to nine steps
// before the joiner's), which let a joiner tell a code typed too late from a
// wrong one. A Spake2 frame that claims more loses its ceremony.
inline constexpr std::uint32_t pairing_expired_answers = 8;

// The seed-proof stream that opens every connection of the main peer
// protocol (offers, proofs, then the roster and seed-sharing payloads): a
// frame body is 1 to this many bytes, its length prefix checked before a
// byte of the body is read. A roster too large for one frame goes as an
// empty one, so the steps after it still line up.
inline constexpr std::uint32_t proof_frame_bytes = 65'536;
// The subnet names an offer's reader makes room for before it has read
// them, whatever count the offer announces; more names are still read, each
// one as its bytes arrive.
inline constexpr std::size_t proof_offer_reserve = 64;
// The whole seed-proof exchange of one connection, either side, from the
// stream's opening to its end. A peer that stops mid-way (or never opens the
// stream) is given up on, so a connection that proves nothing cannot stay.
inline constexpr std::chrono::milliseconds seed_proof_time{30'000};

// How long a dial waits on the addresses it was given before it asks the
// node's address sources (discovery, the stored records) where the peer is
// now and races any other address they name, within the dial's own bound. A
// handshake on a live path with 100 ms each way is done well inside it.
inline constexpr std::chrono::milliseconds dial_fresh_after{1'000};

// How long a connection whose peer the roster no longer admits stays, taking
// nothing new, for the answers to what the peer sent whole before: a peer that
// reads none of them cannot keep it past this.
inline constexpr std::chrono::milliseconds refused_answer_wait{2'000};

// The largest monic file read. Monic files arrive on branches from other
// nodes; a larger one reads as unreadable (listed, never matched).
inline constexpr std::size_t monic_file_bytes = 1'048'576;

// The largest project index read; a larger file reads as invalid, like one
// that does not parse.
inline constexpr std::size_t project_index_bytes = 16'777'216;
// The largest invalidation record read; a larger one is spent unread, like one
// that does not parse.
inline constexpr std::size_t invalidation_record_bytes = 65'536;
// The largest `brain.ready` record read; a larger one reads as no record.
inline constexpr std::size_t brain_ready_bytes = 4096;

// A stored trust-warning override (2,000 characters of at most four bytes, with
// room for blanks around them); a longer file reads as the default advisory.
inline constexpr std::size_t trust_warning_file_bytes = 16'384;
// contacts.json: 512 rows of two 64-character ids (four bytes each), a node id
// and a stamp fit well within it; a longer file reads as an empty ledger.
inline constexpr std::size_t contact_ledger_bytes = 1'048'576;
// The part of a refused or failed fetch's body that is kept for its one-line
// report; the rest is read and dropped.
inline constexpr std::size_t fetch_error_body_bytes = 65'536;
// A release download from the code-hosting service (an adapter archive, its
// signature, the latest release's description): the connect, the longest
// stretch without a byte (which also bounds the time to the first one), the
// whole transfer (as long as `gh` is given for one), and the redirects followed.
inline constexpr std::chrono::milliseconds release_fetch_connect{30'000};
inline constexpr std::chrono::seconds release_fetch_stall{60};
inline constexpr std::chrono::seconds release_fetch_whole{300};
inline constexpr long release_fetch_redirects = 10;
// The largest description of a release read (the service's JSON runs to a few KiB per asset).
inline constexpr std::size_t release_description_bytes = 4'194'304;

// The largest JSON document of the home read whole (access rules, knocks,
// grants, rosters, subnet and registry files, records of an endpoint...). A
// longer file reads as one that does not parse, so a damaged or planted file
// cannot make a reader allocate without bound; the largest real store (a
// registry of a few thousand endpoints) stays far below it.
inline constexpr std::size_t home_document_bytes = 16'777'216;
// The most peers "refused-by.meta" names (the members that refused this node
// at the proofs): its writer drops the oldest past it, its reader takes no
// more. A node is a member of few subnets of few members each.
inline constexpr std::size_t refused_by_nodes = 1'024;
// The most peers "departed.meta" names (those that said goodbye and have not
// connected since): its writer drops the oldest past it, its reader takes no
// more. Each machine set up again leaves one identity there.
inline constexpr std::size_t departed_nodes = 1'024;
// The most peers "offline.meta" names (those whose connection ended without a
// goodbye and whose dial since went unanswered): its writer drops the oldest
// past it, its reader takes no more.
inline constexpr std::size_t offline_nodes = 1'024;
// An enrolled RSA key may come from another node. The longest modulus a
// signature is checked with and, for a modulus over the small bound, the
// longest public exponent: past them one check would cost seconds of CPU.
inline constexpr std::size_t rsa_modulus_bits = 16'384;
inline constexpr std::size_t rsa_small_modulus_bits = 3'072;
inline constexpr std::size_t rsa_large_key_exponent_bits = 64;
// Self-update downloads and the release cache: the most bytes one release
// asset (an executable, a docs bundle, update-set.json) may have, whether it is
// downloaded or read back from the cache, and how long one download and the
// readiness check of the release client may take.
inline constexpr std::size_t release_asset_bytes = 536'870'912;
// A peer answering a release pull may repeat pieces, but the bytes it writes
// into the receiving file, repeats included, stay within this many times the
// artifact's limit: a peer that only ever repeats itself cannot hold the pump
// thread (which moves its deadline on every piece) for ever.
inline constexpr std::uint64_t release_pull_rewrite_factor = 2;
inline constexpr std::chrono::seconds release_asset_fetch_wait{300};
inline constexpr std::chrono::seconds release_client_check_wait{10};
// How long unpacking a release archive and landing a docs bundle may run.
inline constexpr std::chrono::seconds release_archive_unpack_wait{300};
inline constexpr std::chrono::seconds docs_bundle_unpack_wait{120};

// A context-store file read for its provenance header, and a note an agent
// drops for its live context; a longer context file reads as one without a
// header, a longer note fails its ingest and stays for the agent to shrink.
inline constexpr std::size_t context_file_bytes = 16'777'216;
inline constexpr std::size_t live_note_bytes = 16'777'216;
// The part of an echo or psyche role's standard output that is kept: a brief
// or an answer past it is cut at a character boundary.
inline constexpr std::size_t live_role_output_bytes = 4'194'304;

// The digest socket. A digest is rebuilt whole for every request, so its
// connections are few and short; the subscribers of one endpoint, and the
// updates queued for one subscriber that reads more slowly than the digest
// changes, are bounded so that a stuck or hostile local client costs a fixed
// amount of memory: past the queue bound the subscriber is dropped and must
// subscribe again. A digest.log longer than the log bound reads as an
// unreadable one.
inline constexpr std::size_t digest_hub_connections = 256;
inline constexpr std::size_t digest_subscribers = 64;
inline constexpr std::size_t digest_subscriber_queue = 1'024;
inline constexpr std::size_t digest_log_bytes = 16'777'216;

// Connections the drive and the tunnel socket each serve at once. Every one
// holds a thread; their clients (drive polls and writes, tunnel sends and
// recvs) hold one for a single request. One past the bound is closed unread.
inline constexpr std::size_t hub_connections = 64;
// How long a drive or tunnel connection may sit between two requests before
// it is closed, so a silent client cannot keep its thread and its slot.
inline constexpr std::chrono::milliseconds hub_idle_wait{30'000};
// The longest a service-control client waits for the daemon: a status query
// gets the budget, a reconcile order the wait (a pass may stop supervisions,
// each up to a kill and its 2 s confirmation, and sweep an orphan). A daemon
// that accepts and never answers then costs one bounded wait, not a hang.
inline constexpr std::chrono::milliseconds service_status_budget{5'000};
inline constexpr std::chrono::milliseconds service_reconcile_wait{60'000};
// The most bytes one tunnel recv hands over. Its base64 reply then stays well
// inside the frame limit; what a full buffer holds beyond it waits for the
// next recv, nothing is dropped.
inline constexpr std::size_t tunnel_recv_bytes = 8'388'608;
// The tunnels the tunnel hub keeps registered at once. An ensure past it, for
// a key not yet registered, is refused with its error text.
inline constexpr std::size_t tunnel_entries = 4'096;
// The daemon's small HTTP servers (the loopback docs server and the LAN
// bootstrap listener). A request line past its bound is answered 414, a
// header block past its bytes or count 431, and the connection closes; a
// client silent past a wait loses its connection without an answer. The waits:
// from the accept to the first byte of a request, from that byte to the end of
// its head, between two requests on a kept connection, and for a write that
// makes no progress (a client that stops reading). Past the connection bound a
// new connection is closed unread. Request bodies are never read.
inline constexpr std::size_t http_request_line_bytes = 8'192;
inline constexpr std::size_t http_header_bytes = 32'768;
inline constexpr std::size_t http_header_count = 100;
inline constexpr std::chrono::milliseconds http_first_byte_wait{10'000};
inline constexpr std::chrono::milliseconds http_head_wait{10'000};
inline constexpr std::chrono::milliseconds http_idle_wait{30'000};
inline constexpr std::chrono::milliseconds http_write_wait{30'000};
inline constexpr std::size_t http_connections = 128;

// What the firewall command runner keeps of each output stream of a helper
// program (netsh, PowerShell); one byte more fails the run, so a helper that
// floods its output cannot make the runner hold it.
inline constexpr std::size_t firewall_output_bytes = 1'048'576;
// The NetSecurity evidence one verify query prints: the runner's cap bounds
// it, and its reader refuses deeper nesting than the record has.
inline constexpr std::size_t firewall_evidence_depth = 8;

// What the broker keeps of a controller's answer to an input-path request: a
// served link longer than this is not filed (the agent is shown each link on
// a line of its own), and a declined path's reason is cut here in its log line.
inline constexpr std::size_t input_path_url_bytes = 2'048;
inline constexpr std::size_t input_path_reason_bytes = 512;

// A TURN relay server's answers (the server, or anyone who can spoof its
// address, writes them): the largest message read whole, the most attributes
// one may carry, the longest realm, nonce or error reason kept (the protocol's
// own 763-byte bound), and how often one request is sent again for a new
// nonce or realm before the allocation counts as refused.
inline constexpr std::size_t turn_message_bytes = 2'048;
inline constexpr std::size_t turn_message_attributes = 32;
inline constexpr std::size_t turn_text_bytes = 763;
inline constexpr std::size_t turn_auth_retries = 2;
// Peers one allocation lets in (one permission and one channel each).
inline constexpr std::size_t turn_peers = 64;
// An allocation the server still holds for our address from before (a
// previous run on the same port, behind the same NAT mapping): how often it is
// given back when the server does not confirm it, and how many "mismatch"
// answers to Allocates are waited through once it has (the server drops it
// within about a second; each Allocate waits half a second, and another
// release would only put the dropping off again).
inline constexpr std::size_t turn_stale_releases = 3;
inline constexpr std::size_t turn_stale_waits = 12;

// How an io-event log append finds its next number without reading the log
// whole: it reads this much of the file's head (the first line's number) and
// of its tail, doubling the tail read up to the second bound while no whole
// numbered line shows in it. A row's payload is cut to 16 KiB before the
// JSON escapes grow it (six bytes a control character at worst), so one line
// fits well inside the bound; a log whose tail shows no numbered line within
// it is scanned whole, as every append used to.
inline constexpr std::size_t io_log_scan_chunk = 4'096;
inline constexpr std::size_t io_log_tail_scan = 1'048'576;

// The longest line an adapter's translation program may print: one key
// command. A longer one is not kept (a runaway program cannot grow the
// daemon), and the message it belonged to counts as not typed. The shipped
// program cuts a long text into commands well below it, so a message line of
// any length the send takes is typed whole.
inline constexpr std::size_t translation_line_bytes = 1'048'576;
// The largest message the broker takes to type into a hosted session, as it
// is framed for the session: it travels base64-encoded in one broker frame,
// which leaves room for this much and the request around it. A send refuses a
// larger one, and a drain parks one rather than let it hold up the mail behind it.
// The bound is the body's, as the user gave it; the EVENT element around it
// takes up to `hosted_envelope_bytes` more.
inline constexpr std::size_t hosted_message_bytes = 12'000'000;
inline constexpr std::size_t hosted_envelope_bytes = 65'536;
static_assert((hosted_message_bytes + hosted_envelope_bytes) / 3 * 4 + 65'536 < frame_bytes);

// How many message ids a `vyn ready` session remembers having shown, so a
// second copy of one (a live hand-off its sender gave up on, then spooled) is
// not shown again; the oldest is forgotten first.
// The bound is per sender, so one sender's flood forgets only its own ids;
// of at most `ready_shown_senders` senders, the one heard from least lately
// is forgotten first.
inline constexpr std::size_t ready_shown_ids = 4'096;
inline constexpr std::size_t ready_shown_senders = 64;
// How many message ids the broker remembers having typed into its hosted
// sessions (or held while it types them), so a copy that comes again (a
// sender's request served after the sender gave up and stored it, the drain
// of the stored row) is not typed again; the oldest is forgotten first. A
// copy comes within seconds of the first, while accepts pause; thousands of
// messages later it no longer does.
inline constexpr std::size_t typed_once_ids = 8'192;
// The longest message id the broker keys a message by; a message whose id is
// longer is typed as one without an id. Our ids are a few characters.
inline constexpr std::size_t typed_once_id_bytes = 64;
// The most of a peer's reason for a message it typed in part and parked that
// a sender prints; the rest is cut.
inline constexpr std::size_t wan_parked_reason_bytes = 1'024;
// The longest text one command of the shipped translation program carries.
inline constexpr std::size_t translation_text_piece = 65'536;
// What a translation program may type for one message: each command costs
// one, and a text its bytes besides (a key its name), and a message may cost
// this many times its own size (its envelope as the program is given it) and
// the slack besides. The shipped program spends at most a little over four
// times it (a tab becomes four spaces, a line break one key); a program past
// the budget is typing something the message never was, and its lane is
// faulted.
inline constexpr std::size_t translation_typed_growth = 8;
inline constexpr std::size_t translation_typed_slack = 262'144;
// The most of a translation program's commands the daemon holds before the
// worker types them (by what they hold in memory). Past it the program's
// output is not read until the worker has taken it down to half, so a program
// that floods waits on its pipe instead of growing the daemon; the time it
// waits there does not count against its deadline.
inline constexpr std::size_t translation_unread_bytes = 32 * 1024 * 1024;

// What a hosted program that ended during its start leaves in its endpoint's
// record: its first lines on the screen, so many and each cut to so many
// bytes (its own text, so bounded before it is stored).
// How long a peer's registry rows refused because this node's roster does not
// name the peer yet are held for the roster to catch up (a member that joined
// through another member moments ago sends its rows as its connection's roster
// exchange runs), and how many of its batches are held meanwhile.
inline constexpr std::chrono::milliseconds advert_member_wait{3'000};
inline constexpr std::size_t advert_member_batches = 16;
inline constexpr std::size_t early_exit_lines = 6;
inline constexpr std::size_t early_exit_line_bytes = 240;
// What a start shows of what a failed translation program printed on its
// standard error: its last lines, each cut, read from at most the file's last
// bytes (the program writes what it likes, as much as it likes).
inline constexpr std::size_t translation_printed_lines = 6;
inline constexpr std::size_t translation_printed_line_bytes = 240;
inline constexpr std::size_t translation_printed_tail_bytes = 4'096;
// The program writes that file itself, as much as it likes: once the daemon
// sees it pass `translation_errors_bytes`, its head is cut and (at least) its
// last `translation_errors_kept_bytes` stay, so a program that prints in a
// loop fills no disk and a failed start still shows what it said last. It
// passes the bound only by what the program writes before the daemon's loop
// comes to it.
inline constexpr std::uint64_t translation_errors_bytes = 1'048'576;
inline constexpr std::uint64_t translation_errors_kept_bytes = 262'144;
static_assert(translation_errors_kept_bytes >= translation_printed_tail_bytes);
static_assert(translation_errors_bytes >= 2 * translation_errors_kept_bytes);
// What a daemon says of its own start to `node start` (the groups a crashed
// daemon left and it ended, a `daemon-groups` it could not use): at most so
// many lines, each cut to so many bytes; the rest is in its log.
inline constexpr std::size_t daemon_start_notes = 16;
inline constexpr std::size_t daemon_start_note_bytes = 400;
}  // namespace vyn::proto::limits
