// The pieces of the hook verbs that need no binary: the digest hub request as
// it goes on the wire, the drop slices and where the resume context goes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "vyn/cli/api/hook_verbs.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::cli::api::hook_verbs_test {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The listener is opened before the client runs, and a second thread plays the hub: it accepts
// once, takes the hello, reads one frame and replies with nothing further.
TEST(DigestReproject, OneHelloAndOneRequestThenNothingIsAwaited) {
    TempDir tmp;
    const auto socket = (tmp.path / "digest.sock").string();
    auto listener = wire::transport_listen(socket);
    ASSERT_TRUE(listener) << listener.error().text();
    // Failures come back as text through the future, so the assertions stay on the test's own
    // thread.
    auto served = std::async(std::launch::async, [&]() -> std::expected<wire::Envelope, std::string> {
        auto conn = listener->accept();
        if (!conn) return std::unexpected(conn.error().text());
        if (auto hello = wire::recv_hello(*conn, wire::Role::Brain); !hello) return std::unexpected(hello.error().text());
        auto frame = wire::read_frame(*conn);
        if (!frame) return std::unexpected(frame.error().text());
        return *frame;
    });
    // The hub never answers a reproject: the client must be done before anything could come back.
    const auto sent = digest_reproject(socket, "a1");
    // A value in `sent` is an error. The hub thread may then still be waiting in `accept`, and
    // `served.get()` would block for good unless the listener is shut down.
    if (sent) listener->shutdown();
    EXPECT_EQ(sent, std::nullopt);
    auto request = served.get();
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->kind, "digest_reproject");
    // Exactly three fields are allowed. The fallbacks below ("", -1 and null) differ from the
    // expected values, so a missing field fails instead of passing by default.
    EXPECT_EQ(request->payload.size(), 3u) << request->payload.dump();
    EXPECT_EQ(request->payload.value("id", ""), "a1");
    EXPECT_EQ(request->payload.value("from_version", -1), 0);
    EXPECT_EQ(request->payload.value("over", proto::Json()), proto::Json::object());

    // No hub: the failure comes at once.
    const auto start = std::chrono::steady_clock::now();
    // Nothing listens on this path. The time limit catches a client that retries or waits before
    // giving up.
    EXPECT_NE(digest_reproject((tmp.path / "none.sock").string(), "a1"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// `cwd` stands for the endpoint's registered directory and `here` for the caller's current one.
// The flag in a slice is true only when the file was found in the latter.
TEST(PsycheDownload, DropSlicesPreferTheEndpointsDirectoryAndFlagTheCurrentOne) {
    TempDir tmp;
    const auto cwd = tmp.path / "work";
    const auto here = tmp.path / "here";
    fs::create_directories(cwd / "drops");
    fs::create_directories(here / "drops");
    runtime::manifest::Manifest manifest;
    // Both settings are relative, so each is looked up under `cwd` and under `here`.
    manifest.session.commune_dir = "drops";
    manifest.session.signoff_dir = "drops";
    std::ofstream(here / "drops" / "a1-commune.md") << "c";
    std::ofstream(cwd / "drops" / "a1-signoff.md") << "s";
    std::ofstream(here / "drops" / "a1-signoff.md") << "s";

    // The commune file exists only under `here`, so that path is returned with true. The signoff
    // file exists in both places, and the one under `cwd` wins with false.
    auto slices = find_drop_slices(&manifest, "a1", cwd, here);
    EXPECT_EQ(slices.commune, (DropSlice{here / "drops" / "a1-commune.md", true}));
    EXPECT_EQ(slices.signoff, (DropSlice{cwd / "drops" / "a1-signoff.md", false}));
    // Not written yet anywhere: the registered place, unflagged.
    fs::remove(here / "drops" / "a1-commune.md");
    EXPECT_EQ(find_drop_slices(&manifest, "a1", cwd, here).commune,
              (DropSlice{cwd / "drops" / "a1-commune.md", false}));
    // Without a directory in the manifest there is no place to name, so the slice is absent rather
    // than unflagged. A null manifest gives the same for both slices.
    manifest.session.signoff_dir.reset();
    EXPECT_EQ(find_drop_slices(&manifest, "a1", cwd, here).signoff, std::nullopt);
    EXPECT_EQ(find_drop_slices(nullptr, "a1", cwd, here), DropSlices{});
}

TEST(PsycheDownload, TheFaultNoticeLeadsTheContextOrGoesToStandardError) {
    TempDir tmp;
    // Set before the default dependencies are used, so what is not replaced below works in the
    // temporary home.
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    struct Case {
        std::optional<std::string> fault, context;
        std::string out, err;
    };
    // Fault and context are crossed in all four ways. With a context, the fault goes ahead of it
    // on stdout, separated by one line break. Without one, stdout stays empty and the fault is
    // printed on stderr before NO-CONTEXT. The unspooled notice goes to stderr in each case.
    const Case cases[] = {
        {"FAULT", "<live-role>r</live-role>", "FAULT\n<live-role>r</live-role>", "UNSPOOLED:commune\n"},
        {std::nullopt, "ctx", "ctx", "UNSPOOLED:commune\n"},
        {"FAULT", std::nullopt, "", "UNSPOOLED:commune\nFAULT\nNO-CONTEXT:a1\n"},
        {std::nullopt, std::nullopt, "", "UNSPOOLED:commune\nNO-CONTEXT:a1\n"},
    };
    for (const auto& c : cases) {
        auto deps = psyche_context_deps_default();
        deps.unspooled_notice = [](std::string_view, std::string_view kind,
                                   const std::optional<DropSlice>&) -> std::optional<std::string> {
            if (kind == "commune") return "UNSPOOLED:commune";
            return std::nullopt;
        };
        // Captures `c` by reference, which holds because `deps` is rebuilt in each pass and does
        // not outlive it.
        deps.ingest_fault_notice = [&](std::string_view, const std::optional<store::PsycheHostError>&) {
            return c.fault;
        };
        deps.compose = [&](std::string_view, const std::optional<std::string>&, const std::optional<DropSlice>&,
                           const std::optional<DropSlice>&) { return c.context; };
        CaptureStdout();
        CaptureStderr();
        // The exit code is 0 in all four cases: neither a fault nor a missing context makes the
        // download fail.
        EXPECT_EQ(psyche_download_with("a1", nullptr, deps), 0);
        const auto err = GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), c.out);
        EXPECT_EQ(err, c.err);
    }
}

}  // namespace vyn::cli::api::hook_verbs_test
