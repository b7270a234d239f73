/*
 * Maps a source file to a running language server client and keeps that client's copy of the file
 * current. client_for_file picks the spec by lower-cased extension and finds the project root,
 * which together form an LspServerKey. It then answers from the manager's running clients or
 * remembered failures, or takes the key's start lock and starts the server under a time limit.
 * sync_document takes that client, holds its document lock, and sends the whole text as didOpen or
 * didChange with a rising version. The three key-indexed tables each have their own mutex.
 */
#include "engine/capabilities/codeintel/lsp/manager.hpp"

#include <cstdlib>
#include <functional>
#include <limits>
#include <system_error>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/process/child_process.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/codeintel/lsp/uri.hpp"

namespace nimbrell {

namespace async = korvane::async;
namespace fs = std::filesystem;
using korvane::json::Value;

// Combines the hashes of the root, the command and each argument in order, in the hash_combine
// style. The root is hashed lexically normalised, so spellings such as "a/./b" and "a/b" land in
// the same bucket.
std::size_t LspServerKeyHash::operator()(LspServerKey const& key) const noexcept {
    std::size_t seed = std::hash<std::string>{}(key.root.lexically_normal().native());
    auto mix = [&seed](std::string const& text) {
        seed ^= std::hash<std::string>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(key.command);
    for (auto const& arg : key.args) mix(arg);
    return seed;
}

LspManager::LspManager(async::Runtime& runtime, LanguageServerTable servers, std::uint64_t diagnostics_settle_ms)
    : runtime_(runtime), servers_(std::move(servers)), settle_ms_(diagnostics_settle_ms) {}

// Copies the client pointers out under the lock, so callers can use them after the lock is
// released.
std::vector<std::shared_ptr<LspClient>> LspManager::running_clients() const {
    std::lock_guard lock(clients_lock_);
    std::vector<std::shared_ptr<LspClient>> out;
    out.reserve(clients_.size());
    for (auto const& [key, client] : clients_) out.push_back(client);
    return out;
}

// Linear search over the vector. Keeping clients_ in a vector preserves start order for
// running_clients.
std::shared_ptr<LspClient> LspManager::running_client(LspServerKey const& key) const {
    std::lock_guard lock(clients_lock_);
    for (auto const& [known, client] : clients_)
        if (known == key) return client;
    return nullptr;
}

void LspManager::add_client(LspServerKey key, std::shared_ptr<LspClient> client) {
    std::lock_guard lock(clients_lock_);
    clients_.emplace_back(std::move(key), std::move(client));
}

// Returns a copy of the text, so later failures cannot change what a caller already holds.
std::optional<std::string> LspManager::failure(LspServerKey const& key) const {
    std::lock_guard lock(failures_lock_);
    auto const found = failures_.find(key);
    if (found == failures_.end()) return std::nullopt;
    return found->second;
}

void LspManager::remember_failure(LspServerKey const& key, std::string text) {
    std::lock_guard lock(failures_lock_);
    // try_emplace keeps the first failure recorded for a key, and later texts are dropped.
    failures_.try_emplace(key, std::move(text));
}

// The semaphore is made with one permit the first time a key is asked for and is never removed.
// Every caller for the same key therefore gets the same semaphore.
std::shared_ptr<async::Semaphore> LspManager::start_lock(LspServerKey const& key) {
    std::lock_guard lock(start_locks_lock_);
    auto& slot = start_locks_[key];
    if (!slot) slot = std::make_shared<async::Semaphore>(1);
    return slot;
}

namespace lsp_manager {

namespace {

// Falls back to the path as given when it cannot be resolved, for example because it does not
// exist. Lookups for such files still get a usable path.
fs::path canonical_or_self(fs::path const& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool lies_inside(fs::path const& inner, fs::path const& outer) {
    // Walks both component sequences together. A longer inner path still matches once outer runs
    // out. For example, inner "/w/x" and outer "/w/" compare "/" and "w", then stop at outer's
    // empty last component.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break; // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

} // namespace

std::shared_ptr<LspManager> new_manager(async::Runtime& runtime, LanguageServerTable table,
                                        std::uint64_t diagnostics_settle_ms) {
    return std::make_shared<LspManager>(runtime, std::move(table), diagnostics_settle_ms);
}

std::optional<std::string> file_extension_lower(fs::path const& path) {
    std::string const name = path.filename().native();
    // rfind takes the last dot, so "a.tar.GZ" gives "GZ", which becomes "gz". A name ending in a
    // dot ("a.") also has no extension.
    std::size_t const dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension (".bashrc"), as the platform's path does.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    std::string_view const extension = std::string_view(name).substr(dot + 1);
    // Only ASCII letters are lower-cased. Invalid UTF-8 yields no extension, which client_for_file
    // reports as unsupported.
    if (!korvane::text::is_valid_utf8(extension)) return std::nullopt;
    return korvane::text::ascii_lower(extension);
}

fs::path find_project_root(fs::path const& workspace_root, fs::path const& file,
                           std::vector<std::string> const& markers) {
    fs::path const root = canonical_or_self(workspace_root);
    if (markers.empty()) return root;
    // A relative file is taken against the canonical workspace root, so both root and file are
    // compared in the same resolved form.
    fs::path const full = canonical_or_self(file.is_absolute() ? file : root / file);
    fs::path current = full.has_parent_path() ? full.parent_path() : full;
    for (;;) {
        // A file outside the workspace fails this test on its first folder and gets the workspace
        // root.
        if (!lies_inside(current, root)) return root;
        for (auto const& marker : markers) {
            std::error_code error;
            // symlink_status does not follow links, so a marker that is a symlink counts even when
            // its target is missing. A status error counts as absent.
            if (fs::symlink_status(current / marker, error).type() != fs::file_type::not_found && !error)
                return current;
        }
        if (current == root) return root;
        fs::path parent = current.parent_path();
        // Stops at the filesystem top, where parent_path gives the same path or nothing.
        if (parent.empty() || parent == current) return root;
        current = std::move(parent);
    }
}

LspServerKey server_key(fs::path root, LanguageServerSpec const& spec) {
    return LspServerKey{std::move(root), spec.command, spec.args};
}

namespace {

// Starts the key's server while holding its start lock.
async::Task<std::expected<std::shared_ptr<LspClient>, std::string>> start_server(std::shared_ptr<LspManager> manager,
                                                                                 LspServerKey key,
                                                                                 LanguageServerSpec spec,
                                                                                 async::CancellationToken cancel) {
    // When PATH is unset, the search gets an empty list rather than a null pointer.
    char const* path_list = std::getenv("PATH");
    if (!korvane::process::find_program(spec.command, path_list != nullptr ? path_list : "")) {
        std::string text = "language server '" + spec.command + "' is not installed or not on PATH";
        manager->remember_failure(key, text);
        co_return std::unexpected(std::move(text));
    }
    async::Clock& clock = manager->runtime().clock();
    auto const deadline = clock.now() + kStartLimit;
    // race yields nothing when cancel fires first. Otherwise with_timeout yields nothing when the
    // start limit passes, or the handshake's own result.
    auto started = co_await async::race(
        cancel,
        async::with_timeout(clock, kStartLimit, lsp_client::initialize_server(manager->runtime(), key.root, spec)));
    // A cancelled start leaves no failure recorded, so the next caller tries again.
    if (!started) co_return std::unexpected(std::string("language server startup cancelled"));
    // The handshake's own 30 s reply limit ends at the same moment as the start's: a failure at or
    // past the deadline is the start running out of time.
    if (!*started || (!**started && clock.now() >= deadline)) {
        std::string text = "language server '" + spec.command + "' did not initialize within " +
                           std::to_string(kStartLimit.count()) + "s";
        manager->remember_failure(key, text);
        co_return std::unexpected(std::move(text));
    }
    auto& result = **started;
    if (!result) {
        manager->remember_failure(key, result.error());
        co_return std::unexpected(std::move(result.error()));
    }
    // The client is added only after a successful handshake, while the start lock is still held.
    // Waiters that recheck after acquiring the lock then find it.
    manager->add_client(key, *result);
    co_return std::move(*result);
}

} // namespace

async::Task<std::expected<std::shared_ptr<LspClient>, std::string>> client_for_file(std::shared_ptr<LspManager> manager,
                                                                                    fs::path workspace_root,
                                                                                    fs::path file,
                                                                                    async::CancellationToken cancel) {
    auto const extension = file_extension_lower(file);
    if (!extension) co_return std::unexpected(std::string("file has no supported extension"));
    // spec is copied out of the table so the coroutine does not keep a reference across its
    // suspensions.
    auto const row = manager->servers().find(*extension);
    if (row == manager->servers().end()) co_return std::unexpected("no language server configured for ." + *extension);
    LanguageServerSpec const spec = row->second;
    LspServerKey key = server_key(find_project_root(workspace_root, file, spec.root_markers), spec);
    // These checks happen before the start lock, so callers for a running or failed key never wait
    // on it.
    if (auto running = manager->running_client(key)) co_return running;
    if (auto failed = manager->failure(key)) co_return std::unexpected(std::move(*failed));
    std::shared_ptr<async::Semaphore> lock = manager->start_lock(key);
    // The permit lives in this coroutine frame until it returns, so the lock stays held through
    // the whole start_server call.
    auto permit = co_await async::race(cancel, lock->acquire());
    if (!permit) co_return std::unexpected(std::string("language server startup cancelled"));
    // Another caller may have finished the start while this one waited.
    if (auto running = manager->running_client(key)) co_return running;
    if (auto failed = manager->failure(key)) co_return std::unexpected(std::move(*failed));
    co_return co_await start_server(manager, std::move(key), spec, cancel);
}

async::Task<std::expected<std::shared_ptr<LspClient>, std::string>> sync_document(std::shared_ptr<LspManager> manager,
                                                                                  fs::path workspace_root,
                                                                                  fs::path file, std::string text,
                                                                                  async::CancellationToken cancel) {
    auto found = co_await client_for_file(manager, workspace_root, file, cancel);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::shared_ptr<LspClient> client = std::move(*found);
    std::string const language_id = lsp::language_id_for_path(file_extension_lower(file).value_or(""));
    if (cancel.is_cancelled()) co_return std::unexpected(std::string("LSP document sync cancelled"));
    // The permit serialises syncs on one client, so versions are read and bumped one sync at a
    // time.
    async::SemaphorePermit const held = co_await client->document_lock().acquire();
    auto uri = lsp_client::file_path_to_uri(file);
    if (!uri) co_return std::unexpected(std::move(uri.error()));
    // From here on only diagnostics published after this send are seen for the file.
    client->forget_diagnostics(file);
    // The version is recorded only after a successful send. If the send fails, the next sync
    // repeats the same version, and for a new document repeats didOpen.
    std::optional<std::int64_t> const stored = client->document_version(file);
    if (stored && *stored == std::numeric_limits<std::int64_t>::max())
        co_return std::unexpected(std::string("LSP document version overflow"));
    // The first send of a file uses version 1, and each later send adds one, e.g. 1 then 2.
    std::int64_t const version = stored ? *stored + 1 : 1;
    Value params = Value::object();
    std::string method;
    if (!stored) {
        method = "textDocument/didOpen";
        params["textDocument"]["uri"] = *uri;
        params["textDocument"]["languageId"] = language_id;
        params["textDocument"]["version"] = version;
        params["textDocument"]["text"] = std::move(text);
    } else {
        method = "textDocument/didChange";
        params["textDocument"]["uri"] = *uri;
        params["textDocument"]["version"] = version;
        Value change = Value::object();
        change["text"] = std::move(text);
        params["contentChanges"] = Value::array({std::move(change)});
    }
    auto sent = co_await lsp_client::send_notification(client, method, std::move(params));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    client->set_document_version(file, version);
    // When cancelled after the send, the new version has already been stored even though an error
    // is returned.
    if (cancel.is_cancelled()) co_return std::unexpected(std::string("LSP document sync cancelled"));
    co_return client;
}

} // namespace lsp_manager
} // namespace nimbrell
