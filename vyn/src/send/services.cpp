#include "vyn/cli/send/services.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "vyn/cli/attach/attach.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/sealverb/seal_verbs.hpp"
#include "vyn/cli/send/look_ahead.hpp"
#include "vyn/cli/send/start_blocker.hpp"
#include "vyn/cli/wansend/wan_send.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/lifecycle/io_bus.hpp"
#include "vyn/daemon/parked_drain.hpp"
#include "vyn/msg/broker_deliver.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/msg/inbound.hpp"
#include "vyn/msg/local_send.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/io_event.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/delivery_turn.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/store/lastmsg.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/spool_maintenance.hpp"
#include "vyn/sys/interrupt_note.hpp"
#include "vyn/sys/stdio.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli {

namespace {

using namespace std::chrono_literals;

// The short-ID row of a send is committed at once, so every reader sees it,
// and flushed to the disk on an "index-sync" thread while the message goes
// out: the disk's wait overlaps the delivery instead of preceding it. Every
// outcome line waits for the flush first, so no send is reported sent or
// queued before its row is durable; the end of the holder waits too.
// On a node that has an index, the same thread opens it as the command starts,
// while the caller is found and the access gate asked, and closes it after
// the commit; the command only borrows the connection for its one insert.
class IndexSync {
  public:
    explicit IndexSync(std::filesystem::path home) : home_(std::move(home)) {}
    IndexSync(const IndexSync&) = delete;
    IndexSync& operator=(const IndexSync&) = delete;
    ~IndexSync() { (void)settle(); }

    void open_ahead() {
        if (!store::msgid_index_present(home_)) return;
        try {
            worker_ = std::thread([this] { open_then_flush(); });
            ahead_ = true;
        } catch (const std::system_error&) {
            // No thread to be had: the insert opens the index itself.
        }
    }

    std::expected<std::string, std::string> assign(std::string_view target, std::string_view sender,
                                                   std::string_view body, std::int64_t now,
                                                   const std::optional<std::string>& reply_to) {
        if (!ahead_) return assign_inline(target, sender, body, now, reply_to);
        ahead_ = false;
        target_ = std::string(target);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return opened_.has_value(); });
        if (!*opened_) {
            auto why = opened_->error().text();
            hand_back(std::filesystem::path{});
            return std::unexpected(std::move(why));
        }
        auto id = store::msgid_insert_unique((*opened_)->db, target, sender, body, now, reply_to);
        hand_back(id ? (*opened_)->log : std::filesystem::path{});
        if (!id) return std::unexpected(id.error().text());
        return std::move(*id);
    }

    // The warning of a failed flush, said once; none when it held or none ran.
    std::optional<std::string> settle() {
        if (worker_.joinable()) {
            {
                // An index opened ahead for a send that made no row: nothing to flush.
                std::lock_guard lock(mutex_);
                if (!log_) {
                    log_.emplace();
                    changed_.notify_all();
                }
            }
            worker_.join();
        }
        if (!pending_) return std::nullopt;
        pending_ = false;
        if (result_) return std::nullopt;
        return fmt::format("MSG_ID_WARN:{}: {} (its short-ID may not survive a power loss)", target_,
                           result_.error().message());
    }

  private:
    void open_then_flush() {
        sys::set_thread_name("index-sync");
        auto opened = store::msgid_open_sync_later(home_);
        std::filesystem::path log;
        {
            std::unique_lock lock(mutex_);
            opened_.emplace(std::move(opened));
            changed_.notify_all();
            changed_.wait(lock, [this] { return log_.has_value(); });
            log = *log_;
            opened_.reset();  // closed here, where no sender waits for it
        }
        if (!log.empty()) result_ = store::msgid_sync_log(log);
    }

    // Called with the lock held, once the insert is done: the log to flush,
    // empty for none.
    void hand_back(std::filesystem::path log) {
        pending_ = !log.empty();
        log_ = std::move(log);
        changed_.notify_all();
    }

    std::expected<std::string, std::string> assign_inline(std::string_view target, std::string_view sender,
                                                          std::string_view body, std::int64_t now,
                                                          const std::optional<std::string>& reply_to) {
        auto id = store::msgid_assign_sync_later(home_, target, sender, body, now, reply_to);
        if (!id) return std::unexpected(id.error().text());
        if (!id->log.empty()) flush_on_worker(std::string(target), std::move(id->log));
        return std::move(id->short_id);
    }

    void flush_on_worker(std::string target, std::filesystem::path log) {
        (void)settle();
        target_ = std::move(target);
        pending_ = true;
        try {
            worker_ = std::thread([this, log] {
                sys::set_thread_name("index-sync");
                result_ = store::msgid_sync_log(log);
            });
        } catch (const std::system_error&) {
            result_ = store::msgid_sync_log(log);  // no thread to be had: flush here
        }
    }

    const std::filesystem::path home_;
    std::thread worker_;
    bool ahead_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::expected<store::MsgIdSendIndex, store::SqliteError>> opened_;
    std::optional<std::filesystem::path> log_;
    std::expected<void, std::error_code> result_;
    bool pending_ = false;
    std::string target_;
};

// How long the send waits for the broker's answer to one request.
constexpr std::chrono::milliseconds broker_reply_bound = 10s;

std::string broker_socket(const std::filesystem::path& home) {
    return daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker);
}

template <class Unit>
std::uint64_t since_epoch_in() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(since).count());
}

}  // namespace

std::uint64_t since_epoch_now() {
    return since_epoch_in<std::chrono::milliseconds>();
}

std::uint64_t since_epoch_now_alt() {
    return since_epoch_in<std::chrono::seconds>();
}

AccessVerdict access_admit_message(std::string_view target, std::string_view surface,
                                   const std::optional<std::string>& caller) {
    const auto outcome = policy::access::access_admit_message(target, surface, caller);
    return AccessVerdict{outcome != policy::access::InboundAdmission::Refused,
                         std::string(policy::access::inbound_admission_name(outcome))};
}

std::expected<std::string, std::string> sealed_send_command(std::string_view target,
                                                            const std::optional<std::string>& caller,
                                                            const std::optional<std::string>& subnet,
                                                            std::string_view body) {
    return sealverb::sealed_send(target, caller, subnet, body);
}

std::expected<std::vector<AttachmentRef>, std::string> attach_command(
    const std::vector<std::filesystem::path>& paths, std::uint64_t ttl_ms, const std::optional<std::string>& owner) {
    return serve_attachments(paths, ttl_ms, owner, std::nullopt);
}

void cli_publish_io_event(const std::filesystem::path& endpoint_root, std::string_view endpoint,
                          std::string_view kind, std::string_view peer, std::string_view payload,
                          std::uint64_t now_ms) {
    auto event =
        daemon::lifecycle::io_event_with_peer(daemon::lifecycle::io_event_new(endpoint, kind, payload), peer);
    if (auto parsed = proto::parse_event(payload))
        if (auto id = proto::event_attr(*parsed, "msg-id"))
            event = daemon::lifecycle::io_event_with_msg_id(std::move(event), std::move(*id));
    daemon::lifecycle::io_bus_publish(endpoint_root, event, now_ms);
}

WanSendOutcome wan_send_cli(const std::filesystem::path& home, std::string_view target, std::string_view sender,
                            const std::optional<std::string>& caller, std::string_view origin,
                            std::string_view text, wansend::WanDrawAhead* ahead) {
    wansend::WanSendFields fields;
    fields.target = std::string(target);
    fields.sender = std::string(sender);
    fields.body = std::string(text);
    fields.sender_proven = caller;
    if (!origin.empty()) fields.sender_origin = std::string(origin);
    return wansend::wan_send_cli(home, fields, ahead);
}

namespace {

// The io bus's MSG_IN for what the broker injected.
msg::InjectedHook publish_msg_in(const std::filesystem::path& endpoint_root) {
    return [endpoint_root](std::string_view target, std::string_view sender, std::string_view framed) {
        cli_publish_io_event(endpoint_root, target, "MSG_IN", sender, framed, since_epoch_now());
    };
}

// What an interrupted send says, by how far its message got: not yet
// written to the broker, cut off as it was written (the broker drops a
// request that did not reach it whole), or written whole.
std::string interrupted_before_taken(std::string_view target) {
    return fmt::format("SEND_INTERRUPTED:{0}: stopped before the daemon took the message — nothing was sent: it "
                       "is in no spool and is not typed into {0} (send it again)",
                       target);
}
std::string interrupted_handing_over(std::string_view target) {
    return fmt::format("SEND_INTERRUPTED:{0}: stopped while the message was being handed to the daemon, before "
                       "it took it whole — nothing was sent: it is in no spool and is not typed into {0} (send "
                       "it again)",
                       target);
}
std::string interrupted_answer_awaited(std::string_view target) {
    return fmt::format("SEND_WAITING:{0}: the daemon took the message whole and is answering — waiting for its "
                       "answer to say what became of it (Ctrl-C again to stop now)",
                       target);
}
std::string interrupted_before_answer(std::string_view target) {
    return fmt::format("SEND_INTERRUPTED:{0}: stopped before the daemon answered: it took the message whole, and "
                       "typed it into {0} or keeps it in its spool, unless {0} could not take it then, when it "
                       "was not kept (see vyn endpoint list)",
                       target);
}
std::string interrupted_while_keeping(std::string_view target) {
    return fmt::format("SEND_INTERRUPTED:{0}: stopped while the message was being put in {0}'s spool: it may "
                       "be there or not (see vyn endpoint list)",
                       target);
}
std::string interrupted_unsent(std::string_view target) {
    return fmt::format("SEND_INTERRUPTED:{0}: stopped before the message was kept or delivered — nothing was "
                       "sent: it is in no spool and did not reach {0} (send it again)",
                       target);
}
std::string interrupted_kept(std::string_view target) {
    return fmt::format("SEND_INTERRUPTED:{0}: stopped after the message was kept in {0}'s spool — it waits "
                       "there and goes to {0} from there, once (not taken back: do not send it again)",
                       target);
}
std::string interrupted_delivered(std::string_view target) {
    return fmt::format("SEND_INTERRUPTED:{0}: stopped after the message was delivered to {0} (not taken back: "
                       "do not send it again)",
                       target);
}
std::string interrupted_cross_node(std::string_view target) {
    return fmt::format("SEND_INTERRUPTED:{0}: stopped while the message went to another node — it may have "
                       "reached {0} or not: delivery is not confirmed",
                       target);
}
// What the broker's answer said became of the message, for an interrupt
// that waited for it or comes after it.
std::string interrupted_answered(std::string_view target, const BrokerAnswer& answer, std::string_view text) {
    switch (answer.kind) {
        case BrokerAnswer::Kind::Injected:
            return fmt::format("SEND_INTERRUPTED:{0}: the daemon answered that it typed the message into {0} (not "
                               "taken back: do not send it again)",
                               target);
        case BrokerAnswer::Kind::Held:
            return fmt::format("SEND_INTERRUPTED:{0}: the daemon answered that it is typing the message into {0} "
                               "and keeps it in {0}'s spool until all of it is typed (not taken back: do not send "
                               "it again)",
                               target);
        default:
            break;
    }
    std::string id = "<id>";
    if (auto event = proto::parse_event(text))
        if (auto named = proto::event_attr(*event, "msg-id")) id = std::move(*named);
    return fmt::format("SEND_INTERRUPTED:{0}: the daemon answered that the message was stopped before it was typed "
                       "whole into {0} — {1}; kept in its spool, never typed again (vyn msg show {2})",
                       target, answer.parked.empty() ? "its session stopped taking it" : answer.parked, id);
}
std::string interrupted_after_taken(std::string_view target) {
    return fmt::format("SEND_INTERRUPTED:{0}: the wait for the daemon's answer was cut short, but the daemon "
                       "already holds the message: it is typed into {0}, or kept in its spool until it can be "
                       "(not taken back)",
                       target);
}

// A daemon started where a send starts one, else why none runs; either way
// the message waits in the spool for the endpoint to run again.
std::string daemon_down_text(std::string_view target) {
    auto up = daemon::daemon_autostart_if_needed();
    if (up)
        return fmt::format("DAEMON_STARTED:{0}: no daemon ran, so this send started one — the message waits in "
                           "{0}'s spool and is typed once {0} has started again",
                           target);
    if (up.error().kind == daemon::DaemonError::Kind::Declined)
        return fmt::format("DAEMON_STOPPED:{0}: the daemon is stopped (`vyn node stop`), so {0} does not run — "
                           "the message waits in its spool and is typed once it runs again (`vyn node start`)",
                           target);
    return fmt::format("DAEMON_DOWN:{0}: no daemon runs and none could be started ({1}) — the message waits in "
                       "{0}'s spool and is typed once {0} runs again (`vyn node start`)",
                       target, up.error().text());
}

}  // namespace

BrokerAnswer deliver_via_broker(const std::filesystem::path& home, const std::filesystem::path& endpoint_root,
                                std::string_view target, std::string_view sender, std::string_view text,
                                bool native, std::uint64_t now_ms) {
    return msg::deliver_to_hosted(broker_socket(home), target, sender, text, native, now_ms,
                                  publish_msg_in(endpoint_root));
}

std::uint64_t inject_into_endpoint(const std::filesystem::path& home,
                                   const std::filesystem::path& endpoint_root, std::string_view target,
                                   std::uint64_t now_ms) {
    return daemon::inject_into_endpoint(home, endpoint_root, target, now_ms);
}

bool endpoint_is_idle(const std::filesystem::path& endpoint_root, std::string_view target) {
    auto dir = store::endpoint_dir_in(endpoint_root, target);
    return dir && store::is_idle_in(*dir);
}

std::optional<std::string> endpoint_translation_fault(const std::filesystem::path& endpoint_root,
                                                      std::string_view target) {
    auto dir = store::endpoint_dir_in(endpoint_root, target);
    if (!dir) return std::nullopt;
    auto record = store::info_read(*dir);
    if (!record) return std::nullopt;
    return record->translation_fault;
}

std::expected<SendServices, std::string> delivery_send_services() {
    auto home = store::home_dir();
    if (!home) return std::unexpected(home.error().text());
    SendServices s;
    s.home = *home;
    s.endpoint_root = store::endpoint_root_dir_in(*home);
    const auto h = s.home;
    const auto root = s.endpoint_root;
    auto ahead = std::make_shared<DeliveryLookAhead>(h, root);
    s.daemon_probe_alive = [ahead] { return ahead->alive(); };
    // The look-ahead reads the target's record (and its liveness) to start its
    // questions; the delivery's own hosted check that follows takes that answer
    // instead of reading both again, and the look-ahead's listener look-up and
    // broker connection with it. Each is used once, as the probe's is: services
    // that live on (a ring, a run of sends) read afresh for every later check.
    auto ahead_record = std::make_shared<std::optional<std::pair<std::string, bool>>>();
    s.delivery_ahead = [root, ahead, ahead_record](std::string_view target) {
        const bool hosted = msg::endpoint_record_says_hosted_in(target, root);
        *ahead_record = std::pair{std::string(target), hosted};
        if (hosted) ahead->start(target);
    };
    s.endpoint_is_typed_into = [root](std::string_view target) {
        return msg::endpoint_record_says_controllable_in(target, root);
    };
    s.endpoint_is_broker_hosted = [root, ahead, ahead_record](std::string_view target) {
        auto record = std::exchange(*ahead_record, std::nullopt);
        if (!record || record->first != target) return daemon::endpoint_is_broker_hosted_in(target, root, root);
        if (!record->second) return false;
        auto listener = ahead->listener_of(target);
        return !(listener ? *listener : msg::endpoint_has_listener_in(target, root));
    };
    // A delivery turn that cannot be had is told once per send: by the broker
    // leg that met it, else with the reason a queued message waits.
    auto told_turn_flag = std::make_shared<bool>(false);
    // The note of the latest broker leg, kept past it while the send keeps
    // the message itself: the broker declined it, and an interrupt until
    // the send's own spool has it waits to say truly where it is.
    // The same note says where the message is through the rest of the send.
    struct LegNote {
        std::optional<sys::InterruptNote> note;
        std::string target;
        // The broker answered that it holds the message: its line stands.
        bool broker_holds = false;
        void say(std::string line) {
            if (note)
                note->say(std::move(line));
            else
                note.emplace(std::move(line));
        }
    };
    auto leg = std::make_shared<LegNote>();
    s.deliver_via_broker = [h, root, ahead, told_turn_flag, leg](std::string_view target, std::string_view sender,
                                                                 std::string_view text, bool native) {
        bool& told_turn = *told_turn_flag;
        // Until its request is written whole, the broker has nothing it would
        // act on: a send interrupted meanwhile (waiting for its turn behind a
        // drain, or for its connection) sent nothing. From then on the broker
        // types the message or keeps it, or declines it (older mail waits, a
        // person's line), when this send keeps it: which, only its answer
        // says, so an interrupt waits for that.
        leg->broker_holds = false;
        leg->say(interrupted_before_taken(target));
        leg->target = std::string(target);
        auto& interrupted = *leg->note;
        const msg::HandOver hand_over{
            [&] { interrupted.hold(interrupted_handing_over(target)); },
            [&](bool whole) {
                if (whole)
                    interrupted.hold(interrupted_before_answer(target), interrupted_answer_awaited(target));
                else
                    interrupted.say(interrupted_before_taken(target));
            }};
        const auto turn_refused = [&told_turn, target](std::string_view why) {
            (void)proto::emit_line(msg::delivery_turn_refused_line(target, why));
            told_turn = true;
        };
        auto answer = msg::deliver_in_turn(
            root, target,
            [&] {
                if (auto client = ahead->broker_for(target))
                    return msg::deliver_to_hosted_on(*client, target, sender, text, native, publish_msg_in(root),
                                                     std::nullopt, &hand_over);
                return msg::deliver_to_hosted(broker_socket(h), target, sender, text, native, since_epoch_now(),
                                              publish_msg_in(root), std::nullopt, &hand_over);
            },
            turn_refused);
        switch (answer.kind) {
            case BrokerAnswer::Kind::Injected:
            case BrokerAnswer::Kind::Held:
            case BrokerAnswer::Kind::Parked:
                interrupted.say(interrupted_answered(target, answer, text));
                leg->broker_holds = true;
                break;
            case BrokerAnswer::Kind::NotInjected:
            case BrokerAnswer::Kind::NoAnswer:
                // What the send does with it next is said once it has.
                interrupted.hold(interrupted_while_keeping(target));
                break;
        }
        return answer;
    };
    s.broker_leg_settled = [leg](bool kept) {
        if (!leg->note) return;
        if (!leg->broker_holds)
            leg->note->say(kept ? interrupted_after_taken(leg->target) : interrupted_before_taken(leg->target));
        leg->note.reset();
    };
    s.send_stage = [leg](std::string_view target, SendStage stage) {
        leg->target = std::string(target);
        leg->broker_holds = false;
        switch (stage) {
            case SendStage::Unsent:
                leg->say(interrupted_unsent(target));
                break;
            case SendStage::Keeping:
                // Which is true is known as soon as the spool or the listener
                // answers: a signal meanwhile waits for that.
                if (!leg->note) leg->note.emplace(interrupted_unsent(target));
                leg->note->hold(interrupted_while_keeping(target));
                break;
            case SendStage::Kept:
                leg->say(interrupted_kept(target));
                break;
            case SendStage::Delivered:
                leg->say(interrupted_delivered(target));
                break;
            case SendStage::CrossNode:
                leg->say(interrupted_cross_node(target));
                break;
            case SendStage::Said:
                leg->note.reset();
                break;
        }
    };
    s.endpoint_is_idle = [root](std::string_view target) { return endpoint_is_idle(root, target); };
    s.translation_fault_of = [root](std::string_view target) { return endpoint_translation_fault(root, target); };
    s.start_blocker_of = [adapters = store::adapters_dir_in(h), root, told_turn_flag](std::string_view target) {
        if (auto blocker = endpoint_start_blocker(adapters, root, target)) return blocker;
        // Queued behind a lock file no drain can take: it is never typed
        // until that is moved away.
        std::optional<std::string> refused;
        if (*told_turn_flag) return refused;
        auto dir = store::endpoint_dir_in(root, target);
        if (!dir || !msg::endpoint_record_says_controllable_in(target, root)) return refused;
        if (auto why = store::delivery_turn_refusal(*dir)) refused = msg::delivery_turn_refused_line(target, *why);
        return refused;
    };
    s.waits_for_start_of = [root](std::string_view target) { return endpoint_waits_for_start(root, target); };
    s.daemon_down_line = [](std::string_view target) { return daemon_down_text(target); };
    s.inject_into_endpoint = [h, root](std::string_view target) {
        return inject_into_endpoint(h, root, target, since_epoch_now());
    };
    return s;
}

std::expected<SendServices, std::string> default_send_services() {
    auto delivery = delivery_send_services();
    if (!delivery) return std::unexpected(delivery.error());
    SendServices s = std::move(*delivery);
    const auto h = s.home;
    const auto root = s.endpoint_root;
    s.resolve_session_endpoint = [] { return msg::resolve_session_endpoint(); };
    // Input that is not UTF-8 reads as the empty message, which the send then
    // refuses as empty: said first, so that refusal is not taken for "no
    // input" (a binary file piped in by mistake).
    s.read_stdin = [] {
        std::string text = sys::read_stdin_all();
        if (proto::is_valid_utf8(text)) return text;
        (void)proto::emit_line(fmt::format("STDIN_NOT_TEXT: standard input is {} bytes that are not UTF-8 text, "
                                           "so the message reads as empty (to send a file, name it with "
                                           "--attachment)",
                                           text.size()));
        return std::string();
    };
    s.read_stdin_up_to = [](std::size_t most) { return sys::read_stdin_up_to(most); };
    s.now_ms = [] { return since_epoch_now(); };
    s.access_admit_message = access_admit_message;
    s.sealed_send_command = sealed_send_command;
    s.attach_command = attach_command;
    auto index_sync = std::make_shared<IndexSync>(h);
    index_sync->open_ahead();
    s.msgid_assign = [index_sync](std::string_view target, std::string_view sender, std::string_view body,
                                  std::uint64_t now, const std::optional<std::string>& reply_to) {
        return index_sync->assign(target, sender, body, static_cast<std::int64_t>(now), reply_to);
    };
    s.publish_io_event = [root](std::string_view endpoint, std::string_view kind, std::string_view peer,
                                std::string_view payload) {
        cli_publish_io_event(root, endpoint, kind, peer, payload, since_epoch_now());
    };
    s.msg_send_local = [root](std::string_view target, std::string_view sender, std::string_view text,
                              std::string_view window, bool ephemeral) {
        return msg::msg_send_local(target, sender, text, root, window, ephemeral);
    };
    // A target with no record here is for the cross-node leg: its op counter
    // is drawn while the message is composed, and taken once the route is known.
    auto draw_ahead = std::make_shared<wansend::WanDrawAhead>(h);
    s.delivery_ahead = [root, draw_ahead, hosted_ahead = std::move(s.delivery_ahead)](std::string_view target) {
        if (hosted_ahead) hosted_ahead(target);
        if (!msg::perch_has_record_in(root, target)) draw_ahead->start(target);
    };
    s.wan_send_cli = [h, draw_ahead](std::string_view target, std::string_view sender,
                                     const std::optional<std::string>& caller, std::string_view origin,
                                     std::string_view text) {
        return wan_send_cli(h, target, sender, caller, origin, text, draw_ahead.get());
    };
    s.shared_name_lines = [h, root](std::string_view target) {
        if (!msg::perch_has_record_in(root, target)) return std::vector<std::string>{};
        return wansend::local_send_shared_name_lines(h, target);
    };
    s.outcome_line = [index_sync](std::string_view line) {
        if (auto warning = index_sync->settle()) (void)proto::emit_line(*warning);
        print_outcome_line(line);
    };
    s.diagnostic_line = [](std::string_view line) { (void)proto::emit_line(line); };
    return s;
}

}  // namespace vyn::cli
