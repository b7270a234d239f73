// Lines of a streamed response body, taken out as the chunks arrive. Event streams (server-sent
// events, newline-delimited JSON) are line-oriented, but a chunk ends wherever the network cut it:
// inside a line, inside a "\r\n", inside a multi-byte character. The buffer keeps only the
// incomplete last line and gives every complete line as soon as its line feed is in, decoded as
// UTF-8 with each ill-formed sequence replaced by U+FFFD, so a parser downstream never sees a cut
// character or invalid bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::http {

// `bytes` as valid UTF-8: every maximal ill-formed subsequence (the longest start of a
// well-formed sequence that stops short, or a byte that can start none) becomes one U+FFFD, as
// text::lossy_utf8 does (it is that function, under the name the line buffer's callers know).
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// The line splitter of one body.
class LineBuffer {
public:
    // Adds the next chunk of the body.
    void append(std::string_view chunk);

    // The next complete line, decoded with decode_utf8_lossy, without its line feed and without a
    // carriage return right before it; none until another line feed has arrived.
    [[nodiscard]] std::optional<std::string> next_line();

    // Bytes received and not yet taken out as a line.
    [[nodiscard]] std::size_t pending_bytes() const { return buffer_.size() - start_; }

    // The unfinished last line (a body may end without a line feed), decoded as next_line does;
    // the buffer is then empty.
    [[nodiscard]] std::string take_rest();

    // Drops everything buffered.
    void clear();

private:
    std::string buffer_;
    std::size_t start_ = 0;   // where the first line not yet taken begins
    std::size_t scanned_ = 0; // bytes from start_ on already known to hold no line feed
};

} // namespace korvane::http
