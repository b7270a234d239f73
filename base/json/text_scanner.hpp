// The lexical layer of the JSON text reader: whitespace, literals, numbers, strings, skipping of
// unwanted values, the punctuation between members and elements, the nesting limit, and where
// each error is placed. Used by base/json/reader.cpp only.
//
// Errors are worded and placed the way the engine's wire format fixes them (its texts were first
// produced by Rust's serde_json, and stored conversations and tool results hold them):
// - an error found at a byte not yet taken is placed at that byte ("peek" placement): column =
//   1-based column of the byte, or of the last byte when the text has ended;
// - an error found after taking bytes (a bad escape, a number out of range, a value of the wrong
//   type) is placed at the last byte taken: column = bytes taken on the current line, so 0 right
//   after a line feed;
// - an error raised for a whole record, list or map (a missing or repeated field, a wrong length)
//   has no place of its own; the container that ends then places it where reading stopped.
//
// The scanner reads one pass over the bytes and never builds a tree. It keeps the first failure;
// every function that can fail returns false after recording it.
#pragma once

#include "base/json/read_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::json {

class TextScanner {
public:
    // A JSON number as parsed: a non-negative integer that fits 64 bits, a negative one that fits,
    // or else a double ("-0" is the double -0.0, integers past 64 bits are doubles).
    struct Number {
        enum class Form : std::uint8_t { Unsigned, Signed, Float };
        Form form = Form::Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    // Nesting of arrays and objects allowed: the 128th level fails.
    static constexpr int max_depth = 128;

    explicit TextScanner(std::string_view text)
        : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

    // The next byte, or -1 at the end.
    [[nodiscard]] int peek() const { return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1; }
    // Takes the next byte (there must be one).
    void eat() { ++cur_; }
    // Skips space, tab, line feed and carriage return; returns peek().
    int skip_whitespace() {
        while (cur_ < end_) {
            char const c = *cur_;
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++cur_;
        }
        return -1;
    }

    // The recorded failure.
    [[nodiscard]] ReadError& error() { return error_; }
    // Records `message` placed at the last byte taken.
    bool fail(std::string message);
    // Records `message` placed at the next byte.
    bool fail_at_peek(std::string message);
    // Records `message` without a place (a container places it).
    bool fail_unplaced(std::string message);
    // Gives `error` the place of the last byte taken, unless it has one.
    void place(ReadError& error) const;

    // Reads the rest of a literal whose first letter was taken ("ull" after 'n').
    bool parse_ident(std::string_view rest);
    // Reads a number whose sign, if any, was taken.
    bool parse_number(bool positive, Number& out);
    // Reads a string whose opening quote was taken; `out` views the text or an internal buffer
    // that the next string read replaces. Escapes are decoded; the bytes must be valid UTF-8.
    bool parse_string(std::string_view& out);
    // Skips one well-formed value of any depth (no nesting limit: nothing is built).
    bool skip_value();

    // ':' between a key and its value.
    bool parse_colon();
    // The next key of an object whose '{' was taken; `has` false at the closing brace (not taken).
    bool next_key(bool& first, bool& has, std::string_view& key);
    // Whether an array whose '[' was taken has another element (taking the comma before it).
    bool has_next_element(bool& first, bool& has);
    // The closing bracket of an array whose elements were read.
    bool end_array();
    // The closing brace of an object whose members were read.
    bool end_object();
    // Only whitespace may follow the value.
    bool end_of_text();

    // Enters an array or object (at its bracket, not yet taken), within the nesting limit.
    bool enter() {
        if (--remaining_depth_ == 0) return fail_at_peek("recursion limit exceeded");
        return true;
    }
    // Leaves it again.
    void leave() { ++remaining_depth_; }

    // Records "invalid type: <found>, expected <expecting>" for the value at the next byte, taking
    // a scalar so as to describe it (a malformed one records its syntax error instead).
    bool invalid_type_here(std::string_view expecting);

    // A place to come back to: a reader that tries a fast reading first and, when that fails,
    // reads the same value again another way (base/json/tagged.cpp).
    struct Mark {
        char const* at;
        int remaining_depth;
    };
    [[nodiscard]] Mark mark() const { return {cur_, remaining_depth_}; }
    // Back to `mark`, with the recorded failure cleared.
    void rewind(Mark mark) {
        cur_ = mark.at;
        remaining_depth_ = mark.remaining_depth;
        error_ = {};
    }

    // Describes a number as the messages do.
    [[nodiscard]] static std::string found_number(Number const& n);

private:
    struct Position {
        std::size_t line;
        std::size_t column;
    };
    [[nodiscard]] Position position_of(char const* at) const;

    bool parse_escaped_string(char const* start, bool saw_high, std::string_view& out);
    // Room for `n` bytes at `o` (a place in scratch_); returns where `o` is after any move.
    char* scratch_room(char* o, std::size_t n);
    bool parse_escape(char*& o);
    bool parse_unicode_escape(char*& o);
    bool decode_hex_escape(std::uint16_t& out);
    bool parse_long_integer(bool positive, std::uint64_t significand, Number& out);
    bool parse_decimal(bool positive, std::uint64_t significand, int exponent_before, double& out);
    bool parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent, double& out);
    bool parse_exponent(bool positive, std::uint64_t significand, int starting_exponent, double& out);
    bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent, double& out);
    bool float_from_parts(bool positive, std::uint64_t significand, int exponent, double& out);
    bool skip_string();
    bool skip_escape();
    bool skip_number();
    bool skip_decimal();
    bool skip_exponent();

    char const* begin_;
    char const* cur_;
    char const* end_;
    int remaining_depth_ = max_depth;
    std::string scratch_; // decoded strings; used as a buffer, its size is its room
    std::vector<char> skip_stack_;
    ReadError error_;
};

} // namespace korvane::json
