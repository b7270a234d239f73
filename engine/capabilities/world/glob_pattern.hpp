// The glob patterns of the glob tool ("**/*.rs", "src/**/*.{ts,tsx}"), matched against paths
// relative to the search base with "/" between names:
//
//   - "*" matches any run of characters within one name, "?" one character; neither crosses "/";
//   - "**" as a whole name crosses folders: "**/x" matches x at any depth, "a/**" everything below
//     a, "a/**/b" also a/b; a "**" inside a name is just "*";
//   - "[abc]", "[a-z]", "[!a-z]" or "[^a-z]" match one character of the class (never "/"); "]"
//     first in the class is a member, "-" first or last is literal;
//   - "{a,b}" matches either alternative (alternatives may nest); empty alternatives are dropped;
//   - backslash is an ordinary character; matching is case-sensitive, by Unicode characters.
//
// An unclosed "[" or "{" and a reversed range are errors. Patterns compile to RE2 programs, so
// matching time stays linear in the path length whatever the pattern.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace nimbrell::world {

// A compiled glob; cheap to copy and safe to share between threads.
class GlobPattern {
public:
    // Compiles `pattern`; the error is a short reason ("unclosed character class; missing ']'").
    [[nodiscard]] static std::expected<GlobPattern, std::string> compile(std::string_view pattern);

    // Whether the whole of `path` matches. Bytes that are not UTF-8 count as U+FFFD.
    [[nodiscard]] bool matches(std::string_view path) const;

    // The pattern as written.
    [[nodiscard]] std::string const& text() const { return text_; }

private:
    GlobPattern(std::string text, std::shared_ptr<re2::RE2 const> program);
    std::string text_;
    std::shared_ptr<re2::RE2 const> program_;
};

} // namespace nimbrell::world
