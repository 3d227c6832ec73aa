// Test fixtures of the daemon module: a scratch directory removed afterwards,
// and small file helpers.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vyn::daemon::testing {

// Gives each instance its own uniquely named directory for as long as it lives, while the free
// functions below work on any path.
class ScratchDir {
  public:
    ScratchDir() {
        // mkdtemp overwrites the six X characters in place, so the template needs a writable
        // buffer.
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-daemon-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        // With the error_code overload, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy's destructor would delete the directory still in use by the other.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

  private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string, just like an empty one.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    // The stream creates the file but not its missing parent directories.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace vyn::daemon::testing
