#include "engine/capabilities/world/line_matcher.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/capabilities/world/unicode_classes.hpp"

namespace nimbrell::world {

namespace {

constexpr std::size_t kNoPosition = std::string_view::npos;

// RE2 has a single memory budget for its compiled program and its lazy automata; it is the sum
// of the two limits the grep tool asks for (100 MiB of program, 1,000 MiB of automaton cache).
constexpr std::int64_t regex_memory_budget = (100LL + 1000LL) * 1024 * 1024;
constexpr int regex_nesting_limit = 250;

// Measures how deeply a pattern nests, the way a parser's recursion limit counts it: every
// group, bracketed class, repetition, alternation and concatenation is one level. Only the
// structure is read; syntax errors are left to the compiler.
class NestingScanner {
public:
    explicit NestingScanner(std::string_view pattern) : p_(pattern) {}

    bool exceeds(int limit) {
        limit_ = limit;
        int const depth = alternation(0);
        return exceeded_ || depth > limit_;
    }

private:
    // `above`: the groups enclosing this point, a lower bound of its depth, so that deep nesting
    // stops the scan before it can exhaust the stack.
    int alternation(int above) {
        if (above > limit_) {
            exceeded_ = true;
            return above;
        }
        int branches = 0;
        int deepest = 0;
        for (;;) {
            deepest = std::max(deepest, concatenation(above));
            ++branches;
            if (exceeded_ || i_ >= p_.size() || p_[i_] != '|') break;
            ++i_;
        }
        return branches > 1 ? deepest + 1 : deepest;
    }

    int concatenation(int above) {
        int items = 0;
        int deepest = 0;
        while (!exceeded_ && i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
            int depth = atom(above);
            while (i_ < p_.size() && (p_[i_] == '*' || p_[i_] == '+' || p_[i_] == '?' || p_[i_] == '{')) {
                if (p_[i_] == '{') {
                    std::size_t const close = p_.find('}', i_);
                    if (close == kNoPosition) break; // a literal "{"
                    i_ = close + 1;
                } else {
                    ++i_;
                }
                if (i_ < p_.size() && p_[i_] == '?') ++i_; // lazy form of the same repetition
                ++depth;
            }
            deepest = std::max(deepest, depth);
            ++items;
        }
        return items > 1 ? deepest + 1 : deepest;
    }

    int atom(int above) {
        char const c = p_[i_++];
        if (c == '\\') {
            skip_escape();
            return 0;
        }
        if (c == '[') {
            skip_class();
            return 1;
        }
        if (c != '(') return 0;
        if (i_ < p_.size() && p_[i_] == '?') {
            // "(?flags)" sets flags and holds nothing; "(?flags:...)" and "(?P<name>...)" group.
            std::size_t j = i_ + 1;
            while (j < p_.size() && p_[j] != ')' && p_[j] != ':' && p_[j] != '<') ++j;
            if (j < p_.size() && p_[j] == ')') {
                i_ = j + 1;
                return 0;
            }
            if (j < p_.size() && p_[j] == '<') {
                std::size_t const close = p_.find('>', j);
                i_ = close == kNoPosition ? p_.size() : close + 1;
            } else {
                i_ = j < p_.size() ? j + 1 : j;
            }
        }
        int const depth = 1 + alternation(above + 1);
        if (i_ < p_.size() && p_[i_] == ')') ++i_;
        return depth;
    }

    void skip_escape() {
        if (i_ >= p_.size()) return;
        char const e = p_[i_++];
        if ((e == 'x' || e == 'p' || e == 'P') && i_ < p_.size() && p_[i_] == '{') {
            std::size_t const close = p_.find('}', i_);
            i_ = close == kNoPosition ? p_.size() : close + 1;
        } else if ((e == 'p' || e == 'P') && i_ < p_.size()) {
            ++i_;
        } else if (e == 'Q') {
            std::size_t const end = p_.find("\\E", i_);
            i_ = end == kNoPosition ? p_.size() : end + 2;
        }
    }

    void skip_class() {
        if (i_ < p_.size() && p_[i_] == '^') ++i_;
        if (i_ < p_.size() && p_[i_] == ']') ++i_;
        while (i_ < p_.size() && p_[i_] != ']') {
            if (p_[i_] == '\\') {
                ++i_;
                skip_escape();
            } else if (p_[i_] == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
                std::size_t const close = p_.find(":]", i_ + 2);
                i_ = close == kNoPosition ? i_ + 1 : close + 2;
            } else {
                ++i_;
            }
        }
        if (i_ < p_.size()) ++i_;
    }

    std::string_view p_;
    std::size_t i_ = 0;
    int limit_ = 0;
    bool exceeded_ = false;
};

int line_matcher_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether the pattern asks for a line feed outside a class ("\n", "\x0A", "\012", a raw one):
// lines are matched without their line feed, so such a pattern could never match. It is refused,
// so that the grep tool falls back to searching for the text as written ("printf(\"x\n\")").
// A line feed inside a class is merely a member that never occurs.
bool asks_for_line_feed(std::string_view p) {
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char const c = p[i];
        if (c == '\n' && !in_class) return true;
        if (c == '[' && !in_class) {
            in_class = true;
            if (i + 1 < p.size() && p[i + 1] == '^') ++i;
            if (i + 1 < p.size() && p[i + 1] == ']') ++i; // a leading "]" is a member
            continue;
        }
        if (c == ']' && in_class) {
            in_class = false;
            continue;
        }
        if (c != '\\' || i + 1 >= p.size()) continue;
        char const e = p[++i];
        int value = -1;
        if (e == 'n') {
            value = 10;
        } else if (e == 'x' && i + 1 < p.size() && p[i + 1] == '{') {
            std::size_t const close = p.find('}', i + 2);
            if (close != kNoPosition && close > i + 2 && close - (i + 2) <= 8) {
                value = 0;
                for (std::size_t k = i + 2; k < close && value >= 0; ++k)
                    value = line_matcher_hex_value(p[k]) < 0 ? -1 : value * 16 + line_matcher_hex_value(p[k]);
                i = close;
            }
        } else if (e == 'x' && i + 2 < p.size() && line_matcher_hex_value(p[i + 1]) >= 0 &&
                   line_matcher_hex_value(p[i + 2]) >= 0) {
            value = line_matcher_hex_value(p[i + 1]) * 16 + line_matcher_hex_value(p[i + 2]);
            i += 2;
        } else if (e >= '0' && e <= '7') {
            value = e - '0';
            for (int k = 0; k < 2 && i + 1 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '7'; ++k)
                value = value * 8 + (p[++i] - '0');
        } else if (e == 'Q') {
            std::size_t const end = p.find("\\E", i + 1);
            std::string_view const quoted = p.substr(i + 1, end == kNoPosition ? kNoPosition : end - (i + 1));
            if (!in_class && quoted.find('\n') != kNoPosition) return true;
            i = end == kNoPosition ? p.size() : end + 1;
        }
        if (value == 10 && !in_class) return true;
    }
    return false;
}

RE2::Options program_options(LineMatcher::Options options) {
    RE2::Options re_options;
    re_options.set_encoding(RE2::Options::EncodingUTF8);
    re_options.set_case_sensitive(!options.case_insensitive);
    // A match never runs over a line end, so a whole buffer of lines can be searched at once
    // and every match still lies within one line.
    re_options.set_never_nl(true);
    re_options.set_log_errors(false);
    re_options.set_max_mem(regex_memory_budget);
    return re_options;
}

std::shared_ptr<RE2 const> compile_program(std::string const& text, LineMatcher::Options options) {
    return std::make_shared<RE2 const>(text, program_options(options));
}

// Whether `text` holds `atom` (lower-case ASCII) with ASCII letters of either case: the first
// and last bytes are compared 16 positions at a time, the rest only where both agree. For a
// letter of the atom, `byte | 0x20` equals it exactly for its two cases and nothing else.
bool contains_folded(std::string_view text, std::string_view atom) {
    std::size_t const length = atom.size();
    if (length == 0) return true;
    if (text.size() < length) return false;
    auto fold_of = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
    auto matches_at = [&](std::size_t at) {
        for (std::size_t k = 0; k < length; ++k) {
            if (static_cast<char>(text[at + k] | fold_of(atom[k])) != atom[k]) return false;
        }
        return true;
    };
    std::size_t at = 0;
#if defined(__SSE2__)
    __m128i const first = _mm_set1_epi8(atom.front());
    __m128i const last = _mm_set1_epi8(atom.back());
    __m128i const first_fold = _mm_set1_epi8(fold_of(atom.front()));
    __m128i const last_fold = _mm_set1_epi8(fold_of(atom.back()));
    for (; at + length + 15 <= text.size(); at += 16) {
        __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + at));
        __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + at + length - 1));
        __m128i const both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_fold), first),
                                           _mm_cmpeq_epi8(_mm_or_si128(b, last_fold), last));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(both)); mask != 0; mask &= mask - 1) {
            if (matches_at(at + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
        }
    }
#endif
    for (; at + length <= text.size(); ++at) {
        if (matches_at(at)) return true;
    }
    return false;
}

} // namespace

// The literal texts a match needs, from RE2's prefilter: the program can match a text only when
// the prefilter's combination of these atoms (lower-cased by RE2) holds for the atoms found in it.
// Used only when every atom is ASCII, so that finding them needs no Unicode case folding, and
// when there are few of them.
struct LineMatcher::Prefilter {
    re2::FilteredRE2 filter{3};
    std::vector<std::string> atoms;
    // A case-insensitive "k" or "s" also matches KELVIN SIGN and LATIN SMALL LETTER LONG S, the
    // only characters beyond ASCII that RE2 folds to ASCII letters; a text holding one of them
    // is handed to the program. Watched whatever the options say: "(?i)" may sit in the pattern.
    bool watch_folded_non_ascii = false;

    static constexpr std::size_t most_atoms = 8;

    static std::shared_ptr<Prefilter const> build(std::string const& text, RE2::Options const& re_options) {
        auto prefilter = std::make_shared<Prefilter>();
        int id = 0;
        if (prefilter->filter.Add(text, re_options, &id) != RE2::NoError) return nullptr;
        prefilter->filter.Compile(&prefilter->atoms);
        std::vector<int> const none;
        std::vector<int> unfiltered;
        prefilter->filter.AllPotentials(none, &unfiltered);
        if (!unfiltered.empty() || prefilter->atoms.empty() || prefilter->atoms.size() > most_atoms) return nullptr;
        for (std::string& atom : prefilter->atoms) {
            if (std::any_of(atom.begin(), atom.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                return nullptr;
            // RE2 hands them over lower-cased already; the scan relies on it.
            for (char& c : atom) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
            if (atom.find_first_of("ks") != std::string::npos) prefilter->watch_folded_non_ascii = true;
        }
        return prefilter;
    }

    bool may_match(std::string_view text) const {
        std::vector<int> found;
        std::vector<int> potential;
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            if (!contains_folded(text, atoms[i])) continue;
            found.push_back(static_cast<int>(i));
            potential.clear();
            filter.AllPotentials(found, &potential);
            if (!potential.empty()) return true;
        }
        if (watch_folded_non_ascii) {
            return text.find("\xE2\x84\xAA") != std::string_view::npos ||
                   text.find("\xC5\xBF") != std::string_view::npos;
        }
        return false;
    }
};

LineMatcher::LineMatcher(std::shared_ptr<re2::RE2 const> program, std::shared_ptr<Prefilter const> prefilter)
    : program_(std::move(program)), prefilter_(std::move(prefilter)) {}

bool LineMatcher::may_match(std::string_view text) const {
    return prefilter_ == nullptr || prefilter_->may_match(text);
}

std::expected<LineMatcher, std::string> LineMatcher::compile(std::string_view pattern, Options options) {
    std::string text;
    if (options.literal ? pattern.find('\n') != kNoPosition : asks_for_line_feed(pattern))
        return std::unexpected(std::string("the literal '\"\\n\"' is not allowed in a regex"));
    if (options.literal) {
        text = RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
    } else {
        if (NestingScanner(pattern).exceeds(regex_nesting_limit))
            return std::unexpected(std::string("nest limit exceeded"));
        text = unicode_perl_classes(pattern);
    }
    // Anchors "^" and "$" mean the start and end of each line.
    std::shared_ptr<RE2 const> program = compile_program("(?m)" + text, options);
    if (!program->ok()) {
        // Report the error against the pattern as written, not the form with the flag in front
        // or the Unicode classes in place.
        std::shared_ptr<RE2 const> const plain = compile_program(std::string(pattern), options);
        return std::unexpected(plain->ok() ? program->error() : plain->error());
    }
    return LineMatcher(program, Prefilter::build("(?m)" + text, program_options(options)));
}

} // namespace nimbrell::world
