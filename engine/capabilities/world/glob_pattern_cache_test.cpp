#include "engine/capabilities/world/glob_pattern_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace nimbrell::world {
namespace {

struct Case {
    char const* pattern;
    char const* path;
    bool matches;
};

// Patterns that differ in a byte only, so that an answer for the wrong pattern shows.
constexpr Case cases[] = {
    {"**/*.rs", "src/a.rs", true},         {"**/*.rs", "src/a.rst", false},     {"**/*.rst", "src/a.rst", true},
    {"**/*.rst", "src/a.rs", false},       {"*.rs", "src/a.rs", false},         {"src/*.{ts,tsx}", "src/a.tsx", true},
    {"src/*.{ts,tsx}", "src/a.js", false}, {"src/*.{ts,js}", "src/a.js", true},
};

// Every pattern answers as its own compilation does, the first time and from the cache, and also
// once the cache had to let it go; its text is the pattern asked for.
TEST(GlobPatternCache, AnswersAsACompilationOfThePatternAskedFor) {
    for (std::size_t capacity : {std::size_t{0}, std::size_t{2}, GlobPatternCache::default_capacity}) {
        GlobPatternCache cache(capacity);
        for (int round = 0; round < 3; ++round) {
            for (Case const& c : cases) {
                auto const glob = cache.compile(c.pattern);
                ASSERT_TRUE(glob) << c.pattern;
                EXPECT_EQ(glob->text(), c.pattern);
                EXPECT_EQ(glob->matches(c.path), c.matches)
                    << "capacity " << capacity << " round " << round << ": " << c.pattern << " on " << c.path;
            }
        }
    }
}

// A pattern that does not compile gives the compiler's error every time, and does not stand in
// for a pattern that does.
TEST(GlobPatternCache, RemembersFailures) {
    GlobPatternCache cache;
    auto const direct = GlobPattern::compile("src/[ab");
    ASSERT_FALSE(direct);
    for (int round = 0; round < 2; ++round) {
        auto const cached = cache.compile("src/[ab");
        ASSERT_FALSE(cached);
        EXPECT_EQ(cached.error(), direct.error());
        auto const closed = cache.compile("src/[ab]");
        ASSERT_TRUE(closed);
        EXPECT_TRUE(closed->matches("src/a"));
    }
}

// Calls from several threads at once, with more patterns than the cache holds, so that entries
// are found, moved to the front and dropped while others look.
TEST(GlobPatternCache, ServesSeveralThreadsAtOnce) {
    GlobPatternCache cache(3);
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                Case const& c = cases[static_cast<std::size_t>(i + t) % std::size(cases)];
                auto const glob = cache.compile(c.pattern);
                if (!glob || glob->text() != c.pattern || glob->matches(c.path) != c.matches) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace nimbrell::world
