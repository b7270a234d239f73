#include "engine/capabilities/world/line_searcher.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/io/fd.hpp"
#include "engine/capabilities/world/search_walker.hpp"
#include "engine/capabilities/world/unicode_classes.hpp"

namespace nimbrell::world {

namespace {

using korvane::io::UniqueFd;

constexpr std::size_t npos = std::string_view::npos;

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
                    if (close == npos) break; // a literal "{"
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
                i_ = close == npos ? p_.size() : close + 1;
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
            i_ = close == npos ? p_.size() : close + 1;
        } else if ((e == 'p' || e == 'P') && i_ < p_.size()) {
            ++i_;
        } else if (e == 'Q') {
            std::size_t const end = p_.find("\\E", i_);
            i_ = end == npos ? p_.size() : end + 2;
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
                i_ = close == npos ? i_ + 1 : close + 2;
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

int hex_value(char c) {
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
            if (close != npos && close > i + 2 && close - (i + 2) <= 8) {
                value = 0;
                for (std::size_t k = i + 2; k < close && value >= 0; ++k)
                    value = hex_value(p[k]) < 0 ? -1 : value * 16 + hex_value(p[k]);
                i = close;
            }
        } else if (e == 'x' && i + 2 < p.size() && hex_value(p[i + 1]) >= 0 && hex_value(p[i + 2]) >= 0) {
            value = hex_value(p[i + 1]) * 16 + hex_value(p[i + 2]);
            i += 2;
        } else if (e >= '0' && e <= '7') {
            value = e - '0';
            for (int k = 0; k < 2 && i + 1 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '7'; ++k)
                value = value * 8 + (p[++i] - '0');
        } else if (e == 'Q') {
            std::size_t const end = p.find("\\E", i + 1);
            std::string_view const quoted = p.substr(i + 1, end == npos ? npos : end - (i + 1));
            if (!in_class && quoted.find('\n') != npos) return true;
            i = end == npos ? p.size() : end + 1;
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

LineSearchError error_at(std::string_view what, std::filesystem::path const& path, int error_number) {
    std::string message{what};
    message += ' ';
    message += path.string();
    message += ": ";
    message += std::generic_category().message(error_number);
    return LineSearchError{std::move(message), error_number};
}

void append_utf8(char*& out, char32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The number of line feeds in [from, to). Counting is the one pass every byte of a searched file
// may need (line numbers), so it goes 16 bytes at a time; the plain loop was a third of a search.
std::uint64_t count_line_feeds(char const* from, char const* to) {
    std::uint64_t count = 0;
#if defined(__SSE2__)
    __m128i const feed = _mm_set1_epi8('\n');
    while (to - from >= 16) {
        // Up to 255 blocks before the byte-wise counters could overflow.
        __m128i sums = _mm_setzero_si128();
        int blocks = 0;
        while (to - from >= 16 && blocks < 255) {
            __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from));
            sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(bytes, feed));
            from += 16;
            ++blocks;
        }
        __m128i const wide = _mm_sad_epu8(sums, _mm_setzero_si128());
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(wide)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(wide, wide)));
    }
#endif
    for (; from < to; ++from) count += *from == '\n';
    return count;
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

// The bytes of a file as they are searched: the encoding chosen by its byte-order mark, the mark
// itself removed. UTF-16 is transcoded to UTF-8; an unpaired surrogate or an odd last byte
// becomes U+FFFD.
class FileReader {
public:
    explicit FileReader(int fd) : fd_(fd) {}

    // Fills dst[0..capacity) with at least one byte; returns the count, 0 at the end of the file,
    // or -errno. `capacity` is at least 4.
    ssize_t fill(char* dst, std::size_t capacity) {
        if (!sniffed_) return first_fill(dst, capacity);
        if (encoding_ == Encoding::Raw) return read_some(dst, capacity);
        return transcode(dst, capacity);
    }

private:
    enum class Encoding : std::uint8_t { Raw, Utf16Le, Utf16Be };

    ssize_t read_some(char* dst, std::size_t capacity) {
        for (;;) {
            ssize_t const n = ::read(fd_, dst, capacity);
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? -errno : n;
        }
    }

    // The first read goes straight into the caller's buffer (one read per small file, not a
    // separate peek for the mark); a mark found at its start is dropped (UTF-8) or hands the
    // bytes to the transcoder (UTF-16).
    ssize_t first_fill(char* dst, std::size_t capacity) {
        sniffed_ = true;
        std::size_t have = 0;
        while (have < 3) {
            ssize_t const n = read_some(dst + have, capacity - have);
            if (n < 0) return n;
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        std::string_view const start(dst, have);
        if (start.starts_with("\xEF\xBB\xBF")) {
            std::memmove(dst, dst + 3, have - 3);
            have -= 3;
            return have > 0 ? static_cast<ssize_t>(have) : read_some(dst, capacity);
        }
        if (start.starts_with("\xFF\xFE") || start.starts_with("\xFE\xFF")) {
            encoding_ = start[0] == '\xFF' ? Encoding::Utf16Le : Encoding::Utf16Be;
            pending_.assign(start.begin() + 2, start.end());
            return transcode(dst, capacity);
        }
        return static_cast<ssize_t>(have);
    }

    ssize_t transcode(char* dst, std::size_t capacity) {
        char* out = dst;
        char* const limit = dst + capacity;
        for (;;) {
            // Decode whole code units while there is room for the longest sequence.
            while (pending_used_ + 2 <= pending_.size() && limit - out >= 4) {
                auto const b0 = static_cast<unsigned char>(pending_[pending_used_]);
                auto const b1 = static_cast<unsigned char>(pending_[pending_used_ + 1]);
                char16_t const unit = encoding_ == Encoding::Utf16Le ? static_cast<char16_t>(b0 | (b1 << 8))
                                                                     : static_cast<char16_t>((b0 << 8) | b1);
                pending_used_ += 2;
                if (high_surrogate_ != 0) {
                    char16_t const high = std::exchange(high_surrogate_, 0);
                    if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        append_utf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
                        continue;
                    }
                    append_utf8(out, 0xFFFD);
                    if (limit - out < 4) {
                        pending_used_ -= 2; // decode this unit on the next call
                        break;
                    }
                }
                if (unit >= 0xD800 && unit <= 0xDBFF)
                    high_surrogate_ = unit;
                else if (unit >= 0xDC00 && unit <= 0xDFFF)
                    append_utf8(out, 0xFFFD);
                else
                    append_utf8(out, unit);
            }
            if (out > dst) return out - dst;
            if (eof_) {
                // What is left at the end: an unpaired high surrogate, an odd byte.
                bool const dangling = high_surrogate_ != 0 || pending_used_ < pending_.size();
                high_surrogate_ = 0;
                pending_used_ = pending_.size();
                if (!dangling) return 0;
                append_utf8(out, 0xFFFD);
                return out - dst;
            }
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_used_));
            pending_used_ = 0;
            std::size_t const old = pending_.size();
            pending_.resize(old + 64 * 1024);
            ssize_t const n = read_some(pending_.data() + old, pending_.size() - old);
            if (n < 0) {
                pending_.resize(old);
                return n;
            }
            pending_.resize(old + static_cast<std::size_t>(n));
            if (n == 0) eof_ = true;
        }
    }

    int fd_;
    bool sniffed_ = false;
    Encoding encoding_ = Encoding::Raw;
    std::string pending_; // UTF-16 bytes not yet decoded
    std::size_t pending_used_ = 0;
    char16_t high_surrogate_ = 0;
    bool eof_ = false;
};

// The search of one file over the searcher's buffer. Invariants: buffer[0] starts a line;
// [0, end_) holds data, lines before pos_ are done, pos_ starts a line. Line numbers are counted
// lazily: counted_ (at most pos_) starts the line numbered line_, and the stretch after it is
// counted only when a number is needed or the bytes are about to leave the buffer, so a file
// without a match, the common case, is never counted at all.
class FileSearch {
public:
    FileSearch(std::vector<char>& buffer, LineMatcher const& matcher, LineSink& sink, std::uint64_t context,
               FileReader& reader)
        : buffer_(buffer), matcher_(matcher), program_(matcher.program()), sink_(sink), context_(context),
          reader_(reader) {
        if (buffer_.size() < line_buffer_start_bytes) buffer_.resize(line_buffer_start_bytes);
    }

    // 0 when done (end of file or the sink stopped), else -errno, or 1 for an over-long line.
    int run() {
        for (;;) {
            std::size_t region_end = pos_;
            if (eof_) {
                region_end = end_;
            } else if (end_ > pos_) {
                void const* last = ::memrchr(data() + pos_, '\n', end_ - pos_);
                if (last != nullptr) region_end = static_cast<std::size_t>(static_cast<char const*>(last) - data()) + 1;
            }
            if (region_end > pos_ && !process(region_end)) return 0;
            if (eof_) return 0;
            if (!make_room()) return 1;
            ssize_t const n = reader_.fill(data() + end_, buffer_.size() - end_);
            if (n < 0) return static_cast<int>(n);
            if (n == 0) {
                eof_ = true;
                continue;
            }
            // The first NUL ends the file: the search goes on as if nothing came after it.
            void const* nul = std::memchr(data() + end_, '\0', static_cast<std::size_t>(n));
            if (nul != nullptr) {
                end_ = static_cast<std::size_t>(static_cast<char const*>(nul) - data());
                eof_ = true;
            } else {
                end_ += static_cast<std::size_t>(n);
            }
        }
    }

private:
    char* data() { return buffer_.data(); }

    std::uint64_t count_lines(std::size_t from, std::size_t to) { return count_line_feeds(data() + from, data() + to); }

    // The number of the line that starts at `at` (a line start at or after counted_).
    std::uint64_t line_number_at(std::size_t at) {
        line_ += count_lines(counted_, at);
        counted_ = at;
        return line_;
    }

    // The end of the line starting at `from`: past its line feed, or `limit` for a last line.
    std::size_t line_end(std::size_t from, std::size_t limit) {
        void const* lf = std::memchr(data() + from, '\n', limit - from);
        return lf == nullptr ? limit : static_cast<std::size_t>(static_cast<char const*>(lf) - data()) + 1;
    }

    // Where the context before the line at `at` starts: up to context_ lines back, never into
    // lines already reported or dropped from the buffer.
    std::size_t context_start(std::size_t at) {
        std::size_t start = at;
        for (std::uint64_t k = 0; k < context_ && start > reported_end_; ++k) {
            // The line before `start` ends with the line feed at start - 1.
            std::size_t const search_to = start - 1;
            void const* lf = search_to > reported_end_
                                 ? ::memrchr(data() + reported_end_, '\n', search_to - reported_end_)
                                 : nullptr;
            start = lf == nullptr ? reported_end_ : static_cast<std::size_t>(static_cast<char const*>(lf) - data()) + 1;
        }
        return start;
    }

    // The start of the first line in [from, to) with a match, or npos.
    std::size_t find_match(std::size_t from, std::size_t to) {
        re2::StringPiece const text(data() + from, to - from);
        if (!matcher_.may_match(std::string_view(text.data(), text.size()))) return npos;
        re2::StringPiece found;
        if (!program_.Match(text, 0, text.size(), RE2::UNANCHORED, &found, 1)) return npos;
        auto const at = static_cast<std::size_t>(found.data() - text.data());
        // An empty match after the last line feed belongs to a line not yet read.
        if (at == text.size() && (text.empty() || text[text.size() - 1] == '\n')) return npos;
        void const* lf = at == 0 ? nullptr : ::memrchr(text.data(), '\n', at);
        return from + (lf == nullptr ? 0 : static_cast<std::size_t>(static_cast<char const*>(lf) - text.data()) + 1);
    }

    bool report(bool is_match, std::uint64_t number, std::size_t from, std::size_t to) {
        std::string_view const line(data() + from, to - from);
        reported_end_ = to;
        last_reported_ = number;
        return is_match ? sink_.matched(number, line) : sink_.context(number, line);
    }

    // Searches the complete lines of [pos_, region_end); false when the sink stopped.
    bool process(std::size_t region_end) {
        while (pos_ < region_end) {
            std::size_t const match = find_match(pos_, region_end);
            std::size_t const upto = match == npos ? region_end : match;
            while (after_left_ > 0 && pos_ < upto) {
                std::size_t const end = line_end(pos_, upto);
                --after_left_;
                if (!report(false, line_number_at(pos_), pos_, end)) return false;
                pos_ = end;
            }
            if (match == npos) {
                pos_ = region_end;
                return true;
            }
            pos_ = match;
            std::uint64_t const match_line = line_number_at(pos_);

            std::size_t before = context_start(pos_);
            std::uint64_t number = match_line - count_lines(before, pos_);
            if (context_ > 0 && last_reported_ != 0 && number != last_reported_ + 1) {
                if (!sink_.context_break()) return false;
            }
            while (before < pos_) {
                std::size_t const end = line_end(before, pos_);
                if (!report(false, number, before, end)) return false;
                before = end;
                ++number;
            }
            std::size_t const end = line_end(pos_, region_end);
            bool const go_on = report(true, match_line, pos_, end);
            pos_ = end;
            after_left_ = context_;
            if (!go_on) return false;
        }
        return true;
    }

    // Drops what is no longer needed from the front and, when the buffer is still full, grows it
    // within the limit. False when it cannot grow: a line (and its kept context) is too long.
    bool make_room() {
        std::size_t const keep = context_start(pos_);
        if (keep > 0) {
            // Lines about to leave the buffer are counted now or never.
            if (counted_ < keep) (void)line_number_at(keep);
            std::memmove(data(), data() + keep, end_ - keep);
            end_ -= keep;
            pos_ -= keep;
            counted_ -= keep;
            reported_end_ = reported_end_ > keep ? reported_end_ - keep : 0;
        }
        if (end_ + 4 <= buffer_.size()) return true;
        if (buffer_.size() >= line_buffer_limit_bytes) return false;
        buffer_.resize(std::min(buffer_.size() * 2, line_buffer_limit_bytes));
        return true;
    }

    std::vector<char>& buffer_;
    LineMatcher const& matcher_;
    RE2 const& program_;
    LineSink& sink_;
    std::uint64_t context_;
    FileReader& reader_;
    std::size_t end_ = 0;
    std::size_t pos_ = 0;
    bool eof_ = false;
    std::uint64_t line_ = 1; // the number of the line starting at counted_
    std::size_t counted_ = 0;
    std::size_t reported_end_ = 0;    // end of the last reported line, or 0 (the buffer's start)
    std::uint64_t last_reported_ = 0; // its number, 0 before the first
    std::uint64_t after_left_ = 0;
};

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
    if (options.literal ? pattern.find('\n') != npos : asks_for_line_feed(pattern))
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

LineSearcher::LineSearcher(std::uint64_t context_lines) : context_lines_(context_lines) {}

std::expected<void, LineSearchError> LineSearcher::search_file(LineMatcher const& matcher,
                                                               std::filesystem::path const& path, LineSink& sink) {
    // O_NONBLOCK: a named pipe put in place of the file after the walk looked at it would hold
    // the open until a writer came; only a regular file is searched.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(error_at("cannot open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(error_at("cannot read", path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(LineSearchError{path.string() + ": not a regular file", 0});
    int const flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(error_at("cannot read", path, errno));
    FileReader reader(fd.get());
    FileSearch search(buffer_, matcher, sink, context_lines_, reader);
    int const outcome = search.run();
    if (outcome == 1) {
        return std::unexpected(LineSearchError{path.string() + ": a line is longer than the " +
                                                   std::to_string(line_buffer_limit_bytes) + "-byte line buffer",
                                               0});
    }
    if (outcome < 0) return std::unexpected(error_at("cannot read", path, -outcome));
    return {};
}

LineSearcher build_line_searcher(std::uint64_t context_lines) {
    return LineSearcher(context_lines);
}

bool resolves_within(std::filesystem::path const& path, std::filesystem::path const& folder) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return false;
    std::string_view const target = resolved.get();
    std::string_view base = folder.native();
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (!target.starts_with(base)) return false;
    // Component by component: /work/project2 is not inside /work/project.
    return target.size() == base.size() || base == "/" || target[base.size()] == '/';
}

} // namespace nimbrell::world

namespace nimbrell::grep {

LineCollector::LineCollector(std::filesystem::path path, LineSearchResults& results, std::uint64_t limit)
    : path_(std::move(path)), results_(results), limit_(limit) {}

bool LineCollector::matched(std::uint64_t line_number, std::string_view line) {
    results_.records.push_back(LineRecord{LineRecordKind::Match, line_number, path_, std::string(line)});
    ++results_.match_count;
    return results_.match_count < limit_;
}

bool LineCollector::context(std::uint64_t line_number, std::string_view line) {
    results_.records.push_back(LineRecord{LineRecordKind::Context, line_number, path_, std::string(line)});
    return true;
}

bool LineCollector::context_break() {
    results_.records.push_back(LineRecord{LineRecordKind::Break, 0, {}, {}});
    return true;
}

namespace {

// The most threads that search files at once. Files go to them in batches, since most files of a
// tree are small and a hand-over per file cost more in waking threads than searching them; the
// first few go one by one, so that a search of a few large files still spreads over the threads.
// The window bounds how far the walk runs ahead of the merge, and with it the results held for
// files not yet merged.
constexpr unsigned most_search_threads = 8;
constexpr std::size_t batch_files = 64;
constexpr std::size_t window_batches = 64;

// Tells the processor that this thread spins waiting for another.
inline void pause() {
#if defined(__SSE2__)
    _mm_pause();
#endif
}

// Collects the lines of one file into its own results, up to `limit` matches, and gives up the
// file early once the run has no use for it any more.
class FileCollector final : public world::LineSink {
public:
    FileCollector(std::filesystem::path const& path, LineSearchResults& results, std::uint64_t limit,
                  std::atomic<bool> const& abandoned)
        : path_(path), results_(results), limit_(limit), abandoned_(abandoned) {}

    bool matched(std::uint64_t line_number, std::string_view line) override {
        results_.records.push_back(LineRecord{LineRecordKind::Match, line_number, path_, std::string(line)});
        ++results_.match_count;
        return results_.match_count < limit_ && !abandoned_.load(std::memory_order_relaxed);
    }

    bool context(std::uint64_t line_number, std::string_view line) override {
        results_.records.push_back(LineRecord{LineRecordKind::Context, line_number, path_, std::string(line)});
        return !abandoned_.load(std::memory_order_relaxed);
    }

    bool context_break() override {
        results_.records.push_back(LineRecord{LineRecordKind::Break, 0, {}, {}});
        return !abandoned_.load(std::memory_order_relaxed);
    }

private:
    std::filesystem::path const& path_;
    LineSearchResults& results_;
    std::uint64_t limit_;
    std::atomic<bool> const& abandoned_;
};

// A run whose files are searched by several threads while its outcome stays that of searching
// them one after another in walk order. The calling thread walks, queues the entries that may be
// files in batches into a window of numbered slots, and merges finished slots in walk order; worker
// threads take slots in order, settle which entries are files to search (links, the job's file
// predicate) and search each into its own results. The merge cuts the file
// that reaches the limit after the limit's match (where a one-by-one search would have stopped it)
// and then ends the run: files queued behind it were searched ahead for nothing and are dropped
// unmerged. Cancellation is tested before a file is started, by whoever starts it; the merge ends
// at the first file that was not started, so the run holds whole files in walk order.
class ParallelLineSearch {
public:
    explicit ParallelLineSearch(LineSearchJob const& job)
        : job_(job), slots_(window_batches),
          thread_limit_(std::clamp(std::thread::hardware_concurrency(), 1u, most_search_threads)),
          own_searcher_(world::build_line_searcher(job.context_lines)) {}

    ParallelLineSearch(ParallelLineSearch const&) = delete;
    ParallelLineSearch& operator=(ParallelLineSearch const&) = delete;

    // Workers are told to stop and joined whatever way the run ends, so none outlives the job.
    ~ParallelLineSearch() { shut_down(); }

    LineSearchRun run() {
        world::SearchWalker walker = world::build_search_walker(job_.root, job_.dir_skip);
        std::vector<FileWork> batch;
        batch.reserve(batch_files);
        std::uint64_t files_queued = 0;
        while (std::optional<world::WalkEntry> entry = walker.next()) {
            if (finished_ || job_.cancel.is_cancelled()) break;
            if (entry->kind == world::EntryKind::Directory) continue;
            // Whether it is a file to search is settled by the thread that searches it, so that
            // the walk is all this thread does.
            batch.push_back(FileWork{std::move(entry->path), entry->kind});
            ++files_queued;
            if (batch.size() >= batch_files || files_queued <= thread_limit_) {
                queue(std::move(batch));
                batch.clear(); // moved from: empty it for the next batch
                batch.reserve(batch_files);
            }
        }
        if (!batch.empty()) queue(std::move(batch));
        // The walk is over: what is queued is merged (or dropped, once the run finished).
        std::unique_lock lock(mutex_);
        while (!finished_ && merged_ < queued_) merge_or_wait(lock);
        lock.unlock();
        shut_down();
        if (failure_) std::rethrow_exception(failure_);
        return std::move(run_);
    }

private:
    // What became of a queued entry.
    enum class FileState : std::uint8_t {
        NotStarted, // the run was cancelled (or had ended) before it
        Skipped,    // no regular file, or one the job leaves out: not searched
        Searched,
    };

    // One entry of a batch and what its search found.
    struct FileWork {
        std::string walked_path;
        world::EntryKind kind = world::EntryKind::Other;
        std::filesystem::path path;
        LineSearchResults results;
        FileState state = FileState::NotStarted;
    };

    enum class SlotState : std::uint8_t { Queued, Searching, Searched };

    struct Slot {
        std::vector<FileWork> files;
        std::exception_ptr failure;
        SlotState state = SlotState::Queued;
    };

    Slot& slot(std::uint64_t number) { return slots_[number % slots_.size()]; }

    // Puts a batch in the window, first making room by merging, and lets a worker know.
    void queue(std::vector<FileWork> files) {
        // The workers hold the lock only for a moment: waiting for it by spinning a little
        // spares the walk a sleep and a wake-up on most hand-overs.
        std::unique_lock lock(mutex_, std::defer_lock);
        for (int spin = 0; spin < 256 && !lock.try_lock(); ++spin) pause();
        if (!lock.owns_lock()) lock.lock();
        while (!finished_ && queued_ - merged_ >= slots_.size()) merge_or_wait(lock);
        if (finished_) return;
        Slot& s = slot(queued_);
        s.files = std::move(files);
        s.failure = nullptr;
        s.state = SlotState::Queued;
        ++queued_;
        if (idle_workers_ > 0) work_ready_.notify_one();
        if (queued_ - taken_ > idle_workers_ && workers_.size() < thread_limit_) {
            // Threads start only as work waits for them: a search of one file costs one thread.
            try {
                workers_.emplace_back([this] { work(); });
            } catch (std::system_error const&) {
                // No more threads to be had: the ones running, or this thread, do the searching.
            }
        }
    }

    // Merges the next slot when it is done; otherwise searches it here when no worker has taken
    // it yet, or waits for the worker that has.
    void merge_or_wait(std::unique_lock<std::mutex>& lock) {
        Slot& head = slot(merged_);
        switch (head.state) {
            case SlotState::Searched:
                merge(head, lock);
                return;
            case SlotState::Queued:
                ++taken_;
                head.state = SlotState::Searching;
                search(merged_, own_searcher_, lock);
                return;
            case SlotState::Searching:
                slot_done_.wait(lock);
                return;
        }
    }

    // Appends a finished slot to the run as a one-by-one search would have collected it.
    void merge(Slot& head, std::unique_lock<std::mutex>& lock) {
        ++merged_;
        if (head.failure) {
            failure_ = head.failure;
            finish();
            return;
        }
        std::vector<FileWork> files = std::move(head.files);
        lock.unlock();
        bool done = false;
        for (FileWork& file : files) {
            if (file.state == FileState::NotStarted) {
                done = true; // cancelled before this file was started: nothing after it counts either
                break;
            }
            if (file.state == FileState::Skipped) continue;
            ++run_.files_searched;
            std::vector<LineRecord>& out = run_.results.records;
            for (LineRecord& record : file.results.records) {
                bool const is_match = record.kind == LineRecordKind::Match;
                out.push_back(std::move(record));
                if (is_match && ++run_.results.match_count >= job_.limit) break;
            }
            if (run_.results.match_count >= job_.limit) {
                done = true;
                break;
            }
        }
        lock.lock();
        merged_matches_.store(run_.results.match_count, std::memory_order_relaxed);
        if (done) finish();
    }

    // Ends the run: no batch is queued or started any more, searches under way are given up.
    void finish() {
        finished_ = true;
        abandoned_.store(true, std::memory_order_relaxed);
        work_ready_.notify_all();
    }

    // Searches the files of a slot taken by this thread; called and returns with the lock held.
    void search(std::uint64_t number, world::LineSearcher& searcher, std::unique_lock<std::mutex>& lock) {
        Slot& s = slot(number);
        lock.unlock();
        // The merge takes at most what the limit leaves, and what it leaves only shrinks; the
        // files before this one in the batch are merged before it.
        std::uint64_t budget = job_.limit - merged_matches_.load(std::memory_order_relaxed);
        try {
            for (FileWork& file : s.files) {
                if (budget == 0 || abandoned_.load(std::memory_order_relaxed) || job_.cancel.is_cancelled()) break;
                file.path = std::filesystem::path(std::move(file.walked_path));
                if (!wanted(file)) {
                    file.state = FileState::Skipped;
                    file.path = std::filesystem::path();
                    continue;
                }
                file.state = FileState::Searched;
                FileCollector collector(file.path, file.results, budget, abandoned_);
                // A failed file keeps what it gave; the error itself is not the caller's concern.
                (void)searcher.search_file(job_.matcher, file.path, collector);
                file.path = std::filesystem::path(); // freed here, where it was made, not by the merge
                budget -= std::min(budget, file.results.match_count);
            }
        } catch (...) {
            s.failure = std::current_exception();
        }
        lock.lock();
        s.state = SlotState::Searched;
        // Only the slot next in line can let the merge go on.
        if (number == merged_) slot_done_.notify_one();
    }

    // Whether a walked entry is a file the job searches.
    bool wanted(FileWork const& file) const {
        if (file.kind != world::EntryKind::File) {
            // Links are followed here; whatever cannot be looked at is no file.
            struct stat st {};
            if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
            // The walk stays inside its root, but a link may point anywhere: where the job is
            // confined, it is searched only when its target lies inside too.
            if (job_.confine_to && !world::resolves_within(file.path, *job_.confine_to)) return false;
        }
        return !job_.file_skip || !(*job_.file_skip)(file.path);
    }

    void work() {
        world::LineSearcher searcher = world::build_line_searcher(job_.context_lines);
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!finished_ && taken_ == queued_) {
                ++idle_workers_;
                work_ready_.wait(lock);
                --idle_workers_;
            }
            if (finished_) return;
            std::uint64_t const number = taken_++;
            slot(number).state = SlotState::Searching;
            search(number, searcher, lock);
        }
    }

    // Ends the run if it is still going, and joins the workers.
    void shut_down() {
        {
            std::lock_guard lock(mutex_);
            finish();
        }
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
    }

    LineSearchJob const& job_;
    std::vector<Slot> slots_;
    unsigned const thread_limit_;
    world::LineSearcher own_searcher_;
    LineSearchRun run_;

    std::mutex mutex_;
    std::condition_variable work_ready_; // a slot was queued, or the run finished
    std::condition_variable slot_done_;  // the slot next to merge was searched
    std::uint64_t queued_ = 0;           // slots ever queued; slot n lives at n % window
    std::uint64_t taken_ = 0;            // slots a thread has started on
    std::uint64_t merged_ = 0;           // slots merged
    std::size_t idle_workers_ = 0;
    bool finished_ = false;               // the limit reached, cancelled, failed or done: nothing more is merged
    std::atomic<bool> abandoned_ = false; // `finished_` for searches under way
    std::atomic<std::uint64_t> merged_matches_ = 0;
    std::exception_ptr failure_;
    std::vector<std::thread> workers_;
};

} // namespace

LineSearchRun run_line_search(LineSearchJob job) {
    if (job.limit == 0) return {};
    ParallelLineSearch search(job);
    return search.run();
}

} // namespace nimbrell::grep
