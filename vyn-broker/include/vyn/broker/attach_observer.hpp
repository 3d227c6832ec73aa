// The attach observer: one daemon thread ("attach-observer") that watches who
// is attached to each hosted session and turns changes into messages. Every
// online linked shell of an endpoint is told its owner's attach state when it
// changes (through the drive hub), and an endpoint left with neither a
// controller nor a viewer for 5 minutes gets an away notice in its spool,
// then a return notice when someone attaches again. The broker pokes the
// observer when it attaches or detaches anyone, so a change is seen within
// one 200 ms turn; without a poke a tick runs every 2 seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vyn::broker {

struct BrokerState;

struct AttachState {
    std::vector<std::string> viewer_nodes;
    std::optional<std::string> controller_node;
    std::uint32_t viewers = 0;
    bool controlled = false;
    bool operator==(const AttachState&) const = default;
};
bool attach_unattended(const AttachState& state);

// The one node whose attachment count differs between the two states; none
// when no node's or more than one node's count changed.
std::optional<std::string> attach_change_by(const AttachState& before, const AttachState& after);

// Every hosted endpoint's state, ordered by endpoint id.
using AttachSnapshot = std::map<std::string, AttachState, std::less<>>;

inline constexpr std::uint64_t attach_away_after_ms = 300'000;
inline constexpr std::chrono::milliseconds attach_tick_period{2'000};
// A poke is answered by a tick at most this long after the previous one.
inline constexpr std::chrono::milliseconds attach_poke_interval{200};

extern const std::string_view attach_away_text;
extern const std::string_view attach_return_text;

struct AttachNotice {
    enum class Kind { Away, Return } kind = Kind::Away;
    std::string endpoint;
    bool operator==(const AttachNotice&) const = default;
};
std::string_view attach_notice_word(AttachNotice::Kind kind);  // "away", "return"

// One attach event due to a linked shell.
struct ShellAttachEvent {
    std::string owner;
    std::string shell;
    std::string token;
    AttachState state;
    std::optional<std::string> changed_by;
    bool operator==(const ShellAttachEvent&) const = default;
};

// What the observer reaches outside the broker; the daemon fills it.
struct AttachObserverHooks {
    // The owner's online shells that hold a link token: (shell, token), by name.
    std::function<std::vector<std::pair<std::string, std::string>>(std::string_view owner)> linked_shells;
    // Renders the event and hands it to the drive hub; its outcome is not read.
    std::function<void(const ShellAttachEvent& event)> attach_write;
    // Spools the rendered notice into the endpoint's spool.
    std::function<std::expected<void, std::string>(std::string_view endpoint, std::string_view event)> spool_notice;
    // One diagnostic line; standard error when empty.
    std::function<void(std::string_view line)> emit;
};

class AttachObserver {
  public:
    explicit AttachObserver(AttachObserverHooks hooks) : hooks_(std::move(hooks)) {}

    // The shell step: the events due against the remembered entries, which
    // the current ones then replace.
    std::vector<ShellAttachEvent> shell_step(const AttachSnapshot& snapshot);
    // The away and return step at wall-clock `now_ms`.
    std::vector<AttachNotice> away_step(const AttachSnapshot& snapshot, std::uint64_t now_ms);
    // Spools one notice and writes its ATTACH_NOTICE line; a failure is not retried.
    void deliver(const AttachNotice& notice);
    // Both steps, their sends and the notices.
    void tick(const AttachSnapshot& snapshot, std::uint64_t now_ms);

  private:
    struct Unattended {
        std::optional<std::uint64_t> since;
        bool away_sent = false;
    };
    AttachObserverHooks hooks_;
    std::map<std::pair<std::string, std::string>, std::pair<std::string, AttachState>> remembered_;
    std::map<std::string, Unattended, std::less<>> tracker_;
};

// The process-wide poke: it wakes the observer's loop at once.
void attach_observer_poke();
bool attach_observer_take_poke();

using AttachSnapshotProvider = std::function<AttachSnapshot()>;

// Runs until the flag reads true: a tick at once, then one each time a poke
// comes or 2 s pass without one (the flag is read on each wake).
void attach_observer_loop(const std::atomic<bool>& stop, const AttachSnapshotProvider& provider,
                          AttachObserver& observer);
// Starts the loop on its own thread ("attach-observer").
std::expected<void, std::string> attach_observer_start(std::shared_ptr<std::atomic<bool>> stop,
                                                       AttachSnapshotProvider provider, AttachObserverHooks hooks);

// The broker's hosted sessions as the observer sees them. A controller or
// viewer on this node counts under `local_node`; shell sessions (whose
// endpoint is no endpoint id) are left out.
AttachSnapshot broker_attach_snapshot(BrokerState& broker, std::string_view local_node);

}  // namespace vyn::broker
