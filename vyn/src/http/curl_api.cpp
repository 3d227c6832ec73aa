/*
 * Opens libcurl on first use and hands out a table of pointers to the functions of its easy
 * interface. The open, the symbol look-ups and the global initialisation run once, in the
 * initialiser of a function-local static. Later calls return a pointer to that same table, or a
 * copy of the stored error.
 */
#include "vyn/cli/http/curl_api.hpp"

#include "vyn/sys/shared_library.hpp"

namespace vyn::cli {

namespace {

template <typename Fn>
bool curl_api_resolve(const sys::SharedLibrary& lib, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(lib.symbol(name));
    return fn != nullptr;
}

}  // namespace

std::expected<const CurlApi*, std::string> curl_api() {
    // C++ runs this initialiser once even when several threads arrive together. A failure is kept
    // like a success, so a later call reports the same error without a new attempt.
    static const std::expected<CurlApi, std::string> loaded = []() -> std::expected<CurlApi, std::string> {
        auto lib = sys::shared_library_open("libcurl.so.4");
        if (!lib) return std::unexpected(lib.error());
        CurlApi api;
        const bool all = curl_api_resolve(*lib, "curl_global_init", api.global_init) &&
                         curl_api_resolve(*lib, "curl_easy_init", api.easy_init) &&
                         curl_api_resolve(*lib, "curl_easy_setopt", api.easy_setopt) &&
                         curl_api_resolve(*lib, "curl_easy_perform", api.easy_perform) &&
                         curl_api_resolve(*lib, "curl_easy_getinfo", api.easy_getinfo) &&
                         curl_api_resolve(*lib, "curl_easy_strerror", api.easy_strerror) &&
                         curl_api_resolve(*lib, "curl_easy_cleanup", api.easy_cleanup);
        if (!all) return std::unexpected(std::string("libcurl.so.4 lacks the easy interface"));
        if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return std::unexpected(std::string("libcurl.so.4 did not initialise"));
        return api;
    }();
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

}  // namespace vyn::cli
