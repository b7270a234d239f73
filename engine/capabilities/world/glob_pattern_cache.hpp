// The last few compiled glob patterns, so that a glob call with a pattern it was given lately
// does not parse and compile it again. Bounded (the least recently used entry goes), and safe to
// use from several calls at once; a pattern's failure to compile is remembered as well as its
// program.
#pragma once

#include <cstddef>
#include <expected>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/capabilities/world/glob_pattern.hpp"

namespace nimbrell::world {

class GlobPatternCache {
public:
    // How many patterns a cache holds unless told otherwise.
    static constexpr std::size_t default_capacity = 32;

    explicit GlobPatternCache(std::size_t capacity = default_capacity);

    // `GlobPattern::compile(pattern)`, from the cache when it was asked for lately.
    [[nodiscard]] std::expected<GlobPattern, std::string> compile(std::string_view pattern);

private:
    struct Entry {
        std::string pattern;
        std::expected<GlobPattern, std::string> compiled;
    };

    std::size_t capacity_;
    std::mutex mutex_;         // the entry lock; never held while a pattern compiles
    std::list<Entry> entries_; // most recently used first
};

} // namespace nimbrell::world
