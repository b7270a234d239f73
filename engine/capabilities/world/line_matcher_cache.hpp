// The last few compiled line-search patterns, so that a tool asked for the same pattern again
// does not compile it again (see RecentlyCompiled).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "engine/capabilities/world/line_matcher.hpp"
#include "engine/capabilities/world/recently_compiled.hpp"

namespace nimbrell::world {

class LineMatcherCache {
public:
    // How many patterns a cache holds unless told otherwise.
    static constexpr std::size_t default_capacity = 32;

    explicit LineMatcherCache(std::size_t capacity = default_capacity);

    // `LineMatcher::compile(pattern, options)`, from the cache when it was asked for lately.
    [[nodiscard]] std::expected<LineMatcher, std::string> compile(std::string_view pattern,
                                                                  LineMatcher::Options options);

private:
    struct Key {
        std::string pattern;
        LineMatcher::Options options;
    };

    RecentlyCompiled<Key, std::expected<LineMatcher, std::string>> recent_;
};

} // namespace nimbrell::world
