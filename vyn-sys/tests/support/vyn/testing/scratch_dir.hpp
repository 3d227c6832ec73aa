// A scratch directory reached as a path (`dir / "name"`), and whole-file text
// reads and writes, for tests that lay out files by hand.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/testing/fixtures.hpp"

namespace vyn::testing {

class ScratchDir {
  public:
    const std::filesystem::path& path() const { return dir_.path; }
    std::filesystem::path operator/(const std::string& s) const { return dir_.path / s; }

  private:
    test_support::TempDir dir_;
};

inline std::string read_text(const std::filesystem::path& p) {
    return test_support::read_file(p);
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace vyn::testing
