/*
 * Compiles a glob into an RE2 program and matches whole paths against it. The pattern text is
 * decoded into Unicode characters, and Parser turns them into Tokens: literals, wildcards, the
 * recursive "**" forms, classes and nested "{...}" alternatives. append_tokens then writes those
 * tokens out as one regular expression, in which no wildcard or class other than the "**" forms
 * matches a "/". compile adds "(?s)", builds the program in UTF-8 mode and returns RE2's error
 * text on failure; matches runs a full match, first making an ill-formed path well-formed the same
 * way the pattern was decoded.
 */
#include "engine/capabilities/world/glob_pattern.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/text/utf8.hpp"
#include "base/try.hpp"

namespace nimbrell::world {

namespace {

// Alternatives inside alternatives are allowed, to this depth; deeper nesting is refused rather
// than risking the stack on a hostile pattern.
constexpr int max_alternate_depth = 32;

// Declared early so that Tokens, a vector of Token, can appear inside Token as the branches of an
// alternation.
struct Token;
using Tokens = std::vector<Token>;

// Only the fields of a token's own kind are used: literal for Literal, negated and ranges for
// Class, and alternatives for Alternates.
struct Token {
    enum class Kind : std::uint8_t {
        Literal,
        Any,                 // ?
        ZeroOrMore,          // *
        RecursivePrefix,     // **/ at the start
        RecursiveSuffix,     // /** at the end
        RecursiveZeroOrMore, // /**/
        Class,
        Alternates,
    };
    Kind kind = Kind::Literal;
    char32_t literal = 0;
    bool negated = false;
    // Inclusive character pairs; a single member c is stored as (c, c).
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::vector<Tokens> alternatives;
};

Token simple(Token::Kind kind) {
    Token t;
    t.kind = kind;
    return t;
}

// Text as Unicode characters; each byte that does not begin a well-formed sequence becomes U+FFFD.
std::vector<char32_t> glob_pattern_decode(std::string_view text) {
    std::vector<char32_t> out;
    // Every character takes at least one byte, so the size of the text bounds the count.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        korvane::text::Utf8Unit const unit = korvane::text::decode_unit(text, i);
        out.push_back(unit.valid ? unit.scalar : char32_t{0xFFFD});
        i += unit.length;
    }
    return out;
}

std::string describe(char32_t c) {
    std::string out;
    korvane::text::append_utf8(out, c);
    return out;
}

// A recursive-descent parser over the decoded characters. at_ is the read position, shared by
// every nested call, so the branches of a group consume the text in order.
class Parser {
public:
    explicit Parser(std::vector<char32_t> chars) : chars_(std::move(chars)) {}

    // The top level runs at depth 0, where "," and "}" are plain characters, so its terminator is
    // always 0 and is thrown away.
    std::expected<Tokens, std::string> parse() {
        Tokens tokens;
        char32_t end = 0;
        if (auto error = parse_sequence(tokens, 0, end)) return std::unexpected(*std::move(error));
        return tokens;
    }

private:
    std::optional<char32_t> peek() const {
        if (at_ < chars_.size()) return chars_[at_];
        return std::nullopt;
    }

    // parse_star passes the index of the first "*" here, to see whether a "/" stands right before
    // the "**".
    std::optional<char32_t> previous(std::size_t position) const {
        if (position == 0) return std::nullopt;
        return chars_[position - 1];
    }

    // Parses up to the end of the pattern, or inside alternatives up to "," or "}", which is
    // stored in `terminator` (0 for the end of the pattern).
    std::optional<std::string> parse_sequence(Tokens& tokens, int depth, char32_t& terminator) {
        while (at_ < chars_.size()) {
            std::size_t const position = at_;
            char32_t const c = chars_[at_++];
            switch (c) {
                case '?':
                    tokens.push_back(simple(Token::Kind::Any));
                    break;
                case '*':
                    parse_star(tokens, position, depth > 0);
                    break;
                case '[':
                    if (auto error = parse_class(tokens)) return error;
                    break;
                case '{':
                    if (auto error = parse_alternates(tokens, depth + 1)) return error;
                    break;
                // Inside a group, these characters end the current branch, and parse_alternates
                // learns which one it was. At the top level they are literals, so "a}" matches the
                // text "a}".
                case ',':
                case '}':
                    if (depth > 0) {
                        terminator = c;
                        return std::nullopt;
                    }
                    tokens.push_back(literal(c));
                    break;
                default:
                    tokens.push_back(literal(c));
                    break;
            }
        }
        terminator = 0;
        return std::nullopt;
    }

    static Token literal(char32_t c) {
        Token t;
        t.literal = c;
        return t;
    }

    // A lone "*" becomes ZeroOrMore. A "**" is recursive only as a whole path component; anywhere
    // else it becomes two ZeroOrMore and acts like "*".
    void parse_star(Tokens& tokens, std::size_t position, bool in_alternates) {
        auto push_two_stars = [&] {
            tokens.push_back(simple(Token::Kind::ZeroOrMore));
            tokens.push_back(simple(Token::Kind::ZeroOrMore));
        };
        if (peek() != U'*') {
            tokens.push_back(simple(Token::Kind::ZeroOrMore));
            return;
        }
        ++at_;
        if (tokens.empty()) {
            if (peek() && *peek() != U'/') {
                push_two_stars();
                return;
            }
            tokens.push_back(simple(Token::Kind::RecursivePrefix));
            if (peek()) ++at_; // the "/"
            return;
        }
        if (previous(position) != U'/') {
            push_two_stars();
            return;
        }
        bool is_suffix = false;
        std::optional<char32_t> const next = peek();
        if (!next) {
            is_suffix = true;
        } else if (in_alternates && (*next == U',' || *next == U'}')) {
            is_suffix = true;
        } else if (*next == U'/') {
            ++at_;
        } else {
            push_two_stars();
            return;
        }
        Token const popped = tokens.back();
        tokens.pop_back();
        if (popped.kind == Token::Kind::RecursivePrefix || popped.kind == Token::Kind::RecursiveSuffix)
            tokens.push_back(popped);
        else
            tokens.push_back(simple(is_suffix ? Token::Kind::RecursiveSuffix : Token::Kind::RecursiveZeroOrMore));
    }

    // Reads up to the closing "]". A leading "!" or "^" negates the class. A "]" or "-" in first
    // place is a member, and a "-" after a member opens a range that the next character closes, so
    // "[a-c]" stores (a, c).
    std::optional<std::string> parse_class(Tokens& tokens) {
        Token token;
        token.kind = Token::Kind::Class;
        if (peek() == U'!' || peek() == U'^') {
            token.negated = true;
            ++at_;
        }
        bool first = true;
        bool in_range = false;
        for (;;) {
            if (at_ >= chars_.size()) return std::string("unclosed character class; missing ']'");
            char32_t const c = chars_[at_++];
            if (c == U']' && !first) break;
            if (c == U'-' && !first && !in_range) {
                in_range = true;
            } else if (in_range) {
                auto& range = token.ranges.back();
                range.second = c;
                // A reversed range such as "[z-a]" makes the whole pattern fail.
                if (range.second < range.first)
                    return "invalid range; '" + describe(range.first) + "' > '" + describe(range.second) + "'";
                in_range = false;
            } else {
                token.ranges.emplace_back(c, c);
            }
            first = false;
        }
        if (in_range) token.ranges.emplace_back(U'-', U'-'); // a "-" just before "]" is literal
        tokens.push_back(std::move(token));
        return std::nullopt;
    }

    // Parses one "{...}" group; the "{" has already been read. Each branch ends at "," or at "}",
    // and running into the end of the pattern is an error. The top level is depth 0, so the first
    // group is depth 1: 32 nested groups parse, and a 33rd is refused.
    std::optional<std::string> parse_alternates(Tokens& tokens, int depth) {
        if (depth > max_alternate_depth) return std::string("alternate groups are nested too deeply");
        Token token;
        token.kind = Token::Kind::Alternates;
        for (;;) {
            Tokens branch;
            char32_t terminator = 0;
            if (auto error = parse_sequence(branch, depth, terminator)) return error;
            token.alternatives.push_back(std::move(branch));
            if (terminator == U'}') break;
            if (terminator == 0)
                return std::string("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
        }
        tokens.push_back(std::move(token));
        return std::nullopt;
    }

    std::vector<char32_t> chars_;
    std::size_t at_ = 0;
};

// ASCII letters and digits go into the regex unchanged. Every other character is written as
// \x{HEX}, for example "." as \x{2E}, so no regex metacharacter in a glob takes effect.
void append_escaped(std::string& re, char32_t c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        re += static_cast<char>(c);
        return;
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
    re += buffer;
}

// For example, a range from "+" to "0" becomes "+" to "." plus "0" alone.
void append_class(std::string& re, Token const& token) {
    // "/" is never a member: split every range that spans it.
    std::vector<std::pair<char32_t, char32_t>> ranges;
    for (auto [low, high] : token.ranges) {
        if (low <= U'/' && U'/' <= high) {
            if (low < U'/') ranges.emplace_back(low, U'/' - 1);
            if (high > U'/') ranges.emplace_back(U'/' + 1, high);
        } else {
            ranges.emplace_back(low, high);
        }
    }
    if (!token.negated && ranges.empty()) {
        re += "[^\\x{0}-\\x{10FFFF}]"; // a class of "/" alone matches nothing
        return;
    }
    // A negated class adds "/" to what it excludes, so "[!a]" never matches "/". A negated class
    // left with no ranges becomes "[^/]", which matches any one character except a slash.
    re += token.negated ? "[^/" : "[";
    for (auto [low, high] : ranges) {
        append_escaped(re, low);
        if (high != low) {
            re += '-';
            append_escaped(re, high);
        }
    }
    re += ']';
}

// Branches of a group go back through this same function, each into its own string.
void append_tokens(std::string& re, Tokens const& tokens) {
    for (Token const& token : tokens) {
        switch (token.kind) {
            case Token::Kind::Literal:
                append_escaped(re, token.literal);
                break;
            case Token::Kind::Any:
                re += "[^/]";
                break;
            case Token::Kind::ZeroOrMore:
                re += "[^/]*";
                break;
            case Token::Kind::RecursivePrefix:
                re += "(?:/?|.*/)";
                break;
            case Token::Kind::RecursiveSuffix:
                re += "/.*";
                break;
            case Token::Kind::RecursiveZeroOrMore:
                re += "(?:/|/.*/)";
                break;
            case Token::Kind::Class:
                append_class(re, token);
                break;
            case Token::Kind::Alternates: {
                std::vector<std::string> parts;
                for (Tokens const& branch : token.alternatives) {
                    std::string part;
                    append_tokens(part, branch);
                    // A branch that writes nothing adds no alternative, and a group left with no
                    // alternatives appends nothing at all.
                    if (!part.empty()) parts.push_back(std::move(part));
                }
                if (parts.empty()) break;
                re += "(?:";
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    if (i > 0) re += '|';
                    re += parts[i];
                }
                re += ')';
                break;
            }
        }
    }
}

} // namespace

// The program is held behind a shared pointer, so copies of a GlobPattern share one compiled
// regex.
GlobPattern::GlobPattern(std::string text, std::shared_ptr<re2::RE2 const> program)
    : text_(std::move(text)), program_(std::move(program)) {}

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
    Parser parser(glob_pattern_decode(pattern));
    TRY_ASSIGN(Tokens const tokens, parser.parse());

    // "(?s)" lets "." in the recursive forms match a newline as well.
    std::string re = "(?s)";
    if (tokens.size() == 1 && tokens[0].kind == Token::Kind::RecursivePrefix)
        re += ".*"; // "**" alone matches everything
    else
        append_tokens(re, tokens);

    RE2::Options options;
    // Errors are read through error() instead of being written to the log.
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    auto program = std::make_shared<RE2 const>(re, options);
    if (!program->ok()) return std::unexpected(program->error());
    return GlobPattern(std::string(pattern), std::move(program));
}

bool GlobPattern::matches(std::string_view path) const {
    // FullMatch anchors both ends, so the whole path has to match, not just a part of it.
    if (korvane::text::is_valid_utf8(path)) return RE2::FullMatch(path, *program_);
    // Each ill-formed byte becomes U+FFFD, just as when the pattern was decoded, so the path can
    // be matched in UTF-8 mode.
    std::string lossy;
    for (char32_t c : glob_pattern_decode(path)) korvane::text::append_utf8(lossy, c);
    return RE2::FullMatch(lossy, *program_);
}

} // namespace nimbrell::world
