// The base framing of the language-server protocol over a child's pipes: every message is a
// header block ("Content-Length: <n>" and any other lines, each ended by CR LF or a bare LF, then an
// empty line) followed by a body of exactly n bytes of JSON.
//
// `FrameReader` takes the server's output in whatever pieces the pipe gives and hands out whole
// bodies. It stops for good at the first fault that leaves the stream unreadable (no length, a
// length over the limit, a header line that is not UTF-8, the end of the stream); the client then
// treats the connection as closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrell::lsp_jsonrpc {

// The largest body read or written: 16 MiB.
inline constexpr std::size_t kMaxBody = 16777216;

// "Content-Length: <len>\r\n\r\n" followed by `body`, in one buffer.
[[nodiscard]] std::string frame_message(std::string_view body);

// What one header line (trailing white space already removed) says about the length: nothing
// (another header), a length, or a malformed length (which clears an earlier one).
struct NotALengthLine {};
struct MalformedLength {};
using HeaderLine = std::variant<NotALengthLine, std::uint64_t, MalformedLength>;
[[nodiscard]] HeaderLine read_header_line(std::string_view line);

// Why a reader stopped.
inline constexpr std::string_view kStreamClosed = "LSP stream closed";
inline constexpr std::string_view kNoContentLength = "LSP message: no Content-Length";
inline constexpr std::string_view kInvalidHeader = "LSP message: header line is not UTF-8";

class FrameReader {
public:
    // Appends bytes read from the stream.
    void feed(std::string_view bytes);
    // The next whole body, none when more bytes are needed; after a stop, always none.
    [[nodiscard]] std::optional<std::string> next();
    // Marks the end of the stream: whatever was not a whole message is dropped.
    void finish();
    // Why the reader stopped, once it has.
    [[nodiscard]] std::optional<std::string> const& stopped() const { return stopped_; }

private:
    std::string buffer_;
    std::size_t offset_ = 0; // consumed bytes at the front of buffer_
    bool in_body_ = false;
    std::optional<std::uint64_t> length_;
    std::optional<std::string> stopped_;
};

} // namespace nimbrell::lsp_jsonrpc
