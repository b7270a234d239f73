// The bytes of a file as a line search reads them: the encoding chosen by the file's byte-order
// mark, the mark itself removed. UTF-16 (either order) is transcoded to UTF-8, an unpaired
// surrogate or an odd last byte becoming U+FFFD; a UTF-8 mark is dropped; anything else is read
// as its raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace nimbrell::world {

// Reads one open file descriptor (not owned) from its start.
class EncodedReader {
public:
    // `expected_size` is the file's size by its fstat, when known: a short read that brings the
    // bytes read to exactly that size is taken as the end of the file, which spares the read that
    // would return 0 (a file that has grown since returns more, and is read on).
    explicit EncodedReader(int fd, std::optional<std::uint64_t> expected_size = std::nullopt)
        : fd_(fd), expected_size_(expected_size) {}

    // Fills dst[0..capacity) with at least one byte; returns the count, 0 at the end of the file,
    // or -errno. `capacity` is at least 4.
    ssize_t fill(char* dst, std::size_t capacity);

private:
    enum class Encoding : std::uint8_t { Raw, Utf16Le, Utf16Be };

    // One read into dst, retried when interrupted: the count, 0 at the end, or -errno. A
    // descriptor opened non-blocking that says it would block is made blocking and read again.
    ssize_t read_some(char* dst, std::size_t capacity);
    // The first read goes straight into the caller's buffer (one read per small file, not a
    // separate peek for the mark); a mark found at its start is dropped (UTF-8) or hands the
    // bytes to the transcoder (UTF-16).
    ssize_t first_fill(char* dst, std::size_t capacity);
    // Decodes the pending UTF-16 bytes into dst, reading more of the file as needed.
    ssize_t transcode(char* dst, std::size_t capacity);

    int fd_;
    std::optional<std::uint64_t> expected_size_;
    std::uint64_t bytes_read_ = 0;
    bool at_end_ = false; // the file's end was reached by its expected size
    bool sniffed_ = false;
    Encoding encoding_ = Encoding::Raw;
    std::string pending_; // UTF-16 bytes not yet decoded
    std::size_t pending_used_ = 0;
    char16_t high_surrogate_ = 0;
    bool eof_ = false;
};

} // namespace nimbrell::world
