// One HTTP GET with a client the caller builds: the release downloads of the
// adapter commands over direct HTTPS. The client carries its settings (user
// agent, time bounds, the largest body, whether redirects are followed); each
// call makes one transfer and answers the body, or one error text the caller
// prints inside its own line.
//
//     auto client = release_http_client();              // or the loader's error text
//     auto bytes = web_get_bytes(*client, url);         // "HTTP 404" for a 404
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vyn::cli {

struct CurlApi;

struct WebClient {
    const CurlApi* api = nullptr;
    std::string user_agent;
    std::chrono::milliseconds connect_limit{0};
    std::chrono::seconds stall_limit{0};  // no byte for this long ends the transfer
    std::chrono::seconds whole_limit{0};
    std::size_t max_body_bytes = 0;
    bool follow_redirects = true;
    long max_redirects = 0;
};

// The client of release fetches: user agent "vyn/<version>", the release
// bounds of limits.hpp, redirects followed (the service answers downloads
// with one). The error is the text of why libcurl could not be loaded.
std::expected<WebClient, std::string> release_http_client();

// The body on a 2xx answer; "HTTP <status>" for any other, without reading
// its body; else the transport's own text. A body past the client's largest
// is refused, however the server announced it.
std::expected<std::string, std::string> web_get_bytes(const WebClient& client, std::string_view url);
// The same, the body read as one JSON document (the parser's text when it is not one).
std::expected<nlohmann::json, std::string> web_get_json(const WebClient& client, std::string_view url);
// The body as text on a 2xx answer; "HTTP <status> <reason>" (the status's
// standard reason phrase, when it has one) for any other.
std::expected<std::string, std::string> http_get_text(const WebClient& client, std::string_view url);

// "Not Found" for 404 and the other standard phrases; empty for a status without one.
std::string_view http_reason_phrase(long status);

}  // namespace vyn::cli
