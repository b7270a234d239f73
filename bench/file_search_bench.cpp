// The glob and grep tools against the programs a user would reach for instead: glob beside
// fdfind, grep beside ripgrep, on one large real tree, with the same patterns and the same ignore
// rules, caches warm. Every pair runs side by side in one process run; each benchmark repeats
// and the summary at the end gives medians and the ratios ours / theirs.
//
// The tree (built once under /tmp, reused by later runs) is made of hard links, so it costs no
// file data: the system's shared data (/usr/share, documentation included), its headers
// (/usr/include), and a project folder that is a git repository with a .gitignore, Python
// sources (/usr/lib/python3, whose __pycache__ folders the walks skip) and eleven node_modules
// folders (copies of /usr/lib/node_modules), which both sides prune.
//
// Time is wall time of the whole call: for the tools, execute from start to the result text; for
// the peers, from spawning the program to its exit, its output read through a pipe as a tool
// runner would. Memory: for the peers, the peak resident size of the process (as /usr/bin/time
// reports it); for the tools, how far the call raised this process's resident size above where
// it stood before (the peak is reset through /proc/self/clear_refs, freed heap handed back first).
// The peers run twice: with their default thread count and with one thread, since the tools
// walk on one thread (grep searches the files it finds on several). Run it on a quiet machine: `uptime` before and
// after.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "engine/capabilities/tools/glob/glob_tool.hpp"
#include "engine/capabilities/tools/grep/grep_tool.hpp"
#include "engine/capabilities/world/world.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path const kTree = "/tmp/korvane-search-bench";

// --- The tree -------------------------------------------------------------------------------

std::size_t g_tree_files = 0; // regular files in the tree, pruned folders included

// Mirrors `from` into `to` with hard links (links copied as links); unreadable parts are left out.
void mirror(fs::path const& from, fs::path const& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::path const target = to / fs::relative(it->path(), from, ec);
        std::error_code one;
        if (it->is_symlink(one)) {
            fs::copy_symlink(it->path(), target, one);
        } else if (it->is_directory(one)) {
            fs::create_directories(target, one);
        } else if (it->is_regular_file(one)) {
            fs::create_hard_link(it->path(), target, one);
        }
    }
}

std::size_t count_files(fs::path const& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code one;
        if (it->is_regular_file(one) && !it->is_symlink(one)) ++n;
    }
    return n;
}

void build_tree() {
    fs::path const done = kTree / ".complete";
    if (!fs::exists(done)) {
        std::error_code ec;
        fs::remove_all(kTree, ec);
        mirror("/usr/share", kTree / "share");
        mirror("/usr/include", kTree / "include");
        fs::path const project = kTree / "project";
        fs::create_directories(project / ".git");
        std::ofstream(project / ".git" / "HEAD") << "ref: refs/heads/main\n";
        std::ofstream(project / ".gitignore") << "*.pyc\n/generated/\n";
        mirror("/usr/lib/python3", project / "src");
        mirror("/usr/lib/node_modules", project / "node_modules");
        for (int i = 0; i < 10; ++i)
            mirror("/usr/lib/node_modules", project / "packages" / ("pkg" + std::to_string(i)) / "node_modules");
        std::ofstream(done) << "built\n";
    }
    g_tree_files = count_files(kTree);
}

// --- Measuring ------------------------------------------------------------------------------

struct Sample {
    double wall_ms = 0;
    double memory_mib = 0;
    std::size_t output_lines = 0;
};

std::map<std::string, std::vector<Sample>> g_samples;

long status_kib(char const* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string const key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return 0;
}

std::size_t count_lines(std::string const& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.empty() ? 0 : 1);
}

// One call of a tool, with the growth of the resident size it caused.
template <class Tool>
Sample run_tool(korvane::async::Runtime& runtime, Tool& tool, std::string const& arguments) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    long const before = status_kib("VmRSS");
    nimbrell::ToolContext context;
    context.working_dir = kTree;
    auto const start = Clock::now();
    auto result = runtime.block_on(tool.execute(arguments, std::move(context)));
    auto const end = Clock::now();
    long const peak = status_kib("VmHWM");
    Sample sample;
    sample.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
    sample.memory_mib = static_cast<double>(std::max(0L, peak - before)) / 1024.0;
    if (result) {
        // The glob tool lists 100 paths at most; its first line has the whole count.
        std::string const& text = result->output;
        std::size_t const found = text.find(" files found:");
        sample.output_lines = found != std::string::npos ? std::strtoull(text.c_str(), nullptr, 10) : count_lines(text);
    }
    if (!result || result->is_error)
        std::fprintf(stderr, "tool call failed: %s\n", result ? result->output.c_str() : "join error");
    return sample;
}

// One run of a peer program in the tree, its output drained through a pipe. The program runs
// under /usr/bin/time, which reports its peak resident size: a child spawned straight from this
// process would inherit this process's own peak in its rusage (the kernel records the peak of
// the address space it replaces at exec, and a spawned child starts out in ours).
Sample run_peer(std::vector<std::string> const& peer) {
    static std::string const report = "/tmp/korvane-search-bench-rss." + std::to_string(::getpid());
    std::vector<std::string> argv{"/usr/bin/time", "-f", "%M", "-o", report};
    argv.insert(argv.end(), peer.begin(), peer.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, kTree.c_str());
    std::vector<char*> args;
    for (std::string const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto const start = Clock::now();
    pid_t pid = -1;
    int const rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Sample sample;
    if (rc != 0) {
        ::close(out[0]);
        std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
        return sample;
    }
    std::vector<char> buffer(1 << 16);
    std::size_t newlines = 0;
    for (;;) {
        ssize_t const n = ::read(out[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        newlines += static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + n, '\n'));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto const end = Clock::now();
    sample.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
    long peak_kib = 0;
    std::ifstream(report) >> peak_kib;
    sample.memory_mib = static_cast<double>(peak_kib) / 1024.0;
    sample.output_lines = newlines;
    return sample;
}

void record(benchmark::State& state, std::string const& name, Sample const& sample) {
    state.SetIterationTime(sample.wall_ms / 1000.0);
    state.counters["memory_MiB"] = sample.memory_mib;
    state.counters["lines"] = static_cast<double>(sample.output_lines);
    g_samples[name].push_back(sample);
}

// --- The shared settings of both sides ------------------------------------------------------

// The folders the tools never enter, as exclusion options of the peers.
std::vector<std::string> const kSkipped = {"node_modules", ".git",    "target",    "__pycache__", ".next",   "dist",
                                           "build",        ".cache",  "vendor",    ".venv",       "venv",    ".idea",
                                           ".vscode",      "datalog", "logs",      "log",         ".claude", "runs",
                                           "tmp",          "temp",    ".nimbrell", ".venv-*"};

std::vector<std::string> fd_command(std::string const& name_glob, bool one_thread) {
    std::vector<std::string> argv{"fdfind", "--type", "f", "--color", "never", "--glob", name_glob};
    for (std::string const& skip : kSkipped) argv.insert(argv.end(), {"--exclude", skip});
    argv.insert(argv.end(), {"--exclude", "[aA][pP][pP][dD][aA][tT][aA]"});
    if (one_thread) argv.insert(argv.end(), {"-j", "1"});
    return argv;
}

std::vector<std::string> rg_command(std::string const& pattern, bool case_insensitive, bool one_thread) {
    std::vector<std::string> argv{
        "rg", "--no-config", "-n", "--no-heading", "--color", "never", case_insensitive ? "-i" : "-s"};
    for (std::string const& skip : kSkipped) argv.insert(argv.end(), {"--glob", "!" + skip + "/"});
    argv.insert(argv.end(), {"--iglob", "!appdata/", "--iglob", "!*.log"});
    if (one_thread) argv.insert(argv.end(), {"-j", "1"});
    argv.insert(argv.end(), {"-e", pattern, "."});
    return argv;
}

// The pairs: what the tool is asked and what the peer is asked for the same answer.
struct GlobCase {
    std::string name;
    std::string tool_pattern; // matched below the tree
    std::string fd_glob;      // fd matches a glob against the file name, at any depth
};
std::vector<GlobCase> const kGlobCases = {
    {"headers", "**/*.h", "*.h"},
    {"all", "**/*", "*"},
};

struct GrepCase {
    std::string name;
    std::string pattern;
    bool case_insensitive; // what the tool's smart case makes of the pattern
};
std::vector<GrepCase> const kGrepCases = {
    {"literal", "PTHREAD_MUTEX_INITIALIZER", false},
    {"regex_ci", "copyright \\(c\\) 19[0-9]{2}", true},
};

struct Shared {
    korvane::async::Runtime runtime;
    // The bench is its own host: the user's folders come from its environment, as ripgrep's do.
    std::shared_ptr<nimbrell::world::World> world =
        nimbrell::world::default_local_world(runtime, nimbrell::world::GitEnvironment::from_process());
    nimbrell::glob::GlobTool glob{runtime, world};
    nimbrell::grep::GrepTool grep{runtime, world};
};

Shared& shared() {
    static Shared instance;
    return instance;
}

std::string glob_arguments(GlobCase const& c) {
    return korvane::json::Value{{"pattern", c.tool_pattern}}.dump();
}

std::string grep_arguments(GrepCase const& c) {
    return korvane::json::Value{{"pattern", c.pattern}, {"context", 0}, {"max_results", 10000}}.dump();
}

void register_benchmarks() {
    auto configure = [](benchmark::internal::Benchmark* b) {
        b->UseManualTime()->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);
    };
    for (GlobCase const& c : kGlobCases) {
        configure(benchmark::RegisterBenchmark(("glob_tool/" + c.name).c_str(), [c](benchmark::State& state) {
            for (auto _ : state)
                record(state, "glob_tool/" + c.name, run_tool(shared().runtime, shared().glob, glob_arguments(c)));
        }));
        for (bool const one : {false, true}) {
            std::string const name = "fdfind" + std::string(one ? "_j1/" : "/") + c.name;
            configure(benchmark::RegisterBenchmark(name.c_str(), [c, one, name](benchmark::State& state) {
                for (auto _ : state) record(state, name, run_peer(fd_command(c.fd_glob, one)));
            }));
        }
    }
    for (GrepCase const& c : kGrepCases) {
        configure(benchmark::RegisterBenchmark(("grep_tool/" + c.name).c_str(), [c](benchmark::State& state) {
            for (auto _ : state)
                record(state, "grep_tool/" + c.name, run_tool(shared().runtime, shared().grep, grep_arguments(c)));
        }));
        for (bool const one : {false, true}) {
            std::string const name = "rg" + std::string(one ? "_j1/" : "/") + c.name;
            configure(benchmark::RegisterBenchmark(name.c_str(), [c, one, name](benchmark::State& state) {
                for (auto _ : state) record(state, name, run_peer(rg_command(c.pattern, c.case_insensitive, one)));
            }));
        }
    }
}

// Warms the page cache and the dentry cache with one untimed run of every side.
void warm_up() {
    for (GlobCase const& c : kGlobCases) {
        (void)run_tool(shared().runtime, shared().glob, glob_arguments(c));
        (void)run_peer(fd_command(c.fd_glob, false));
    }
    for (GrepCase const& c : kGrepCases) {
        (void)run_tool(shared().runtime, shared().grep, grep_arguments(c));
        (void)run_peer(rg_command(c.pattern, c.case_insensitive, false));
    }
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t const mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void print_summary() {
    auto med = [](std::string const& name, auto field) {
        std::vector<double> values;
        for (Sample const& s : g_samples[name]) values.push_back(field(s));
        return median(values);
    };
    auto wall = [](Sample const& s) { return s.wall_ms; };
    auto memory = [](Sample const& s) { return s.memory_mib; };
    auto lines = [](Sample const& s) { return static_cast<double>(s.output_lines); };
    std::printf("\nTree %s: %zu files (pruned folders included)\n", kTree.c_str(), g_tree_files);
    std::printf("%-22s %-14s %10s %10s %9s %9s %10s %10s\n", "ours", "peer", "ours ms", "peer ms", "time x", "ours MiB",
                "peer MiB", "memory x");
    auto row = [&](std::string const& ours, std::string const& peer) {
        double const ow = med(ours, wall), pw = med(peer, wall), om = med(ours, memory), pm = med(peer, memory);
        std::printf("%-22s %-14s %10.1f %10.1f %9.2f %9.1f %10.1f %10.2f   (lines: ours %.0f, peer %.0f)\n",
                    ours.c_str(), peer.c_str(), ow, pw, pw > 0 ? ow / pw : 0, om, pm, pm > 0 ? om / pm : 0,
                    med(ours, lines), med(peer, lines));
    };
    for (GlobCase const& c : kGlobCases) {
        row("glob_tool/" + c.name, "fdfind/" + c.name);
        row("glob_tool/" + c.name, "fdfind_j1/" + c.name);
    }
    for (GrepCase const& c : kGrepCases) {
        row("grep_tool/" + c.name, "rg/" + c.name);
        row("grep_tool/" + c.name, "rg_j1/" + c.name);
    }
}

} // namespace

int main(int argc, char** argv) {
    build_tree();
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    warm_up();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
