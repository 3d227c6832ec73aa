/*
 * Runs one blocking request on a libcurl handle of its own and gathers the answer in a CurlAnswer.
 * curl_fetch passes the address of that local object to two callbacks, which fill the headers and
 * the body while the transfer runs; the status is read from the handle afterwards. Failures are
 * reported in the error text and not thrown, so a caller should look there first.
 */
#pragma once
// libcurl as a client of the tests of the HTTP servers: one request, the
// status, every header line as received and the body. Redirects are not
// followed; no proxy from the environment is used.

#include <curl/curl.h>

#include <cctype>

#include <string>
#include <utility>
#include <vector>

namespace vyn::testing::web {

struct CurlAnswer {
    // Stays 0 when no response arrived, as after a refused connection.
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    std::string error;  // curl's, when the transfer failed

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& h : headers)
            out.push_back(h.first);
        return out;
    }
    // The name must be given in lower case. The first of several equal headers wins, and a missing
    // one looks like an empty one.
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return {};
    }
};

inline CurlAnswer curl_fetch(const std::string& url, const std::string& method = "GET",
                             const std::vector<std::string>& extra_headers = {}) {
    CurlAnswer out;
    CURL* curl = curl_easy_init();
    if (!curl) {
        out.error = "curl_easy_init";
        return out;
    }
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs.
    auto on_header = +[](char* data, size_t size, size_t n, void* user) -> size_t {
        auto* answer = static_cast<CurlAnswer*>(user);
        std::string line(data, size * n);
        const auto colon = line.find(':');
        // Skips the status line and the blank line that ends the head.
        if (colon != std::string::npos && !line.starts_with("HTTP/")) {
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' '))
                value.erase(0, 1);
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
                value.pop_back();
            answer->headers.emplace_back(std::move(name), std::move(value));
        }
        // Any other count would make curl abort the transfer.
        return size * n;
    };
    auto on_body = +[](char* data, size_t size, size_t n, void* user) -> size_t {
        static_cast<CurlAnswer*>(user)->body.append(data, size * n);
        return size * n;
    };
    curl_slist* list = nullptr;
    for (const auto& h : extra_headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // With a custom HEAD, curl would wait for the body that content-length announces.
    if (method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (method != "GET")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) out.error = curl_easy_strerror(code);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    // The handle only points to the list, so it is freed after the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return out;
}

}  // namespace vyn::testing::web
