/*
 * Reads a file descriptor as a byte stream, choosing the encoding once from the first bytes. The
 * first call to fill goes through first_fill, which reads into the caller's buffer and looks for a
 * byte-order mark. Later calls either pass raw reads straight through read_some or decode UTF-16
 * through transcode. read_some is the only code that touches the descriptor, and it keeps
 * bytes_read_ and at_end_. transcode keeps undecoded bytes in pending_, a cursor pending_used_ and
 * a held high surrogate across calls, so a character split across reads or buffers still decodes
 * whole.
 */
#include "engine/capabilities/world/encoded_reader.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "base/text/utf8.hpp"

namespace nimbrell::world {

namespace text = korvane::text;

ssize_t EncodedReader::fill(char* dst, std::size_t capacity) {
    // sniffed_ is set inside first_fill, so the mark is looked for exactly once per reader, even
    // when that first call fails.
    if (!sniffed_) return first_fill(dst, capacity);
    if (encoding_ == Encoding::Raw) return read_some(dst, capacity);
    return transcode(dst, capacity);
}

ssize_t EncodedReader::read_some(char* dst, std::size_t capacity) {
    if (at_end_) return 0;
    bool made_blocking = false;
    for (;;) {
        ssize_t const n = ::read(fd_, dst, capacity);
        if (n < 0 && errno == EINTR) continue;
        // Regular files ignore O_NONBLOCK on Linux, so it is cleared only when a read says it
        // mattered (a file system that honours it). Of the status flags, F_SETFL changes only
        // O_NONBLOCK among those a read-only open sets: setting none clears it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !made_blocking) {
            made_blocking = true;
            if (::fcntl(fd_, F_SETFL, O_RDONLY) == 0) continue;
        }
        if (n < 0) return -errno;
        bytes_read_ += static_cast<std::uint64_t>(n);
        // With expected size 3000, capacity 65536 and a read of 3000, the read is short and
        // bytes_read_ reaches 3000, so at_end_ is set and the next call returns 0 without a read.
        // A read that fills the buffer never sets it, so such a file is read on.
        if (expected_size_ && n > 0 && static_cast<std::size_t>(n) < capacity && bytes_read_ == *expected_size_)
            at_end_ = true;
        return n;
    }
}

ssize_t EncodedReader::first_fill(char* dst, std::size_t capacity) {
    sniffed_ = true;
    std::size_t have = 0;
    // The UTF-8 mark is three bytes and a pipe may deliver fewer per read, so reads repeat until
    // three bytes are held or the input ends.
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
        // When the file held only the mark, nothing is left to return, so the buffer is read
        // again; the result is then data or 0 at the end, never an empty non-final fill.
        return have > 0 ? static_cast<ssize_t>(have) : read_some(dst, capacity);
    }
    if (start.starts_with("\xFF\xFE") || start.starts_with("\xFE\xFF")) {
        encoding_ = start[0] == '\xFF' ? Encoding::Utf16Le : Encoding::Utf16Be;
        // The bytes after the two-byte mark become the transcoder's first input; dst is then
        // overwritten with decoded output.
        pending_.assign(start.begin() + 2, start.end());
        return transcode(dst, capacity);
    }
    return static_cast<ssize_t>(have);
}

ssize_t EncodedReader::transcode(char* dst, std::size_t capacity) {
    char* out = dst;
    char* const limit = dst + capacity;
    constexpr auto room = static_cast<std::ptrdiff_t>(text::max_utf8_length);
    for (;;) {
        // Decode whole code units while there is room for the longest sequence.
        while (pending_used_ + 2 <= pending_.size() && limit - out >= room) {
            auto const b0 = static_cast<unsigned char>(pending_[pending_used_]);
            auto const b1 = static_cast<unsigned char>(pending_[pending_used_ + 1]);
            char16_t const unit = encoding_ == Encoding::Utf16Le ? static_cast<char16_t>(b0 | (b1 << 8))
                                                                 : static_cast<char16_t>((b0 << 8) | b1);
            pending_used_ += 2;
            if (high_surrogate_ != 0) {
                char16_t const high = std::exchange(high_surrogate_, 0);
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    out = text::encode_utf8(out,
                                            0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
                    continue;
                }
                out = text::encode_utf8(out, 0xFFFD);
                if (limit - out < room) {
                    // high_surrogate_ is already cleared, so the U+FFFD is not written again when
                    // this unit is retried.
                    pending_used_ -= 2; // decode this unit on the next call
                    break;
                }
            }
            if (unit >= 0xD800 && unit <= 0xDBFF)
                high_surrogate_ = unit;
            else if (unit >= 0xDC00 && unit <= 0xDFFF)
                out = text::encode_utf8(out, 0xFFFD);
            else
                out = text::encode_utf8(out, unit);
        }
        // Returns as soon as anything is decoded; the file is read again only when a pass produced
        // nothing.
        if (out > dst) return out - dst;
        if (eof_) {
            // What is left at the end: an unpaired high surrogate, an odd byte.
            bool const dangling = high_surrogate_ != 0 || pending_used_ < pending_.size();
            high_surrogate_ = 0;
            pending_used_ = pending_.size();
            if (!dangling) return 0;
            out = text::encode_utf8(out, 0xFFFD);
            return out - dst;
        }
        // Consumed bytes are dropped and at most one odd byte stays at the front, so the next read
        // appends up to 64 KiB after it.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_used_));
        pending_used_ = 0;
        std::size_t const old = pending_.size();
        pending_.resize(old + 64 * 1024);
        ssize_t const n = read_some(pending_.data() + old, pending_.size() - old);
        if (n < 0) {
            // The size is restored so that pending_ is left exactly as it was before the failed
            // read.
            pending_.resize(old);
            return n;
        }
        pending_.resize(old + static_cast<std::size_t>(n));
        if (n == 0) eof_ = true;
    }
}

} // namespace nimbrell::world
