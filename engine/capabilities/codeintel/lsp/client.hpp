// The client of one running language server: it starts the server as a child process (its own
// process group, standard error discarded), speaks JSON-RPC 2.0 with the base framing over the
// child's pipes, performs the initialize handshake, matches replies to requests by id, answers the
// few requests a server sends its client, and records the diagnostics the server publishes.
//
// A reader task is the only reader of the server's output. When that output ends or breaks, the
// client is closed for good: every waiting request fails with the "language server stream closed"
// error, and later requests fail at once. Nothing restarts a server and nothing sends it shutdown
// or exit: it lives until the last holder drops the client, which kills its process group.
//
// Every write (requests, notifications, the reader's answers) holds the input lock for its whole
// frame, so messages never interleave on the wire. The tables are behind plain mutexes held only
// for one look-up or change, never across a suspension.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/json/value.hpp"
#include "engine/capabilities/codeintel/lsp/position.hpp"
#include "engine/capabilities/codeintel/lsp/records.hpp"
#include "engine/capabilities/codeintel/lsp/server_table.hpp"

namespace korvane::async {
class Runtime;
class TaskGroup;
} // namespace korvane::async

namespace nimbrell {

// Diagnostics by document path (kept in normal form, so "a//b" and "a/b" are one document).
using DiagnosticsMap = std::map<std::string, std::vector<LspDiagnostic>, std::less<>>;

// The state the reader task shares with the client.
struct LspClientShared;

class LspClient {
public:
    LspClient(korvane::async::Runtime& runtime, std::shared_ptr<LspClientShared> shared,
              std::shared_ptr<korvane::async::TaskGroup> reader);
    // Kills the server's process group and stops the reader.
    ~LspClient();
    LspClient(LspClient const&) = delete;
    LspClient& operator=(LspClient const&) = delete;

    [[nodiscard]] std::string const& root_uri() const;
    // Whether the server offers pulled diagnostics ("textDocument/diagnostic").
    [[nodiscard]] bool pull_diagnostics() const;
    [[nodiscard]] PositionEncoding negotiated_encoding() const { return encoding_.load(); }
    void set_negotiated_encoding(PositionEncoding encoding) { encoding_.store(encoding); }
    // Whether the server's output has ended (or broke) and the client is closed.
    [[nodiscard]] bool stream_closed() const;
    // The server's process id.
    [[nodiscard]] int pid() const;

    // Removes the published diagnostics of one document.
    void forget_diagnostics(std::filesystem::path const& path);
    // Records diagnostics as if the server had published `params` (pulled diagnostics use it).
    void record_diagnostics(korvane::json::Value const& params);

    // The last version sent for a document, if any; only the document sync reads and writes it.
    [[nodiscard]] std::optional<std::int64_t> document_version(std::filesystem::path const& path) const;
    void set_document_version(std::filesystem::path const& path, std::int64_t version);
    // Held by one document sync from start to end.
    korvane::async::Semaphore& document_lock() { return document_lock_; }

    korvane::async::Runtime& runtime() { return runtime_; }
    // Where the reader and the client's short background writes run.
    korvane::async::TaskGroup& background() { return *reader_; }
    std::shared_ptr<LspClientShared> const& shared() const { return shared_; }

private:
    korvane::async::Runtime& runtime_;
    std::shared_ptr<LspClientShared> shared_;
    std::shared_ptr<korvane::async::TaskGroup> reader_;
    std::atomic<std::uint64_t> next_id_{1};
    mutable std::mutex versions_lock_;
    std::unordered_map<std::string, std::int64_t> document_versions_;
    korvane::async::Semaphore document_lock_{1};
    std::atomic<PositionEncoding> encoding_{PositionEncoding::Utf16};

    friend std::uint64_t take_request_id(LspClient& client);
};

namespace lsp_client {

// How long a request waits for its reply, and a cancellation notice for its write.
inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::chrono::milliseconds kCancelNoticeLimit{100};

// Starts `spec`'s command in `root` (an absolute folder) and performs the handshake; the ready
// client, or "invalid project root for LSP: <root>", "failed to spawn <command>: <reason>", or
// the error of the initialize request (the process is then killed).
[[nodiscard]] korvane::async::Task<std::expected<std::shared_ptr<LspClient>, std::string>>
initialize_server(korvane::async::Runtime& runtime, std::filesystem::path root, LanguageServerSpec spec);

// Sends one request and waits (at most 30 s) for its `result`; errors begin with "LSP <method>".
// A cancellation sends "$/cancelRequest" and answers "LSP <method>: cancelled".
[[nodiscard]] korvane::async::Task<std::expected<korvane::json::Value, std::string>>
request(std::shared_ptr<LspClient> client, std::string method, korvane::json::Value params,
        std::optional<korvane::async::CancellationToken> cancel);

// A request whose parameters are the document `path` (absolute) and a 0-based position already in
// the negotiated unit, with `context` added when given.
[[nodiscard]] korvane::async::Task<std::expected<korvane::json::Value, std::string>>
request_at_position(std::shared_ptr<LspClient> client, std::string method, std::filesystem::path path,
                    std::uint32_t line, std::uint32_t character, std::optional<korvane::json::Value> context,
                    std::optional<korvane::async::CancellationToken> cancel);

// Writes one notification; the write's error text when it fails.
[[nodiscard]] korvane::async::Task<std::expected<void, std::string>>
send_notification(std::shared_ptr<LspClient> client, std::string method, korvane::json::Value params);

// Records the diagnostics of one "textDocument/publishDiagnostics" parameter object in `map`: a
// non-empty list replaces the document's entry, an empty or unusable one removes it.
void on_publish_diagnostics(korvane::json::Value const& params, DiagnosticsMap& map);

// The client's position for a 1-based line and character of `text` (see to_lsp_position).
[[nodiscard]] std::expected<LspPosition, std::string> position_at(LspClient const& client, std::string_view text,
                                                                  std::uint32_t line, std::uint32_t character);

// A copy of the diagnostics published for `path` (empty when none).
[[nodiscard]] std::vector<LspDiagnostic> diagnostics_for(LspClient const& client, std::filesystem::path const& path);

// Copies of every diagnostic the client holds, one document after another.
[[nodiscard]] std::vector<LspDiagnostic> all_diagnostics(LspClient const& client);

// The params of "initialize" for a root URI.
[[nodiscard]] korvane::json::Value initialize_params(std::string const& root_uri);

} // namespace lsp_client
} // namespace nimbrell
