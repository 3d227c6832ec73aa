// A fresh home for the messaging tests: VYN_HOME in a temp dir, no harness
// session named, and the endpoint root under it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vyn/store/endpoint_dir.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::msg_test {

struct MsgHome {
    test_support::TempDir tmp;
    test_support::ScopedEnv home{"VYN_HOME", tmp.path.c_str()};
    test_support::ScopedEnv session{"QAV_SESSION_ID", nullptr};
    std::filesystem::path root = tmp.path / "qavery";
    std::filesystem::path dir(const std::string& id) { return *store::endpoint_dir_in(root, id); }
};

// Whether another process finds a database's shared log index held open:
// SQLite keeps a shared lock on byte 128 of the "-shm" file while a connection
// has it mapped, and a connection that finds nobody there resets and rebuilds
// it. 1: held; 0: not held; 2: no such file.
inline int shm_held_elsewhere(const std::filesystem::path& shm) {
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) ::_exit(2);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 128;
        lock.l_len = 1;
        if (::fcntl(fd, F_GETLK, &lock) != 0) ::_exit(3);
        ::_exit(lock.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vyn::msg_test
