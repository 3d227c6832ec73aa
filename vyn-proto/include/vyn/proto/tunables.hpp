#pragma once
// Every setting the program takes from its environment, declared once in one
// table: name, type, default, bounds, unit and the way its text is read. A call
// site names its row and gets the value; nothing parses a variable where it is
// used, and a name missing from the table (or read as the wrong type) does not
// compile. Identity and context variables (VYN_HOME, XDG_*, HOME, PATH, the
// caller's ids, the colour switches) are not settings and stay with their readers.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/proto/limits.hpp"

namespace vyn::proto {

enum class TunableType {
    Switch,  // on when set, with any value, even an empty one
    One,     // on only when set to exactly "1"
    Flag,    // on unless unset, not UTF-8, blank, or "0", "false" or "no" (in any ASCII case,
             // ASCII white space around ignored): "none" and "off" are on
    OptOut,  // on while unset; set, off for what a Flag reads as off and for "off" (in any ASCII
             // case, ASCII white space around ignored)
    Text,    // the value as it is, any bytes; set even when empty
    Number,  // an unsigned decimal, read by its form and bounds
};

// How a number is written. Anything else reads as not set.
enum class NumberForm {
    Digits,              // decimal digits and nothing else
    PlusDigits,          // an optional '+', then digits
    AsciiTrimmedDigits,  // digits, with ASCII white space around them ignored
    TrimmedPlusDigits,   // an optional '+' and digits, with Unicode white space around them ignored
};

// What a number beyond one of its bounds becomes.
enum class Beyond {
    Clamp,    // the bound itself
    Default,  // the default, as if the variable were not set
};

struct Tunable {
    const char* name;
    TunableType type;
    // The rest describes a Number only.
    const char* unit = "";
    // The value when not set, unreadable or beyond a bound that falls back; none
    // leaves the choice to the caller (which then has its own, or does nothing).
    std::optional<std::uint64_t> fallback = {};
    std::uint64_t min = 0;
    Beyond below = Beyond::Clamp;
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    Beyond above = Beyond::Clamp;
    NumberForm form = NumberForm::Digits;
    // A seam only tests need (a fault injector, a redirected service, a fixed answer): a
    // build without test seams reads it as not set, so no environment can turn it on there.
    bool test_only = false;
};

// Whether this build honours the test-only rows (the development build does, a release
// build does not).
bool test_seams_built() noexcept;

namespace tunable_bounds {
// Far beyond any real wait, and still representable as a duration in milliseconds.
inline constexpr std::uint64_t any_wait_ms = std::uint64_t{1} << 52;
}  // namespace tunable_bounds

// clang-format off
inline constexpr std::array tunables = std::to_array<Tunable>({
    // Entries a hosted session's input queue holds before it refuses more.
    {.name = "VYN_INPUT_QUEUE_DEPTH", .type = TunableType::Number, .unit = "entries", .fallback = 4096,
     .min = 1, .below = Beyond::Default, .max = std::uint64_t{1} << 32, .above = Beyond::Default},
    // Bytes of injected text per input record; a long message never becomes one huge write.
    {.name = "VYN_INJECT_TEXT_CHUNK", .type = TunableType::Number, .unit = "bytes", .fallback = 256, .min = 1,
     .below = Beyond::Default, .above = Beyond::Default, .form = NumberForm::PlusDigits},
    // How long the translation program has to commit one message.
    {.name = "VYN_INJECT_COMMIT_DEADLINE_MS", .type = TunableType::Number, .unit = "ms", .fallback = 5'000,
     .max = tunable_bounds::any_wait_ms, .above = Beyond::Default, .form = NumberForm::PlusDigits},
    // How long the inject worker waits for the terminal to show life before typing.
    {.name = "VYN_INJECT_SETTLE_MS", .type = TunableType::Number, .unit = "ms", .fallback = 400,
     .max = tunable_bounds::any_wait_ms, .above = Beyond::Default, .form = NumberForm::PlusDigits},
    // How long the typed head of a message has to come back in the terminal's output.
    {.name = "VYN_INJECT_ECHO_MS", .type = TunableType::Number, .unit = "ms", .fallback = 1'200,
     .max = tunable_bounds::any_wait_ms, .above = Beyond::Default, .form = NumberForm::PlusDigits},
    // Consecutive commit misses after which a translation lane is given up as faulted.
    {.name = "VYN_INJECT_MISS_STRIKE_BUDGET", .type = TunableType::Number, .unit = "misses", .fallback = 3,
     .min = 1, .below = Beyond::Default, .max = std::numeric_limits<std::uint32_t>::max(),
     .above = Beyond::Default, .form = NumberForm::PlusDigits},
    // Rebuilds of a faulted translation lane without a delivery in between; 0: the first fault is final.
    {.name = "VYN_TRANSLATE_RESPAWN_BUDGET", .type = TunableType::Number, .unit = "respawns", .fallback = 3,
     .max = std::numeric_limits<std::uint32_t>::max(), .above = Beyond::Default, .form = NumberForm::PlusDigits},
    // Check that the head of each injected text came back in the terminal's output.
    {.name = "VYN_INJECT_VERIFY_ECHO", .type = TunableType::Switch},
    // A test seam: every echo check of a non-empty text misses (and the check is on).
    {.name = "VYN_INJECT_FORCE_ECHO_MISS", .type = TunableType::Switch, .test_only = true},
    // How long a spawning client with an adapter is given before, without live descendants, it counts as dead.
    {.name = "VYN_SPAWN_CLIENT_GRACE_MS", .type = TunableType::Number, .unit = "ms", .fallback = 30'000,
     .max = tunable_bounds::any_wait_ms},
    // A test seam: one ceiling for every phase of a spawn, instead of the phase's own.
    {.name = "VYN_WAKE_WEDGE_CEILING_MS", .type = TunableType::Number, .unit = "ms",
     .min = 50, .max = 600'000},
    // A test seam: holds each spawn before its terminal is created.
    {.name = "VYN_SPAWN_STRETCH_MS", .type = TunableType::Number, .unit = "ms", .max = 30'000},
    // How long a write to the brain's connection may block before the connection is dropped.
    {.name = "VYN_BRAIN_WRITE_DEADLINE_MS", .type = TunableType::Number, .unit = "ms", .fallback = 15'000,
     .max = tunable_bounds::any_wait_ms},
    // SQLite's busy timeout on the registries; zero would mean no waiting at all.
    {.name = "VYN_REGISTRY_BUSY_TIMEOUT_MS", .type = TunableType::Number, .unit = "ms", .fallback = 5'000,
     .min = 1, .below = Beyond::Default, .max = std::numeric_limits<std::int32_t>::max()},
    // A test seam: how long a resize holds the session between admit and commit (an hour at most,
    // more than any test asks for).
    {.name = "VYN_TEST_RESIZE_WINDOW_MS", .type = TunableType::Number, .unit = "ms", .fallback = 0,
     .max = 3'600'000, .form = NumberForm::PlusDigits, .test_only = true},
    // A test seam: how long the broker holds its answer to a message it does not type because a
    // person's line holds the session, once it has said so in its log.
    {.name = "VYN_TEST_DECLINE_DELAY_MS", .type = TunableType::Number, .unit = "ms", .fallback = 0,
     .max = 60'000, .form = NumberForm::PlusDigits, .test_only = true},
    // A test seam: how long a window opened from inside a hosted session waits between its ring
    // check and joining the session it watches.
    {.name = "VYN_TEST_VIEW_RING_DELAY_MS", .type = TunableType::Number, .unit = "ms", .fallback = 0,
     .max = 60'000, .form = NumberForm::PlusDigits, .test_only = true},
    // How long taking a worktree lock waits for its holder.
    {.name = "VYN_TEST_WT_LOCK_WAIT_MS", .type = TunableType::Number, .unit = "ms", .fallback = 10'000,
     .max = std::numeric_limits<std::int64_t>::max(), .form = NumberForm::TrimmedPlusDigits, .test_only = true},
    // The environment may only tighten the bounds on outside connections: zero (which would refuse
    // everyone) reads as the bound itself.
    {.name = "VYN_HELLO_WAIT_MS", .type = TunableType::Number, .unit = "ms",
     .fallback = static_cast<std::uint64_t>(limits::hello_wait.count()), .min = 1, .below = Beyond::Default,
     .max = static_cast<std::uint64_t>(limits::hello_wait.count())},
    {.name = "VYN_REQUEST_WAIT_MS", .type = TunableType::Number, .unit = "ms",
     .fallback = static_cast<std::uint64_t>(limits::request_wait.count()), .min = 1, .below = Beyond::Default,
     .max = static_cast<std::uint64_t>(limits::request_wait.count())},
    {.name = "VYN_BROKER_MAX_CONNECTIONS", .type = TunableType::Number, .unit = "connections",
     .fallback = limits::broker_connections, .min = 1, .below = Beyond::Default,
     .max = limits::broker_connections},
    {.name = "VYN_SEED_MAX_CONNECTIONS", .type = TunableType::Number, .unit = "connections",
     .fallback = limits::seed_connections, .min = 1, .below = Beyond::Default,
     .max = limits::seed_connections},
    // The documentation server's port; unset or unusable, the daemon's configured port holds.
    {.name = "VYN_DOCS_PORT", .type = TunableType::Number, .unit = "port", .min = 1, .below = Beyond::Default,
     .max = 65'535, .above = Beyond::Default, .form = NumberForm::AsciiTrimmedDigits},
    // The LAN bootstrap listener's port when a request names none; unset or unusable, the
    // daemon's configured port holds.
    {.name = "VYN_LAN_BOOTSTRAP_PORT", .type = TunableType::Number, .unit = "port", .min = 1,
     .below = Beyond::Default, .max = 65'535, .above = Beyond::Default, .form = NumberForm::TrimmedPlusDigits},
    // Forbids every change to the host firewall (any value, an empty one too).
    {.name = "VYN_INSTALL_NO_FIREWALL", .type = TunableType::Switch},
    // Test seams that make the broker answer as a build without the feature would.
    {.name = "VYN_TEST_SPAWN_FRESH_UNSUPPORTED", .type = TunableType::Switch, .test_only = true},
    {.name = "VYN_TEST_STREAM_OPENER_UNSUPPORTED", .type = TunableType::Switch, .test_only = true},
    // Test seams of the exit waiter: no waiter at all, or a wait that fails.
    {.name = "VYN_TEST_EXIT_WAITER_SUPPRESSED", .type = TunableType::Switch, .test_only = true},
    {.name = "VYN_TEST_EXIT_WAIT_ERR", .type = TunableType::Switch, .test_only = true},
    // A test seam: every wait of the terminals' event loop fails as a broken poll would.
    {.name = "VYN_TEST_TERM_LOOP_WAIT_FAILS", .type = TunableType::Switch, .test_only = true},
    // A test seam: the daemon's advisory servers take ports the kernel picks.
    {.name = "VYN_TEST_EPHEMERAL_ADVISORY_PORTS", .type = TunableType::One, .test_only = true},
    // A test seam: the barrier directory that holds the broker at publication and reconcile.
    {.name = "VYN_TEST_ER309_DIR", .type = TunableType::Text, .test_only = true},
    // The live-agent host makes no passes (any value, an empty one too).
    {.name = "VYN_LIVEHOST_RECONCILE_DISABLE", .type = TunableType::Switch},
    // Records the raw bytes of hosted terminals in the observation tap (they may hold echoed secrets).
    {.name = "VYN_OBS_BYTE_TAP", .type = TunableType::Switch},
    // Trace lines of the broker client's requests and replies.
    {.name = "VYN_PUMP_TRACE", .type = TunableType::One},
    // The debug level of the logs: lines written once per message or stream are written too.
    {.name = "VYN_LOG_DEBUG", .type = TunableType::Flag},
    // `vyn node status` runs only the timed broker probe and prints its reactor diagnostics.
    {.name = "VYN_RC_HITCH_DIAG", .type = TunableType::One},
    // Starts the daemon launch ladder at the named rung.
    {.name = "VYN_FORCE_LAUNCH_RUNG", .type = TunableType::Text},
    // A file that receives the word of the rung that launched the daemon.
    {.name = "VYN_LAUNCH_RUNG_MARKER", .type = TunableType::Text},
    // The time server ("host:port") the ceremony clock asks, or "off" for none; a value that is
    // not UTF-8 counts as unset.
    {.name = "VYN_NTP_SERVER", .type = TunableType::Text},
    // Take one address family out of the peer endpoint's bind (both: nothing is left to bind).
    {.name = "VYN_DISABLE_IPV4", .type = TunableType::Flag},
    {.name = "VYN_DISABLE_IPV6", .type = TunableType::Flag},
    // "ip:port" of a TCP service per family that the family gate probes; empty counts as unset.
    {.name = "VYN_NET_PROBE_V4", .type = TunableType::Text},
    {.name = "VYN_NET_PROBE_V6", .type = TunableType::Text},
    // A test valve: a directory of address records that discovery reads and publishes to.
    {.name = "VYN_NET_DISCOVERY_DIR", .type = TunableType::Text},
    // Chunks a lossy peer-stream ring keeps; 0 or anything but digits counts as unset.
    {.name = "VYN_STREAM_RING_CHUNKS", .type = TunableType::Number, .unit = "chunks", .fallback = 4096, .min = 1,
     .below = Beyond::Default},
    // A test valve: the bound in milliseconds of every QUIC operation the broker drives.
    {.name = "VYN_QUIC_OP_BOUND_MS", .type = TunableType::Number, .unit = "ms", .fallback = 10'000, .min = 1,
     .below = Beyond::Default},
    // A test valve: "loopback" binds the peer endpoint on 127.0.0.1 and ::1 only.
    {.name = "VYN_NET_BIND", .type = TunableType::Text},
    // A test valve: "off" keeps the peer endpoint from discovering and advertising on the local network.
    {.name = "VYN_NET_LOCAL_DISCOVERY", .type = TunableType::Text},
    // Consecutive failures, and consecutive bound kills, of a long-running agent's psyche before
    // the failure is latched in its record; zero or anything unreadable means the default.
    {.name = "VYN_PSYCHE_TURN_STRIKE_BUDGET", .type = TunableType::Number, .unit = "strikes", .fallback = 3,
     .min = 1, .below = Beyond::Default, .max = std::numeric_limits<std::uint32_t>::max(),
     .above = Beyond::Default},
    {.name = "VYN_PSYCHE_TIMEOUT_STRIKE_BUDGET", .type = TunableType::Number, .unit = "strikes", .fallback = 10,
     .min = 1, .below = Beyond::Default, .max = std::numeric_limits<std::uint32_t>::max(),
     .above = Beyond::Default},
    // A test valve: how long the cross-node receiver holds a message it has spooled before it
    // answers (an hour at most); unset, it answers at once.
    {.name = "VYN_WAN_RECEIVE_HOLD_MS", .type = TunableType::Number, .unit = "ms", .max = 3'600'000,
     .test_only = true},
    // A test seam: the cross-node receiver's process kills its daemon and itself (SIGKILL) when it
    // reaches the named step of a message: "received", "checked" (the id looked up), "recorded",
    // "inserted" or "committed" (the spool's transaction), so a test can restart the daemon and
    // retry the same operation from the sender.
    {.name = "VYN_TEST_WAN_RECEIVE_KILL_AT", .type = TunableType::Text, .test_only = true},
    // The code-hosting service's web origin that release assets are downloaded from over
    // direct HTTPS ("https://host", no path), and its API origin that names a repository's
    // latest release. Unset or blank: GitHub's, the same service `adapter add --github`
    // clones from and `gh` talks to.
    {.name = "VYN_RELEASE_DOWNLOAD_HOST", .type = TunableType::Text},
    {.name = "VYN_RELEASE_API_HOST", .type = TunableType::Text},
    // The release repository of the self-update ("owner/name"), in place of the built-in one;
    // "file://<dir>" reads release assets from a local directory instead of the release client.
    {.name = "VYN_INSTALL_REPO", .type = TunableType::Text},
    // A test valve: "1" makes the command line count itself as not elevated (tests run as
    // root); nothing can make it count as elevated.
    {.name = "VYN_TEST_FORCE_UNELEVATED", .type = TunableType::One, .test_only = true},
    // Test valves of the dispatcher: the first worker fails once as transient, or once as busy;
    // a countdown of registry streams that fail as busy (0 when not a number).
    {.name = "VYN_DISPATCH_INJECT_TRANSIENT_ONCE", .type = TunableType::Switch, .test_only = true},
    {.name = "VYN_DISPATCH_INJECT_SEATBLOCKED_ONCE", .type = TunableType::Switch, .test_only = true},
    {.name = "VYN_DISPATCH_INJECT_REGISTRY_SEATBLOCKED", .type = TunableType::Number, .unit = "streams",
     .fallback = 0, .test_only = true},
    // A fixed answer to the latest-release lookup ("v" taken off), so update runs need no network.
    {.name = "VYN_TEST_GH_LATEST", .type = TunableType::Text, .test_only = true},
    // The web origin adapter repositories are cloned from, in place of GitHub's.
    {.name = "VYN_GITHUB_HOST", .type = TunableType::Text, .test_only = true},
    // Where `vyn install` links the executable, in place of ~/.local/bin.
    {.name = "VYN_USER_BIN_DIR", .type = TunableType::Text, .test_only = true},
    // The project index writer does nothing while set, even empty; its poll, debounce and
    // periodic rebuild times.
    {.name = "VYN_PROJINDEX_DISABLE", .type = TunableType::Switch},
    {.name = "VYN_PROJINDEX_POLL_MS", .type = TunableType::Number, .unit = "ms", .fallback = 500,
     .max = tunable_bounds::any_wait_ms},
    {.name = "VYN_PROJINDEX_DEBOUNCE_MS", .type = TunableType::Number, .unit = "ms", .fallback = 250,
     .max = tunable_bounds::any_wait_ms},
    {.name = "VYN_PROJINDEX_PERIODIC_MS", .type = TunableType::Number, .unit = "ms", .fallback = 300'000,
     .max = tunable_bounds::any_wait_ms},
    // A trace line per chunk of keys rc reads, while set (even empty).
    {.name = "VYN_RC_DEBUG_KEYS", .type = TunableType::Switch},
    // rc hands its terminal to the daemon when nothing of its own is on it, unless set to
    // "0", "no", "false", "off" or blank: the daemon then reads the keys and writes the echoes itself.
    {.name = "VYN_RC_HAND", .type = TunableType::OptOut},
});
// clang-format on

// The row of `name`, found while compiling.
consteval const Tunable& tunable(std::string_view name) {
    for (const Tunable& row : tunables)
        if (std::string_view(row.name) == name) return row;
    throw "no such tunable";
}

// A row named where it is read: the name must be in the table, and its type one
// that the reader taking the key reads.
template <TunableType... Types>
class TunableKey {
  public:
    // Implicit, so that a call site reads `tunable_on("VYN_OBS_BYTE_TAP")`.
    consteval TunableKey(const char* name) : row_(&tunable(name)) {
        if (((row_->type != Types) && ...)) throw "this reader does not read this tunable's type";
    }
    const Tunable& row() const noexcept { return *row_; }

  private:
    const Tunable* row_;
};

// A number as it was asked for, and the value it gives after the bounds.
struct NumberReading {
    std::uint64_t asked = 0;
    std::uint64_t value = 0;
};

// The rules, over a value already in hand (none: the variable is not set).
bool tunable_on_from(const Tunable& row, std::optional<std::string_view> raw);
// None when the text reads as not set: missing, not in the row's form, or beyond
// a bound that falls back to the default.
std::optional<NumberReading> number_reading_from(const Tunable& row, std::optional<std::string_view> raw);
// The reading's value, else the row's default (none when the row has none).
std::optional<std::uint64_t> number_from(const Tunable& row, std::optional<std::string_view> raw);

// The same, read from this process's environment at each call (a caller that
// wants one value for the life of the process keeps it).
bool tunable_on(TunableKey<TunableType::Switch, TunableType::One, TunableType::Flag, TunableType::OptOut> key);
std::optional<std::string> tunable_text(TunableKey<TunableType::Text> key);
std::optional<NumberReading> tunable_reading(TunableKey<TunableType::Number> key);
std::optional<std::uint64_t> tunable_number(TunableKey<TunableType::Number> key);

}  // namespace vyn::proto
