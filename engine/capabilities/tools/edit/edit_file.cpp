/*
 * Carries out one edit_file call from raw JSON arguments to a result text. run checks the
 * arguments, takes the file's lock from a process-wide registry keyed by its canonical path, then
 * reads and decodes the file. It tries matches in a fixed order: the literal fragment, the
 * fragment with the file's line endings, fuzzy whitespace, whitespace-insensitive, and anchored
 * block; the first that applies is committed. commit_edit re-reads the raw bytes and writes only
 * if they still equal those read first, encoding back to the file's original encoding. execute
 * turns any exception from run into a task-failed result.
 */
#include "engine/capabilities/tools/edit/edit_file.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/edit/change_diff.hpp"
#include "engine/capabilities/tools/edit/edit_text.hpp"
#include "engine/capabilities/tools/edit/fallback_match.hpp"
#include "engine/capabilities/tools/edit/mismatch_hint.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/world/tool_paths.hpp"
#include "engine/capabilities/world/world.hpp"

namespace nimbrell::edit {

namespace fs = std::filesystem;
using korvane::async::Task;
using tool_support::error_result;
using tool_support::ok_result;

namespace {

constexpr std::string_view tool_name = "edit_file";

// The text the model sees; its advice follows run's order, where a failed or ambiguous match
// returns before commit, so the file stays unchanged.
constexpr std::string_view tool_description =
    "Replace an exact text fragment in a file. `old_string` must match EXACTLY (including whitespace and "
    "indentation) and, unless `replace_all` is true, must be UNIQUE in the file — include enough surrounding "
    "context to make it unique. On no-match or an ambiguous match the file is left UNCHANGED. Relative paths "
    "resolve against the working directory. Use the latest read_file output, omit its line-number prefixes, "
    "and choose a short unique fragment. Do not build old_string from memory or reuse text from before another "
    "edit. After a no-match, rebuild old_string from the returned CURRENT text or re-read the file; never "
    "repeat the same failed arguments.";

// The registry of file locks. It holds only weak references, so a lock lives exactly as long as
// some edit holds or waits for it; dead entries are swept whenever the registry is used.
struct LockRegistry {
    // Held only for the short lookup in lock_for_path, never across an await; waiting for a file's
    // permit happens outside it.
    std::mutex mutex;
    // Keyed by the path's native string; the weak references let a lock die once no edit holds a
    // strong reference.
    std::map<fs::path::string_type, std::weak_ptr<FileLock>> locks;
};

LockRegistry& lock_registry() {
    // Created on first use and never destroyed: an edit still running while the process exits must
    // not find the registry gone.
    static auto* registry = new LockRegistry;
    return *registry;
}

// Suffix for the replacement count: 1 gives "replacement", 0 or 2 give "replacements".
std::string plural(std::size_t n) {
    return n == 1 ? "" : "s";
}

// Builds the success text: with how "" and n 2 it gives "Edited a.txt (2 replacements)"; a
// non-empty how ends in ", ", giving e.g. "(fuzzy whitespace match, 1 replacement)". The diff of
// old and new text follows on the next line.
ToolResult edited(std::string_view path, std::string_view how, std::size_t n, std::string_view old_text,
                  std::string_view new_text) {
    return ok_result(
        fmt::format("Edited {} ({}{} replacement{})\n{}", path, how, n, plural(n), change_diff(old_text, new_text)));
}

} // namespace

std::shared_ptr<FileLock> lock_for_path(fs::path const& key) {
    LockRegistry& registry = lock_registry();
    std::lock_guard const guard(registry.mutex);
    // Sweeping first stops the map from growing with keys of files no edit is using any more.
    std::erase_if(registry.locks, [](auto const& entry) { return entry.second.expired(); });
    // operator[] inserts an empty weak_ptr for a new key, so lock() on it yields null and a fresh
    // lock is made below.
    std::weak_ptr<FileLock>& slot = registry.locks[key.native()];
    if (std::shared_ptr<FileLock> lock = slot.lock()) return lock;
    // One permit makes the semaphore act as a mutex: a second edit of the same key waits in
    // acquire until the first permit is dropped.
    auto lock = std::make_shared<FileLock>(1);
    slot = lock;
    return lock;
}

// Returns nullopt on success, otherwise a message. The order is re-read, compare, encode, write,
// so a refused comparison or encoding never reaches the write.
Task<std::optional<std::string>> commit_edit(world::World const& world, fs::path resolved, std::string original,
                                             std::string new_text, text_encoding::TextEncoding encoding) {
    std::string const path = tool_paths::to_slash_path(resolved);
    world::WorldResult<std::string> current = co_await world.read(resolved);
    if (!current)
        co_return fmt::format("edit_file: cannot re-read {} before commit: {}. The file was NOT modified.", path,
                              current.error().message);
    // Compares raw bytes, not decoded text, so any change by another writer counts, even one that
    // would decode the same.
    if (*current != original)
        co_return fmt::format("edit_file: {} changed after it was read. The file was NOT modified. Re-read it and "
                              "retry the edit against the current content.",
                              path);
    // Fails when the edited text holds something the original encoding cannot represent;
    // CommitFailures shows this with bytes that are not UTF-8.
    std::optional<std::string> bytes = text_encoding::encode_text(new_text, encoding);
    if (!bytes)
        co_return fmt::format("edit_file: cannot re-encode the edit to {}'s original encoding; the file was NOT "
                              "modified. Convert it to UTF-8 first.",
                              path);
    world::WorldResult<void> written = co_await world.write(resolved, std::move(*bytes));
    if (!written) co_return fmt::format("edit_file: failed to write {}: {}", path, written.error().message);
    co_return std::nullopt;
}

EditFileTool::EditFileTool(korvane::async::Runtime& /*runtime*/, std::shared_ptr<world::World> world)
    : world_(std::move(world)) {}

std::string EditFileTool::name() const {
    return std::string(tool_name);
}

std::string EditFileTool::description() const {
    return std::string(tool_description);
}

korvane::json::Value EditFileTool::parameters() const {
    return {
        {"type", "object"},
        {"properties",
         {
             {"file_path",
              {{"type", "string"}, {"description", "Path to edit (absolute, or relative to the working directory)"}}},
             {"old_string",
              {{"type", "string"}, {"description", "Exact text to find. Must be unique unless replace_all is true."}}},
             {"new_string", {{"type", "string"}, {"description", "Replacement text."}}},
             {"replace_all",
              {{"type", "boolean"},
               {"description", "Replace ALL occurrences (default false = require a unique match)."}}},
         }},
        {"required", {"file_path", "old_string", "new_string"}},
    };
}

// Every call asks for approval, whatever its arguments; approval_text adds nothing to the prompt.
bool EditFileTool::requires_approval(std::string_view) const {
    return true;
}

bool EditFileTool::is_read_only() const {
    return false;
}

bool EditFileTool::is_file_reader() const {
    return false;
}

// Never run in parallel by the caller; edits that still overlap, e.g. from other sessions, are
// serialised by the file lock in run.
bool EditFileTool::parallel_safe(std::string_view) const {
    return false;
}

std::string EditFileTool::approval_text(std::string_view) const {
    return {};
}

namespace {

// Argument checks run first, then path resolution, locking, reading and decoding, and finally the
// match cascade. Each branch either returns an error without writing or commits and reports.
Task<ToolResult> run(world::World const& world, std::string arguments, fs::path working_dir) {
    auto args = tool_args::parse<Args>(arguments);
    if (!args)
        co_return tool_support::invalid_arguments(tool_name, args.error().text(),
                                                  ". Expected {\"file_path\",\"old_string\",\"new_string\"}.");
    // Both checks come before any file-system call: they depend on the arguments alone.
    if (args->old_string == args->new_string)
        co_return error_result("edit_file: old_string and new_string are identical — nothing to change.");
    // Comes after the identical check, so old "" with new "" reports "identical", while old ""
    // with new "text" lands here.
    if (args->old_string.empty())
        co_return error_result("edit_file: old_string is empty — provide the exact text fragment to replace.");

    if (auto refused = tool_support::refuse_nul_path(tool_name, "file_path", args->file_path))
        co_return std::move(*refused);
    // The resolved path, not the canonical one, is used for reading, writing and messages;
    // "src/../src/a.txt" is reported as given.
    fs::path const resolved = tool_paths::resolve_path(args->file_path, working_dir, world.home_dir());
    std::string const path = tool_paths::to_slash_path(resolved);

    // Spellings of one file (links, "..") share a lock through its canonical path.
    fs::path key = resolved;
    // When canonicalising fails, e.g. for a missing file, the resolved path is the key, and the
    // read below then reports the real error.
    if (world::WorldResult<fs::path> canonical = co_await world.canonicalize(resolved); canonical)
        key = std::move(*canonical);
    std::shared_ptr<FileLock> const lock = lock_for_path(key);
    // The permit lives until run returns or unwinds, covering the read, the match and the commit,
    // so two edits of one file cannot interleave.
    korvane::async::SemaphorePermit const permit = co_await lock->acquire();

    // The raw bytes are kept as read and later handed to commit_edit as the expected current
    // content.
    world::WorldResult<std::string> bytes = co_await world.read(resolved);
    if (!bytes) co_return error_result(fmt::format("edit_file: cannot read {}: {}", path, bytes.error().message));
    std::optional<text_encoding::DecodedText> decoded = text_encoding::decode_for_edit(resolved, *bytes);
    if (!decoded)
        co_return error_result(fmt::format("edit_file: cannot read {} as UTF-8 or a supported legacy text encoding "
                                           "(GBK/GB18030). Convert it to UTF-8 first. The file was NOT modified.",
                                           path));
    std::string const& text = decoded->text;
    text_encoding::TextEncoding const encoding = decoded->encoding;

    // Captures by reference; the captured locals live in this coroutine frame until every co_await
    // of commit has finished.
    auto const commit = [&](std::string new_text) {
        return commit_edit(world, resolved, *bytes, std::move(new_text), encoding);
    };

    std::string old_string = args->old_string;
    std::string new_string = args->new_string;
    // Only when the literal fragment is absent are line endings adapted. A file containing any
    // "\r\n" gets "\r\n" throughout both strings, e.g. "one\ntwo" becomes "one\r\ntwo" in
    // "one\r\ntwo\r\n"; otherwise "\n" is used.
    std::size_t count = count_occurrences(text, old_string);
    if (count == 0) {
        std::string_view const ending = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        old_string = convert_line_endings(old_string, ending);
        new_string = convert_line_endings(new_string, ending);
        count = count_occurrences(text, old_string);
    }

    if (count > 0) {
        // Uniqueness is checked before any replacement, so an ambiguous fragment returns with
        // nothing computed or written.
        if (count > 1 && !args->replace_all)
            co_return error_result(fmt::format("edit_file: old_string appears {} times in {} — it must be unique. "
                                               "Add surrounding context to disambiguate, or set replace_all=true. "
                                               "The file was NOT modified.",
                                               count, path));
        // Catches fragments that differ only in line endings: in an LF file "x\r\ny" and "x\ny"
        // both become "x\ny".
        if (old_string == new_string)
            co_return error_result(
                "edit_file: old_string and new_string are identical after line-ending normalization — nothing to "
                "change.");
        // Reports count when replace_all is set, else 1, because only the single occurrence was
        // replaced.
        std::string new_text = replace_occurrences(text, old_string, new_string, args->replace_all);
        if (std::optional<std::string> failure = co_await commit(new_text)) co_return error_result(std::move(*failure));
        co_return edited(path, "", args->replace_all ? count : 1, text, new_text);
    }

    // The whitespace-tolerant matches get the fragment as the model wrote it: they rebuild the
    // file's line endings themselves.
    if (std::optional<Replacement> fuzzy =
            fuzzy_whitespace_replace(text, args->old_string, args->new_string, args->replace_all)) {
        // A whitespace-only difference can produce the same text, e.g. "alpha_beta_gamma();  " to
        // "alpha_beta_gamma();", which is reported rather than written.
        if (fuzzy->text == text)
            co_return error_result("edit_file: the fuzzy (whitespace-normalized) match produced no change — "
                                   "old_string and new_string differ only in whitespace.");
        if (std::optional<std::string> failure = co_await commit(fuzzy->text))
            co_return error_result(std::move(*failure));
        co_return edited(path, "fuzzy whitespace match, ", fuzzy->count, text, fuzzy->text);
    }
    // Reached only when the fuzzy match gave no result, which also covers a fuzzy match found more
    // than once (the dup.txt test).
    if (std::optional<Replacement> loose =
            whitespace_insensitive_replace(text, args->old_string, args->new_string, args->replace_all)) {
        if (loose->text == text)
            co_return error_result("edit_file: the whitespace-insensitive match produced no change — old_string "
                                   "and new_string differ only in whitespace.");
        if (std::optional<std::string> failure = co_await commit(loose->text))
            co_return error_result(std::move(*failure));
        co_return edited(path, "whitespace-insensitive match, ", loose->count, text, loose->text);
    }
    // Takes no replace_all and counts as one replacement; a result equal to the text falls through
    // to the not-found answer instead of an error.
    if (std::optional<std::string> block = anchored_block_replace(text, args->old_string, args->new_string);
        block && *block != text) {
        if (std::optional<std::string> failure = co_await commit(*block)) co_return error_result(std::move(*failure));
        co_return edited(path, "anchored block match, ", 1, text, *block);
    }
    // The hint is built from the fragment as the model wrote it, before any line-ending
    // adaptation.
    co_return error_result(fmt::format("edit_file: old_string not found in {}. The file was NOT modified. {}", path,
                                       mismatch_hint(text, args->old_string)));
}

} // namespace

// Takes the world by shared_ptr so it outlives the coroutine; the catch covers exceptions raised
// inside run's awaits.
Task<ToolResult> execute(std::shared_ptr<world::World const> world, std::string arguments, fs::path working_dir) {
    try {
        co_return co_await run(*world, std::move(arguments), std::move(working_dir));
    } catch (...) {
        // A failed blocking step or an abandoned wait for the file's lock; the lock is released by
        // then and nothing was written.
        co_return tool_support::task_failed(tool_name);
    }
}

Task<ToolResult> EditFileTool::execute(std::string arguments, ToolContext context) {
    // An empty working directory in the context falls back to the world's own.
    fs::path working_dir = context.working_dir.empty() ? world_->working_dir() : std::move(context.working_dir);
    return edit::execute(world_, std::move(arguments), std::move(working_dir));
}

} // namespace nimbrell::edit
