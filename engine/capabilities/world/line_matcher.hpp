// The compiled pattern of a line search (the grep tool, the world's search): an RE2 program with
// multi-line anchors that never matches a line feed, the engine's Unicode reading of the Perl
// classes (unicode_classes.hpp), limits on nesting and memory, and a literal prefilter that lets
// most lines without a match skip the program.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace nimbrell::world {

// A pattern compiled for line search (RE2 syntax); cheap to copy and safe to share.
class LineMatcher {
public:
    struct Options {
        bool case_insensitive = false;
        bool literal = false; // every character of the pattern stands for itself
    };

    // Compiles `pattern`. Limits: nesting of groups, alternatives and repetitions up to 250 deep,
    // program and lazy-automaton memory together within 1,100 MiB. A pattern that asks for a line
    // feed ("\n" outside a class) is refused, since no line holds one. The error is the
    // compiler's message, for the grep tool to quote or to fall back to a literal search.
    [[nodiscard]] static std::expected<LineMatcher, std::string> compile(std::string_view pattern, Options options);

    // The RE2 program (multi-line anchors, never matching a line feed).
    [[nodiscard]] re2::RE2 const& program() const { return *program_; }

    // Whether `text` may hold a match. False only when it lacks the literal text that every
    // match contains: a scan far faster than the program, so that the program runs only where
    // a match is possible. Patterns without such text always answer true.
    [[nodiscard]] bool may_match(std::string_view text) const;

private:
    struct Prefilter;
    LineMatcher(std::shared_ptr<re2::RE2 const> program, std::shared_ptr<Prefilter const> prefilter);
    std::shared_ptr<re2::RE2 const> program_;
    std::shared_ptr<Prefilter const> prefilter_; // null: no literal text to look for
};

} // namespace nimbrell::world
