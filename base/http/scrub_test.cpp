#include "base/http/scrub.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

TEST(Scrub, ReplacesEveryOccurrenceOnceAndGoesOnAfterTheMark) {
    struct Case {
        std::string text;
        std::string secret;
        std::string scrubbed;
    };
    Case const cases[] = {
        {"key sk-0123 and again sk-0123.", "sk-0123", "key *** and again ***."},
        {"sk-0123sk-0123", "sk-0123", "******"},
        // Overlapping occurrences: the first one is replaced, the search goes on after it.
        {"aaaaaa", "aaaa", "***aa"},
        // A secret that begins with the mark matches the mark and the text after it again when the
        // search restarts at the replacement.
        {"***xx", "***x", "***x"},
        {"nothing here", "sk-0123", "nothing here"},
        // Too short to tell from ordinary words.
        {"abc abc", "abc", "abc abc"},
        {"text", "", "text"},
    };
    for (auto const& c : cases) EXPECT_EQ(scrub(c.text, c.secret), c.scrubbed) << c.text << " / " << c.secret;
}

TEST(Scrub, AppliesSecretsInTheGivenOrder) {
    std::vector<std::string> const secrets{"Bearer sk-live-0123456789", "sk-live-0123456789", "user:password"};
    EXPECT_EQ(
        scrub("sent Bearer sk-live-0123456789, echoed sk-live-0123456789 via http://user:password@proxy", secrets),
        "sent ***, echoed *** via http://***@proxy");
}

} // namespace
} // namespace korvane::http
