#include "engine/capabilities/codeintel/index_build.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/io/atomic_file.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/codeintel/language.hpp"
#include "engine/capabilities/world/search_walker.hpp"

namespace nimbrell::index {

namespace {

namespace fs = std::filesystem;

// The extensions the index takes, compared exactly. C#, HTML and PHP sources, .pyi and .hxx
// files are left out.
constexpr std::array<std::string_view, 20> source_extensions = {"rs",  "py",  "js",  "jsx",  "mjs", "cjs", "ts",
                                                                "mts", "tsx", "go",  "java", "c",   "h",   "cc",
                                                                "cpp", "cxx", "hpp", "hh",   "kt",  "kts"};

bool has_source_extension(std::string_view path) {
    std::size_t const slash = path.rfind('/');
    std::string_view const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view const extension = name.substr(dot + 1);
    return std::find(source_extensions.begin(), source_extensions.end(), extension) != source_extensions.end();
}

// One source file as the walk found it.
struct FileRecord {
    std::string path;
    unsigned __int128 mtime_ns = 0; // 0 when unknown or before the epoch
    std::uint64_t size = 0;
};

// Paths in component order: "/" sorts before every other byte, so "a/b" < "a.b" < "ab".
bool path_less(std::string_view a, std::string_view b) {
    std::size_t const n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (a[i] == '/') return true;
        if (b[i] == '/') return false;
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

struct Hasher {
    std::uint64_t state = 14695981039346656037ull;
    void bytes(void const* data, std::size_t size) {
        auto const* p = static_cast<unsigned char const*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            state ^= p[i];
            state *= 1099511628211ull;
        }
    }
};

std::uint64_t fingerprint_of(std::vector<FileRecord> const& files) {
    Hasher h;
    for (FileRecord const& f : files) {
        h.bytes(f.path.data(), f.path.size());
        h.bytes("\0", 1);
        std::array<unsigned char, 24> numbers{};
        for (int i = 0; i < 16; ++i) numbers[i] = static_cast<unsigned char>(f.mtime_ns >> (8 * i));
        for (int i = 0; i < 8; ++i) numbers[16 + i] = static_cast<unsigned char>(f.size >> (8 * i));
        h.bytes(numbers.data(), numbers.size());
    }
    return h.state;
}

// A call of one file with its caller settled: the caller's name and start line, the called name.
struct CallRecord {
    std::string caller;
    std::uint64_t caller_start = 0;
    std::string callee;
    std::uint64_t line = 0;
};

// What one file contributes: its symbols, ready for the tables, and its calls.
struct FileAnalysis {
    std::shared_ptr<std::vector<IndexedSymbol> const> symbols;
    std::vector<CallRecord> calls;
};

// The analysis of one file, or null when it is skipped (unreadable, not UTF-8, not analysable).
std::shared_ptr<FileAnalysis const> analyze_file(std::string const& path, symbols::SourceQueries const& queries) {
    std::optional<codeintel::Language> const language = codeintel::language_for_path(path);
    if (!language) return nullptr;
    std::expected<std::string, korvane::io::IoError> text = korvane::io::read_file(path);
    if (!text || !korvane::text::is_valid_utf8(*text)) return nullptr;
    std::optional<symbols::SourceAnalysis> analysis = symbols::analyze_source(*text, *language, queries);
    if (!analysis) return nullptr;
    auto out = std::make_shared<FileAnalysis>();
    // Only functions and methods can be callers; the kind of each is looked up once.
    std::vector<symbols::ExtractedSymbol> callables;
    if (!analysis->calls.empty())
        for (symbols::ExtractedSymbol const& s : analysis->symbols)
            if (symbols::kind_for_node_type(s.node_type).is_callable()) callables.push_back(s);
    for (symbols::CallSite& call : analysis->calls) {
        symbols::ExtractedSymbol const* caller = enclosing_symbol(callables, call.line);
        // Calls at file level, in class bodies or in top-level arrow functions, and calls of the
        // caller's own name, are not recorded.
        if (caller == nullptr || caller->name == call.callee) continue;
        out->calls.push_back({caller->name, caller->start_line, std::move(call.callee), call.line});
    }
    auto indexed = std::make_shared<std::vector<IndexedSymbol>>();
    indexed->reserve(analysis->symbols.size());
    fs::path const file(path);
    for (symbols::ExtractedSymbol& s : analysis->symbols) {
        IndexedSymbol symbol;
        symbol.file = file;
        symbol.kind = symbols::kind_for_node_type(s.node_type);
        symbol.id = symbol_id(file, s.name, s.start_line);
        symbol.start_line = s.start_line;
        symbol.end_line = s.end_line;
        symbol.name = std::move(s.name);
        indexed->push_back(std::move(symbol));
    }
    out->symbols = std::move(indexed);
    return out;
}

// Analyses `files[i]` for every i in `todo`, on the calling thread and on helpers of the runtime's
// blocking pool. Each worker claims the next index; the caller returns once every claimed file is
// done, and a helper that starts after the work is gone returns at once.
void analyze_parallel(std::vector<FileRecord> const& files, std::vector<std::size_t> const& todo,
                      std::vector<std::shared_ptr<FileAnalysis const>>& results, symbols::SourceQueries const& queries,
                      korvane::async::Runtime* helpers) {
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::size_t done = 0;
        std::mutex lock;
        std::condition_variable finished;
    };
    auto shared = std::make_shared<Shared>();
    std::size_t const total = todo.size();
    auto work = [shared, total, &files, &todo, &results, &queries] {
        std::size_t finished_here = 0;
        for (;;) {
            std::size_t const at = shared->next.fetch_add(1);
            if (at >= total) break;
            results[todo[at]] = analyze_file(files[todo[at]].path, queries);
            ++finished_here;
        }
        if (finished_here == 0) return;
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->done += finished_here;
        if (shared->done == total) shared->finished.notify_all();
    };
    if (helpers != nullptr && total > 1) {
        // A helper per core beside this thread, but no more than one per 16 files.
        std::size_t const cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
        std::size_t const count = std::min(cores - 1, total / 16);
        for (std::size_t i = 0; i < count; ++i) {
            // Late helpers find nothing to do and touch nothing but `shared`.
            helpers->post_blocking([shared, total, work] {
                if (shared->next.load() >= total) return;
                work();
            });
        }
    }
    work();
    std::unique_lock<std::mutex> guard(shared->lock);
    shared->finished.wait(guard, [&] { return shared->done == total; });
}

struct FilePlace {
    std::size_t parent;             // interned parent folder
    std::optional<std::size_t> top; // interned first component below the root
};

std::string refusal_tail() {
    return " - start Nimbrell from a project subdirectory such as the repository root";
}

} // namespace

struct CodeIndexCache::State {
    walk_skip::SkipPredicate skip;
    korvane::async::Runtime* helpers = nullptr;
    world::GitEnvironment user_folders;
    symbols::SourceQueries queries;

    struct CachedFile {
        unsigned __int128 mtime_ns = 0;
        std::uint64_t size = 0;
        std::shared_ptr<FileAnalysis const> analysis; // null: the file was skipped
    };

    // The cache lock: held only to compare or swap, never while walking or building.
    mutable std::mutex lock;
    std::uint64_t fingerprint = 0;
    std::shared_ptr<CodeIndex const> index;
    std::unordered_map<std::string, CachedFile> files;
    BuildStats last;
};

CodeIndexCache::CodeIndexCache(walk_skip::SkipPredicate skip, korvane::async::Runtime* helpers,
                               world::GitEnvironment user_folders)
    : state_(std::make_unique<State>()) {
    state_->skip = std::move(skip);
    state_->helpers = helpers;
    state_->user_folders = std::move(user_folders);
}

CodeIndexCache::~CodeIndexCache() = default;

BuildStats CodeIndexCache::last_build() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->last;
}

fs::path canonicalize_or_self(fs::path const& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

std::optional<std::string> first_component_under(fs::path const& file, fs::path const& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        // A trailing separator of the root is an empty last component.
        if (r->empty() && std::next(r) == root.end()) break;
        if (f == file.end() || *f != *r) return std::nullopt;
    }
    if (f == file.end()) return std::nullopt;
    return f->string();
}

std::string relative_display_path(fs::path const& file, fs::path const& root) {
    auto f = file.begin();
    bool under = true;
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty() && std::next(r) == root.end()) break;
        if (f == file.end() || *f != *r) {
            under = false;
            break;
        }
    }
    if (under) {
        fs::path rest;
        for (; f != file.end(); ++f) rest /= *f;
        return rest.string();
    }
    std::vector<std::string> parts;
    for (fs::path const& part : file) parts.push_back(part.string());
    if (parts.size() > 3) return ".../" + parts[parts.size() - 3] + "/" + parts[parts.size() - 2] + "/" + parts.back();
    return file.string();
}

symbols::ExtractedSymbol const* enclosing_symbol(std::span<symbols::ExtractedSymbol const> symbols,
                                                 std::uint64_t line) {
    symbols::ExtractedSymbol const* best = nullptr;
    for (symbols::ExtractedSymbol const& s : symbols) {
        if (s.start_line > line || line > s.end_line) continue;
        if (!symbols::kind_for_node_type(s.node_type).is_callable()) continue;
        if (best == nullptr || s.start_line >= best->start_line) best = &s;
    }
    return best;
}

std::expected<std::shared_ptr<CodeIndex const>, std::string>
build_index(CodeIndexCache& cache, fs::path const& working_dir, IndexBudget budget) {
    CodeIndexCache::State& state = cache.state();
    fs::path const root = canonicalize_or_self(working_dir);

    // The candidate files, within the budget.
    std::vector<FileRecord> files;
    std::uint64_t total_bytes = 0;
    world::SearchWalker walker = world::build_search_walker(root, state.skip, state.user_folders);
    while (std::optional<world::WalkEntry> entry = walker.next()) {
        if (entry->kind != world::EntryKind::File && entry->kind != world::EntryKind::Symlink) continue;
        if (!has_source_extension(entry->path) || !korvane::text::is_valid_utf8(entry->path)) continue;
        struct stat info {};
        FileRecord record;
        if (::stat(entry->path.c_str(), &info) == 0) {
            if (!S_ISREG(info.st_mode)) continue;
            record.size = static_cast<std::uint64_t>(info.st_size);
            if (info.st_mtim.tv_sec >= 0)
                record.mtime_ns = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                                  static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
        } else if (entry->kind == world::EntryKind::Symlink) {
            continue; // a broken link is no regular file
        }
        if (files.size() >= budget.max_files)
            return std::unexpected(
                fmt::format("working directory too large to index ({} source files so far, limit {})", files.size(),
                            budget.max_files) +
                refusal_tail());
        total_bytes = total_bytes > UINT64_MAX - record.size ? UINT64_MAX : total_bytes + record.size;
        if (total_bytes > budget.max_bytes)
            return std::unexpected(
                fmt::format(
                    "working directory too large to index (over {:.1f} MiB of source in {} files, limit {:.1f} MiB)",
                    static_cast<double>(total_bytes) / 1048576.0, files.size(),
                    static_cast<double>(budget.max_bytes) / 1048576.0) +
                refusal_tail());
        record.path = std::move(entry->path);
        files.push_back(std::move(record));
    }
    std::sort(files.begin(), files.end(),
              [](FileRecord const& a, FileRecord const& b) { return path_less(a.path, b.path); });
    std::uint64_t const fingerprint = fingerprint_of(files);

    // The cached index when nothing changed; else the cached analyses of the unchanged files.
    std::vector<std::shared_ptr<FileAnalysis const>> analyses(files.size());
    std::vector<std::size_t> todo;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.index && state.fingerprint == fingerprint) {
            state.last = {files.size(), 0, true};
            return state.index;
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto const found = state.files.find(files[i].path);
            if (found != state.files.end() && found->second.mtime_ns == files[i].mtime_ns &&
                found->second.size == files[i].size)
                analyses[i] = found->second.analysis;
            else
                todo.push_back(i);
        }
    }
    analyze_parallel(files, todo, analyses, state.queries, state.helpers);

    // The tables, file after file in path order.
    auto index = std::make_shared<CodeIndex>();
    std::size_t symbol_total = 0;
    bool any_calls = false;
    for (std::shared_ptr<FileAnalysis const> const& analysis : analyses)
        if (analysis) {
            symbol_total += analysis->symbols->size();
            any_calls = any_calls || !analysis->calls.empty();
        }
    index->reserve(symbol_total, files.size());
    for (std::shared_ptr<FileAnalysis const> const& analysis : analyses)
        if (analysis) index->insert_symbols(analysis->symbols);

    // The call graph, calls in file order, each resolved once per (file, called name). The places
    // of the files (folder, top folder below the root) are needed only when some file has calls.
    std::vector<FilePlace> places;
    std::unordered_map<std::string_view, std::size_t> file_number;
    if (any_calls) {
        std::unordered_map<std::string, std::size_t> interned;
        auto intern = [&interned](std::string text) {
            return interned.try_emplace(std::move(text), interned.size()).first->second;
        };
        places.resize(files.size());
        file_number.reserve(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            fs::path const path(files[i].path);
            places[i].parent = intern(path.parent_path().native());
            if (std::optional<std::string> top = first_component_under(path, root)) places[i].top = intern("/" + *top);
            file_number.emplace(files[i].path, i);
        }
    }
    for (std::size_t i = 0; i < files.size() && any_calls; ++i) {
        if (!analyses[i] || analyses[i]->calls.empty()) continue;
        fs::path const path(files[i].path);
        std::unordered_map<std::string_view, std::optional<std::uint64_t>> chosen;
        for (CallRecord const& call : analyses[i]->calls) {
            std::uint64_t const caller = symbol_id(path, call.caller, call.caller_start);
            if (index->symbol(caller) == nullptr) continue;
            auto [slot, fresh] = chosen.try_emplace(call.callee);
            if (fresh) {
                IndexedSymbol const* best = nullptr;
                std::size_t best_file = 0;
                int best_score = -1;
                for (IndexedSymbol const* c : index->symbols_named(call.callee)) {
                    std::size_t const f = file_number.at(c->file.native());
                    int score = 0;
                    if (f == i)
                        score = 4;
                    else if (places[f].parent == places[i].parent)
                        score = 2;
                    else if (places[f].top && places[i].top && *places[f].top == *places[i].top)
                        score = 1;
                    bool const better =
                        score > best_score || (score == best_score &&
                                               (f < best_file || (f == best_file && c->start_line < best->start_line)));
                    if (better) {
                        best = c;
                        best_file = f;
                        best_score = score;
                    }
                }
                if (best != nullptr) slot->second = best->id;
            }
            if (slot->second) index->add_call_edge(caller, *slot->second, call.line);
        }
    }

    std::shared_ptr<CodeIndex const> published = std::move(index);
    std::unordered_map<std::string, CodeIndexCache::State::CachedFile> cached;
    cached.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        cached.emplace(std::move(files[i].path),
                       CodeIndexCache::State::CachedFile{files[i].mtime_ns, files[i].size, std::move(analyses[i])});
    std::lock_guard<std::mutex> guard(state.lock);
    state.fingerprint = fingerprint;
    state.index = published;
    state.files = std::move(cached);
    state.last = {static_cast<std::uint64_t>(state.files.size()), static_cast<std::uint64_t>(todo.size()), false};
    return published;
}

} // namespace nimbrell::index
