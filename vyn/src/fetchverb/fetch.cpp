#include "vyn/cli/fetchverb/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <span>
#include <system_error>

#include "vyn/cli/http/curl_api.hpp"
#include "vyn/cli/model/node_url.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/proto/version.hpp"
#include "vyn/sys/fd.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

namespace {

std::string fetch_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool fetch_iequals(std::string_view a, std::string_view b) {
    return fetch_lower_ascii(a) == fetch_lower_ascii(b);
}

std::string fetch_errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// The file a 200 answer is streamed into: a fresh temporary sibling of the
// destination (created exclusively, never through a name that exists), made
// durable and renamed over the destination only once the whole body is in.
// Until then the destination is exactly as it was; on any failure the
// temporary file is removed.
class FetchDownload {
  public:
    explicit FetchDownload(std::filesystem::path dest) : dest_(std::move(dest)) {}
    FetchDownload(const FetchDownload&) = delete;
    FetchDownload& operator=(const FetchDownload&) = delete;
    ~FetchDownload() { abandon(); }

    std::expected<void, std::string> open() {
        if (fd_.valid()) return {};
        dir_ = dest_.parent_path();
        if (dir_.empty()) dir_ = ".";
        if (auto made = sys::create_dirs(dir_, 0700); !made) return std::unexpected(made.error().message());
        std::string name = dest_.filename().string();
        if (name.empty() || !proto::is_valid_utf8(name)) name = "download";
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const long long nanos =
            since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        tmp_ = dir_ / fmt::format(".{}.vyn-fetch-{}-{}", name, ::getpid(), nanos);
        const int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int err = errno;
            tmp_.clear();
            return std::unexpected(fetch_errno_text(err));
        }
        fd_ = sys::Fd(fd);
        // Whatever the umask, the file is the owner's alone.
        (void)::fchmod(fd, 0600);
        return {};
    }

    std::expected<void, std::string> write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(fetch_errno_text(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Flushed to stable storage, closed, renamed over the destination.
    std::expected<void, std::string> commit() {
        if (auto opened = open(); !opened) return opened;
        if (::fsync(fd_.get()) != 0) return fail(errno);
        const int fd = fd_.release();
        if (::close(fd) != 0) return fail(errno);
        if (::rename(tmp_.c_str(), dest_.c_str()) != 0) return fail(errno);
        tmp_.clear();
        if (int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
        return {};
    }

    void abandon() {
        fd_.reset();
        if (!tmp_.empty()) {
            ::unlink(tmp_.c_str());
            tmp_.clear();
        }
    }

  private:
    std::expected<void, std::string> fail(int err) {
        abandon();
        return std::unexpected(fetch_errno_text(err));
    }

    std::filesystem::path dest_, dir_, tmp_;
    sys::Fd fd_;
};

// What the transfer's callbacks fill in.
struct FetchTransfer {
    const CurlApi* api = nullptr;
    CURL* curl = nullptr;
    FetchDownload* download = nullptr;
    long status = 0;
    std::string body;  // the start of a body other than 200's
    std::optional<std::string> write_error;
};

std::size_t fetch_on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<FetchTransfer*>(user);
    const std::size_t n = size * count;
    if (t->status == 0) t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status == 200) {
        if (auto opened = t->download->open(); !opened) {
            t->write_error = opened.error();
            return 0;
        }
        if (auto wrote = t->download->write(std::string_view(data, n)); !wrote) {
            t->write_error = wrote.error();
            return 0;
        }
        return n;
    }
    const std::size_t room = proto::limits::fetch_error_body_bytes -
                             std::min(t->body.size(), proto::limits::fetch_error_body_bytes);
    t->body.append(data, std::min(room, n));
    return n;
}

// A body as text, trimmed; empty when it is not text.
std::string fetch_body_text(const std::string& body) {
    if (!proto::is_valid_utf8(body)) return {};
    return std::string(proto::trim_unicode_white_space(body));
}

std::expected<std::filesystem::path, FetchError> fetch_fail(std::string text, bool refused = false) {
    return std::unexpected(FetchError{refused, std::move(text)});
}

}  // namespace

std::expected<FetchTarget, std::string> parse_fetch_url(std::string_view url) {
    const std::string_view trimmed = proto::trim_unicode_white_space(url);
    if (trimmed.empty()) return std::unexpected(std::string("FETCH_URL_INVALID: an empty url names nothing"));
    std::string_view rest = trimmed;
    if (auto at = trimmed.find("://"); at != std::string_view::npos) {
        const std::string_view scheme = trimmed.substr(0, at);
        if (!fetch_iequals(scheme, "http") && !fetch_iequals(scheme, "https"))
            return std::unexpected(fmt::format("FETCH_URL_INVALID: unsupported scheme {}", scheme));
        rest = trimmed.substr(at + 3);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos)
            return std::unexpected(
                fmt::format("FETCH_URL_INVALID: {} names a host but no node-prefixed path", trimmed));
        rest = rest.substr(slash + 1);
    }
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected(fmt::format(
            "FETCH_URL_INVALID: {} carries a node but no path below it (want <node>/f/<name>)", trimmed));
    const std::string_view node = rest.substr(0, slash);
    const std::string_view below = rest.substr(slash + 1);
    if (node.empty() || below.empty())
        return std::unexpected(
            fmt::format("FETCH_URL_INVALID: {} is not a node-prefixed path (want <node>/f/<name>)", trimmed));
    return FetchTarget{fetch_lower_ascii(node), "/" + std::string(below)};
}

std::expected<std::string, std::string> percent_decode_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (segment.size() - i < 3)
            return std::unexpected(fmt::format("FETCH_URL_INVALID: truncated escape in {}", segment));
        std::uint8_t byte = 0;
        if (!proto::hex_decode_into(segment.substr(i + 1, 2), std::span(&byte, 1)))
            return std::unexpected(fmt::format("FETCH_URL_INVALID: bad escape in {}", segment));
        out.push_back(static_cast<char>(byte));
        i += 2;
    }
    if (!proto::is_valid_utf8(out))
        return std::unexpected(fmt::format("FETCH_URL_INVALID: {} is not UTF-8", segment));
    return out;
}

std::expected<std::string, std::string> default_fetch_destination(std::string_view path) {
    std::string_view last;
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) last = piece;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (last.empty())
        return std::unexpected(
            fmt::format("FETCH_DEST_UNKNOWN: {} has no final segment to name a file after", path));
    auto name = percent_decode_segment(last);
    if (!name) return std::unexpected(name.error());
    if (name->empty() || *name == "." || *name == ".." || name->find_first_of("/\\") != std::string::npos)
        return std::unexpected(
            fmt::format("FETCH_DEST_UNKNOWN: {} does not name a file; pass a destination explicitly", last));
    return std::move(*name);
}

std::expected<std::filesystem::path, FetchError> fetch_run(
    std::string_view url, const std::optional<std::filesystem::path>& dest_arg, bool force) {
    auto target = parse_fetch_url(url);
    if (!target) return fetch_fail(target.error());
    std::filesystem::path dest;
    if (dest_arg) {
        dest = *dest_arg;
    } else {
        auto name = default_fetch_destination(target->path);
        if (!name) return fetch_fail(name.error());
        dest = std::filesystem::path(*name);
    }
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(dest, ec);
    if (!ec && std::filesystem::exists(status) && !force)
        return fetch_fail(fmt::format("FETCH_DEST_EXISTS: {} (pass --force to overwrite)", dest.string()));

    if (auto up = daemon::daemon_autostart_if_needed(); !up)
        return fetch_fail(fmt::format("FETCH_DAEMON_ERROR: {}", up.error().text()));
    auto ctx = resolve_docs_port();
    if (!ctx) return fetch_fail(ctx.error());
    const std::string request_url =
        fmt::format("http://localhost:{}/{}{}", ctx->port, target->node, target->path);

    auto api = curl_api();
    if (!api) return fetch_fail(fmt::format("FETCH_CLIENT_ERROR: the HTTP client could not be loaded: {}", api.error()));
    const CurlApi& c = **api;
    std::unique_ptr<CURL, CurlHandleDeleter> curl(c.easy_init(), CurlHandleDeleter{&c});
    if (!curl) return fetch_fail("FETCH_CLIENT_ERROR: the HTTP client could not be created");
    const std::string agent = "vyn/" + std::string(proto::product_version);
    char error_text[CURL_ERROR_SIZE] = {};
    FetchDownload download(dest);
    FetchTransfer transfer;
    transfer.api = &c;
    transfer.curl = curl.get();
    transfer.download = &download;
    CURL* h = curl.get();
    bool set = c.easy_setopt(h, CURLOPT_URL, request_url.c_str()) == CURLE_OK &&
               c.easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
               c.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
               c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               // The docs server is on this machine: never through a proxy.
               c.easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
               c.easy_setopt(h, CURLOPT_WRITEFUNCTION, fetch_on_body) == CURLE_OK &&
               c.easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (!set) return fetch_fail(fmt::format("FETCH_CLIENT_ERROR: {}", error_text));

    const CURLcode rc = c.easy_perform(h);
    long code = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    const std::string curl_text =
        error_text[0] ? std::string(error_text) : std::string(c.easy_strerror(rc));

    if (code == 0) return fetch_fail(fmt::format("FETCH_UNREACHABLE: {}: {}", request_url, curl_text));
    if (code == 403) {
        std::string reason = rc == CURLE_OK ? fetch_body_text(transfer.body) : std::string();
        if (reason.empty()) reason = "the owner refused this request";
        return fetch_fail(fmt::format("FETCH_REFUSED: {}: {}", request_url, reason), true);
    }
    if (code == 200) {
        if (transfer.write_error) {
            download.abandon();
            return fetch_fail(fmt::format("FETCH_WRITE_ERROR: {}: {}", dest.string(), *transfer.write_error));
        }
        if (rc != CURLE_OK) {
            // The body broke off: what arrived is thrown away.
            download.abandon();
            return fetch_fail(fmt::format("FETCH_WRITE_ERROR: {}: {}", dest.string(), curl_text));
        }
        if (auto done = download.commit(); !done)
            return fetch_fail(fmt::format("FETCH_WRITE_ERROR: {}: {}", dest.string(), done.error()));
        return dest;
    }
    const std::string body = rc == CURLE_OK ? fetch_body_text(transfer.body) : std::string();
    return fetch_fail(fmt::format("FETCH_FAILED: {}: HTTP {}: {}", request_url, code, body));
}

int fetch_command(std::string_view url, const std::optional<std::filesystem::path>& dest, bool force) {
    auto written = fetch_run(url, dest, force);
    if (!written) {
        (void)proto::emit_line(written.error().text);
        return written.error().refused ? 3 : 1;
    }
    (void)sys::write_std(sys::StdStream::Out, written->string() + "\n");
    return 0;
}

}  // namespace vyn::cli
