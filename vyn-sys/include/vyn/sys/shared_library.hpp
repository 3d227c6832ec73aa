// A shared library opened when a command first needs it. Every process of the
// node starts the same executable, so a library linked in is mapped (with all
// it pulls in) at every start; one that a single rare command uses is opened
// by that command instead.
//
//     auto lib = sys::shared_library_open("libcurl.so.4");
//     if (!lib) return lib.error();                  // "libcurl.so.4: cannot open …"
//     auto* fn = lib->symbol("curl_easy_init");      // null when it lacks the name
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace vyn::sys {

// The handle stays open for the rest of the process: what was resolved from it
// may be held anywhere, and the libraries opened this way keep global state
// (a TLS stack, say) that must not be torn down under a later call.
class SharedLibrary {
  public:
    void* symbol(const char* name) const;

  private:
    friend std::expected<SharedLibrary, std::string> shared_library_open(const char* soname);

// A shared object carried inside the executable as bytes: written to a sealed
// in-memory file and opened from there, so the one executable stays the only
// file to ship while what the object needs (a large library of the system) is
// mapped only by the process that opens it. `name` labels the file in errors
// and in /proc/<pid>/maps.
std::expected<SharedLibrary, std::string> shared_library_open_image(const char* name,
                                                                    std::span<const std::byte> image);
    friend std::expected<SharedLibrary, std::string> shared_library_open_image(const char* name,
                                                                               std::span<const std::byte> image);
    void* handle_ = nullptr;
};

// The loader's own text when the library or one of its dependencies is missing.
std::expected<SharedLibrary, std::string> shared_library_open(const char* soname);

// A shared object carried inside the executable as bytes: written to a sealed
// in-memory file and opened from there, so the one executable stays the only
// file to ship while what the object needs (a large library of the system) is
// mapped only by the process that opens it. `name` labels the file in errors
// and in /proc/<pid>/maps.
std::expected<SharedLibrary, std::string> shared_library_open_image(const char* name,
                                                                    std::span<const std::byte> image);

}  // namespace vyn::sys
