// libcurl's easy interface, opened by the first command that needs it. Linked
// in, it and the two dozen libraries it pulls in would be mapped at the start
// of every vyn process, and only `vyn fetch` and the release downloads use it.
// Only the types and constants of its header are compiled against.
#pragma once

// Without the type-checking macros: every call goes through the pointers below.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include <expected>
#include <string>

namespace vyn::cli {

struct CurlApi {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
};

// Opened and initialised once per process; the error is the loader's text.
std::expected<const CurlApi*, std::string> curl_api();

// Frees an easy handle through the loaded library.
struct CurlHandleDeleter {
    const CurlApi* api = nullptr;
    void operator()(CURL* curl) const { api->easy_cleanup(curl); }
};

}  // namespace vyn::cli
