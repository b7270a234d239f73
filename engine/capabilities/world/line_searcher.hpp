// Line-by-line search of one file's contents, behind the grep tool: a searcher that reports the
// matching lines of a file with the context lines around them (the pattern is line_matcher.hpp,
// the decoding encoded_reader.hpp, the search of a whole tree parallel_line_search.hpp).
//
// Searcher settings, the same for every search of the engine:
//   - lines end at a line feed; each line is matched on its own (a match never spans lines, no
//     inverted or multi-line matching); line numbers count from 1;
//   - the caller's number of context lines before and after each match; overlapping context is
//     reported once, and a break separates two groups of lines of one file that do not touch
//     (only when there is context);
//   - a byte-order mark selects the encoding: UTF-16 (either order) is searched as its UTF-8
//     transcoding, a UTF-8 mark is dropped, everything else is searched as its raw bytes;
//   - binary files: the first NUL byte ends the file, as if it stopped there (lines before it are
//     searched, the line it interrupts included up to the NUL);
//   - the line buffer starts at 64 KiB and grows to at most 10 MiB; a line that together with the
//     context kept before it does not fit makes the file fail, after what was found before it;
//   - files are read with plain reads, no memory maps; no limit on matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/capabilities/world/line_matcher.hpp"

namespace nimbrell::world {

// The first and the largest size of the line buffer.
inline constexpr std::size_t line_buffer_start_bytes = 64 * 1024;
inline constexpr std::size_t line_buffer_limit_bytes = 10 * 1024 * 1024;

// Leaves the bytes a line buffer grows by unset: a file's bytes are read into the buffer before
// they are looked at, and clearing a fresh 64 KiB buffer touched all of its pages for a search of
// a few small files.
template <class T>
struct UnclearedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnclearedAllocator<U>;
    };
    UnclearedAllocator() = default;
    template <class U>
    UnclearedAllocator(UnclearedAllocator<U> const&) noexcept {}
    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        std::construct_at(at, std::forward<Args>(args)...);
    }
};

// The bytes a searcher reads files into.
using LineBuffer = std::vector<char, UnclearedAllocator<char>>;

// Receives the collected lines of one file in file order. `line` is the line's bytes as searched,
// with its line feed when it has one. Each call answers whether the search of the file goes on.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual bool matched(std::uint64_t line_number, std::string_view line) = 0;
    virtual bool context(std::uint64_t line_number, std::string_view line) = 0;
    virtual bool context_break() = 0;
    // The file was opened and is about to be read; `size` is its size as it was looked at.
    virtual void opened(std::uint64_t /*size*/) {}
};

// Why the search of a file ended early.
struct LineSearchError {
    std::string message;  // for example "cannot open /p/a.txt: Permission denied"
    int error_number = 0; // the errno; 0 for a line too long for the buffer
};

// Searches files one at a time, reusing one line buffer; not for use from two threads at once.
class LineSearcher {
public:
    explicit LineSearcher(std::uint64_t context_lines);

    // Searches the file at `path` with `matcher`, handing lines to `sink` until the file ends or
    // the sink answers stop (a success). Lines handed over before a failure stay handed over.
    [[nodiscard]] std::expected<void, LineSearchError> search_file(LineMatcher const& matcher,
                                                                   std::filesystem::path const& path, LineSink& sink);

    // The number of context lines before and after each match.
    [[nodiscard]] std::uint64_t context_lines() const { return context_lines_; }

private:
    std::uint64_t context_lines_;
    LineBuffer buffer_;
};

// A searcher with the settings above and `context_lines` lines of context on each side.
[[nodiscard]] LineSearcher build_line_searcher(std::uint64_t context_lines);

// Whether `path`, links resolved, lies at or below `folder` (a canonical path), component by
// component; false when it cannot be resolved.
[[nodiscard]] bool resolves_within(std::filesystem::path const& path, std::filesystem::path const& folder);

} // namespace nimbrell::world
