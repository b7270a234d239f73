#include "engine/capabilities/world/line_searcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/io/fd.hpp"
#include "engine/capabilities/world/encoded_reader.hpp"

namespace nimbrell::world {

namespace {

using korvane::io::UniqueFd;

constexpr std::size_t npos = std::string_view::npos;

LineSearchError line_searcher_error_at(std::string_view what, std::filesystem::path const& path, int error_number) {
    std::string message{what};
    message += ' ';
    message += path.string();
    message += ": ";
    message += std::generic_category().message(error_number);
    return LineSearchError{std::move(message), error_number};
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

// The search of one file over the searcher's buffer. Invariants: buffer[0] starts a line;
// [0, end_) holds data, lines before pos_ are done, pos_ starts a line. Line numbers are counted
// lazily: counted_ (at most pos_) starts the line numbered line_, and the stretch after it is
// counted only when a number is needed or the bytes are about to leave the buffer, so a file
// without a match, the common case, is never counted at all.
class FileSearch {
public:
    FileSearch(LineBuffer& buffer, LineMatcher const& matcher, LineSink& sink, std::uint64_t context,
               EncodedReader& reader)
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

    LineBuffer& buffer_;
    LineMatcher const& matcher_;
    RE2 const& program_;
    LineSink& sink_;
    std::uint64_t context_;
    EncodedReader& reader_;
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

LineSearcher::LineSearcher(std::uint64_t context_lines) : context_lines_(context_lines) {}

std::expected<void, LineSearchError> LineSearcher::search_file(LineMatcher const& matcher,
                                                               std::filesystem::path const& path, LineSink& sink) {
    // O_NONBLOCK: a named pipe put in place of the file after the walk looked at it would hold
    // the open until a writer came; only a regular file is searched.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(line_searcher_error_at("cannot open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(line_searcher_error_at("cannot read", path, errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(line_searcher_error_at("cannot read", path, EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(LineSearchError{path.string() + ": not a regular file", 0});
    // O_NONBLOCK stays: a regular file reads the same with it, and the reader clears it should a
    // read say otherwise. Its size lets the reader end without a last read that returns nothing.
    sink.opened(static_cast<std::uint64_t>(st.st_size));
    EncodedReader reader(fd.get(), static_cast<std::uint64_t>(st.st_size));
    FileSearch search(buffer_, matcher, sink, context_lines_, reader);
    int const outcome = search.run();
    if (outcome == 1) {
        return std::unexpected(LineSearchError{path.string() + ": a line is longer than the " +
                                                   std::to_string(line_buffer_limit_bytes) + "-byte line buffer",
                                               0});
    }
    if (outcome < 0) return std::unexpected(line_searcher_error_at("cannot read", path, -outcome));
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
