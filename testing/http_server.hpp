// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients.
//
// Tests queue the responses the server gives, in order, to the requests it receives (over any
// number of connections, kept alive between complete responses). A response can be sent whole or
// in pieces with pauses between them (split at any byte), framed by Content-Length or chunked
// encoding or not at all, and can end by stalling for ever, resetting the connection or closing
// it early. The server records every request and notices when the client closes a connection.
// It runs on a thread of its own, independent of the runtime under test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/headers.hpp"

namespace korvane::testing {

// One scripted response.
struct ScriptedResponse {
    // How the body is delimited.
    enum class Framing {
        ContentLength, // "Content-Length" of the declared length
        Chunked,       // "Transfer-Encoding: chunked", one chunk per piece
        None,          // no framing header: pieces go out verbatim (the test frames them itself)
    };
    // What happens after the last piece.
    enum class Ending {
        Complete, // the body is finished (chunked: the last chunk) and the connection stays open
        Stall,    // nothing more is sent until the client goes away
        Reset,    // the connection is reset (RST)
        Close,    // the connection is closed (FIN) as it stands
    };
    // A piece of the body: written in one write after waiting `delay`.
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds delay{0};
    };

    std::uint16_t status = 200;
    std::string reason = "OK";
    http::Headers headers;
    Framing framing = Framing::ContentLength;
    std::vector<Piece> body;
    // The Content-Length to declare when it should differ from the pieces' total (a cut body).
    std::optional<std::size_t> content_length;
    // Send no head at all, only wait for the client to go away (a silent server).
    bool stall_before_head = false;
    Ending ending = Ending::Complete;

    // A complete response with this status and body in one piece.
    [[nodiscard]] static ScriptedResponse text(std::uint16_t status, std::string body);
    // A 200 response whose body is sent in these pieces, `delay` before each piece after the first.
    [[nodiscard]] static ScriptedResponse pieces(std::vector<std::string> const& parts, Framing framing,
                                                 std::chrono::milliseconds delay = std::chrono::milliseconds(1));
};

// A request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path; // the request target as sent, query included ("/v1/chat?x=1")
    http::Headers headers;
    std::string body;           // decoded when it was chunked
    std::size_t connection = 0; // which connection carried it, counted from 0
};

class HttpServer {
public:
    // Listens on 127.0.0.1 at a port the system picks.
    HttpServer();
    ~HttpServer();
    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by path.
    [[nodiscard]] std::string url(std::string_view path = "/") const;

    // Queues the response for the next request without one. Requests that find the queue empty
    // get a 500 with the body "no scripted response".
    void enqueue(ScriptedResponse response);

    // Every request received so far, in arrival order.
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // Waits until `count` requests have arrived or `limit` has passed; whether they have.
    [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits until the client has closed the connection that carried request `index` (counted from
    // 0), or `limit` has passed; whether it has. A close by the server itself does not count.
    [[nodiscard]] bool wait_for_client_close(std::size_t index, std::chrono::milliseconds limit) const;
    // Connections accepted so far.
    [[nodiscard]] std::size_t connection_count() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace korvane::testing
