#include "vyn/runtime/exec/notif_render.hpp"

#include <gtest/gtest.h>

#include "../registry/registry_fixture.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::runtime {
namespace {

using registry::testing::harness_manifest;
using registry::testing::RegistryHome;

// An adapter whose render command writes its one argument to `<out>/<name>`.
std::string notif_writer(RegistryHome& home, const std::string& name, const std::filesystem::path& out) {
    const auto script = home.dir / ("write-" + name + ".sh");
    vyn::testing::write_text(script, "printf '%s' \"$1\" > '" + (out / name).string() + "'\n");
    return harness_manifest(name, "[session.notif]\ncommand = \"sh " + script.string() + " {notif_body}\"\n");
}

TEST(NotifRender, RunsEachNamedActiveAdapterOnceWithTheRawBody) {
    RegistryHome home;
    const auto out = home.dir / "out";
    std::filesystem::create_directories(out);
    home.must_add(home.source("toast", notif_writer(home, "toast", out)));
    home.must_add(home.source("bell", notif_writer(home, "bell", out)));
    home.must_add(home.source("mute", harness_manifest("mute")));  // no [session.notif]
    home.must_add(home.source("other", notif_writer(home, "other", out)));  // not behind a shell

    store::NotifRow row;
    row.notif_id = "n:1";
    row.body = "a \"b\" <c>; $(touch pwned)\nnext";
    ::testing::internal::CaptureStderr();
    const auto ran = notif_render_adapters(home.adapters, {"bell", "mute", "toast"}, row);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ran, 2u);
    for (const char* name : {"bell", "toast"}) {
        EXPECT_TRUE(test_support::eventually([&] { return std::filesystem::exists(out / name); })) << name;
        EXPECT_TRUE(test_support::eventually([&] { return test_support::read_file(out / name) == row.body; }))
            << name;
    }
    EXPECT_FALSE(std::filesystem::exists(out / "other"));
    EXPECT_FALSE(std::filesystem::exists(home.dir / "pwned"));
}

TEST(NotifRender, AFailingAdapterIsDroppedWithOneLine) {
    RegistryHome home;
    home.must_add(home.source("broken", harness_manifest("broken", "[session.notif]\ncommand = \"   \"\n")));
    store::NotifRow row;
    row.notif_id = "n:2";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(notif_render_adapters(home.adapters, {"broken"}, row), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "NOTIF_SHELL_RENDER_DROP:n:2:broken: command template produced an empty command\n");
    EXPECT_EQ(notif_template_vars(row).size(), 4u);
}

}  // namespace
}  // namespace vyn::runtime
