// The bytes of a file as a line search reads them: the encoding chosen by the file's byte-order
// mark, the mark itself removed. UTF-16 (either order) is transcoded to UTF-8, an unpaired
// surrogate or an odd last byte becoming U+FFFD; a UTF-8 mark is dropped; anything else is read
// as its raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace nimbrell::world {

// Reads one open file descriptor (not owned) from its start.
class EncodedReader {
public:
    explicit EncodedReader(int fd) : fd_(fd) {}

    // Fills dst[0..capacity) with at least one byte; returns the count, 0 at the end of the file,
    // or -errno. `capacity` is at least 4.
    ssize_t fill(char* dst, std::size_t capacity);

private:
    enum class Encoding : std::uint8_t { Raw, Utf16Le, Utf16Be };

    // One read into dst, retried when interrupted: the count, 0 at the end, or -errno.
    ssize_t read_some(char* dst, std::size_t capacity);
    // The first read goes straight into the caller's buffer (one read per small file, not a
    // separate peek for the mark); a mark found at its start is dropped (UTF-8) or hands the
    // bytes to the transcoder (UTF-16).
    ssize_t first_fill(char* dst, std::size_t capacity);
    // Decodes the pending UTF-16 bytes into dst, reading more of the file as needed.
    ssize_t transcode(char* dst, std::size_t capacity);

    int fd_;
    bool sniffed_ = false;
    Encoding encoding_ = Encoding::Raw;
    std::string pending_; // UTF-16 bytes not yet decoded
    std::size_t pending_used_ = 0;
    char16_t high_surrogate_ = 0;
    bool eof_ = false;
};

} // namespace nimbrell::world
