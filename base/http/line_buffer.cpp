#include "base/http/line_buffer.hpp"

#include "base/text/utf8.hpp"

namespace korvane::http {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Length of the well-formed sequence at bytes[at], or, when there is none, the negated length of
// its maximal ill-formed subsequence (at least 1).
long sequence_at(std::string_view bytes, std::size_t at) {
    auto const lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return 1;
    long length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // shorter forms are overlong
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (in_range(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F; // beyond U+10FFFF
    } else {
        return -1;
    }
    for (long i = 1; i < length; ++i) {
        std::size_t const pos = at + static_cast<std::size_t>(i);
        if (pos >= bytes.size()) return -i;
        auto const byte = static_cast<unsigned char>(bytes[pos]);
        if (i == 1 ? !in_range(byte, low, high) : !in_range(byte, 0x80, 0xBF)) return -i;
    }
    return length;
}

} // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t at = 0;
    while (at < bytes.size()) {
        long const length = sequence_at(bytes, at);
        if (length > 0) {
            out.append(bytes.substr(at, static_cast<std::size_t>(length)));
            at += static_cast<std::size_t>(length);
        } else {
            out.append(kReplacement);
            at += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

void LineBuffer::append(std::string_view chunk) {
    // Moving the unfinished line to the front once per chunk keeps the buffer at the size of one
    // line, however long the body.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(chunk);
}

std::optional<std::string> LineBuffer::next_line() {
    std::size_t const feed = buffer_.find('\n', start_ + scanned_);
    if (feed == std::string::npos) {
        scanned_ = buffer_.size() - start_;
        return std::nullopt;
    }
    std::size_t end = feed;
    if (end > start_ && buffer_[end - 1] == '\r') --end;
    std::string line = decode_utf8_lossy(std::string_view(buffer_).substr(start_, end - start_));
    start_ = feed + 1;
    scanned_ = 0;
    return line;
}

std::string LineBuffer::take_rest() {
    std::string rest = decode_utf8_lossy(std::string_view(buffer_).substr(start_));
    clear();
    return rest;
}

void LineBuffer::clear() {
    buffer_.clear();
    start_ = 0;
    scanned_ = 0;
}

} // namespace korvane::http
