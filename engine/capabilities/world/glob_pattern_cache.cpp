/*
 * Sends GlobPattern::compile through a RecentlyCompiled store keyed by pattern text; a failed
 * compilation is stored like a compiled one.
 */
#include "engine/capabilities/world/glob_pattern_cache.hpp"

namespace nimbrell::world {

GlobPatternCache::GlobPatternCache(std::size_t capacity) : recent_(capacity) {}

std::expected<GlobPattern, std::string> GlobPatternCache::compile(std::string_view pattern) {
    // The callbacks test a kept key against the pattern, build a key from it, and compile it.
    return recent_.get([&](std::string const& kept) { return kept == pattern; }, [&] { return std::string(pattern); },
                       [&] { return GlobPattern::compile(pattern); });
}

} // namespace nimbrell::world
