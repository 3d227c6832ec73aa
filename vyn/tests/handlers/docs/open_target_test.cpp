// Opening with the default handler, against a fake `xdg-open` on PATH that
// records its arguments and then blocks on a gate the test opens only after
// the call has returned: a call that waited for the handler would never return.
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

TEST(OpenWithDefaultHandler, StartsXdgOpenWithTheTargetAsOneArgumentAndDoesNotWait) {
    test_support::TempDir dir;
    const fs::path record = dir.path / "record";
    const fs::path gate = dir.path / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const fs::path fake = dir.path / "xdg-open";
    {
        std::ofstream script(fake);
        // Only shell built-ins: PATH holds nothing but this script.
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$#\" \"$@\" > '" << record.string() << "'\n"
               << "read line < '" << gate.string() << "'\n";
    }
    fs::permissions(fake, fs::perms::owner_all);
    test_support::ScopedEnv path("PATH", dir.path.c_str());

    const std::string target = "file:///tmp/vyn docs/index.html";
    auto call = std::async(std::launch::async, [&] { return open_with_default_handler(target); });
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

TEST(OpenWithDefaultHandler, NoneOnPathIsTheStartError) {
    test_support::TempDir empty;
    test_support::ScopedEnv path("PATH", empty.path.c_str());
    auto opened = open_with_default_handler("https://example.invalid/");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vyn::cli::open_target_test
