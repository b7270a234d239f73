// The language servers one engine has started: given a source file inside the workspace, the
// manager picks the server for the file's extension, finds the file's project root (the nearest
// folder holding one of the server's marker files, never above the workspace), and hands back a
// running client for (root, command, arguments), starting the server on first use. Before each
// query it sends the server the whole current text of the file ("textDocument/didOpen" the first
// time, "textDocument/didChange" after, versions counting up from 1).
//
// A start is serialised per key: callers for the same new key wait for the first and share its
// client. A failed start (not installed, a spawn or handshake failure, no answer within 30 s) is
// remembered and returned at once to every later caller for that key; a cancelled start is not.
// Nothing is restarted or stopped: servers run until the manager (and with it the last client)
// goes away.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "engine/capabilities/codeintel/lsp/client.hpp"
#include "engine/capabilities/codeintel/lsp/server_table.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace nimbrell {

// The identity of one running server.
struct LspServerKey {
    std::filesystem::path root;
    std::string command;
    std::vector<std::string> args;
    friend bool operator==(LspServerKey const&, LspServerKey const&) = default;
};

struct LspServerKeyHash {
    std::size_t operator()(LspServerKey const& key) const noexcept;
};

class LspManager {
public:
    LspManager(korvane::async::Runtime& runtime, LanguageServerTable servers, std::uint64_t diagnostics_settle_ms);

    [[nodiscard]] LanguageServerTable const& servers() const { return servers_; }
    // The pause between sending a document and reading its diagnostics.
    [[nodiscard]] std::uint64_t diagnostics_settle_ms() const { return settle_ms_; }
    [[nodiscard]] korvane::async::Runtime& runtime() { return runtime_; }

    // The running clients, in the order they started.
    [[nodiscard]] std::vector<std::shared_ptr<LspClient>> running_clients() const;
    // The client of a running key, if any.
    [[nodiscard]] std::shared_ptr<LspClient> running_client(LspServerKey const& key) const;
    void add_client(LspServerKey key, std::shared_ptr<LspClient> client);

    // The remembered start failure of a key, if any.
    [[nodiscard]] std::optional<std::string> failure(LspServerKey const& key) const;
    void remember_failure(LspServerKey const& key, std::string text);

    // The lock that serialises the start of one key.
    [[nodiscard]] std::shared_ptr<korvane::async::Semaphore> start_lock(LspServerKey const& key);

private:
    korvane::async::Runtime& runtime_;
    LanguageServerTable servers_;
    mutable std::mutex clients_lock_;
    std::vector<std::pair<LspServerKey, std::shared_ptr<LspClient>>> clients_;
    std::mutex start_locks_lock_;
    std::unordered_map<LspServerKey, std::shared_ptr<korvane::async::Semaphore>, LspServerKeyHash> start_locks_;
    mutable std::mutex failures_lock_;
    std::unordered_map<LspServerKey, std::string, LspServerKeyHash> failures_;
    std::uint64_t settle_ms_;
};

namespace lsp_manager {

// How long a server may take from its start to the end of its handshake.
inline constexpr std::chrono::seconds kStartLimit{30};

// A manager over `table` that has started nothing; `runtime` must outlive it.
[[nodiscard]] std::shared_ptr<LspManager> new_manager(korvane::async::Runtime& runtime, LanguageServerTable table,
                                                      std::uint64_t diagnostics_settle_ms);

// The extension after the last dot of the file name, ASCII lower-cased; none without one or when
// it is not UTF-8.
[[nodiscard]] std::optional<std::string> file_extension_lower(std::filesystem::path const& path);

// The nearest folder from the file's own folder up to the workspace root that holds one of the
// markers; the workspace root when none does, and for a file outside it.
[[nodiscard]] std::filesystem::path find_project_root(std::filesystem::path const& workspace_root,
                                                      std::filesystem::path const& file,
                                                      std::vector<std::string> const& markers);

[[nodiscard]] LspServerKey server_key(std::filesystem::path root, LanguageServerSpec const& spec);

// The running client for the file's server, started when needed; or the manager's error text.
[[nodiscard]] korvane::async::Task<std::expected<std::shared_ptr<LspClient>, std::string>>
client_for_file(std::shared_ptr<LspManager> manager, std::filesystem::path workspace_root, std::filesystem::path file,
                korvane::async::CancellationToken cancel);

// client_for_file, then the whole `text` sent as the document's content; the client that now holds it.
[[nodiscard]] korvane::async::Task<std::expected<std::shared_ptr<LspClient>, std::string>>
sync_document(std::shared_ptr<LspManager> manager, std::filesystem::path workspace_root, std::filesystem::path file,
              std::string text, korvane::async::CancellationToken cancel);

} // namespace lsp_manager
} // namespace nimbrell
