#include "vyn/daemon/lifecycle/io_bus.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "vyn/daemon/lifecycle/shell_links.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/io_event.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/store/lastmsg.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::daemon::lifecycle {

namespace {

bool is_session_trigger_word(std::string_view kind) {
    return kind == "boot" || kind == "clear" || kind == "compact";
}

class ShellLinkSink final : public IoSink {
  public:
    explicit ShellLinkSink(std::filesystem::path root) : root_(std::move(root)) {}
    std::string_view name() const override { return "shell-link"; }
    std::optional<std::string> on_event(const IoBusEvent& event) override {
        const auto links = shell_links_list(root_, event.endpoint);
        if (links.empty()) return std::nullopt;
        const std::string record = io_shell_record(event);
        std::vector<std::string> failures;
        for (const auto& link : links) {
            auto queued = store::spool_enqueue(link.dir, "", shell_link_line(link.token, record));
            if (!queued) failures.push_back(fmt::format("{}: {}", link.shell, queued.error().text()));
        }
        if (failures.empty()) return std::nullopt;
        return fmt::format("{}", fmt::join(failures, "; "));
    }

  private:
    std::filesystem::path root_;
};

class LastMsgSink final : public IoSink {
  public:
    LastMsgSink(std::filesystem::path root, std::uint64_t at_ms) : root_(std::move(root)), at_ms_(at_ms) {}
    std::string_view name() const override { return "last-msg"; }
    std::optional<std::string> on_event(const IoBusEvent& event) override {
        store::LastMsgDirection direction;
        if (event.kind == "MSG_IN")
            direction = store::LastMsgDirection::In;
        else if (event.kind == "MSG_OUT")
            direction = store::LastMsgDirection::Out;
        else
            return std::nullopt;
        // The id becomes a directory: one that breaks the endpoint-id rule is
        // refused here instead of being joined into a path.
        auto dir = store::endpoint_dir_in(root_, event.endpoint);
        if (!dir) return dir.error().text();
        if (auto r = store::lastmsg_record(*dir, direction, event.peer, event.payload, at_ms_); !r)
            return r.error().text();
        return std::nullopt;
    }

  private:
    std::filesystem::path root_;
    std::uint64_t at_ms_;
};

class IoLogSink final : public IoSink {
  public:
    IoLogSink(std::filesystem::path root, std::uint64_t at_ms) : root_(std::move(root)), at_ms_(at_ms) {}
    std::string_view name() const override { return "io-log"; }
    std::optional<std::string> on_event(const IoBusEvent& event) override {
        auto dir = store::endpoint_dir_in(root_, event.endpoint);
        if (!dir) return dir.error().text();
        const auto excerpt = proto::cap_io_event_text(event.payload);
        store::IoLogRow row;
        row.at_ms = at_ms_;
        row.kind = event.kind;
        row.payload = std::string(excerpt.text);
        row.truncated = excerpt.cut;
        row.digest_seq = event.digest_seq;
        row.peer = event.peer;
        row.msg_id = event.msg_id;
        row.mid = event.mid;
        if (auto r = store::iolog_append(*dir, row); !r) return r.error().text();
        return std::nullopt;
    }

  private:
    std::filesystem::path root_;
    std::uint64_t at_ms_;
};

}  // namespace

IoBusEvent io_event_new(std::string_view endpoint, std::string_view kind, std::string_view payload) {
    IoBusEvent event;
    event.endpoint = std::string(endpoint);
    event.kind = std::string(kind);
    event.payload = std::string(payload);
    return event;
}

IoBusEvent io_event_with_peer(IoBusEvent event, std::string_view peer) {
    event.peer = std::string(peer);
    return event;
}

IoBusEvent io_event_with_msg_id(IoBusEvent event, std::string msg_id) {
    event.msg_id = std::move(msg_id);
    return event;
}

IoBusEvent io_event_with_mid(IoBusEvent event, bool mid) {
    event.mid = mid;
    return event;
}

IoBus iobus_default_sinks(const std::filesystem::path& endpoint_root, std::uint64_t at_ms) {
    IoBus bus;
    bus.sinks.push_back(std::make_unique<ShellLinkSink>(endpoint_root));
    bus.sinks.push_back(std::make_unique<LastMsgSink>(endpoint_root, at_ms));
    bus.sinks.push_back(std::make_unique<IoLogSink>(endpoint_root, at_ms));
    return bus;
}

IoBus iobus_default_sinks(std::string_view endpoint_root, std::uint64_t at_ms) {
    return iobus_default_sinks(std::filesystem::path(endpoint_root), at_ms);
}

std::vector<IoSinkOutcome> io_bus_emit(IoBus& bus, const IoBusEvent& event) {
    std::vector<IoSinkOutcome> out;
    out.reserve(bus.sinks.size());
    for (auto& sink : bus.sinks)
        out.push_back(IoSinkOutcome{std::string(sink->name()), sink->on_event(event)});
    return out;
}

std::string io_shell_record(const IoBusEvent& event) {
    std::vector<proto::EventAttrView> attrs{{"from", event.endpoint}, {"kind", event.kind}};
    const std::string seq = event.digest_seq ? std::to_string(*event.digest_seq) : std::string();
    if (is_session_trigger_word(event.kind)) {
        if (event.digest_seq) attrs.emplace_back("seq", seq);
        return proto::render_event("boundary", attrs, "");
    }
    const auto excerpt = proto::cap_io_event_text(event.payload);
    if (event.mid) attrs.emplace_back("mid", "1");
    if (event.digest_seq) attrs.emplace_back("seq", seq);
    if (excerpt.cut) attrs.emplace_back("truncated", "1");
    return proto::render_event("io", attrs, excerpt.text);
}

void io_bus_publish(const std::filesystem::path& endpoint_root, const IoBusEvent& event,
                    std::uint64_t at_ms) {
    auto bus = iobus_default_sinks(endpoint_root, at_ms);
    for (const auto& outcome : io_bus_emit(bus, event))
        if (outcome.error)
            (void)proto::emit_line(fmt::format("IO_SINK_WARN:{}: {}", outcome.sink, *outcome.error));
}

}  // namespace vyn::daemon::lifecycle
