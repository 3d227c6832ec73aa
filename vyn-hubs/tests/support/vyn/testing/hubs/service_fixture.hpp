// What the service host's tests share: a log sink that threads may write at
// once and a test may wait on, and adapters laid out by hand in a scratch
// home (a manifest, optionally a `[service]`, and a registry record).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/record.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::testing::hubs {

class LineLog final : public proto::Sink {
  public:
    proto::WriteResult write_all(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        text_.append(bytes);
        changed_.notify_all();
        return {};
    }
    std::string text() const {
        std::lock_guard lock(mu_);
        return text_;
    }
    // Waits until the log holds `needle` (true) or `limit` passes (false).
    bool wait_for(const std::string& needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
    }
    std::size_t count(const std::string& needle) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1))
            ++n;
        return n;
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::string text_;
};

// Polls `done` every 10 ms for at most `limit`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A scratch home whose adapters are written straight into the registry.
class ServiceHome {
  public:
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path adapters() const { return store::adapters_dir_in(home()); }
    std::filesystem::path source(const std::string& name) const { return dir_ / ("src/" + name); }

    // Registers `name` in copy mode; `service` is the body of its `[service]`
    // table (none when empty); `extra` more manifest text (profiles).
    void adapter(const std::string& name, const std::string& service, bool active = true,
                 const std::string& extra = "") const {
        std::string manifest = "[adapter]\nname = \"" + name +
                               "\"\nversion = \"1.0.0\"\nmin_vyn_core_version = \"0.1.0\"\n"
                               "host_binaries = [\"tool\"]\n";
        if (!service.empty()) manifest += "[service]\n" + service + "\n";
        manifest += extra;
        write_text(source(name) / "manifest.toml", manifest);
        write_text(adapters() / name / "manifest.toml", manifest);
        runtime::registry::AdapterRecord record;
        record.name = name;
        record.source_dir = source(name).string();
        record.active = active;
        write_text(adapters() / name / "record.toml", runtime::registry::record_to_toml_text(record));
    }
    // An executable script in the adapter's source directory.
    void script(const std::string& adapter, const std::string& file, const std::string& body) const {
        const auto path = source(adapter) / file;
        write_text(path, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

  private:
    ScratchDir dir_;
};

}  // namespace vyn::testing::hubs
