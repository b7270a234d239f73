#include "engine/capabilities/world/unicode_classes.hpp"

namespace nimbrell::world {

namespace {

// The members of each class, as they stand inside brackets.
constexpr std::string_view digit_members = "\\p{Nd}";
constexpr std::string_view word_members = "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view space_members =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// The length of the escape that starts at `p[i]` (a backslash) when it is copied unchanged:
// "\p{...}", "\x{...}" and the like in one piece, so that nothing inside them is read as a class.
std::size_t escape_length(std::string_view p, std::size_t i) {
    if (i + 1 >= p.size()) return 1;
    char const e = p[i + 1];
    if ((e == 'p' || e == 'P' || e == 'x') && i + 2 < p.size() && p[i + 2] == '{') {
        std::size_t const close = p.find('}', i + 3);
        return close == std::string_view::npos ? p.size() - i : close + 1 - i;
    }
    return 2;
}

class Translator {
public:
    explicit Translator(std::string_view pattern) : p_(pattern) { out_.reserve(pattern.size() + 16); }

    std::string run() {
        while (i_ < p_.size()) {
            char const c = p_[i_];
            if (c == '\\') {
                escape(false);
            } else if (c == '[') {
                bracket();
            } else {
                out_ += c;
                ++i_;
            }
        }
        return std::move(out_);
    }

private:
    // An escape at i_; inside brackets only the members are written.
    void escape(bool in_class) {
        if (i_ + 1 < p_.size()) {
            char const e = p_[i_ + 1];
            if (e == 'Q') {
                quoted();
                return;
            }
            if (class_escape(e, in_class)) {
                i_ += 2;
                return;
            }
        }
        std::size_t const n = escape_length(p_, i_);
        out_.append(p_.substr(i_, n));
        i_ += n;
    }

    // Writes the Unicode form of "\<e>" and answers true, or false for any other escape.
    bool class_escape(char e, bool in_class) {
        switch (e) {
            case 'd':
                out_ += digit_members;
                return true;
            case 'D':
                out_ += "\\P{Nd}";
                return true;
            case 'w':
            case 's': {
                std::string_view const members = e == 'w' ? word_members : space_members;
                if (in_class) {
                    out_ += members;
                } else {
                    out_ += '[';
                    out_ += members;
                    out_ += ']';
                }
                return true;
            }
            case 'W':
            case 'S': {
                // A complement cannot join other members of a class: left to RE2 there.
                if (in_class) return false;
                out_ += "[^";
                out_ += e == 'W' ? word_members : space_members;
                out_ += ']';
                return true;
            }
            default:
                return false;
        }
    }

    // "\Q...\E" (or to the end): copied as it stands, nothing inside is a class.
    void quoted() {
        std::size_t const end = p_.find("\\E", i_ + 2);
        std::size_t const stop = end == std::string_view::npos ? p_.size() : end + 2;
        out_.append(p_.substr(i_, stop - i_));
        i_ = stop;
    }

    // A bracketed class from its "[" to its "]" (or to the end of an unclosed one).
    void bracket() {
        out_ += '[';
        ++i_;
        if (i_ < p_.size() && p_[i_] == '^') {
            out_ += '^';
            ++i_;
        }
        // A "]" right after the opening is a member.
        if (i_ < p_.size() && p_[i_] == ']') {
            out_ += ']';
            ++i_;
        }
        while (i_ < p_.size()) {
            char const c = p_[i_];
            if (c == ']') {
                out_ += ']';
                ++i_;
                return;
            }
            if (c == '\\') {
                escape(true);
                continue;
            }
            if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
                // A named class ("[:alpha:]") in one piece, so that its "]" does not close ours.
                std::size_t const close = p_.find(":]", i_ + 2);
                if (close != std::string_view::npos) {
                    out_.append(p_.substr(i_, close + 2 - i_));
                    i_ = close + 2;
                    continue;
                }
            }
            out_ += c;
            ++i_;
        }
    }

    std::string_view p_;
    std::size_t i_ = 0;
    std::string out_;
};

} // namespace

std::string unicode_perl_classes(std::string_view pattern) {
    return Translator(pattern).run();
}

} // namespace nimbrell::world
