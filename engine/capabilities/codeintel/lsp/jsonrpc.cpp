/*
 * Writes and reads the language-server base framing. frame_message puts a Content-Length header in
 * front of a body. read_header_line turns one header line into a length or a verdict. FrameReader
 * buffers raw bytes through feed, and each next call walks header lines from offset_ to the blank
 * line, then hands out the body once enough bytes are buffered. stopped_ is set at most once;
 * after that, feed ignores input and next yields nothing.
 */
#include "engine/capabilities/codeintel/lsp/jsonrpc.hpp"

#include "base/text/utf8.hpp"

namespace nimbrell::lsp_jsonrpc {

std::string frame_message(std::string_view body) {
    std::string const length = std::to_string(body.size());
    std::string out;
    // The 20 extra bytes cover the 16-character header name and the CR LF CR LF separator.
    out.reserve(body.size() + length.size() + 20);
    out.append("Content-Length: ").append(length).append("\r\n\r\n").append(body);
    return out;
}

HeaderLine read_header_line(std::string_view line) {
    constexpr std::string_view name = "Content-Length:";
    if (!line.starts_with(name)) return NotALengthLine{};
    std::string_view digits = korvane::text::trim(line.substr(name.size()));
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Twenty digits are the most a 64-bit value can spell, so longer text is refused before the
    // loop; the overflow test below catches twenty-digit values above UINT64_MAX.
    if (digits.empty() || digits.size() > 20) return MalformedLength{};
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return MalformedLength{};
        std::uint64_t const digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return MalformedLength{};
        value = value * 10 + digit;
    }
    return value;
}

void FrameReader::feed(std::string_view bytes) {
    if (stopped_) return;
    // Drop what was consumed before growing the buffer, so a long stream does not pile up.
    if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::string> FrameReader::next() {
    while (!stopped_) {
        if (in_body_) {
            std::size_t const need = static_cast<std::size_t>(*length_);
            // A short buffer leaves in_body_ and length_ as they are, so the next call resumes
            // waiting for the same body.
            if (buffer_.size() - offset_ < need) return std::nullopt;
            std::string body = buffer_.substr(offset_, need);
            offset_ += need;
            in_body_ = false;
            length_.reset();
            return body;
        }
        std::size_t const end = buffer_.find('\n', offset_);
        if (end == std::string::npos) return std::nullopt;
        std::string_view line(buffer_.data() + offset_, end + 1 - offset_);
        offset_ = end + 1;
        // The check runs on the raw line, line ending included, before trailing white space is
        // trimmed.
        if (!korvane::text::is_valid_utf8(line)) {
            stopped_ = std::string(kInvalidHeader);
            return std::nullopt;
        }
        line = korvane::text::trim_end(line);
        if (!line.empty()) {
            HeaderLine const header = read_header_line(line);
            if (auto const* value = std::get_if<std::uint64_t>(&header)) {
                length_ = *value;
            } else if (std::holds_alternative<MalformedLength>(header)) {
                length_.reset();
            }
            continue;
        }
        if (!length_) {
            stopped_ = std::string(kNoContentLength);
            return std::nullopt;
        }
        if (*length_ > kMaxBody) {
            stopped_ = "LSP message exceeds " + std::to_string(kMaxBody) + " bytes";
            return std::nullopt;
        }
        in_body_ = true;
    }
    return std::nullopt;
}

void FrameReader::finish() {
    if (!stopped_) stopped_ = std::string(kStreamClosed);
}

} // namespace nimbrell::lsp_jsonrpc
