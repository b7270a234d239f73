// The repository code index against universal-ctags on the same large real trees: the installed
// Boost headers (C++) and a node_modules tree (JavaScript and TypeScript). Side by side:
//
//   - ctags: `ctags -R --languages=<the tree's languages> -f <tags file> <tree>`, run several
//     times; its first run and the median of the later ones ("cold" and "warm": ctags keeps no
//     state, so only the page cache differs);
//   - the index: a build with a fresh cache ("cold": every file read and parsed, on the building
//     thread and the blocking pool's helpers), a build with nothing changed ("warm": the walk and
//     the fingerprint only), a build after touching one file (a new time, the same text: that
//     file parsed again, the index kept), and a build after editing it (a line put in at its top,
//     or taken out again: its symbols move, the index is updated for it and for the calls of the
//     other files whose called names it holds).
//
// Time is wall time; each figure is the median of the runs. Memory is the peak resident size: for
// ctags as /usr/bin/time reports it, for the index how far a cold build raised this process's peak
// above where it stood before (the peak is reset through /proc/self/clear_refs). CPU is user and
// system time: of the ctags process as /usr/bin/time reports it, of this process over a cold build
// (all its threads); from it, how many cores the cold build kept busy, and each side's CPU per
// file of the index (ctags' of its later runs; it may read a few files that the index leaves out).
//
// Both trees are copies made of hard links (no file data) under /tmp: of /usr/include/boost, and
// of the front end's installed node_modules, outside any git repository whose ignore files would
// hide it. The one touched file is first replaced by a copy of its own. Both
// sides see every file: the index walks without a skip list (nested node_modules and dist
// folders included) and with a budget far above the tools' own. Run it on a quiet machine.
//
//   code_index_bench [runs]            (default 5 runs of each)
//   code_index_bench --files <tree>    (each file analysed both ways, on one thread)
//   code_index_bench --dump <tree> <out>  (the index of the tree written out as text)
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/process/child_process.hpp"
#include "engine/capabilities/codeintel/index_build.hpp"
#include "engine/capabilities/codeintel/symbols.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long status_kib(std::string const& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

// The CPU time (user and system) this process has used so far, in milliseconds.
double cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto const ms = [](timeval t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct CtagsRun {
    double ms = 0;
    double cpu_ms = 0;
    double peak_mib = 0;
    bool ok = false;
};

CtagsRun run_ctags(fs::path const& tree, std::string const& languages) {
    fs::path const tags = fs::temp_directory_path() / "korvane-code-index-bench.tags";
    fs::path const report = fs::temp_directory_path() / "korvane-code-index-bench.time";
    korvane::process::SpawnOptions spawn;
    spawn.argv = {"/usr/bin/time",
                  "-f",
                  "%M %U %S",
                  "-o",
                  report.string(),
                  "ctags",
                  "-R",
                  "--languages=" + languages,
                  "-f",
                  tags.string(),
                  tree.string()};
    auto const start = Clock::now();
    auto const result = korvane::process::run_sync(spawn, {});
    CtagsRun run;
    run.ms = ms_since(start);
    run.ok = result && result->status.success();
    long kib = 0;
    double user = 0;
    double system = 0;
    std::ifstream(report) >> kib >> user >> system;
    run.cpu_ms = (user + system) * 1e3;
    run.peak_mib = static_cast<double>(kib) / 1024.0;
    return run;
}

std::size_t count_lines(fs::path const& file) {
    std::ifstream in(file);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// A hard-link copy of `from` at `to`, made once.
bool link_copy(fs::path const& from, fs::path const& to) {
    if (fs::exists(to)) return true;
    if (!fs::exists(from)) return false;
    fs::create_directories(to.parent_path());
    korvane::process::SpawnOptions spawn;
    spawn.argv = {"cp", "-al", from.string(), to.string()};
    auto const result = korvane::process::run_sync(spawn, {});
    return result && result->status.success();
}

void compare(korvane::async::Runtime& runtime, std::string const& title, fs::path const& tree,
             std::string const& languages, int runs) {
    constexpr nimbrell::index::IndexBudget budget{10'000'000, std::uint64_t{64} << 30};
    std::printf("\n== %s: %s\n", title.c_str(), tree.c_str());

    std::vector<double> ctags_ms;
    double ctags_first = 0;
    double ctags_peak = 0;
    std::vector<double> ctags_cpu;
    for (int i = 0; i < runs; ++i) {
        CtagsRun const run = run_ctags(tree, languages);
        if (!run.ok) {
            std::printf("ctags failed\n");
            return;
        }
        if (i == 0)
            ctags_first = run.ms;
        else
            ctags_ms.push_back(run.ms);
        ctags_peak = std::max(ctags_peak, run.peak_mib);
        ctags_cpu.push_back(run.cpu_ms);
    }
    std::size_t const tags = count_lines(fs::temp_directory_path() / "korvane-code-index-bench.tags");

    std::vector<double> cold_ms;
    std::vector<double> cold_cpu;
    std::vector<double> warm_ms;
    std::vector<double> touch_ms;
    std::vector<double> edit_ms;
    double peak_mib = 0;
    std::uint64_t files = 0;
    std::size_t symbols = 0;
    std::string touched;
    std::string original;
    for (int i = 0; i < runs; ++i) {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        long const before = status_kib("VmHWM");
        nimbrell::index::CodeIndexCache cache(nullptr, &runtime);
        double const cpu_before = cpu_ms();
        auto start = Clock::now();
        auto const built = nimbrell::index::build_index(cache, tree, budget);
        cold_ms.push_back(ms_since(start));
        cold_cpu.push_back(cpu_ms() - cpu_before);
        peak_mib = std::max(peak_mib, static_cast<double>(status_kib("VmHWM") - before) / 1024.0);
        if (!built) {
            std::printf("index failed: %s\n", built.error().c_str());
            return;
        }
        files = cache.last_build().files;
        symbols = (*built)->symbol_count();

        start = Clock::now();
        auto const again = nimbrell::index::build_index(cache, tree, budget);
        warm_ms.push_back(ms_since(start));
        if (!again || !cache.last_build().cache_hit) std::printf("warm build was no cache hit\n");

        // Touch one source file: a new modification time, the same content. The file is first
        // made a copy of its own, so that the time of the linked original stays as it was.
        if (touched.empty()) {
            for (auto const& entry : fs::recursive_directory_iterator(tree))
                if (entry.is_regular_file() &&
                    (entry.path().extension() == ".hpp" || entry.path().extension() == ".js")) {
                    touched = entry.path().string();
                    break;
                }
            {
                std::ifstream in(touched, std::ios::binary);
                original.assign(std::istreambuf_iterator<char>(in), {});
            }
            fs::remove(touched);
            std::ofstream(touched, std::ios::binary) << original;
        }
        struct stat info {};
        ::stat(touched.c_str(), &info);
        timespec const times[2] = {{info.st_mtim.tv_sec + 1 + i, 0}, {info.st_mtim.tv_sec + 1 + i, 0}};
        ::utimensat(AT_FDCWD, touched.c_str(), times, 0);
        start = Clock::now();
        auto const incremental = nimbrell::index::build_index(cache, tree, budget);
        touch_ms.push_back(ms_since(start));
        if (!incremental || cache.last_build().files_parsed != 1) std::printf("incremental build parsed more\n");

        // Edit it: a line more at its top, then none again in the next run.
        std::ofstream(touched, std::ios::binary | std::ios::trunc) << (i % 2 == 0 ? "\n" : "") << original;
        timespec const later[2] = {{info.st_mtim.tv_sec + 100 + i, 0}, {info.st_mtim.tv_sec + 100 + i, 0}};
        ::utimensat(AT_FDCWD, touched.c_str(), later, 0);
        start = Clock::now();
        auto const edited = nimbrell::index::build_index(cache, tree, budget);
        edit_ms.push_back(ms_since(start));
        if (!edited || cache.last_build().files_parsed != 1) std::printf("edited build parsed more\n");
    }
    // The tree as it was.
    std::ofstream(touched, std::ios::binary | std::ios::trunc) << original;

    std::printf("files indexed %llu, symbols %zu; ctags tags %zu\n", static_cast<unsigned long long>(files), symbols,
                tags);
    std::printf("%-34s %12s %12s %12s\n", "", "time (ms)", "peak (MiB)", "CPU (ms)");
    std::printf("%-34s %12.0f %12.0f %12.0f\n", "ctags -R, first run", ctags_first, ctags_peak, ctags_cpu.front());
    std::printf("%-34s %12.0f %12s %12.0f\n", "ctags -R, later runs (median)", median(ctags_ms), "",
                median({ctags_cpu.begin() + 1, ctags_cpu.end()}));
    std::printf("%-34s %12.0f %12.0f %12.0f\n", "index, cold build (median)", median(cold_ms), peak_mib,
                median(cold_cpu));
    std::printf("%-34s %12.1f %12s\n", "index, warm (nothing changed)", median(warm_ms), "");
    std::printf("%-34s %12.1f %12s\n", "index, one file touched", median(touch_ms), "");
    std::printf("%-34s %12.1f %12s\n", "index, one file edited", median(edit_ms), "");
    std::printf("cold: ctags / index = %.2f; the cold build kept %.1f cores busy; CPU per file: ctags %.3f ms, "
                "index %.3f ms\n",
                median(ctags_ms) / median(cold_ms), median(cold_cpu) / median(cold_ms),
                median({ctags_cpu.begin() + 1, ctags_cpu.end()}) /
                    static_cast<double>(std::max<std::uint64_t>(1, files)),
                median(cold_cpu) / static_cast<double>(std::max<std::uint64_t>(1, files)));
}

} // namespace

// Profiling aid: every source file of a tree analysed on this thread as the index analyses it
// (one analyzer for all, the queries going around deep nodes, both in one run over a tree without
// them) and, unless `guarded_only`, with fresh parsers over the whole tree and with a run of each
// query; the time of the first two ways, the files whose results differ, the files that went
// around, and the slowest files.
int analyze_files(fs::path const& tree, bool guarded_only) {
    nimbrell::symbols::SourceQueries const queries;
    nimbrell::symbols::SourceAnalyzer analyzer;
    double parse_and_guarded = 0;
    double whole = 0;
    std::size_t files = 0;
    std::size_t around = 0;
    std::size_t differ = 0;
    std::vector<std::pair<double, std::string>> slowest;
    for (auto const& entry : fs::recursive_directory_iterator(tree)) {
        if (!entry.is_regular_file()) continue;
        auto const language = nimbrell::codeintel::language_for_path(entry.path());
        if (!language) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string const text{std::istreambuf_iterator<char>(in), {}};
        ++files;
        auto start = Clock::now();
        auto const guarded = nimbrell::symbols::analyze_source(text, *language, queries, analyzer);
        double const ms = ms_since(start);
        parse_and_guarded += ms;
        slowest.emplace_back(ms, entry.path().string());
        if (guarded && guarded->went_around_deep_nodes) ++around;
        if (guarded_only) continue;
        start = Clock::now();
        auto const plain =
            nimbrell::symbols::analyze_source(text, *language, queries, nimbrell::symbols::QueryGuard{UINT32_MAX});
        whole += ms_since(start);
        auto const each =
            nimbrell::symbols::analyze_source(text, *language, queries, nimbrell::symbols::QueryGuard{256, false});
        auto const same = [&](auto const& other) {
            return guarded.has_value() == other.has_value() &&
                   (!guarded || (guarded->symbols == other->symbols && guarded->calls == other->calls));
        };
        if (!same(plain) || !same(each)) {
            ++differ;
            std::printf("differs: %s\n", entry.path().c_str());
        }
    }
    std::sort(slowest.rbegin(), slowest.rend());
    std::printf("files %zu, went around deep nodes %zu, results differ %zu\n", files, around, differ);
    std::printf("analysis going around deep nodes %.0f ms, over the whole tree %.0f ms\n", parse_and_guarded, whole);
    for (std::size_t i = 0; i < std::min<std::size_t>(10, slowest.size()); ++i)
        std::printf("  %8.1f ms %s\n", slowest[i].first, slowest[i].second.c_str());
    return 0;
}

// Checking aid: the whole index of a tree built once, written out as text: every file's symbols
// in order, each with its callees and callers in order, and every name's symbols in order. Two
// builds that write the same text made the same index.
int dump_index(fs::path const& tree, fs::path const& out_path) {
    korvane::async::RuntimeOptions options;
    options.blocking_threads = std::max(2u, std::thread::hardware_concurrency());
    korvane::async::Runtime runtime(options);
    nimbrell::index::CodeIndexCache cache(nullptr, &runtime);
    constexpr nimbrell::index::IndexBudget budget{10'000'000, std::uint64_t{64} << 30};
    auto const built = nimbrell::index::build_index(cache, tree, budget);
    if (!built) {
        std::printf("index failed: %s\n", built.error().c_str());
        return 1;
    }
    nimbrell::index::CodeIndex const& index = **built;
    std::vector<std::string> paths;
    for (auto const& entry : fs::recursive_directory_iterator(fs::canonical(tree)))
        if (entry.is_regular_file() || entry.is_symlink()) paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    std::ofstream out(out_path);
    auto const where = [&](std::uint64_t id) {
        nimbrell::index::IndexedSymbol const* s = index.symbol(id);
        return s == nullptr ? std::string("?") : s->file.string() + ":" + s->name + ":" + std::to_string(s->start_line);
    };
    std::set<std::string> names;
    for (std::string const& path : paths) {
        std::vector<std::uint64_t> const* ids = index.file_symbol_ids(path);
        if (ids == nullptr) continue;
        out << "file " << path << "\n";
        for (std::uint64_t const id : *ids) {
            nimbrell::index::IndexedSymbol const* s = index.symbol(id);
            if (s == nullptr) {
                out << "  missing " << id << "\n";
                continue;
            }
            names.insert(s->name);
            out << "  " << s->name << " " << nimbrell::symbols::kind_text(s->kind) << " " << s->start_line << "-"
                << s->end_line << " " << s->id << "\n";
            if (auto const* callees = index.callees_of(id))
                for (nimbrell::index::CallEdge const& e : *callees)
                    out << "    -> " << where(e.id) << " @" << e.line << "\n";
            if (auto const* callers = index.callers_of(id))
                for (nimbrell::index::CallEdge const& e : *callers)
                    out << "    <- " << where(e.id) << " @" << e.line << "\n";
        }
    }
    for (std::string const& name : names) {
        out << "name " << name << "\n";
        for (nimbrell::index::IndexedSymbol const* s : index.symbols_named(name)) out << "  " << where(s->id) << "\n";
    }
    std::printf("files %llu, symbols %zu\n", static_cast<unsigned long long>(cache.last_build().files),
                index.symbol_count());
    return 0;
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 3 && std::string(argv[1]) == "--dump") return dump_index(argv[2], argv[3]);
    if (argc > 2 && (std::string(argv[1]) == "--files" || std::string(argv[1]) == "--files-guarded"))
        return analyze_files(argv[2], std::string(argv[1]) == "--files-guarded");
    if (argc > 2 && std::string(argv[1]) == "--touch") {
        // Profiling aid: one cold build of a tree, then builds after touching one file (its own
        // copy first) and after editing it, by turns.
        korvane::async::Runtime runtime;
        nimbrell::index::CodeIndexCache cache(nullptr, &runtime);
        constexpr nimbrell::index::IndexBudget budget{10'000'000, std::uint64_t{64} << 30};
        auto const first = nimbrell::index::build_index(cache, argv[2], budget);
        std::string touched;
        for (auto const& entry : fs::recursive_directory_iterator(argv[2]))
            if (entry.is_regular_file() && (entry.path().extension() == ".hpp" || entry.path().extension() == ".js")) {
                touched = entry.path().string();
                break;
            }
        std::string original;
        {
            std::ifstream in(touched, std::ios::binary);
            original.assign(std::istreambuf_iterator<char>(in), {});
        }
        fs::remove(touched);
        std::ofstream(touched, std::ios::binary) << original;
        for (int i = 0; i < 12; ++i) {
            bool const edit = i % 2 == 1;
            if (edit)
                std::ofstream(touched, std::ios::binary | std::ios::trunc) << (i % 4 == 1 ? "\n" : "") << original;
            timespec const times[2] = {{1000 + i, 0}, {1000 + i, 0}};
            ::utimensat(AT_FDCWD, touched.c_str(), times, 0);
            auto const start = Clock::now();
            auto const again = nimbrell::index::build_index(cache, argv[2], budget);
            std::printf("%s build %.1f ms\n", edit ? "edited" : "touched", ms_since(start));
        }
        std::ofstream(touched, std::ios::binary | std::ios::trunc) << original;
        return 0;
    }
    int const runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 5;
    korvane::async::RuntimeOptions options;
    options.blocking_threads = std::max(2u, std::thread::hardware_concurrency());
    korvane::async::Runtime runtime(options);
    std::printf("cores %u, runs %d\n", std::thread::hardware_concurrency(), runs);

    fs::path const trees = fs::temp_directory_path() / "korvane-code-index-bench";
    if (link_copy("/usr/include/boost", trees / "boost"))
        compare(runtime, "Boost headers (C++)", trees / "boost", "C,C++", runs);
    else
        std::printf("\nno Boost headers at /usr/include/boost\n");

    fs::path const source = fs::path(KORVANE_SOURCE_DIR) / "frontend" / "node_modules";
    fs::path const copy = trees / "node_modules";
    if (link_copy(source, copy))
        compare(runtime, "node_modules (JavaScript, TypeScript)", copy, "JavaScript,TypeScript", runs);
    else
        std::printf("\nno node_modules tree at %s (scripts/install-deps installs it)\n", source.c_str());
    return 0;
}
