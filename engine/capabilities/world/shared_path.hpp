// A file-system path held by many records at once: the lines a search found in one file all name
// that file, and a copy of a `std::filesystem::path` copies its text and each of its components.
// A `SharedPath` copies a reference count instead, and reads as the constant path it holds.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace nimbrell::world {

class SharedPath {
public:
    // The empty path.
    SharedPath() = default;
    // Holds `path`; implicit, so that a plain path can stand wherever a shared one is expected.
    SharedPath(std::filesystem::path path) : path_(std::make_shared<std::filesystem::path const>(std::move(path))) {}

    // The path held.
    [[nodiscard]] std::filesystem::path const& get() const {
        static std::filesystem::path const empty;
        return path_ ? *path_ : empty;
    }
    operator std::filesystem::path const&() const { return get(); }

    // The reading members of std::filesystem::path that callers of a record use.
    [[nodiscard]] std::string const& native() const { return get().native(); }
    [[nodiscard]] char const* c_str() const { return get().c_str(); }
    [[nodiscard]] std::string string() const { return get().string(); }
    [[nodiscard]] bool empty() const { return get().empty(); }
    [[nodiscard]] std::filesystem::path lexically_relative(std::filesystem::path const& base) const {
        return get().lexically_relative(base);
    }

    // Paths compare as std::filesystem::path does; copies of one shared path are equal at once.
    friend bool operator==(SharedPath const& a, SharedPath const& b) {
        return a.path_ == b.path_ || a.get() == b.get();
    }
    friend bool operator==(SharedPath const& a, std::filesystem::path const& b) { return a.get() == b; }

private:
    std::shared_ptr<std::filesystem::path const> path_;
};

} // namespace nimbrell::world
