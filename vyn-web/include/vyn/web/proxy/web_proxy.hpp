#pragma once
// The requesting side of the web proxy: a request of the local web view for
// another node's resource is carried to its owner on one peer stream through
// the daemon's broker, and the owner's answer comes back as a reply head and
// a body in blocks. Also the serve-for request (ask the owner to publish one
// of its paths for an endpoint of this node), the dial address of an owner,
// and the node-prefixed path of the owner's redirects. Each operation opens
// its own broker connection and blocks its thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/web/http/http_message.hpp"
#include "vyn/web/routes/web_response.hpp"

namespace vyn::web {

// The first answer of a forwarded request. No body: it follows on the body channel.
struct ReplyHead {
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    bool operator==(const ReplyHead&) const = default;
};

// What the docs server hands the worker.
struct ProxyRequest {
    std::string path;  // as received, the requester's node segment included
    std::optional<std::string> query;
    std::optional<std::string> range;
    bool head = false;
};

// The one-shot channel of the reply head: `send` at most once; dropped
// without a send, the receiver hears nothing (its `deliver` gets none).
class HeadSender {
  public:
    explicit HeadSender(std::function<void(std::optional<ReplyHead>)> deliver)
        : deliver_(std::move(deliver)) {}
    HeadSender(HeadSender&&) noexcept = default;
    HeadSender& operator=(HeadSender&&) noexcept = default;
    ~HeadSender();
    void send(ReplyHead head) &&;

  private:
    std::function<void(std::optional<ReplyHead>)> deliver_;
};

// The bounded body channel between the worker and the docs server: at most
// `capacity` items wait; a sender waits for room. The receiving end is the
// answer's body stream; the closing of the channel ends the body, an error
// item breaks it off.
class BodyChannel : public HttpBodyStream {
  public:
    explicit BodyChannel(std::size_t capacity = 8) : capacity_(capacity) {}

    // False once nobody reads any more (the receiver is gone).
    bool send_bytes(std::string bytes);
    bool send_error(std::string message);
    void close();  // the sender is done: the body ends after what waits

    void next(std::function<void(HttpBodyPiece)> deliver) override;
    void cancel() override;

  private:
    bool push(HttpBodyPiece piece);

    std::mutex mu_;
    std::condition_variable room_;
    std::deque<HttpBodyPiece> items_;
    std::function<void(HttpBodyPiece)> waiting_;
    std::size_t capacity_;
    bool closed_ = false;
    bool gone_ = false;
};

// The sending end; dropping it closes the channel.
class BodySender {
  public:
    explicit BodySender(std::shared_ptr<BodyChannel> channel) : channel_(std::move(channel)) {}
    BodySender(BodySender&&) noexcept = default;
    BodySender& operator=(BodySender&&) noexcept = default;
    ~BodySender() {
        if (channel_) channel_->close();
    }
    bool send_bytes(std::string bytes) { return channel_->send_bytes(std::move(bytes)); }
    bool send_error(std::string message) { return channel_->send_error(std::move(message)); }

  private:
    std::shared_ptr<BodyChannel> channel_;
};

// Runs one forwarded request to its end: every way through it sends a reply
// head, or after the head ends or breaks the body.
void cross_node_fetch(const std::string& broker_socket, const std::filesystem::path& home,
                      const ProxyOrder& order, const ProxyRequest& request, HeadSender head, BodySender body);

// status, then "content-type" text/plain and "content-length", the text as body.
ReplyHead text_reply_head(std::uint16_t status, std::string text);
// 502 "NODE_UNAVAILABLE: <label>: <message>"
ReplyHead unavailable_reply_head(std::string_view label, std::string_view message);

// The path with its first segment replaced by the name (lower-cased, encoded
// as one segment); a path of only slashes, or empty, stays as it is.
std::string node_prefixed_path(std::string_view path, std::string_view name);

}  // namespace vyn::web
