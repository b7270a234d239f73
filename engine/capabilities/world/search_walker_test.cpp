#include "engine/capabilities/world/search_walker.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text/utf8.hpp"
#include "engine/capabilities/world/run_program_test_util.hpp"
#include "engine/capabilities/world/walk_skip.hpp"
#include "testing/credentials.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::world {
namespace {

using test_util::run_program;
using test_util::write_file;
namespace fs = std::filesystem;

// What a walk produced, by path relative to the root ("" for the root itself).
struct Walked {
    std::map<std::string, WalkEntry> entries;
    std::vector<std::string> order;

    [[nodiscard]] std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto const& [path, entry] : entries) {
            if (entry.kind == EntryKind::File) out.push_back(path);
        }
        return out; // std::map keeps them sorted
    }
    [[nodiscard]] bool has(std::string const& path) const { return entries.contains(path); }
    [[nodiscard]] std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (auto const& [path, entry] : entries) {
            for (WalkError const& e : entry.errors) out.push_back(e.message);
        }
        return out;
    }
};

Walked walk(fs::path const& root, walk_skip::SkipPredicate skip, GitEnvironment const& env) {
    Walked walked;
    SearchWalker walker = build_search_walker(root, std::move(skip), env);
    std::string const prefix = root.native() + "/";
    while (std::optional<WalkEntry> entry = walker.next()) {
        std::string relative = entry->depth == 0 ? std::string() : entry->path.substr(prefix.size());
        walked.order.push_back(relative);
        walked.entries.emplace(std::move(relative), std::move(*entry));
    }
    return walked;
}

// The files ripgrep lists for a search started in `root`, with HOME (and XDG_CONFIG_HOME) set for it.
// Its defaults are exactly our settings: hidden entries skipped, .ignore and parent ignore files,
// git's rules only inside a repository (no --no-require-git), case-sensitive patterns, links not
// followed. -j1 keeps it to one thread; --no-config keeps a user's ripgreprc out.
std::vector<std::string> ripgrep_files(fs::path const& root, GitEnvironment const& env) {
    std::vector<std::string> vars;
    if (env.home) vars.push_back("HOME=" + env.home->string());
    if (env.xdg_config_home) vars.push_back("XDG_CONFIG_HOME=" + env.xdg_config_home->string());
    auto const out = run_program({"rg", "--no-config", "--files", "-j1"}, root, vars);
    std::vector<std::string> files = test_util::lines_of(out.out);
    std::sort(files.begin(), files.end());
    return files;
}

// The same from fd, which walks with the same ignore crate and, by default, the same settings
// (plus ".fdignore" files and a global fd ignore file, neither of which the fixtures have).
std::vector<std::string> fd_files(fs::path const& root, GitEnvironment const& env) {
    std::vector<std::string> vars;
    if (env.home) vars.push_back("HOME=" + env.home->string());
    if (env.xdg_config_home) vars.push_back("XDG_CONFIG_HOME=" + env.xdg_config_home->string());
    auto const out = run_program({"fdfind", "--type", "f", "--color", "never", "-j1"}, root, vars);
    std::vector<std::string> files = test_util::lines_of(out.out);
    std::sort(files.begin(), files.end());
    return files;
}

// ripgrep has no directory-skip predicate: drop what lies below a folder that ours rejects.
std::vector<std::string> without_skipped(std::vector<std::string> files, walk_skip::SkipPredicate const& skip) {
    std::erase_if(files, [&](std::string const& file) {
        std::size_t start = 0;
        for (std::size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', start)) {
            std::string_view const folder = std::string_view(file).substr(start, slash - start);
            if (korvane::text::is_valid_utf8(folder) && (*skip)(folder)) return true;
            start = slash + 1;
        }
        return false;
    });
    return files;
}

walk_skip::SkipPredicate standard_skip() {
    return walk_skip::make_skip_filter(".nimbrell");
}

void git_init(fs::path const& folder) {
    fs::create_directories(folder);
    ASSERT_EQ(run_program({"git", "init", "-q", "."}, folder).exit_code, 0);
}

void symlink_at(fs::path const& target, fs::path const& link) {
    fs::create_directories(link.parent_path());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
}

// A tree outside any repository: ".gitignore" files must have no effect there.
TEST(SearchWalker, OutsideRepositoryListsWhatRipgrepAndFdList) {
    korvane::testing::TempDir dir;
    fs::path const root = dir / "tree";
    write_file(dir.path(), ".ignore", "from_parent.rs\n");
    write_file(root, ".ignore", "*.secret\n!keep.secret\nignored_dir/\n");
    write_file(root, ".gitignore", "*.txt\n");
    for (char const* f :
         {"a.txt", "b.secret", "keep.secret", "c.rs", "from_parent.rs", "ignored_dir/x.rs", ".hidden_file",
          ".hidden_dir/y.rs", "node_modules/pkg/index.js", "src/node_modules", "src/s.secret", "src/local.tmp",
          "src/deep/local.tmp", "src/main.rs", "build/out.o", "src/.nimbrell/state.json"})
        write_file(root, f, "x\n");
    write_file(root, "src/.ignore", "!*.secret\nlocal.tmp\n");
    symlink_at("c.rs", root / "link_to_file");
    symlink_at("src", root / "link_to_dir");

    GitEnvironment const env{dir / "home", std::nullopt};
    Walked const ours = walk(root, standard_skip(), env);
    EXPECT_EQ(ours.files(), without_skipped(ripgrep_files(root, env), standard_skip()));
    EXPECT_EQ(ours.files(), without_skipped(fd_files(root, env), standard_skip()));
    EXPECT_TRUE(ours.errors().empty());

    // Spot checks of the rules behind that equality.
    EXPECT_TRUE(ours.has("a.txt"));           // .gitignore does not apply outside a repository
    EXPECT_FALSE(ours.has("from_parent.rs")); // .ignore of the folder above the root
    EXPECT_TRUE(ours.has("keep.secret"));
    EXPECT_TRUE(ours.has("src/s.secret")); // the nearer .ignore re-includes it
    EXPECT_FALSE(ours.has("src/deep/local.tmp"));
    EXPECT_FALSE(ours.has(".hidden_dir"));
    EXPECT_FALSE(ours.has("node_modules"));    // rejected by the predicate, not entered
    EXPECT_TRUE(ours.has("src/node_modules")); // a file of that name is still listed
    EXPECT_FALSE(ours.has("src/.nimbrell"));
    // ripgrep leaves links out of --files; the walker yields them as links, not followed.
    EXPECT_EQ(ours.entries.at("link_to_file").kind, EntryKind::Symlink);
    EXPECT_EQ(ours.entries.at("link_to_dir").kind, EntryKind::Symlink);
    EXPECT_FALSE(ours.has("link_to_dir/main.rs"));
}

// A repository with every kind of ignore file, a nested repository and a global excludes file.
class RepositoryTree : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir / "home";
        repo = dir / "repo";
        write_file(home, ".gitconfig", "[user]\n\tname = t\n[core]\n\texcludesFile = ~/global_ignore\n");
        write_file(home, "global_ignore", "*.glob\n");
        git_init(repo);
        write_file(repo, ".gitignore",
                   "*.o\n/build_out/\ndocs/*.tmp\n**/cache/**\n!important.o\n[0-9]*.num\nesc\\#.txt\n"
                   "space\\ \n!.github/\ntrailing.txt   \n");
        write_file(repo, ".git/info/exclude", "*.excluded\n");
        write_file(repo, ".ignore", "!rescued.o\n");
        for (char const* f : {"a.o",
                              "important.o",
                              "rescued.o",
                              "main.c",
                              "build_out/x.c",
                              "sub/build_out/y.c",
                              "docs/a.tmp",
                              "docs/deep/b.tmp",
                              "x/cache/z.c",
                              "x/cache/deeper/w.c",
                              "1.num",
                              "a1.num",
                              "esc#.txt",
                              "space ",
                              "space",
                              "thing.excluded",
                              "thing.glob",
                              ".github/workflow.yml",
                              ".hidden.c",
                              "trailing.txt",
                              "sub/a.o",
                              "sub/b.o",
                              "sub/local_only",
                              "local_only",
                              "sub/deeper/c.c",
                              "target/debug/app"})
            write_file(repo, f, "x\n");
        write_file(repo, "sub/.gitignore", "!a.o\nlocal_only\n");
        // A repository inside the repository: the outer ".gitignore" stops at its top.
        git_init(repo / "nested");
        write_file(repo / "nested", ".gitignore", "inner.txt\n");
        write_file(repo / "nested", ".git/info/exclude", "*.nex\n");
        for (char const* f : {"z.o", "inner.txt", "q.glob", "r.nex", "thing.excluded", "keep.c"})
            write_file(repo / "nested", f, "x\n");
    }

    korvane::testing::TempDir dir;
    fs::path home;
    fs::path repo;
};

TEST_F(RepositoryTree, ListsWhatRipgrepAndFdList) {
    GitEnvironment const env{home, std::nullopt};
    Walked const ours = walk(repo, standard_skip(), env);
    EXPECT_EQ(ours.files(), without_skipped(ripgrep_files(repo, env), standard_skip()));
    EXPECT_EQ(ours.files(), without_skipped(fd_files(repo, env), standard_skip()));
    EXPECT_TRUE(ours.errors().empty());

    for (char const* listed : {"important.o", "rescued.o", "main.c", "sub/build_out/y.c", "docs/deep/b.tmp", "a1.num",
                               "space", ".github/workflow.yml", "sub/a.o", "local_only", "nested/z.o", "nested/keep.c",
                               "nested/thing.excluded", "sub/deeper/c.c"})
        EXPECT_TRUE(ours.has(listed)) << listed;
    for (char const* left_out : {"a.o", "build_out", "docs/a.tmp", "x/cache/z.c", "x/cache/deeper", "1.num", "esc#.txt",
                                 "space ", "thing.excluded", "thing.glob", ".hidden.c", "trailing.txt", "sub/b.o",
                                 "sub/local_only", "nested/inner.txt", "nested/q.glob", "nested/r.nex", "target"})
        EXPECT_FALSE(ours.has(left_out)) << left_out;
}

TEST_F(RepositoryTree, SubfolderRootHonoursTheRulesAboveIt) {
    GitEnvironment const env{home, std::nullopt};
    Walked const ours = walk(repo / "sub", standard_skip(), env);
    EXPECT_EQ(ours.files(), without_skipped(ripgrep_files(repo / "sub", env), standard_skip()));
    EXPECT_TRUE(ours.has("a.o"));           // sub/.gitignore re-includes it
    EXPECT_FALSE(ours.has("b.o"));          // the repository's *.o
    EXPECT_TRUE(ours.has("build_out/y.c")); // /build_out/ is anchored at the repository's top

    Walked const nested = walk(repo / "nested", standard_skip(), env);
    EXPECT_EQ(nested.files(), without_skipped(ripgrep_files(repo / "nested", env), standard_skip()));
    EXPECT_TRUE(nested.has("z.o"));
}

TEST_F(RepositoryTree, GlobalExcludesFileFromXdgConfigHome) {
    fs::path const xdg = dir / "xdg";
    fs::remove(home / ".gitconfig");
    write_file(xdg, "git/ignore", "*.xdg\n");
    write_file(repo, "only.xdg", "x\n");
    write_file(repo, "kept.c", "x\n");
    GitEnvironment const env{home, xdg};
    Walked const ours = walk(repo, standard_skip(), env);
    EXPECT_EQ(ours.files(), without_skipped(ripgrep_files(repo, env), standard_skip()));
    EXPECT_FALSE(ours.has("only.xdg"));
    EXPECT_TRUE(ours.has("thing.glob")); // ~/.gitconfig is gone, so global_ignore no longer applies
}

// Where git and ripgrep's ignore crate disagree, the walker reads the files as git does. Each
// case checks git's own verdict so that the difference stays a deliberate one.
TEST_F(RepositoryTree, DiffersFromRipgrepWhereGitDoes) {
    GitEnvironment const env{home, std::nullopt};
    auto git_ignores = [&](fs::path const& cwd, std::string const& path) {
        return run_program({"git", "check-ignore", "-q", path}, cwd, {"HOME=" + home.string()}).exit_code == 0;
    };

    // Braces are literal in gitignore files; ripgrep reads "{x,y}.c" as "x.c" or "y.c".
    write_file(repo, "braces/.gitignore", "{x,y}.c\n");
    write_file(repo, "braces/x.c", "x\n");
    write_file(repo, "braces/{x,y}.c", "x\n");
    Walked const ours = walk(repo, standard_skip(), env);
    EXPECT_TRUE(ours.has("braces/x.c"));
    EXPECT_FALSE(ours.has("braces/{x,y}.c"));
    EXPECT_FALSE(git_ignores(repo, "braces/x.c"));
    EXPECT_TRUE(git_ignores(repo, "braces/{x,y}.c"));

    // An anchored pattern of the global excludes file is relative to the top of the work tree;
    // ripgrep anchors it at the folder the search started from.
    write_file(home, "global_ignore", "*.glob\n/top_only.txt\n");
    write_file(repo, "top_only.txt", "x\n");
    write_file(repo, "sub/top_only.txt", "x\n");
    Walked const from_sub = walk(repo / "sub", standard_skip(), env);
    EXPECT_TRUE(from_sub.has("top_only.txt"));
    EXPECT_FALSE(git_ignores(repo / "sub", "top_only.txt"));
    Walked const from_top = walk(repo, standard_skip(), env);
    EXPECT_FALSE(from_top.has("top_only.txt"));
    EXPECT_TRUE(git_ignores(repo, "top_only.txt"));
}

TEST(SearchWalker, GitRulesOnlyInsideARepository) {
    korvane::testing::TempDir dir;
    for (fs::path const& root : {dir / "plain", dir / "repo"}) {
        write_file(root, ".gitignore", "generated/\n");
        write_file(root, "generated/out.c", "x\n");
    }
    git_init(dir / "repo");
    GitEnvironment const env{dir / "home", std::nullopt};
    EXPECT_TRUE(walk(dir / "plain", standard_skip(), env).has("generated/out.c"));
    EXPECT_FALSE(walk(dir / "repo", standard_skip(), env).has("generated"));
}

TEST(SearchWalker, RootIsAlwaysWalkedHiddenFoldersNever) {
    korvane::testing::TempDir dir;
    write_file(dir / "node_modules", "pkg/index.js", "x\n");
    write_file(dir / "node_modules", ".config/inside.js", "x\n");
    write_file(dir / ".hidden_root", "seen.txt", "x\n");
    auto const pass_everything =
        std::make_shared<std::function<bool(std::string_view)> const>([](std::string_view) { return false; });
    GitEnvironment const env{dir / "home", std::nullopt};

    Walked const modules = walk(dir / "node_modules", standard_skip(), env);
    EXPECT_TRUE(modules.has("pkg/index.js"));
    EXPECT_FALSE(modules.has(".config")); // hidden, although the predicate would let it pass
    EXPECT_TRUE(walk(dir / ".hidden_root", pass_everything, env).has("seen.txt"));

    // A root that is a file is the whole walk.
    Walked const single = walk(dir / "node_modules" / "pkg" / "index.js", standard_skip(), env);
    ASSERT_EQ(single.order, std::vector<std::string>{""});
    EXPECT_EQ(single.entries.at("").kind, EntryKind::File);
}

TEST(SearchWalker, YieldsEachFolderBeforeItsEntries) {
    korvane::testing::TempDir dir;
    for (char const* f : {"a/b/c/d.txt", "a/b/e.txt", "a/f/g.txt", "h.txt", "i/j.txt"})
        write_file(dir.path(), f, "x\n");
    Walked const walked = walk(dir.path(), nullptr, {dir / "home", std::nullopt});
    ASSERT_EQ(walked.order.front(), "");
    std::set<std::string> seen;
    for (std::string const& path : walked.order) {
        std::size_t const slash = path.rfind('/');
        std::string const parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
        if (!path.empty()) {
            EXPECT_TRUE(seen.contains(parent)) << path << " came before " << parent;
        }
        std::size_t const depth =
            path.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
        EXPECT_EQ(walked.entries.at(path).depth, depth) << path;
        seen.insert(path);
    }
    EXPECT_EQ(seen.size(), 1u + 5u + 5u); // the root, five files, folders a a/b a/b/c a/f i
}

TEST(SearchWalker, SymbolicLinkLoopsEndNothing) {
    korvane::testing::TempDir dir;
    fs::path const root = dir / "tree";
    write_file(root, "d/file.txt", "x\n");
    symlink_at("loop_b", root / "loop_a");
    symlink_at("loop_a", root / "loop_b");
    symlink_at("self", root / "self");
    symlink_at("..", root / "d" / "up");
    symlink_at("self_root", dir / "self_root");

    GitEnvironment const env{dir / "home", std::nullopt};
    Walked const walked = walk(root, nullptr, env);
    for (char const* link : {"loop_a", "loop_b", "self", "d/up"})
        EXPECT_EQ(walked.entries.at(link).kind, EntryKind::Symlink) << link;
    EXPECT_TRUE(walked.has("d/file.txt"));
    EXPECT_EQ(walked.entries.size(), 7u);
    EXPECT_EQ(walked.files(), without_skipped(ripgrep_files(root, env), standard_skip()));

    // A root that cannot be resolved is one entry carrying the reason.
    Walked const broken = walk(dir / "self_root", nullptr, env);
    ASSERT_EQ(broken.order.size(), 1u);
    ASSERT_EQ(broken.entries.at("").errors.size(), 1u);
    EXPECT_EQ(broken.entries.at("").errors[0].error_number, ELOOP);
}

TEST(SearchWalker, NamesThatAreNotUtf8) {
    korvane::testing::TempDir dir;
    fs::path const root = dir / "tree";
    write_file(root, "bad\xff.txt", "x\n");
    write_file(root, "dir\xfe/inner.txt", "x\n");
    write_file(root, "plain/inner.txt", "x\n");
    write_file(root, "ok.txt", "x\n");
    auto const reject_all =
        std::make_shared<std::function<bool(std::string_view)> const>([](std::string_view) { return true; });
    GitEnvironment const env{dir / "home", std::nullopt};

    Walked const walked = walk(root, reject_all, env);
    EXPECT_TRUE(walked.has("bad\xff.txt"));
    EXPECT_TRUE(walked.has("dir\xfe/inner.txt")); // the predicate is never asked about such a name
    EXPECT_FALSE(walked.has("plain"));
    EXPECT_EQ(walked.files(), without_skipped(ripgrep_files(root, env), reject_all));
}

TEST(SearchWalker, BrokenIgnoreFilesAreReportedWhereMet) {
    korvane::testing::TempDir dir;
    fs::path const repo = dir / "repo";
    git_init(repo);
    write_file(repo, ".ignore", "[abc\nskipme\n");
    write_file(repo, "skipme", "x\n");
    write_file(repo, "kept", "x\n");
    fs::create_directories(repo / "sub" / ".gitignore"); // a folder where a file belongs
    write_file(repo, "sub/file.c", "x\n");

    Walked const walked = walk(repo, nullptr, {dir / "home", std::nullopt});
    ASSERT_EQ(walked.entries.at("").errors.size(), 1u);
    EXPECT_EQ(walked.entries.at("").errors[0].message,
              (repo / ".ignore").string() + ": line 1: unclosed character class; missing ']': [abc");
    EXPECT_FALSE(walked.has("skipme")); // the rest of the file still applies
    EXPECT_TRUE(walked.has("kept"));
    ASSERT_EQ(walked.entries.at("sub").errors.size(), 1u);
    EXPECT_EQ(walked.entries.at("sub").errors[0].error_number, EISDIR);
    EXPECT_TRUE(walked.has("sub/file.c"));
}

TEST(SearchWalker, UnreadableFolderIsReportedAndPassed) {
    korvane::testing::TempDir dir;
    fs::path const root = dir / "tree";
    write_file(root, "locked/secret.txt", "x\n");
    write_file(root, "open/visible.txt", "x\n");
    ASSERT_EQ(::chmod((root / "locked").c_str(), 0), 0);

    bool readable = false;
    Walked walked;
    // A thread of its own, so that dropping root's override touches nothing else in the process.
    std::thread([&] {
        if (::geteuid() == 0) (void)korvane::testing::drop_read_override_of_this_thread();
        int const fd = ::open((root / "locked").c_str(), O_RDONLY | O_DIRECTORY);
        readable = fd >= 0;
        if (fd >= 0)
            ::close(fd);
        else
            walked = walk(root, nullptr, {dir / "home", std::nullopt});
    }).join();
    ::chmod((root / "locked").c_str(), 0755);
    if (readable) GTEST_SKIP() << "the folder cannot be made unreadable here";

    ASSERT_TRUE(walked.has("locked"));
    ASSERT_EQ(walked.entries.at("locked").errors.size(), 1u);
    EXPECT_EQ(walked.entries.at("locked").errors[0].error_number, EACCES);
    EXPECT_FALSE(walked.has("locked/secret.txt"));
    EXPECT_TRUE(walked.has("open/visible.txt"));
}

} // namespace
} // namespace nimbrell::world
