// The last few compiled patterns of one kind, so that a tool asked for a pattern it was given
// lately does not compile it again. Bounded (the least recently used entry goes) and safe to use
// from several calls at once; a pattern's failure to compile is kept as well as its program.
// Compiling happens outside the lock: two calls that miss at once both compile, and the later
// one's entry is simply the fresher.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

namespace nimbrell::world {

template <class Key, class Compiled>
class RecentlyCompiled {
public:
    explicit RecentlyCompiled(std::size_t capacity) : capacity_(capacity) {}

    // The entry whose key `matches` accepts, or `compile()` kept under `make_key()`.
    template <class Matches, class MakeKey, class Compile>
    Compiled get(Matches const& matches, MakeKey const& make_key, Compile const& compile) {
        {
            std::lock_guard const entry_lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (!matches(it->key)) continue;
                entries_.splice(entries_.begin(), entries_, it);
                return entries_.front().compiled;
            }
        }
        Compiled compiled = compile();
        if (capacity_ == 0) return compiled;
        std::lock_guard const entry_lock(mutex_);
        entries_.push_front(Entry{make_key(), compiled});
        while (entries_.size() > capacity_) entries_.pop_back();
        return compiled;
    }

private:
    struct Entry {
        Key key;
        Compiled compiled;
    };

    std::size_t capacity_;
    std::mutex mutex_;         // the entry lock; never held while a pattern compiles
    std::list<Entry> entries_; // most recently used first
};

} // namespace nimbrell::world
