/*
 * Fetches an address with one blocking libcurl transfer and returns its body as bytes, JSON or
 * text. release_http_client fills a WebClient with the function table and the limits, and the
 * public getters pass it to web_get, which creates a fresh handle for each call. While the
 * transfer runs, web_on_body collects the body in a WebTransfer and stops early on a non-2xx
 * status or an oversized answer. web_get then decides, in a fixed order, whether the outcome is a
 * status, a size error or a transport error.
 */
#include "vyn/cli/http/web_get.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "vyn/cli/http/curl_api.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/proto/version.hpp"

namespace vyn::cli {

namespace {

bool web_status_ok(long status) {
    return status >= 200 && status <= 299;
}

// What the transfer's callbacks fill in.
struct WebTransfer {
    const CurlApi* api = nullptr;
    CURL* curl = nullptr;
    std::size_t max_body = 0;
    long status = 0;
    std::string body;
    bool not_success = false;  // the body of a non-2xx answer was left unread
    bool too_large = false;
};

// libcurl calls this for each piece of the body. Returning fewer bytes than it was handed makes
// libcurl abort the transfer with a write error, which is how both early exits work.
std::size_t web_on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<WebTransfer*>(user);
    const std::size_t n = size * count;
    // Zero means not yet asked: the status is fetched with the first piece and reused for the
    // following ones.
    if (t->status == 0) t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    if (!web_status_ok(t->status)) {
        t->not_success = true;
        return 0;  // ends the transfer: the body is not read
    }
    // Compares against the room left instead of adding sizes, which could overflow. With a limit
    // of 100 and 90 bytes held, 10 are left, so a piece of 20 is refused whole. The min keeps the
    // subtraction from wrapping below zero.
    if (n > t->max_body - std::min(t->body.size(), t->max_body)) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

struct WebReply {
    long status = 0;
    std::string body;  // 2xx only
};

// The answer's status and, on a 2xx, its body; the error text otherwise.
std::expected<WebReply, std::string> web_get(const WebClient& client, std::string_view url_text) {
    if (client.api == nullptr) return std::unexpected(std::string("the HTTP client was not built"));
    const CurlApi& c = *client.api;
    // The deleter carries the function table because the cleanup function, too, is reached through
    // it. unique_ptr skips the deleter for a null handle.
    std::unique_ptr<CURL, CurlHandleDeleter> curl(c.easy_init(), CurlHandleDeleter{&c});
    if (!curl) return std::unexpected(std::string("the HTTP client could not be created"));
    CURL* h = curl.get();
    // libcurl wants a terminated string, which a string_view does not promise.
    const std::string url(url_text);
    // A download that began over TLS never continues in the clear.
    const char* redirect_protocols = url.starts_with("https://") ? "https" : "http,https";
    char error_text[CURL_ERROR_SIZE] = {};
    WebTransfer transfer;
    transfer.api = &c;
    transfer.curl = h;
    transfer.max_body = client.max_body_bytes;
    // The chain stops at the first option refused. The counts are passed on raw, so the units must
    // match the options: milliseconds for the connect limit, seconds for the whole and stall
    // limits. Less than 1 byte per second for stall_limit seconds ends the transfer. The file size
    // option acts on a size the server announces; web_on_body counts the bytes that actually
    // arrive.
    const bool set =
        c.easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_USERAGENT, client.user_agent.c_str()) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, client.follow_redirects ? 1L : 0L) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_MAXREDIRS, client.max_redirects) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_limit.count())) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(client.whole_limit.count())) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.stall_limit.count())) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(client.max_body_bytes)) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_WRITEFUNCTION, web_on_body) == CURLE_OK &&
        c.easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (!set) return std::unexpected(error_text[0] ? std::string(error_text) : std::string("the HTTP client refused a setting"));

    const CURLcode rc = c.easy_perform(h);
    long status = 0;
    // Asked again here because web_on_body does not run for an answer without a body. The value
    // stays 0 when no response came.
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Has to come before the look at rc: web_on_body aborts a 404 with a body, so rc then holds a
    // write error that would hide the status. The body returned is empty.
    if (status != 0 && !web_status_ok(status)) return WebReply{status, {}};
    // Also ahead of the general rc test, since stopping in web_on_body shows up there as a mere
    // write error. The second condition covers libcurl refusing by itself.
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(fmt::format("the answer is larger than {} bytes", client.max_body_bytes));
    // The error buffer holds the more specific message but may be left empty; the generic text for
    // the code stands in then.
    if (rc != CURLE_OK) return std::unexpected(error_text[0] ? std::string(error_text) : std::string(c.easy_strerror(rc)));
    return WebReply{status, std::move(transfer.body)};
}

}  // namespace

// Fails only when curl_api does. The client keeps a plain pointer to the process-wide table and
// owns no connection.
std::expected<WebClient, std::string> release_http_client() {
    auto api = curl_api();
    if (!api) return std::unexpected(api.error());
    WebClient client;
    client.api = *api;
    client.user_agent = "vyn/" + std::string(proto::product_version);
    client.connect_limit = proto::limits::release_fetch_connect;
    client.stall_limit = proto::limits::release_fetch_stall;
    client.whole_limit = proto::limits::release_fetch_whole;
    client.max_body_bytes = proto::limits::adapter_archive_bytes;
    client.follow_redirects = true;
    client.max_redirects = proto::limits::release_fetch_redirects;
    return client;
}

// web_get reports a non-2xx answer as a successful reply, so it is turned into an error here, as
// "HTTP 404".
std::expected<std::string, std::string> web_get_bytes(const WebClient& client, std::string_view url) {
    auto reply = web_get(client, url);
    if (!reply) return std::unexpected(reply.error());
    if (!web_status_ok(reply->status)) return std::unexpected(fmt::format("HTTP {}", reply->status));
    return std::move(reply->body);
}

std::expected<nlohmann::json, std::string> web_get_json(const WebClient& client, std::string_view url) {
    auto body = web_get_bytes(client, url);
    if (!body) return std::unexpected(body.error());
    // Parsing starts only once the whole body is held, so a cut-off transfer gives the transport
    // error and not a parse error.
    auto doc = proto::json_read<nlohmann::json>(*body);
    if (!doc) return std::unexpected(doc.error().text());
    return std::move(*doc);
}

// Differs from web_get_bytes in two ways: the error adds the reason phrase when one is known, as
// in "HTTP 404 Not Found" against "HTTP 418", and a body that is not UTF-8 is refused.
std::expected<std::string, std::string> http_get_text(const WebClient& client, std::string_view url) {
    auto reply = web_get(client, url);
    if (!reply) return std::unexpected(reply.error());
    if (!web_status_ok(reply->status)) {
        const std::string_view reason = http_reason_phrase(reply->status);
        if (reason.empty()) return std::unexpected(fmt::format("HTTP {}", reply->status));
        return std::unexpected(fmt::format("HTTP {} {}", reply->status, reason));
    }
    if (!proto::is_valid_utf8(reply->body)) return std::unexpected(std::string("the answer is not UTF-8 text"));
    return std::move(reply->body);
}

// Gives an empty view for a status not listed, which http_get_text takes as a sign to print the
// number alone. The views refer to string literals and stay valid for the whole run.
std::string_view http_reason_phrase(long status) {
    switch (status) {
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return {};
    }
}

}  // namespace vyn::cli
