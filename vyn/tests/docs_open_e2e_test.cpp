// `vyn docs` and the docs the daemon serves, through the built binary: the
// launcher's status decides between "Opened" and DOCS_OPEN_FAIL, and a file
// in the docs folder that is a second name of a file elsewhere is not served,
// and a URL that no daemon serves yet says so.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "two_daemons.hpp"
#include "vyn/cli/http/web_get.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::test::docs_open {
namespace {

namespace fs = std::filesystem;

// A stand-in for `xdg-open` first on PATH, ending with `status`.
void launcher_on_path(const BinaryHome& h, int status) {
    const fs::path bin = h.file("bin");
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open", std::ios::trunc) << "#!/bin/sh\nexit " << status << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
}

// What `vyn docs` and `vyn docs url` say first when no daemon serves the URL they give.
constexpr std::string_view not_served =
    "DOCS_NOT_SERVED: no daemon runs on this node, and the docs are served only while it runs: "
    "`vyn node start` serves them at this URL\n";

TEST(DocsOpen, OpenedOnlyWhenTheLauncherSucceeded) {
    BinaryHome h;
    const char* old_path = ::getenv("PATH");
    const std::string searched = h.file("bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin");
    test_support::ScopedEnv path("PATH", searched.c_str());
    const auto url = run_vyn({"docs", "url"});
    ASSERT_EQ(url.exit_code, 0) << url.err;
    EXPECT_EQ(url.err, not_served);
    ASSERT_FALSE(url.out.empty());
    const std::string shown = url.out.substr(0, url.out.size() - 1);

    // xdg-open on a machine with no desktop: "no method available".
    launcher_on_path(h, 3);
    auto failed = run_vyn({"docs"});
    EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, std::string(not_served) +
                              "DOCS_OPEN_FAIL: xdg-open exited with status 3 \u2014 read them at " + shown +
                              "\n");

    launcher_on_path(h, 0);
    auto opened = run_vyn({"docs"});
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    EXPECT_EQ(opened.out, "Opened " + shown + "\n");
}

TEST(DocsServe, ASecondNameOfAFileElsewhereIsNotServed) {
    BinaryHome h;
    h.keep_access_policy();
    const fs::path docs = h.home() / "docs";
    fs::create_directories(docs);
    std::ofstream(docs / "index.html") << "<h1>docs</h1>";
    std::ofstream(docs / "own.txt") << "the docs' own";
    const fs::path secret = h.file("secret.txt");
    std::ofstream(secret) << "not for the docs";
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_hard_link(secret, docs / "second.txt");
    ASSERT_NO_FATAL_FAILURE(start_daemon(h));

    auto url = run_vyn({"docs", "url"});
    ASSERT_EQ(url.exit_code, 0) << url.err;
    const std::string base = url.out.substr(0, url.out.size() - 1);
    auto client = cli::release_http_client();
    ASSERT_TRUE(client) << client.error();
    cli::WebClient local = *client;
    local.follow_redirects = false;
    auto own = cli::web_get_bytes(local, base + "own.txt");
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, "the docs' own");
    auto second = cli::web_get_bytes(local, base + "second.txt");
    ASSERT_FALSE(second) << *second;
    EXPECT_EQ(second.error(), "HTTP 404");
    stop_daemon(h);
}

// The URL of a stopped daemon is still the one to keep, but nothing answers
// at it: the command says so before printing it, and says nothing while the
// daemon serves it.
TEST(DocsUrl, SaysTheDocsAreServedOnlyWhileTheDaemonRuns) {
    BinaryHome h;
    h.keep_access_policy();
    // The daemon binds the port the home's environment names, so the URL
    // given while it runs is the one given once it is stopped.
    test_support::ScopedEnv real_ports("VYN_TEST_EPHEMERAL_ADVISORY_PORTS", nullptr);
    fs::create_directories(h.home() / "docs");
    std::ofstream(h.home() / "docs" / "index.html") << "<h1>docs</h1>";
    ASSERT_NO_FATAL_FAILURE(start_daemon(h));
    auto client = cli::release_http_client();
    ASSERT_TRUE(client) << client.error();

    const auto served = run_vyn({"docs", "url"});
    ASSERT_EQ(served.exit_code, 0) << served.err;
    EXPECT_EQ(served.err, "");
    ASSERT_FALSE(served.out.empty());
    const std::string url = served.out.substr(0, served.out.size() - 1);
    auto page = cli::web_get_bytes(*client, url);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, "<h1>docs</h1>");

    stop_daemon(h);
    const auto stopped = run_vyn({"docs", "url"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, served.out);
    EXPECT_EQ(stopped.err, not_served);
    EXPECT_FALSE(cli::web_get_bytes(*client, url));
}

}  // namespace
}  // namespace vyn::test::docs_open
