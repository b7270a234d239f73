// The last few compiled glob patterns, so that a glob call with a pattern it was given lately
// does not parse and compile it again (see RecentlyCompiled).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "engine/capabilities/world/glob_pattern.hpp"
#include "engine/capabilities/world/recently_compiled.hpp"

namespace nimbrell::world {

class GlobPatternCache {
public:
    // How many patterns a cache holds unless told otherwise.
    static constexpr std::size_t default_capacity = 32;

    explicit GlobPatternCache(std::size_t capacity = default_capacity);

    // `GlobPattern::compile(pattern)`, from the cache when it was asked for lately.
    [[nodiscard]] std::expected<GlobPattern, std::string> compile(std::string_view pattern);

private:
    RecentlyCompiled<std::string, std::expected<GlobPattern, std::string>> recent_;
};

} // namespace nimbrell::world
