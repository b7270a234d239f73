#include "engine/capabilities/codeintel/index_build.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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

struct IndexBuildHasher {
    std::uint64_t state = 14695981039346656037ull;
    void bytes(void const* data, std::size_t size) {
        auto const* p = static_cast<unsigned char const*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            state ^= p[i];
            state *= 1099511628211ull;
        }
    }
};

// A call of one file with its caller settled: the caller's name, start line and id, the called name.
struct CallRecord {
    std::string caller;
    std::uint64_t caller_start = 0;
    std::uint64_t caller_id = 0; // `symbol_id` of (file, caller, caller_start)
    std::string callee;
    std::uint64_t line = 0;
    friend bool operator==(CallRecord const&, CallRecord const&) = default;
};

// What one file contributes: its symbols, ready for the tables, and its calls.
struct FileAnalysis {
    std::shared_ptr<std::vector<IndexedSymbol> const> symbols;
    std::vector<CallRecord> calls;
};

std::span<IndexedSymbol const> symbols_of(FileAnalysis const* analysis) {
    if (analysis == nullptr) return {};
    return *analysis->symbols;
}

std::span<CallRecord const> calls_of(FileAnalysis const* analysis) {
    if (analysis == nullptr) return {};
    return analysis->calls;
}

// Whether two analyses of one file give the index the same symbols and calls.
bool same_analysis(FileAnalysis const* a, FileAnalysis const* b) {
    if (a == b) return true;
    std::span<IndexedSymbol const> const sa = symbols_of(a);
    std::span<IndexedSymbol const> const sb = symbols_of(b);
    auto const same_symbol = [](IndexedSymbol const& x, IndexedSymbol const& y) {
        return x.id == y.id && x.start_line == y.start_line && x.end_line == y.end_line && x.name == y.name &&
               x.kind == y.kind && x.file == y.file;
    };
    return std::equal(sa.begin(), sa.end(), sb.begin(), sb.end(), same_symbol) &&
           std::ranges::equal(calls_of(a), calls_of(b));
}

// Where a file lies, for the scores of call resolution: its folder, and its first component below
// the root.
struct FilePlace {
    std::string parent;
    std::optional<std::string> top;
};

FilePlace place_of(std::string const& path, fs::path const& root) {
    fs::path const file(path);
    return {file.parent_path().native(), first_component_under(file, root)};
}

// The callee chosen for each call of a file, in call order; none when the call's caller is not in
// the index or no symbol has the called name.
using Resolution = std::vector<std::optional<std::uint64_t>>;

// One source file as the walk found it, and what the build made of it.
struct FileRecord {
    std::string path;
    std::string order;              // the path with each "/" made a zero byte: its byte order is `path_less`
    unsigned __int128 mtime_ns = 0; // 0 when unknown or before the epoch
    std::uint64_t size = 0;
    std::shared_ptr<FileAnalysis const> analysis; // null: the file was skipped
    std::shared_ptr<FilePlace const> place;       // below the root of the build; null until needed
    std::shared_ptr<Resolution const> resolved;   // null while the file has no resolved calls
};

std::uint64_t fingerprint_of(std::vector<FileRecord> const& files) {
    IndexBuildHasher h;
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

// The files of the cached index, in path order, with the root they were walked from.
struct Snapshot {
    fs::path root;
    std::vector<FileRecord> files;
};

// The analysis of one file, or null when it is skipped (unreadable, not UTF-8, not analysable).
std::shared_ptr<FileAnalysis const> analyze_file(std::string const& path, symbols::SourceQueries const& queries,
                                                 symbols::SourceAnalyzer& analyzer) {
    std::optional<codeintel::Language> const language = codeintel::language_for_path(path);
    if (!language) return nullptr;
    std::expected<std::string, korvane::io::IoError> text = korvane::io::read_file(path);
    if (!text || !korvane::text::is_valid_utf8(*text)) return nullptr;
    std::optional<symbols::SourceAnalysis> analysis = symbols::analyze_source(*text, *language, queries, analyzer);
    if (!analysis) return nullptr;
    auto out = std::make_shared<FileAnalysis>();
    fs::path const file(path);
    if (!analysis->calls.empty()) {
        std::vector<std::uint64_t> lines;
        lines.reserve(analysis->calls.size());
        for (symbols::CallSite const& call : analysis->calls) lines.push_back(call.line);
        auto const callers = enclosing_callables(analysis->symbols, std::move(lines));
        for (symbols::CallSite& call : analysis->calls) {
            symbols::ExtractedSymbol const* caller = callers.at(call.line);
            // Calls at file level, in class bodies or in top-level arrow functions, and calls of the
            // caller's own name, are not recorded.
            if (caller == nullptr || caller->name == call.callee) continue;
            out->calls.push_back({caller->name, caller->start_line, symbol_id(file, caller->name, caller->start_line),
                                  std::move(call.callee), call.line});
        }
    }
    auto indexed = std::make_shared<std::vector<IndexedSymbol>>();
    indexed->reserve(analysis->symbols.size());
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

// The cores this process may run on: those of its CPU affinity mask, or all the machine has when
// the mask cannot be read.
std::size_t usable_cores() {
    std::size_t const machine = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return machine;
    return std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&mask)), 1, machine);
}

// The `Local` of tasks that keep nothing between them.
struct NoLocal {};

// Runs `task(i, local)` for every i below `total`, on the calling thread and on helpers of the
// runtime's blocking pool: a helper per usable core beside this thread, but no more than one per
// `per_helper` tasks. Each worker claims the next index and keeps one `Local` of its own, made
// before its first task, for all the tasks it runs; the caller returns once every claimed task is
// done, and a helper that starts after the work is gone returns at once.
template <typename Local, typename Task>
void run_parallel(std::size_t total, std::size_t per_helper, korvane::async::Runtime* helpers, Task const& task) {
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::size_t done = 0;
        std::mutex lock;
        std::condition_variable finished;
    };
    auto shared = std::make_shared<Shared>();
    auto work = [shared, total, &task] {
        std::size_t finished_here = 0;
        std::optional<Local> local;
        for (;;) {
            std::size_t const at = shared->next.fetch_add(1);
            if (at >= total) break;
            if (!local) local.emplace();
            task(at, *local);
            ++finished_here;
        }
        if (finished_here == 0) return;
        // `local` goes before the caller can return: nothing of it outlives the build.
        local.reset();
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->done += finished_here;
        if (shared->done == total) shared->finished.notify_all();
    };
    if (helpers != nullptr && total > 1) {
        std::size_t const count = std::min(usable_cores() - 1, total / per_helper);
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

// Chooses the callee of a call among the symbols named like the called name, as the header
// describes: the highest score, then the smallest (path, start line), then the first met. The
// candidates of a name are looked up once per build; a name with many of them is grouped by file,
// folder and top folder, so that a call costs a few lookups however common its name is.
class Resolver {
public:
    Resolver(CodeIndex const& index, std::unordered_map<std::string_view, FilePlace const*> const& places,
             fs::path const& root)
        : index_(index), places_(places), root_(root) {}

    std::optional<std::uint64_t> resolve(std::string const& callee, std::string_view file, FilePlace const& place) {
        Candidates const& found = candidates(callee);
        IndexedSymbol const* best = nullptr;
        if (found.grouped) {
            if (auto const at = found.by_file.find(file); at != found.by_file.end())
                best = at->second;
            else if (auto const in = found.by_parent.find(place.parent); in != found.by_parent.end())
                best = in->second;
            else if (auto const under = place.top ? found.by_top.find(*place.top) : found.by_top.end();
                     under != found.by_top.end())
                best = under->second;
            else
                best = found.first;
        } else {
            int best_score = -1;
            for (auto const& [c, where] : found.list) {
                int score = 0;
                if (c->file.native() == file)
                    score = 4;
                else if (where->parent == place.parent)
                    score = 2;
                else if (where->top && place.top && *where->top == *place.top)
                    score = 1;
                if (score > best_score || (score == best_score && earlier(*c, *best))) {
                    best = c;
                    best_score = score;
                }
            }
        }
        if (best == nullptr) return std::nullopt;
        return best->id;
    }

    // Looks up the candidates of every called name of `files` beforehand, on the helpers of
    // `helpers` too: `resolve` then only reads, and may be called from several threads at once
    // for the calls of these files.
    void prepare(std::vector<FileRecord*> const& files, korvane::async::Runtime* helpers) {
        std::vector<std::pair<std::string const*, Candidates*>> fresh;
        for (FileRecord const* f : files)
            for (CallRecord const& call : calls_of(f->analysis.get())) {
                auto [slot, added] = memo_.try_emplace(call.callee);
                if (added) fresh.emplace_back(&slot->first, &slot->second);
            }
        run_parallel<NoLocal>(fresh.size(), 256, helpers,
                              [&](std::size_t at, NoLocal&) { fill(*fresh[at].first, *fresh[at].second); });
    }

private:
    // The order among candidates of one score: (path, start line), the first met on a tie.
    static bool earlier(IndexedSymbol const& a, IndexedSymbol const& b) {
        if (a.file.native() != b.file.native()) return path_less(a.file.native(), b.file.native());
        return a.start_line < b.start_line;
    }

    struct Candidates {
        std::vector<std::pair<IndexedSymbol const*, FilePlace const*>> list; // when not grouped
        bool grouped = false;
        IndexedSymbol const* first = nullptr; // the earliest of all
        std::unordered_map<std::string_view, IndexedSymbol const*> by_file, by_parent, by_top;
    };

    Candidates const& candidates(std::string const& callee) {
        if (auto const found = memo_.find(callee); found != memo_.end()) return found->second;
        Candidates& out = memo_[callee];
        fill(callee, out);
        return out;
    }

    void fill(std::string const& callee, Candidates& out) {
        std::vector<IndexedSymbol const*> const named = index_.symbols_named(callee);
        constexpr std::size_t group_from = 16;
        out.grouped = named.size() >= group_from;
        auto const keep = [](IndexedSymbol const*& best, IndexedSymbol const* c) {
            if (best == nullptr || earlier(*c, *best)) best = c;
        };
        for (IndexedSymbol const* c : named) {
            FilePlace const* where = place(c->file.native());
            if (!out.grouped) {
                out.list.emplace_back(c, where);
                continue;
            }
            keep(out.first, c);
            keep(out.by_file[c->file.native()], c);
            keep(out.by_parent[where->parent], c);
            if (where->top) keep(out.by_top[*where->top], c);
        }
    }

    // The place of a candidate's file: every file of the build has one.
    FilePlace const* place(std::string_view file) {
        if (auto const found = places_.find(file); found != places_.end()) return found->second;
        std::lock_guard<std::mutex> guard(strays_lock_);
        return &strays_.emplace_back(place_of(std::string(file), root_));
    }

    CodeIndex const& index_;
    std::unordered_map<std::string_view, FilePlace const*> const& places_;
    fs::path const& root_;
    std::mutex strays_lock_; // `prepare` fills candidates on several threads
    std::deque<FilePlace> strays_;
    std::unordered_map<std::string, Candidates> memo_;
};

// The places of all files by path, each computed once for a root.
std::unordered_map<std::string_view, FilePlace const*> places_by_path(std::vector<FileRecord>& files,
                                                                      fs::path const& root) {
    std::unordered_map<std::string_view, FilePlace const*> out;
    out.reserve(files.size());
    for (FileRecord& f : files) {
        if (!f.place) f.place = std::make_shared<FilePlace const>(place_of(f.path, root));
        out.emplace(f.path, f.place.get());
    }
    return out;
}

// Resolves the calls of `file` whose called name `redo` accepts (all when null), keeping the other
// results of `before`: the new resolution, or null when the file has no calls.
std::shared_ptr<Resolution const> resolve_file(CodeIndex const& index, Resolver& resolver, FileRecord const& file,
                                               Resolution const* before,
                                               std::unordered_set<std::string_view> const* redo) {
    std::span<CallRecord const> const calls = calls_of(file.analysis.get());
    if (calls.empty()) return nullptr;
    auto out = std::make_shared<Resolution>(calls.size());
    // One choice per called name of the file.
    std::unordered_map<std::string_view, std::optional<std::uint64_t>> chosen;
    for (std::size_t k = 0; k < calls.size(); ++k) {
        CallRecord const& call = calls[k];
        if (redo != nullptr && !redo->contains(call.callee)) {
            (*out)[k] = (*before)[k];
            continue;
        }
        if (index.symbol(call.caller_id) == nullptr) continue;
        auto [slot, fresh] = chosen.try_emplace(call.callee);
        if (fresh) slot->second = resolver.resolve(call.callee, file.path, *file.place);
        (*out)[k] = slot->second;
    }
    return out;
}

} // namespace

// Edits the tables of an index that no one else holds: the incremental rebuild.
class IndexEditor {
public:
    explicit IndexEditor(CodeIndex& index) : index_(index) {}

    // Replaces the symbols of changed files (each with its analysis before and after, in path
    // order), so that the tables are those a full build gives; the names whose id lists changed go
    // to `names`.
    struct Change {
        std::string_view path;
        FileAnalysis const* before;
        FileAnalysis const* after;
    };
    void replace_symbols(std::vector<Change> const& changes, std::unordered_set<std::string_view>& names) {
        std::unordered_set<std::uint64_t> gone;
        // Per changed name, the new ids of each file that has some, in path order.
        std::unordered_map<std::string_view, std::vector<std::pair<std::string_view, std::vector<std::uint64_t>>>>
            added;
        for (Change const& change : changes) {
            std::unordered_map<std::string_view, std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> ids;
            for (IndexedSymbol const& s : symbols_of(change.before)) {
                ids[s.name].first.push_back(s.id);
                gone.insert(s.id);
                auto const found = index_.symbols_.find(s.id);
                if (found != index_.symbols_.end() && found->second->file.native() == change.path)
                    index_.symbols_.erase(found);
            }
            for (IndexedSymbol const& s : symbols_of(change.after)) ids[s.name].second.push_back(s.id);
            if (change.before != nullptr && !change.before->symbols->empty())
                std::erase(index_.storage_, change.before->symbols);
            index_.file_symbols_.erase(std::string(change.path));
            if (change.after != nullptr && !change.after->symbols->empty()) {
                std::vector<std::uint64_t>& file_ids = index_.file_symbols_[std::string(change.path)];
                for (IndexedSymbol const& s : *change.after->symbols) {
                    file_ids.push_back(s.id);
                    index_.symbols_.insert_or_assign(s.id, &s);
                }
                index_.storage_.push_back(change.after->symbols);
            }
            for (auto& [name, lists] : ids) {
                if (lists.first == lists.second) continue;
                names.insert(name);
                if (!lists.second.empty()) added[name].emplace_back(change.path, std::move(lists.second));
            }
        }
        for (std::string_view const name : names) {
            auto const found = index_.by_name_.find(std::string(name));
            std::vector<std::uint64_t> list;
            auto const groups = added.find(name);
            std::size_t next = 0;
            auto const flush_before = [&](std::string_view file) {
                if (groups == added.end()) return;
                for (; next < groups->second.size() && path_less(groups->second[next].first, file); ++next)
                    list.insert(list.end(), groups->second[next].second.begin(), groups->second[next].second.end());
            };
            if (found != index_.by_name_.end())
                for (std::uint64_t const id : found->second) {
                    if (gone.contains(id)) continue;
                    IndexedSymbol const* s = index_.symbol(id);
                    if (s != nullptr) flush_before(s->file.native());
                    list.push_back(id);
                }
            if (groups != added.end())
                for (; next < groups->second.size(); ++next)
                    list.insert(list.end(), groups->second[next].second.begin(), groups->second[next].second.end());
            if (list.empty()) {
                if (found != index_.by_name_.end()) index_.by_name_.erase(found);
            } else if (found != index_.by_name_.end()) {
                found->second = std::move(list);
            } else {
                index_.by_name_.emplace(std::string(name), std::move(list));
            }
        }
    }

    // Replaces the call edges of files whose resolution changed, in path order: `calls` (all when
    // `whole`) are the calls whose callee changed, `before` and `after` the analyses and the
    // resolutions of the file.
    struct EdgeChange {
        std::string_view path;
        FileAnalysis const* before = nullptr;
        Resolution const* before_resolved = nullptr;
        FileAnalysis const* after = nullptr;
        Resolution const* after_resolved = nullptr;
        bool whole = true;
        std::vector<std::size_t> calls;
    };
    void replace_edges(std::vector<EdgeChange> const& changes) {
        std::unordered_set<std::uint64_t> callers;        // whose callee lists are made anew
        std::unordered_set<std::uint64_t> callees;        // whose caller lists are made anew
        std::unordered_set<std::uint64_t> change_callers; // every caller of a changed file
        auto const resolved_at = [](Resolution const* r, std::size_t k) -> std::optional<std::uint64_t> {
            return r == nullptr ? std::nullopt : (*r)[k];
        };
        for (EdgeChange const& change : changes) {
            std::span<CallRecord const> const before = calls_of(change.before);
            std::span<CallRecord const> const after = calls_of(change.after);
            for (CallRecord const& call : before) change_callers.insert(call.caller_id);
            for (CallRecord const& call : after) change_callers.insert(call.caller_id);
            auto const note = [&](std::span<CallRecord const> calls, Resolution const* resolved, std::size_t k) {
                if (std::optional<std::uint64_t> const callee = resolved_at(resolved, k)) {
                    callers.insert(calls[k].caller_id);
                    callees.insert(*callee);
                }
            };
            if (change.whole) {
                for (std::size_t k = 0; k < before.size(); ++k) note(before, change.before_resolved, k);
                for (std::size_t k = 0; k < after.size(); ++k) note(after, change.after_resolved, k);
            } else {
                for (std::size_t const k : change.calls) {
                    note(before, change.before_resolved, k);
                    note(after, change.after_resolved, k);
                }
            }
        }
        // The callee lists of a caller hold the calls of its own file only.
        for (std::uint64_t const caller : callers) index_.callees_.erase(caller);
        std::unordered_map<std::uint64_t, std::vector<std::pair<std::string_view, std::vector<CallEdge>>>> added;
        for (EdgeChange const& change : changes) {
            std::span<CallRecord const> const after = calls_of(change.after);
            for (std::size_t k = 0; k < after.size(); ++k) {
                std::optional<std::uint64_t> const callee = resolved_at(change.after_resolved, k);
                if (!callee) continue;
                if (callers.contains(after[k].caller_id))
                    index_.callees_[after[k].caller_id].push_back({*callee, after[k].line});
                if (!callees.contains(*callee)) continue;
                auto& groups = added[*callee];
                if (groups.empty() || groups.back().first != change.path) groups.emplace_back(change.path, 0);
                groups.back().second.push_back({after[k].caller_id, after[k].line});
            }
        }
        // The caller lists: the edges of the other files kept, those of the changed files put in
        // at their files' places.
        for (std::uint64_t const callee : callees) {
            auto const found = index_.callers_.find(callee);
            std::vector<CallEdge> list;
            auto const groups = added.find(callee);
            std::size_t next = 0;
            auto const flush_before = [&](std::string_view file) {
                if (groups == added.end()) return;
                for (; next < groups->second.size() && path_less(groups->second[next].first, file); ++next)
                    list.insert(list.end(), groups->second[next].second.begin(), groups->second[next].second.end());
            };
            if (found != index_.callers_.end())
                for (CallEdge const& edge : found->second) {
                    if (change_callers.contains(edge.id)) continue;
                    IndexedSymbol const* s = index_.symbol(edge.id);
                    if (s != nullptr) flush_before(s->file.native());
                    list.push_back(edge);
                }
            if (groups != added.end())
                for (; next < groups->second.size(); ++next)
                    list.insert(list.end(), groups->second[next].second.begin(), groups->second[next].second.end());
            if (list.empty()) {
                if (found != index_.callers_.end()) index_.callers_.erase(found);
            } else if (found != index_.callers_.end()) {
                found->second = std::move(list);
            } else {
                index_.callers_.emplace(callee, std::move(list));
            }
        }
    }

private:
    CodeIndex& index_;
};

namespace {

std::string refusal_tail() {
    return " - start Nimbrell from a project subdirectory such as the repository root";
}

} // namespace

struct CodeIndexCache::State {
    walk_skip::SkipPredicate skip;
    korvane::async::Runtime* helpers = nullptr;
    world::GitEnvironment user_folders;
    symbols::SourceQueries queries;

    // The cache lock: held only to compare or swap, never while walking or building.
    mutable std::mutex lock;
    std::uint64_t fingerprint = 0;
    std::shared_ptr<CodeIndex const> index;
    std::shared_ptr<Snapshot const> snapshot; // the files behind `index`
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

// A sweep over the lines in ascending order with a heap of the callables started so far, the latest
// start (and among equal starts the latest in extraction order) on top. A callable that ended
// before a line has ended before every later one too, so each leaves the heap once.
std::unordered_map<std::uint64_t, symbols::ExtractedSymbol const*>
enclosing_callables(std::span<symbols::ExtractedSymbol const> symbols, std::vector<std::uint64_t> lines) {
    std::vector<std::size_t> callables;
    for (std::size_t i = 0; i < symbols.size(); ++i)
        if (symbols::kind_for_node_type(symbols[i].node_type).is_callable()) callables.push_back(i);
    std::stable_sort(callables.begin(), callables.end(),
                     [&](std::size_t a, std::size_t b) { return symbols[a].start_line < symbols[b].start_line; });
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    auto const below = [&](std::size_t a, std::size_t b) {
        return symbols[a].start_line < symbols[b].start_line ||
               (symbols[a].start_line == symbols[b].start_line && a < b);
    };
    std::vector<std::size_t> heap;
    std::unordered_map<std::uint64_t, symbols::ExtractedSymbol const*> out;
    out.reserve(lines.size());
    std::size_t next = 0;
    for (std::uint64_t const line : lines) {
        for (; next < callables.size() && symbols[callables[next]].start_line <= line; ++next) {
            heap.push_back(callables[next]);
            std::push_heap(heap.begin(), heap.end(), below);
        }
        while (!heap.empty() && symbols[heap.front()].end_line < line) {
            std::pop_heap(heap.begin(), heap.end(), below);
            heap.pop_back();
        }
        out.emplace(line, heap.empty() ? nullptr : &symbols[heap.front()]);
    }
    return out;
}

namespace {

// The size and time of a candidate file; false when it is no regular file.
bool stat_file(FileRecord& record, bool link) {
    struct stat info {};
    if (::stat(record.path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) return false;
        record.size = static_cast<std::uint64_t>(info.st_size);
        if (info.st_mtim.tv_sec >= 0)
            record.mtime_ns = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                              static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
        return true;
    }
    return !link; // a broken link is no regular file
}

// A run of candidate files in walk order, stat'ed by whoever claims it first: a helper of the
// blocking pool while the walk goes on, or the walking thread once the walk is over.
struct StatBatch {
    struct Candidate {
        FileRecord record;
        bool link = false;
        bool taken = false;
    };
    std::vector<Candidate> candidates;
    std::atomic<bool> claimed{false};
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;

    void run() {
        for (Candidate& c : candidates) c.taken = stat_file(c.record, c.link);
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        finished.notify_all();
    }
    // Stats the batch here unless a helper has claimed it, and waits for it.
    void finish() {
        if (!claimed.exchange(true)) {
            run();
            return;
        }
        std::unique_lock<std::mutex> guard(lock);
        finished.wait(guard, [&] { return done; });
    }
    [[nodiscard]] bool is_done() {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }
};

// The candidate files below `root` in walk order, with their sizes and times, or the refusal text.
// The walk lists the folders on this thread and hands the files it yields, a batch at a time, to
// the helpers to stat; the budget is applied to the stat'ed batches in walk order as they come
// in, so that a tree far over budget is refused without being walked to the end.
std::expected<std::vector<FileRecord>, std::string> collect_files(CodeIndexCache::State& state, fs::path const& root,
                                                                  IndexBudget budget) {
    std::vector<FileRecord> files;
    std::uint64_t total_bytes = 0;
    // Takes the files of a stat'ed batch within the budget; the refusal text when over it.
    auto const take = [&](StatBatch& batch) -> std::optional<std::string> {
        for (StatBatch::Candidate& c : batch.candidates) {
            if (!c.taken) continue;
            if (files.size() >= budget.max_files)
                return fmt::format("working directory too large to index ({} source files so far, limit {})",
                                   files.size(), budget.max_files) +
                       refusal_tail();
            total_bytes = total_bytes > UINT64_MAX - c.record.size ? UINT64_MAX : total_bytes + c.record.size;
            if (total_bytes > budget.max_bytes)
                return fmt::format("working directory too large to index (over {:.1f} MiB of source in {} files, "
                                   "limit {:.1f} MiB)",
                                   static_cast<double>(total_bytes) / 1048576.0, files.size(),
                                   static_cast<double>(budget.max_bytes) / 1048576.0) +
                       refusal_tail();
            c.record.order = c.record.path;
            std::replace(c.record.order.begin(), c.record.order.end(), '/', '\0');
            files.push_back(std::move(c.record));
        }
        batch.candidates.clear();
        return std::nullopt;
    };
    constexpr std::size_t batch_size = 1024;
    std::deque<std::shared_ptr<StatBatch>> pending;
    auto batch = std::make_shared<StatBatch>();
    world::SearchWalker walker = world::build_search_walker(root, state.skip, state.user_folders);
    while (std::optional<world::WalkEntry> entry = walker.next()) {
        if (entry->kind != world::EntryKind::File && entry->kind != world::EntryKind::Symlink) continue;
        if (!has_source_extension(entry->path) || !korvane::text::is_valid_utf8(entry->path)) continue;
        StatBatch::Candidate& c = batch->candidates.emplace_back();
        c.record.path = std::move(entry->path);
        c.link = entry->kind == world::EntryKind::Symlink;
        if (batch->candidates.size() < batch_size) continue;
        if (state.helpers != nullptr)
            state.helpers->post_blocking([batch] {
                if (!batch->claimed.exchange(true)) batch->run();
            });
        pending.push_back(std::move(batch));
        batch = std::make_shared<StatBatch>();
        // The batches done so far, in order; a batch a helper has not come to yet is done here.
        while (!pending.empty() && (state.helpers == nullptr || pending.size() > 8 || pending.front()->is_done())) {
            pending.front()->finish();
            if (std::optional<std::string> refusal = take(*pending.front()))
                return std::unexpected(std::move(*refusal));
            pending.pop_front();
        }
    }
    pending.push_back(std::move(batch));
    for (std::shared_ptr<StatBatch> const& b : pending)
        if (!b->claimed.exchange(true)) b->run();
    for (std::shared_ptr<StatBatch> const& b : pending) {
        b->finish();
        if (std::optional<std::string> refusal = take(*b)) return std::unexpected(std::move(*refusal));
    }
    return files;
}

// The whole index from the analyses of all files, in path order; fills in their places and
// resolutions, with the helpers of `helpers` resolving beside this thread.
std::shared_ptr<CodeIndex> join_all(std::vector<FileRecord>& files, fs::path const& root,
                                    korvane::async::Runtime* helpers) {
    auto index = std::make_shared<CodeIndex>();
    std::size_t symbol_total = 0;
    bool any_calls = false;
    for (FileRecord const& f : files) {
        symbol_total += symbols_of(f.analysis.get()).size();
        any_calls = any_calls || !calls_of(f.analysis.get()).empty();
    }
    index->reserve(symbol_total, files.size());
    for (FileRecord const& f : files)
        if (f.analysis) index->insert_symbols(f.analysis->symbols);
    for (FileRecord& f : files) f.resolved = nullptr;
    if (!any_calls) return index;

    // The call graph, calls in file order, each resolved once per (file, called name). The
    // candidates of the called names, then the calls of the files, are looked up on several
    // threads (a resolution depends on the index and the places alone), and the edges added here
    // in file order.
    std::unordered_map<std::string_view, FilePlace const*> const places = places_by_path(files, root);
    std::vector<FileRecord*> calling;
    for (FileRecord& f : files)
        if (!calls_of(f.analysis.get()).empty()) calling.push_back(&f);
    Resolver resolver(*index, places, root);
    resolver.prepare(calling, helpers);
    run_parallel<NoLocal>(calling.size(), 64, helpers, [&](std::size_t at, NoLocal&) {
        calling[at]->resolved = resolve_file(*index, resolver, *calling[at], nullptr, nullptr);
    });
    for (FileRecord const& f : files) {
        if (!f.resolved) continue;
        std::span<CallRecord const> const calls = calls_of(f.analysis.get());
        for (std::size_t k = 0; k < calls.size(); ++k)
            if (std::optional<std::uint64_t> const callee = (*f.resolved)[k])
                index->add_call_edge(calls[k].caller_id, *callee, calls[k].line);
    }
    return index;
}

// A file whose analysis changed: where it is in the new list (none when removed) and what it was.
struct ChangedFile {
    std::optional<std::size_t> now;
    FileRecord const* before = nullptr; // none when added
};

// Brings `index`, which no one else holds and which matched the snapshot's files, up to `files`;
// `changed` in path order. False, with nothing done, when an unchanged file lacks the resolution
// of its calls.
bool update_index(CodeIndex& index, std::vector<FileRecord>& files, std::vector<ChangedFile> const& changed,
                  fs::path const& root) {
    std::vector<bool> is_changed(files.size(), false);
    for (ChangedFile const& c : changed)
        if (c.now) is_changed[*c.now] = true;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!is_changed[i] && !files[i].resolved && !calls_of(files[i].analysis.get()).empty()) return false;
    IndexEditor editor(index);
    std::vector<IndexEditor::Change> changes;
    changes.reserve(changed.size());
    for (ChangedFile const& c : changed)
        changes.push_back({c.now ? std::string_view(files[*c.now].path) : std::string_view(c.before->path),
                           c.before != nullptr ? c.before->analysis.get() : nullptr,
                           c.now ? files[*c.now].analysis.get() : nullptr});
    std::unordered_set<std::string_view> names;
    editor.replace_symbols(changes, names);

    // The calls to resolve again: all of the changed files, and those of the other files whose
    // called name now has other candidates.
    bool any_calls = false;
    for (ChangedFile const& c : changed)
        if (!calls_of(c.before != nullptr ? c.before->analysis.get() : nullptr).empty() ||
            (c.now && !calls_of(files[*c.now].analysis.get()).empty()))
            any_calls = true;
    if (!names.empty() && !any_calls)
        for (FileRecord const& f : files)
            if (!calls_of(f.analysis.get()).empty()) {
                any_calls = true;
                break;
            }
    if (!any_calls) return true;
    std::unordered_map<std::string_view, FilePlace const*> const places = places_by_path(files, root);
    Resolver resolver(index, places, root);
    std::vector<IndexEditor::EdgeChange> edges;
    for (ChangedFile const& c : changed) {
        IndexEditor::EdgeChange change;
        if (c.before != nullptr) {
            change.path = c.before->path;
            change.before = c.before->analysis.get();
            change.before_resolved = c.before->resolved.get();
        }
        if (c.now) {
            FileRecord& f = files[*c.now];
            f.resolved = resolve_file(index, resolver, f, nullptr, nullptr);
            change.path = f.path;
            change.after = f.analysis.get();
            change.after_resolved = f.resolved.get();
        }
        if (!calls_of(change.before).empty() || !calls_of(change.after).empty()) edges.push_back(std::move(change));
    }
    for (std::size_t i = 0; i < files.size() && !names.empty(); ++i) {
        FileRecord& f = files[i];
        std::span<CallRecord const> const calls = calls_of(f.analysis.get());
        if (is_changed[i] || calls.empty()) continue;
        if (std::none_of(calls.begin(), calls.end(),
                         [&](CallRecord const& call) { return names.contains(call.callee); }))
            continue;
        std::shared_ptr<Resolution const> again = resolve_file(index, resolver, f, f.resolved.get(), &names);
        IndexEditor::EdgeChange change;
        change.path = f.path;
        change.before = change.after = f.analysis.get();
        change.before_resolved = f.resolved.get();
        change.after_resolved = again.get();
        change.whole = false;
        for (std::size_t k = 0; k < calls.size(); ++k)
            if ((*again)[k] != (*f.resolved)[k]) change.calls.push_back(k);
        if (change.calls.empty()) continue;
        // The old resolution stays alive in the snapshot until the swap.
        f.resolved = std::move(again);
        edges.push_back(std::move(change));
    }
    std::sort(edges.begin(), edges.end(), [](IndexEditor::EdgeChange const& a, IndexEditor::EdgeChange const& b) {
        return path_less(a.path, b.path);
    });
    editor.replace_edges(edges);
    return true;
}

} // namespace

std::expected<std::shared_ptr<CodeIndex const>, std::string>
build_index(CodeIndexCache& cache, fs::path const& working_dir, IndexBudget budget) {
    CodeIndexCache::State& state = cache.state();
    fs::path const root = canonicalize_or_self(working_dir);

    std::expected<std::vector<FileRecord>, std::string> collected = collect_files(state, root, budget);
    if (!collected) return std::unexpected(std::move(collected.error()));
    std::vector<FileRecord> files = std::move(*collected);
    std::sort(files.begin(), files.end(), [](FileRecord const& a, FileRecord const& b) { return a.order < b.order; });
    std::uint64_t const fingerprint = fingerprint_of(files);

    // The cached index when nothing changed. Else the files behind it, and the index itself when
    // no one else holds it: taken out of the cache, it can be brought up to date in place.
    std::shared_ptr<Snapshot const> before;
    std::shared_ptr<CodeIndex const> base;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.index && state.fingerprint == fingerprint) {
            state.last = {files.size(), 0, true};
            return state.index;
        }
        before = state.snapshot;
        base = state.index;
        if (base && base.use_count() == 2) state.index.reset();
    }
    bool const same_root = before && before->root == root;

    // The analyses of the unchanged files are taken over; the others are parsed again.
    std::vector<FileRecord const*> previous(files.size(), nullptr);
    std::vector<FileRecord const*> removed;
    std::vector<std::size_t> todo;
    {
        std::vector<FileRecord> const empty;
        std::vector<FileRecord> const& old = before ? before->files : empty;
        std::size_t j = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            for (; j < old.size() && old[j].order < files[i].order; ++j) removed.push_back(&old[j]);
            if (j < old.size() && old[j].order == files[i].order) previous[i] = &old[j++];
            FileRecord const* p = previous[i];
            if (p != nullptr && p->mtime_ns == files[i].mtime_ns && p->size == files[i].size) {
                files[i].analysis = p->analysis;
                if (same_root) {
                    files[i].place = p->place;
                    files[i].resolved = p->resolved;
                }
            } else {
                todo.push_back(i);
            }
        }
        for (; j < old.size(); ++j) removed.push_back(&old[j]);
    }
    // The largest files first: the workers take the next file as they come free, and a large file
    // taken last would leave the others waiting for it.
    std::vector<std::size_t> largest_first = todo;
    std::stable_sort(largest_first.begin(), largest_first.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
    run_parallel<symbols::SourceAnalyzer>(largest_first.size(), 16, state.helpers,
                                          [&](std::size_t at, symbols::SourceAnalyzer& analyzer) {
                                              FileRecord& f = files[largest_first[at]];
                                              f.analysis = analyze_file(f.path, state.queries, analyzer);
                                          });

    // A file read again with the same symbols and calls keeps its old analysis, which the cached
    // index points into.
    std::vector<ChangedFile> changed;
    for (std::size_t const i : todo) {
        FileRecord const* p = previous[i];
        if (p != nullptr && same_analysis(p->analysis.get(), files[i].analysis.get())) {
            files[i].analysis = p->analysis;
            if (same_root) {
                files[i].place = p->place;
                files[i].resolved = p->resolved;
            }
            continue;
        }
        changed.push_back({i, p});
    }
    for (FileRecord const* r : removed) changed.push_back({std::nullopt, r});
    std::sort(changed.begin(), changed.end(), [&](ChangedFile const& a, ChangedFile const& b) {
        return path_less(a.now ? files[*a.now].path : a.before->path, b.now ? files[*b.now].path : b.before->path);
    });

    // The index: the cached one when no analysis changed; the cached one brought up to date when
    // few did (in place when no one else holds it, else on a copy); else joined anew.
    std::shared_ptr<CodeIndex const> published;
    bool const small = changed.size() <= 64 || changed.size() * 8 <= files.size();
    if (base && same_root && changed.empty()) {
        published = base;
    } else if (base && same_root && small) {
        std::shared_ptr<CodeIndex> own =
            base.use_count() == 1 ? std::const_pointer_cast<CodeIndex>(base) : std::make_shared<CodeIndex>(*base);
        base.reset();
        if (update_index(*own, files, changed, root)) published = std::move(own);
    }
    if (!published) {
        base.reset();
        published = join_all(files, root, state.helpers);
    }

    auto after = std::make_shared<Snapshot>();
    after->root = root;
    after->files = std::move(files);
    std::uint64_t const file_count = after->files.size();
    std::lock_guard<std::mutex> guard(state.lock);
    state.fingerprint = fingerprint;
    state.index = published;
    state.snapshot = std::move(after);
    state.last = {file_count, static_cast<std::uint64_t>(todo.size()), false};
    return published;
}

} // namespace nimbrell::index
