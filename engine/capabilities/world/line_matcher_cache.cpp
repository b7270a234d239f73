#include "engine/capabilities/world/line_matcher_cache.hpp"

namespace nimbrell::world {

LineMatcherCache::LineMatcherCache(std::size_t capacity) : recent_(capacity) {}

std::expected<LineMatcher, std::string> LineMatcherCache::compile(std::string_view pattern,
                                                                  LineMatcher::Options options) {
    // A large pattern takes a while to compile; other calls go on meanwhile.
    return recent_.get(
        [&](Key const& kept) {
            return kept.pattern == pattern && kept.options.case_insensitive == options.case_insensitive &&
                   kept.options.literal == options.literal;
        },
        [&] {
            return Key{std::string(pattern), options};
        },
        [&] { return LineMatcher::compile(pattern, options); });
}

} // namespace nimbrell::world
