// Opening with the default handler, against fake `xdg-open`s on PATH: one that
// records its arguments and then blocks on a gate the test opens only after
// the call has returned (a call that waited for the handler to end would never
// return), and ones that end at once with a status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "vyn/cli/handlers/docs/open_target.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::open_target_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_launcher(const fs::path& dir, const std::string& body) {
    const fs::path fake = dir / "xdg-open";
    std::ofstream(fake) << "#!/bin/sh\n" << body;
    fs::permissions(fake, fs::perms::owner_all);
}

TEST(OpenWithDefaultHandler, ALauncherStillRunningAtTheBoundOpenedItAndIsNotWaitedFor) {
    test_support::TempDir dir;
    const fs::path record = dir.path / "record";
    const fs::path gate = dir.path / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Only shell built-ins: PATH holds nothing but this script.
    write_launcher(dir.path, "printf '%s\\n' \"$#\" \"$@\" > '" + record.string() + "'\nread line < '" +
                                 gate.string() + "'\n");
    test_support::ScopedEnv path("PATH", dir.path.c_str());

    const std::string target = "file:///tmp/vyn docs/index.html";
    auto call = std::async(std::launch::async, [&] { return open_with_default_handler(target, 300ms); });
    const bool returned = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool recorded =
        test_support::eventually([&] { return fs::exists(record); }, std::chrono::seconds(60));
    // Let the fake end. Once its record is there it is on its way to the
    // gate, so opening the gate cannot block for long; the record is whole
    // once the gate opens.
    if (recorded) std::ofstream(gate) << "go\n";
    ASSERT_TRUE(returned) << "the call waited for the handler";
    ASSERT_TRUE(call.get().has_value());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(test_support::read_file(record), "1\n" + target + "\n");
}

TEST(OpenWithDefaultHandler, TheLaunchersExitDecides) {
    struct Case {
        std::string body;
        std::optional<std::string> error;  // none: opened
    };
    const Case cases[] = {
        {"exit 0\n", std::nullopt},
        {"exit 3\n", "xdg-open exited with status 3"},
        {"kill -9 $$\n", "xdg-open was ended by signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        test_support::TempDir dir;
        write_launcher(dir.path, c.body);
        test_support::ScopedEnv path("PATH", dir.path.c_str());
        auto opened = open_with_default_handler("https://example.invalid/", 60s);
        if (c.error) {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error(), *c.error);
        } else {
            EXPECT_TRUE(opened.has_value()) << opened.error();
        }
    }
}

TEST(OpenWithDefaultHandler, NoneOnPathIsTheStartError) {
    test_support::TempDir empty;
    test_support::ScopedEnv path("PATH", empty.path.c_str());
    auto opened = open_with_default_handler("https://example.invalid/");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace vyn::cli::open_target_test
