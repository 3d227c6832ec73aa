#include "vyn/daemon/daemon_names.hpp"

#include "vyn/proto/hex.hpp"
#include "vyn/store/agents_registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace vyn::daemon {
namespace {

class TempHome {
  public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-daemon-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
        const char* old = ::getenv("VYN_HOME");
        if (old) old_home_ = old;
        ::setenv("VYN_HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        if (old_home_) {
            ::setenv("VYN_HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("VYN_HOME");
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const Path& path() const { return path_; }

  private:
    Path path_;
    std::optional<std::string> old_home_;
};

void write(const Path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    return proto::hex_encode(bytes);
}

TEST(HomeHash, KnownValuesAndTheFeedBehindThem) {
    EXPECT_EQ(hex(path_hash_feed("D:\\agents\\home", PathStyle::Windows)),
              "0500000000000000" + hex({'D'}) + hex({'a', 'g', 'e', 'n', 't', 's'}) +
                  hex({'h', 'o', 'm', 'e'}) + "0100000000000060");
    EXPECT_EQ(path_hash_hex("D:\\agents\\home", PathStyle::Windows), "05e01f357a06b9d2");
    EXPECT_EQ(path_hash_hex("C:\\h", PathStyle::Windows), "49ac9b2794206327");
    EXPECT_EQ(daemon_socket_name_for_hash(DaemonSocket::Broker,
                                          path_hash_hex("D:\\agents\\home", PathStyle::Windows)),
              "vyn-daemon-broker-05e01f357a06b9d2.sock");
}

TEST(HomeHash, SpellingsOfOnePathHashAlikeAndOthersDoNot) {
    struct Case {
        std::string_view a, b;
        PathStyle style;
        bool same;
    };
    for (const Case& c : {
             Case{"D:\\agents\\home", "d:/agents/home/", PathStyle::Windows, true},
             Case{"D:\\agents\\home", "D:\\agents\\.\\home", PathStyle::Windows, true},
             Case{"D:\\agents\\home", "D:\\\\agents\\home\\.", PathStyle::Windows, true},
             Case{"D:\\agents\\home", "D:\\Agents\\home", PathStyle::Windows, false},
             Case{"D:\\agents\\home", "\\\\?\\D:\\agents\\home", PathStyle::Windows, false},
             Case{"/home/u/.local/share/vyn-core", "/home/u//.local/share/vyn-core/", PathStyle::Posix, true},
             Case{"/home/u/.local/share/vyn-core", "/home/u/./.local/share/./vyn-core/.", PathStyle::Posix,
                  true},
             Case{"/home/u/.local/share/vyn-core", "/home/U/.local/share/vyn-core", PathStyle::Posix, false},
             // Piece boundaries count, not only the bytes.
             Case{"/ab/c", "/a/bc", PathStyle::Posix, false},
             // A backslash is an ordinary byte in a POSIX name; ".." is a piece.
             Case{"/a\\b", "/a/b", PathStyle::Posix, false},
             Case{"/a/../b", "/b", PathStyle::Posix, false},
             // Not made absolute: a relative home is its own text.
             Case{"home", "/home", PathStyle::Posix, true},
             Case{"./home", "home", PathStyle::Posix, false},
         }) {
        EXPECT_EQ(path_hash_hex(c.a, c.style) == path_hash_hex(c.b, c.style), c.same) << c.a << " vs " << c.b;
    }
    for (std::string_view p : {"", "/", "/x", "C:\\h"})
        EXPECT_EQ(path_hash_hex(p, PathStyle::Posix).size(), 16u);
}

TEST(DaemonNames, SixSocketNamesPerHomeAndTheFilesBelowIt) {
    TempHome home;
    const std::string h = home_hash_hex_in(home.path());
    ASSERT_EQ(home_hash_hex(), h);
    EXPECT_EQ(seed_socket_name(), "vyn-daemon-seed-" + h + ".sock");
    EXPECT_EQ(broker_socket_name(), "vyn-daemon-broker-" + h + ".sock");
    EXPECT_EQ(drive_socket_name(), "vyn-daemon-drive-" + h + ".sock");
    EXPECT_EQ(digest_socket_name(), "vyn-daemon-digest-" + h + ".sock");
    EXPECT_EQ(tunnel_socket_name(), "vyn-daemon-tunnel-" + h + ".sock");
    EXPECT_EQ(service_socket_name(), "vyn-daemon-service-" + h + ".sock");
    // The same home spelt with a trailing separator names the same sockets; another home does not.
    EXPECT_EQ(home_hash_hex_in(home.path().native() + "/"), h);
    EXPECT_NE(home_hash_hex_in(home.path() / "other"), h);

    EXPECT_EQ(daemon_pid_path(), home.path() / "daemon.pid");
    EXPECT_EQ(brain_ready_path(), home.path() / "brain.ready");
    EXPECT_EQ(pump_heartbeat_path(), home.path() / "identity" / "pump-heartbeat.json");
}

TEST(DaemonNames, SocketFilePathMustFitASocketAddress) {
    const std::string name = daemon_socket_name_for_hash(DaemonSocket::Service, "0123456789abcdef");
    auto typical = socket_file_path("/run/user/1000/vyn", name);
    ASSERT_TRUE(typical);
    EXPECT_EQ(*typical, Path("/run/user/1000/vyn/vyn-daemon-service-0123456789abcdef.sock"));
    // Exactly at the limit fits; one byte more is refused with a line that says what to do.
    const std::size_t room = socket_path_max - name.size() - 1;
    Path at_limit = "/" + std::string(room - 1, 'd');
    ASSERT_TRUE(socket_file_path(at_limit, name));
    auto too_long = socket_file_path(at_limit.native() + "e", name);
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().is(std::errc::filename_too_long));
    EXPECT_EQ(
        too_long.error().text(),
        fmt::format(
            "local socket path too long: {}/{} is 108 bytes, the limit is 107; set XDG_RUNTIME_DIR to a "
            "shorter directory",
            at_limit.native() + "e", name));
}

TEST(DaemonNames, SocketFilesLiveInThePrivateRuntimeDirectory) {
    TempHome home;
    const Path runtime = home.path() / "run";
    std::filesystem::create_directories(runtime);
    const char* old = ::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto broker = daemon_socket_path(DaemonSocket::Broker);
    ASSERT_TRUE(broker) << broker.error().text();
    EXPECT_EQ(*broker, runtime / "vyn" / *broker_socket_name());
    // A runtime directory too deep for a socket address gets the clear line, not a bind failure later.
    const Path deep = runtime / std::string(100, 'x');
    std::filesystem::create_directories(deep);
    ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    auto refused = daemon_socket_path(DaemonSocket::Seed);
    EXPECT_FALSE(refused);
    const std::string why = refused ? std::string() : refused.error().text();
    EXPECT_TRUE(why.starts_with("local socket path too long: ")) << why;
    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST(PumpHeartbeat, OnlyASigned64BitIntegerReads) {
    TempHome home;
    const Path file = home.path() / "identity" / "pump-heartbeat.json";
    EXPECT_EQ(pump_heartbeat_read(), std::nullopt);  // no file
    struct Case {
        std::string text;
        std::optional<std::int64_t> want;
    };
    for (const Case& c :
         {Case{"1734567890123", 1734567890123}, Case{" \n\t1734567890123\r\n ", 1734567890123},
          Case{"-1", -1}, Case{"0", 0}, Case{"9223372036854775807", 9223372036854775807},
          Case{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
          Case{"9223372036854775808", std::nullopt}, Case{"-9223372036854775809", std::nullopt},
          Case{"1.5", std::nullopt}, Case{"1e3", std::nullopt}, Case{"\"12\"", std::nullopt},
          Case{"", std::nullopt}, Case{"12 13", std::nullopt}, Case{"[12]", std::nullopt},
          Case{"12\xff", std::nullopt}, Case{"null", std::nullopt}}) {
        write(file, c.text);
        EXPECT_EQ(pump_heartbeat_read(), c.want) << c.text;
    }
}

TEST(PumpHealth, ReadOnlyWhenTheHealthFileItselfIsThere) {
    TempHome home;
    write(home.path() / "identity" / "pump-heartbeat.json", "5");
    EXPECT_EQ(pump_health_file_for_status(), std::nullopt);
    write(home.path() / "identity" / "pump-health.json", "{}");
    EXPECT_EQ(pump_health_file_for_status(), home.path() / "identity" / "pump-health.json");
}

TEST(BrokerHosted, OnlyALiveControllableEndpointWithoutItsOwnListener) {
    TempHome home;
    const Path root = home.path() / "endpoints";
    const Path base = root;  // the registry sits beside the endpoint directories
    auto endpoint = [&](const std::string& id, const std::string& info, bool ready) {
        write(root / id / "info.json", info);
        if (ready) write(root / id / "ready", "");
    };
    endpoint("hosted", R"({"status":"online","controllable":true})", true);
    endpoint("listening", R"({"status":"online","controllable":true})", true);
    endpoint("plain", R"({"status":"online"})", true);
    endpoint("refused", R"({"status":"online","controllable":false})", true);
    endpoint("unready", R"({"status":"online","controllable":true})", false);
    // A status word decides alone; only a record without one falls back to its pid.
    endpoint("offline", R"({"status":"offline","controllable":true,"pid":1})", true);
    endpoint("by-pid", R"({"controllable":true,"pid":1})", true);
    endpoint("corrupt", R"({"status":"online","controllable":tr)", true);
    ASSERT_TRUE(
        store::registry_insert("listening", "127.0.0.1:50731", static_cast<std::uint32_t>(::getpid()), base));

    struct Case {
        std::string id;
        bool want;
    };
    for (const Case& c : {Case{"hosted", true}, Case{"listening", false}, Case{"plain", false},
                          Case{"refused", false}, Case{"unready", false}, Case{"offline", false},
                          Case{"by-pid", true}, Case{"corrupt", false}, Case{"missing", false},
                          Case{"../hosted", false}}) {
        EXPECT_EQ(endpoint_is_broker_hosted_in(c.id, root, base), c.want) << c.id;
    }
}

}  // namespace
}  // namespace vyn::daemon
