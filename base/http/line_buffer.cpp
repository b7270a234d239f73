#include "base/http/line_buffer.hpp"

#include "base/text/utf8.hpp"

namespace korvane::http {

std::string decode_utf8_lossy(std::string_view bytes) {
    return text::lossy_utf8(bytes);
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
