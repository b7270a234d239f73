#include "engine/capabilities/world/glob_pattern_cache.hpp"

#include <utility>

namespace nimbrell::world {

GlobPatternCache::GlobPatternCache(std::size_t capacity) : capacity_(capacity) {}

std::expected<GlobPattern, std::string> GlobPatternCache::compile(std::string_view pattern) {
    {
        std::lock_guard const entry_lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->pattern != pattern) continue;
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().compiled;
        }
    }
    // Compiled outside the lock, so that other calls go on meanwhile. Two calls that miss at once
    // both compile; the later one's entry is simply the fresher.
    std::expected<GlobPattern, std::string> compiled = GlobPattern::compile(pattern);
    if (capacity_ == 0) return compiled;
    std::lock_guard const entry_lock(mutex_);
    entries_.push_front(Entry{std::string(pattern), compiled});
    while (entries_.size() > capacity_) entries_.pop_back();
    return compiled;
}

} // namespace nimbrell::world
