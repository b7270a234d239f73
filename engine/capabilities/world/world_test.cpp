/*
 * Tests LocalWorld, the filesystem world, against real files in a fresh temporary folder per test.
 * The WorldTest fixture owns the async Runtime; each test builds a LocalWorld from explicit
 * options, drives its Task-returning methods to completion with block_on, and checks both the
 * returned values or WorldErrors and the disk state itself. The slurp, names_in and mode_of
 * helpers read the disk directly, not through the world, so they can show what a write really left
 * behind. RootedWorldTest adds a fixed layout of sibling folders for the checks on root, fence,
 * writable roots and read-only settings.
 */
#include "engine/capabilities/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/world/run_program_test_util.hpp"
#include "engine/capabilities/world/search_walker.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::world {
namespace {

namespace fs = std::filesystem;
using korvane::async::CancellationToken;
using korvane::async::Runtime;
using korvane::async::Task;
using test_util::write_file;

// Reads in binary mode so NUL bytes and bytes that are not UTF-8 come back unchanged. A file that
// cannot be opened gives an empty string rather than an error.
std::string slurp(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorting makes the comparison independent of directory order. Tests use it to show that a write
// left no temporary file beside its target.
std::vector<std::string> names_in(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
// A failed stat is recorded as a test failure, and the zeroed mode is still returned.
mode_t mode_of(fs::path const& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// World settings spelt out field by field (designated initialisers that leave fields out warn).
LocalWorldOptions options(std::optional<fs::path> root, bool read_only = false, bool writes_fenced = false,
                          std::vector<fs::path> writable_roots = {}) {
    LocalWorldOptions out;
    out.root = std::move(root);
    out.read_only = read_only;
    out.writes_fenced = writes_fenced;
    out.writable_roots = std::move(writable_roots);
    return out;
}

// Only the pattern, the match cap and the context width are set here. Fields such as
// case_insensitive and skip_file keep their defaults unless a test sets them on the result.
SearchQuery query(std::string pattern, std::uint64_t max_matches, std::uint64_t context_lines = 0) {
    SearchQuery out;
    out.pattern = std::move(pattern);
    out.max_matches = max_matches;
    out.context_lines = context_lines;
    return out;
}

// Changes the process's current folder for one test and puts it back.
class CurrentFolder {
public:
    // The old folder is saved before the switch, and the destructor restores it. Copying is
    // deleted so the restore happens exactly once. The current folder belongs to the whole
    // process, so it changes for every thread while the guard lives.
    explicit CurrentFolder(fs::path const& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ~CurrentFolder() { fs::current_path(saved_); }
    CurrentFolder(CurrentFolder const&) = delete;
    CurrentFolder& operator=(CurrentFolder const&) = delete;

private:
    fs::path saved_;
};

class WorldTest : public ::testing::Test {
protected:
    template <class T>
    T run(Task<T> task) {
        auto outcome = rt_.block_on(std::move(task));
        EXPECT_TRUE(outcome.has_value());
        return std::move(*outcome);
    }

    // Every world shares the fixture's runtime. Default options give the unrooted, unfenced,
    // writable world.
    LocalWorld world(LocalWorldOptions options = {}) { return LocalWorld(rt_, std::move(options)); }

    // The files the search walker yields below `root`, in walk order, as paths relative to it.
    static std::vector<std::string> walk_order(fs::path const& root) {
        std::vector<std::string> order;
        // A null skip filter leaves nothing pruned. The first entry is the root itself, which
        // shows up as ".", and SearchStopsAtTheMatchLimit drops it.
        SearchWalker walker = build_search_walker(root, nullptr);
        while (auto entry = walker.next()) order.push_back(fs::relative(entry->fs_path(), root).string());
        return order;
    }

    // One runtime serves every world, run call and spawned task in a test, and tmp_ is a fresh
    // folder for each test.
    Runtime rt_;
    korvane::testing::TempDir tmp_;
};

// ---- describe, working folder, default world ----------------------------------------------------

TEST_F(WorldTest, DescribesItsKindAndRoot) {
    struct Case {
        LocalWorldOptions options;
        std::string expected;
    };
    // Read-only wins over fenced in the text, as the fourth case shows. A world with no root says
    // "unfenced" instead of naming a root. In the last case, a root byte that is not valid UTF-8
    // is shown as the replacement character.
    std::vector<Case> const cases = {
        {{}, "local, unfenced"},
        {options("/r"), "local at /r"},
        {options("/r", false, true), "local (writes fenced) at /r"},
        {options("/r", true, true), "local (read-only) at /r"},
        {options(std::nullopt, true), "local (read-only), unfenced"},
        {options(fs::path("/r/\xff")), "local at /r/\xef\xbf\xbd"},
    };
    for (Case const& c : cases) EXPECT_EQ(world(c.options).describe(), c.expected);
}

TEST_F(WorldTest, DefaultWorldIsUnfencedAndWritesAnywhere) {
    // default_local_world hands back a shared World with no root. Its working folder is the
    // process's current folder, and the write below shows it reaching any path and creating the
    // missing "any" folder.
    std::shared_ptr<World> def = default_local_world(rt_);
    EXPECT_EQ(def->describe(), "local, unfenced");
    EXPECT_EQ(def->working_dir(), fs::current_path());
    ASSERT_TRUE(run(def->write(tmp_ / "any/where.txt", "x")).has_value());
    EXPECT_EQ(slurp(tmp_ / "any/where.txt"), "x");
    // A rooted world reports its root as its working folder.
    EXPECT_EQ(world(options(tmp_.path())).working_dir(), tmp_.path());
}

TEST_F(WorldTest, RelativePathsOfTheDefaultWorldFollowTheCurrentFolder) {
    write_file(tmp_.path(), "sub/rel.txt", "relative");
    // The read below gives a relative path, so it resolves against the folder this guard sets.
    CurrentFolder here(tmp_.path());
    LocalWorld w = world();
    EXPECT_EQ(run(w.read("sub/rel.txt")), "relative");
    // Messages show the path as it was given: the default world does not resolve it.
    EXPECT_EQ(run(w.read("sub/none.txt")).error(),
              (WorldError{"sub/none.txt does not exist", WorldErrorKind::NotFound}));
}

// ---- read, list_dir, stat --------------------------------------------------------------------------

TEST_F(WorldTest, ReadAndListDirNameThePathInTheirErrors) {
    write_file(tmp_.path(), "file.txt", "content");
    LocalWorld w = world();
    // Expected messages are built from the path exactly as passed, joined with "/".
    std::string const dir = tmp_.path().string();

    EXPECT_EQ(run(w.read(tmp_ / "file.txt")), "content");
    EXPECT_EQ(run(w.read(tmp_.path())).error(), (WorldError{dir + " is a directory", WorldErrorKind::IsDirectory}));
    EXPECT_EQ(run(w.read(tmp_ / "missing")).error(),
              (WorldError{dir + "/missing does not exist", WorldErrorKind::NotFound}));
    EXPECT_EQ(run(w.list_dir(tmp_ / "file.txt")).error(),
              (WorldError{dir + "/file.txt is not a directory", WorldErrorKind::NotDirectory}));
    EXPECT_EQ(run(w.list_dir(tmp_ / "missing")).error(),
              (WorldError{dir + "/missing does not exist", WorldErrorKind::NotFound}));
}

// The links are relative, so they resolve against tmp_. The dangling link is reported NotFound,
// not as a link error.
TEST_F(WorldTest, ReadFollowsLinks) {
    write_file(tmp_.path(), "target.txt", "through the link");
    fs::create_symlink("target.txt", tmp_ / "link");
    fs::create_symlink("nowhere", tmp_ / "dangling");
    LocalWorld w = world();
    EXPECT_EQ(run(w.read(tmp_ / "link")), "through the link");
    EXPECT_EQ(run(w.read(tmp_ / "dangling")).error().kind, WorldErrorKind::NotFound);
}

TEST_F(WorldTest, ListDirSortsByNameWithCaseAndDoesNotFollowLinks) {
    write_file(tmp_.path(), "b.txt");
    write_file(tmp_.path(), "a.txt");
    fs::create_directory(tmp_ / "A");
    fs::create_directory_symlink("A", tmp_ / "link_to_A");
    LocalWorld w = world();
    // "A" sorts before "a.txt" because the comparison uses bytes, and uppercase letters come
    // first. link_to_A carries false because the entry's own type is read without following the
    // link.
    std::vector<DirEntry> const expected = {
        {tmp_ / "A", true},
        {tmp_ / "a.txt", false},
        {tmp_ / "b.txt", false},
        {tmp_ / "link_to_A", false},
    };
    EXPECT_EQ(run(w.list_dir(tmp_.path())), expected);
    // A link to a folder may itself be listed: the check that it is a folder follows links.
    EXPECT_EQ(run(w.list_dir(tmp_ / "link_to_A")), std::vector<DirEntry>{});
}

TEST_F(WorldTest, StatFollowsLinksAndReportsMissingPathsAsAbsent) {
    // A file holding "12345" gives size 5.
    write_file(tmp_.path(), "five.txt", "12345");
    fs::create_directory(tmp_ / "dir");
    fs::create_directory_symlink("dir", tmp_ / "dir_link");
    fs::create_symlink("gone", tmp_ / "dangling");
    LocalWorld w = world();
    EXPECT_EQ(run(w.stat(tmp_ / "five.txt")), (FileStat{5, true, false}));
    EXPECT_TRUE(run(w.stat(tmp_ / "dir"))->is_dir);
    EXPECT_TRUE(run(w.stat(tmp_ / "dir_link"))->is_dir);
    // A missing path and a dangling link both give an all-false, zero-size stat instead of an
    // error.
    EXPECT_EQ(run(w.stat(tmp_ / "missing")), (FileStat{0, false, false}));
    EXPECT_EQ(run(w.stat(tmp_ / "dangling")), (FileStat{0, false, false}));
}

// ---- read_to_string, replace_unique ----------------------------------------------------------------

TEST_F(WorldTest, ReadToStringRefusesBytesThatAreNotUtf8) {
    // The last byte, 0xff, can never appear in UTF-8. Rooting the world at tmp_ lets the relative
    // name resolve.
    write_file(tmp_.path(), "bin.dat", "ok\xff");
    LocalWorld w = world(options(tmp_.path()));
    // The path as the caller passed it, not the resolved one.
    EXPECT_EQ(run(w.read_to_string("bin.dat")).error(),
              (WorldError{"bin.dat is not UTF-8 text", WorldErrorKind::NotText}));
}

TEST_F(WorldTest, ReplaceUniqueNeedsExactlyOneOccurrence) {
    struct Case {
        std::string text, old_text, new_text;
        std::optional<WorldError> error;
        std::string after;
    };
    WorldError const not_unique{"the text to replace is not unique; include more context", WorldErrorKind::Refused};
    WorldError const not_found{"the text to replace was not found", WorldErrorKind::NotFound};
    // "aaa" with "aa" becomes "ba": the search resumes after each hit, so the overlapping second
    // "aa" is not counted and the text is unique. An empty needle counts as not unique. In every
    // failing case the file is left byte for byte as it was.
    std::vector<Case> const cases = {
        {"foo bar foo", "foo", "X", not_unique, "foo bar foo"},
        {"foo bar", "foo", "X", std::nullopt, "X bar"},
        {"foo bar", "qux", "X", not_found, "foo bar"},
        {"aaa", "aa", "b", std::nullopt, "ba"},
        {"abc", "", "X", not_unique, "abc"},
        {"say 你好 there", "你好", "再见!", std::nullopt, "say 再见! there"},
    };
    LocalWorld w = world();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.old_text);
        // The file is rewritten for each case, so one case's edit cannot leak into the next.
        write_file(tmp_.path(), "f.txt", c.text);
        auto result = run(w.replace_unique(tmp_ / "f.txt", c.old_text, c.new_text));
        if (c.error)
            EXPECT_EQ(result.error(), *c.error);
        else
            EXPECT_TRUE(result.has_value());
        EXPECT_EQ(slurp(tmp_ / "f.txt"), c.after);
    }
    // A missing file fails with NotFound, the same kind as a missing needle.
    EXPECT_EQ(run(w.replace_unique(tmp_ / "none.txt", "a", "b")).error().kind, WorldErrorKind::NotFound);
}

// ---- write ------------------------------------------------------------------------------------------

TEST_F(WorldTest, WriteCreatesMissingFoldersAndReplacesTheWholeFile) {
    LocalWorld w = world();
    fs::path const file = tmp_ / "new/deep/f.txt";
    // The long first content followed by a shorter second one shows that the write replaces the
    // file instead of overwriting it in place. A leftover tail of the first content would make the
    // second check fail.
    ASSERT_TRUE(run(w.write(file, "longer first content")).has_value());
    EXPECT_EQ(slurp(file), "longer first content");
    // The explicit length of 9 keeps the embedded NUL and the bytes after it.
    ASSERT_TRUE(run(w.write(file, std::string("short\0bin", 9))).has_value());
    EXPECT_EQ(slurp(file), std::string("short\0bin", 9));
    // Only f.txt is present, so no temporary file from either write remains.
    EXPECT_EQ(names_in(tmp_ / "new/deep"), std::vector<std::string>{"f.txt"});

    ASSERT_TRUE(run(w.create_dir_all(tmp_ / "x/y/z")).has_value());
    // A second create_dir_all on an existing folder succeeds.
    ASSERT_TRUE(run(w.create_dir_all(tmp_ / "x/y/z")).has_value());
    EXPECT_TRUE(fs::is_directory(tmp_ / "x/y/z"));
    // Creating folders over an existing file fails with Io.
    EXPECT_EQ(run(w.create_dir_all(file)).error().kind, WorldErrorKind::Io);
    // Writing to a folder's path fails with Io and leaves the folder in place.
    EXPECT_EQ(run(w.write(tmp_ / "new", "x")).error().kind, WorldErrorKind::Io);
    EXPECT_TRUE(fs::is_directory(tmp_ / "new"));
}

TEST_F(WorldTest, WriteKeepsTheModeOfAnExistingFileAndGivesANewOneTheUmaskMode) {
    LocalWorld w = world();
    fs::path const script = tmp_ / "run.sh";
    write_file(tmp_.path(), "run.sh", "old");
    ::chmod(script.c_str(), 0750);
    ASSERT_TRUE(run(w.write(script, "new")).has_value());
    // The existing file's 0750 mode survives the replacement, including the execute bits.
    EXPECT_EQ(mode_of(script), 0750u);
    EXPECT_EQ(slurp(script), "new");

    // With umask 022 a new file gets 0666 & ~022 = 0644. The old mask is restored right after the
    // write so later tests are not affected.
    mode_t const mask = ::umask(022);
    ASSERT_TRUE(run(w.write(tmp_ / "fresh.txt", "x")).has_value());
    ::umask(mask);
    EXPECT_EQ(mode_of(tmp_ / "fresh.txt"), 0644u);
}

TEST_F(WorldTest, WriteThroughALinkReplacesItsTargetAndKeepsTheLink) {
    write_file(tmp_.path(), "real/target.txt", "old");
    fs::create_symlink("real/target.txt", tmp_ / "link");
    fs::create_symlink("link", tmp_ / "link_to_link");
    fs::create_symlink("real/later.txt", tmp_ / "dangling");
    LocalWorld w = world();

    // The write resolves link_to_link, then link, then real/target.txt, and replaces only the
    // final target. Both links stay links.
    ASSERT_TRUE(run(w.write(tmp_ / "link_to_link", "new")).has_value());
    EXPECT_TRUE(fs::is_symlink(tmp_ / "link"));
    EXPECT_TRUE(fs::is_symlink(tmp_ / "link_to_link"));
    EXPECT_EQ(slurp(tmp_ / "real/target.txt"), "new");

    // As a plain write through a dangling link would, the write creates the link's target.
    ASSERT_TRUE(run(w.write(tmp_ / "dangling", "made")).has_value());
    EXPECT_TRUE(fs::is_symlink(tmp_ / "dangling"));
    EXPECT_EQ(slurp(tmp_ / "real/later.txt"), "made");
    // Only later.txt and target.txt exist in real, so no temporary file is left in the target's
    // folder either.
    EXPECT_EQ(names_in(tmp_ / "real"), (std::vector<std::string>{"later.txt", "target.txt"}));

    // Two links that point at each other cannot be resolved, so the write fails with Io and leaves
    // loop_a a link.
    fs::create_symlink("loop_b", tmp_ / "loop_a");
    fs::create_symlink("loop_a", tmp_ / "loop_b");
    EXPECT_EQ(run(w.write(tmp_ / "loop_a", "x")).error().kind, WorldErrorKind::Io);
    EXPECT_TRUE(fs::is_symlink(tmp_ / "loop_a"));
}

TEST_F(WorldTest, AFailedWriteLeavesTheOldContentAndNoTemporary) {
    write_file(tmp_.path(), "f.txt", "old content");
    LocalWorld w = world();
    // A file-size limit makes the write of the temporary fail half way.
    struct sigaction ignore {};
    struct sigaction saved {};
    // Ignoring SIGXFSZ turns an overrun of the size limit into a failed write call, instead of a
    // signal that would end the test process.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    rlimit small = limit;
    // A 4-byte cap lets the 25-byte new content get only partly written.
    small.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The original limit and signal handler are restored before any assertion, so a failing ASSERT
    // cannot leave them in force.
    auto result = run(w.write(tmp_ / "f.txt", "a much longer new content"));
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::sigaction(SIGXFSZ, &saved, nullptr);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WorldErrorKind::Io);
    // The message names the target path, not the temporary.
    EXPECT_NE(result.error().message.find(tmp_.path().string() + "/f.txt"), std::string::npos);
    EXPECT_EQ(slurp(tmp_ / "f.txt"), "old content");
    // The old content and a folder holding only f.txt show that the partly written temporary was
    // removed and never renamed over the file.
    EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"f.txt"});
}

TEST_F(WorldTest, ConcurrentWritesOfOnePathEachLandWhole) {
    auto shared = std::make_shared<LocalWorld>(rt_, LocalWorldOptions{});
    fs::path const file = tmp_ / "contended.txt";
    std::vector<std::string> contents;
    // Eight 256 KiB contents, each made of one distinct letter, are large enough that a write
    // interleaved with another would show up as mixed letters.
    for (char c = 'a'; c < 'a' + 8; ++c) contents.push_back(std::string(256 * 1024, c));
    std::vector<korvane::async::JoinHandle<WorldResult<void>>> handles;
    // Each write is spawned on the runtime so the writes overlap. wait reports the task's outcome,
    // and the inner value is the write's own result.
    for (std::string const& content : contents) handles.push_back(rt_.spawn(shared->write(file, content)));
    for (auto& handle : handles) {
        auto outcome = handle.wait();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(outcome->has_value());
    }
    // The final file must equal one content in full, and no temporary file may be left.
    EXPECT_NE(std::find(contents.begin(), contents.end(), slurp(file)), contents.end());
    EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"contended.txt"});
}

TEST_F(WorldTest, WriteToAPipeWritesIntoItRatherThanReplacingIt) {
    fs::path const fifo = tmp_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader is there before the write opens the pipe (a write finds none otherwise); what
    // is written fits the pipe's buffer, so the write ends before anything is read.
    int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto result = run(world().write(fifo, "into the pipe"));
    std::string received(64, '\0');
    ssize_t const n = ::read(reader, received.data(), received.size());
    ::close(reader);
    // A failed or empty read (n <= 0) leaves the buffer empty, so the check below fails with a
    // readable message.
    received.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(received, "into the pipe");
    // The path is still a FIFO, so the write opened the pipe instead of renaming a new regular
    // file over it.
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(WorldTest, PathsHoldingANulAreRefusedBeforeAnySystemCall) {
    // The system calls would see only "victim.txt" and so read, replace or list the wrong file.
    write_file(tmp_.path(), "victim.txt", "keep me");
    fs::create_directory(tmp_ / "dir");
    std::string const bad = (tmp_ / "victim.txt").string() + std::string(1, '\0') + ".bak";
    std::string const bad_dir = (tmp_ / "dir").string() + std::string(1, '\0') + "x";
    // The message shows the NUL as a backslash and a zero, so it stays printable.
    WorldError const refused{(tmp_ / "victim.txt").string() + "\\0.bak holds a NUL character, which no file name can "
                                                              "contain",
                             WorldErrorKind::Refused};
    // The same refusal holds for the unrooted, rooted and fenced worlds, so the check runs before
    // any root or fence test.
    for (LocalWorldOptions const& o :
         {options(std::nullopt), options(tmp_.path()), options(tmp_.path(), false, true)}) {
        LocalWorld w = world(o);
        EXPECT_EQ(run(w.read(bad)).error(), refused);
        EXPECT_EQ(run(w.write(bad, "overwritten")).error(), refused);
        EXPECT_EQ(run(w.replace_unique(bad, "keep", "lost")).error(), refused);
        EXPECT_EQ(run(w.stat(bad)).error(), refused);
        EXPECT_EQ(run(w.canonicalize(bad)).error(), refused);
        EXPECT_EQ(run(w.create_dir_all(bad)).error(), refused);
        EXPECT_EQ(run(w.list_dir(bad_dir)).error().kind, WorldErrorKind::Refused);
        EXPECT_EQ(run(w.list_files(bad_dir, nullptr, {})).error().kind, WorldErrorKind::Refused);
        EXPECT_EQ(run(w.search(bad_dir, query("x", 10))).error().kind, WorldErrorKind::Refused);
    }
    // The free function canonicalize_nearest refuses the same way.
    EXPECT_EQ(canonicalize_nearest(bad).error(), refused);
    EXPECT_EQ(slurp(tmp_ / "victim.txt"), "keep me");
    // victim.txt is unchanged and the folder holds no new entry, so no call reached the file that
    // the truncated name would have meant.
    EXPECT_EQ(names_in(tmp_.path()), (std::vector<std::string>{"dir", "victim.txt"}));
}

TEST_F(WorldTest, ReadTakesRegularFilesOnlyAndBoundsThemWhileReading) {
    fs::path const fifo = tmp_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A pipe without a writer would hold the open forever; a device reports size 0 and never ends.
    struct Case {
        fs::path path;
        std::string message;
    };
    // Each refusal names the kind of file it met.
    Case const cases[] = {
        {"/dev/zero", "/dev/zero is a device, not a regular file"},
        {"/dev/null", "/dev/null is a device, not a regular file"},
        {fifo, fifo.string() + " is a named pipe, not a regular file"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(run(world().read(c.path)).error(), (WorldError{c.message, WorldErrorKind::Refused})) << c.path;
        EXPECT_EQ(run(world().read_to_string(c.path)).error().kind, WorldErrorKind::Refused) << c.path;
    }
    // The bound holds whatever the file claims; a sparse file costs no disk.
    fs::path const large = tmp_ / "large.bin";
    write_file(tmp_.path(), "large.bin");
    // resize_file makes a sparse file one byte over read_limit_bytes. The TooLarge message states
    // the limit in bytes.
    fs::resize_file(large, read_limit_bytes + 1);
    EXPECT_EQ(run(world().read(large)).error(),
              (WorldError{large.string() + " is larger than 67108864 bytes", WorldErrorKind::TooLarge}));
    fs::resize_file(large, read_limit_bytes);
    // A file of exactly the limit is accepted and read in full.
    EXPECT_EQ(run(world().read(large)).value().size(), read_limit_bytes);
}

TEST_F(WorldTest, WriteToAPipeWithoutAReaderFailsAtOnce) {
    fs::path const fifo = tmp_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With no reader, the open fails at once instead of waiting. The message joins "cannot write",
    // the path and the system's error text.
    EXPECT_EQ(run(world().write(fifo, "nobody listens")).error(),
              (WorldError{"cannot write " + fifo.string() + ": No such device or address", WorldErrorKind::Io}));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(WorldTest, APipeNamedLikeAnIgnoreFileDoesNotHoldTheWalk) {
    write_file(tmp_.path(), "a.txt", "needle\n");
    ASSERT_EQ(::mkfifo((tmp_ / ".ignore").c_str(), 0600), 0);
    // The walk ends with only a.txt. The FIFO is not read as an ignore file, and it is not listed
    // as a file either.
    auto const files = run(world().list_files(tmp_.path(), nullptr, {}));
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(*files, (std::vector<std::string>{(tmp_ / "a.txt").string()}));
}

// ---- rooted, fenced and read-only worlds -----------------------------------------------------------

class RootedWorldTest : public WorldTest {
protected:
    void SetUp() override {
        // proj is the root under test. other and proj2 sit beside it, outside the root, and extra
        // serves as a writable root.
        write_file(tmp_.path(), "proj/in.txt", "inside");
        write_file(tmp_.path(), "other/x.txt", "outside");
        write_file(tmp_.path(), "proj2/x.txt", "sibling");
        fs::create_directory(tmp_ / "extra");
        // The canonical form is kept because refusal messages name resolved paths, and tmp_ itself
        // may lie below a link.
        base_ = fs::canonical(tmp_.path()).string();
    }

    // Builds the refusal message for a path given relative to base_. The message always names the
    // canonical root, base_/proj.
    std::string outside(std::string const& path) const {
        return base_ + "/" + path + " is outside the world's root " + base_ + "/proj";
    }

    std::string base_;
};

TEST_F(RootedWorldTest, ReadsAreConfinedToTheRoot) {
    LocalWorld w = world(options(tmp_ / "proj"));
    // Relative paths resolve against the root.
    EXPECT_EQ(run(w.read("in.txt")), "inside");
    EXPECT_EQ(run(w.read(tmp_ / "proj/in.txt")), "inside");
    // The message names the resolved target, without the "..".
    EXPECT_EQ(run(w.read("../other/x.txt")).error(), (WorldError{outside("other/x.txt"), WorldErrorKind::Refused}));
    // Below a folder means component by component: proj2 is not inside proj.
    EXPECT_EQ(run(w.read("../proj2/x.txt")).error(), (WorldError{outside("proj2/x.txt"), WorldErrorKind::Refused}));
    // A missing path outside the root is refused, not reported as absent the way stat reports
    // missing paths inside.
    EXPECT_EQ(run(w.stat(tmp_ / "other/missing.txt")).error(),
              (WorldError{outside("other/missing.txt"), WorldErrorKind::Refused}));
    // Listing the root's parent is refused outright.
    EXPECT_EQ(run(w.list_files(tmp_.path(), nullptr, {})).error().kind, WorldErrorKind::Refused);
    // A missing path resolves through its nearest existing ancestor.
    EXPECT_EQ(run(w.canonicalize("new/file.txt")), fs::path(base_) / "proj/new/file.txt");
}

TEST_F(RootedWorldTest, ALinkOutOfTheRootIsRefused) {
    // The link is absolute and inside the root, but it points into other.
    fs::create_directory_symlink(tmp_ / "other", tmp_ / "proj/escape");
    LocalWorld w = world(options(tmp_ / "proj"));
    // Refusals name where the link leads, not the path as given, and the refused write creates
    // nothing in other.
    EXPECT_EQ(run(w.read("escape/x.txt")).error(), (WorldError{outside("other/x.txt"), WorldErrorKind::Refused}));
    EXPECT_EQ(run(w.write("escape/new.txt", "x")).error(),
              (WorldError{outside("other/new.txt"), WorldErrorKind::Refused}));
    EXPECT_FALSE(fs::exists(tmp_ / "other/new.txt"));
}

TEST_F(RootedWorldTest, WalksOfARootedWorldLeaveOutLinksOutOfTheRoot) {
    // read("leak.txt") is refused; a search or listing must not show the same file's content or name.
    write_file(tmp_.path(), "other/secret.txt", "needle outside\n");
    write_file(tmp_.path(), "proj/sub/mine.txt", "needle inside\n");
    fs::create_symlink(tmp_ / "other/secret.txt", tmp_ / "proj/leak.txt");
    fs::create_symlink("../proj2/x.txt", tmp_ / "proj/sibling.txt");
    fs::create_symlink("sub/mine.txt", tmp_ / "proj/near.txt");
    fs::path const root = fs::path(base_) / "proj";
    // The same checks run for the rooted world and for its read-only form.
    for (LocalWorldOptions const& o : {options(tmp_ / "proj"), options(tmp_ / "proj", true)}) {
        LocalWorld w = world(o);
        EXPECT_EQ(run(w.read("leak.txt")).error().kind, WorldErrorKind::Refused);
        // The pattern would match both the outside file behind leak.txt and the sibling file
        // behind sibling.txt. Only lines from files inside the root may appear.
        auto found = run(w.search(".", query("needle|sibling", 10)));
        ASSERT_TRUE(found.has_value());
        std::set<fs::path> paths;
        for (SearchLine const& line : found->lines) {
            paths.insert(line.path);
            EXPECT_EQ(line.bytes, "needle inside\n");
        }
        // near.txt points inside the root, so it stays and is searched under its own path.
        // leak.txt and sibling.txt point outside, so they are left out.
        EXPECT_EQ(paths, (std::set<fs::path>{root / "sub/mine.txt", root / "near.txt"}));
        auto listed = run(w.list_files(".", nullptr, {}));
        ASSERT_TRUE(listed.has_value());
        // list_files leaves out the same two links, while the regular files and near.txt remain.
        EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()),
                  (std::set<std::string>{(root / "in.txt").string(), (root / "sub/mine.txt").string(),
                                         (root / "near.txt").string()}));
    }
    // A world whose reads go anywhere follows the link, as its read does.
    LocalWorld fenced = world(options(tmp_ / "proj", false, true));
    auto found = run(fenced.search(tmp_ / "proj", query("outside", 10)));
    ASSERT_TRUE(found.has_value());
    // Only secret.txt contains "outside", which gives exactly one match.
    EXPECT_EQ(found->total_matches, 1u);
}

TEST_F(RootedWorldTest, ADanglingLinkCannotCarryAWriteOutOfTheRoot) {
    fs::create_symlink(tmp_ / "other/planted.txt", tmp_ / "proj/trap");
    fs::create_symlink("later.txt", tmp_ / "proj/inside_link");
    LocalWorld w = world(options(tmp_ / "proj"));
    // The check is made on where the link leads, even though that file does not exist yet, and no
    // file is created there.
    EXPECT_EQ(run(w.write("trap", "x")).error(), (WorldError{outside("other/planted.txt"), WorldErrorKind::Refused}));
    EXPECT_FALSE(fs::exists(tmp_ / "other/planted.txt"));
    // A dangling link whose target lies inside the root is allowed. The write creates the target
    // and keeps the link.
    ASSERT_TRUE(run(w.write("inside_link", "y")).has_value());
    EXPECT_EQ(slurp(tmp_ / "proj/later.txt"), "y");
    EXPECT_TRUE(fs::is_symlink(tmp_ / "proj/inside_link"));
}

TEST_F(RootedWorldTest, WritesLandBelowTheRootOrAWritableRoot) {
    // missing_root does not exist, and listing it as a writable root does not stop writes
    // elsewhere.
    LocalWorld w = world(options(tmp_ / "proj", false, false, {tmp_ / "missing_root", tmp_ / "extra"}));
    ASSERT_TRUE(run(w.write("sub/new.txt", "a")).has_value());
    EXPECT_EQ(slurp(tmp_ / "proj/sub/new.txt"), "a");
    ASSERT_TRUE(run(w.write(tmp_ / "extra/e.txt", "e")).has_value());
    EXPECT_EQ(slurp(tmp_ / "extra/e.txt"), "e");
    // Writable roots widen writes only.
    EXPECT_EQ(run(w.read(tmp_ / "extra/e.txt")).error().kind, WorldErrorKind::Refused);
    // A path below neither the root nor a writable root is refused, and nothing is created there.
    EXPECT_EQ(run(w.write("../other/y.txt", "y")).error(),
              (WorldError{outside("other/y.txt"), WorldErrorKind::Refused}));
    EXPECT_FALSE(fs::exists(tmp_ / "other/y.txt"));
}

TEST_F(RootedWorldTest, FencedWorldsReadAnywhereButWriteInsideOnly) {
    LocalWorld w = world(options(tmp_ / "proj", false, true));
    // Reads outside the root succeed in a fenced world.
    EXPECT_EQ(run(w.read("../other/x.txt")), "outside");
    // Writes outside the root are refused with the same message a plain rooted world gives, and
    // the target is left unchanged.
    EXPECT_EQ(run(w.write("../other/x.txt", "changed")).error(),
              (WorldError{outside("other/x.txt"), WorldErrorKind::Refused}));
    EXPECT_EQ(slurp(tmp_ / "other/x.txt"), "outside");
    ASSERT_TRUE(run(w.write("mine.txt", "ok")).has_value());
    EXPECT_EQ(slurp(tmp_ / "proj/mine.txt"), "ok");
}

TEST_F(RootedWorldTest, ReadOnlyWorldsRefuseEveryWriteFirst) {
    // One message serves every refused write, whether or not the world has a root.
    WorldError const refused{"this filesystem world is read-only", WorldErrorKind::Refused};
    LocalWorld rooted = world(options(tmp_ / "proj", true));
    // The path lies inside the root, yet the read-only refusal still comes, before any path check,
    // and nothing is created.
    EXPECT_EQ(run(rooted.write("new/f.txt", "x")).error(), refused);
    EXPECT_EQ(run(rooted.create_dir_all("new")).error(), refused);
    // replace_unique is refused even though the text would match, and in.txt stays as it was.
    EXPECT_EQ(run(rooted.replace_unique("in.txt", "inside", "x")).error(), refused);
    EXPECT_EQ(run(rooted.read("in.txt")), "inside");
    EXPECT_FALSE(fs::exists(tmp_ / "proj/new"));
    EXPECT_EQ(slurp(tmp_ / "proj/in.txt"), "inside");

    LocalWorld unrooted = world(options(std::nullopt, true));
    // write_text is refused the same way by an unrooted read-only world.
    EXPECT_EQ(run(unrooted.write_text(tmp_ / "f.txt", "x")).error(), refused);
    EXPECT_FALSE(fs::exists(tmp_ / "f.txt"));
}

// ---- canonicalize_nearest -------------------------------------------------------------------------

TEST_F(WorldTest, CanonicalizeNearestAppendsTheMissingRestToTheNearestAncestor) {
    fs::path const base = fs::canonical(tmp_.path());
    fs::create_directory(tmp_ / "d");
    fs::create_directory_symlink("d", tmp_ / "link");
    EXPECT_EQ(canonicalize_nearest(tmp_ / "d"), base / "d");
    // The link resolves to d, and the missing a/b.txt is appended to it.
    EXPECT_EQ(canonicalize_nearest(tmp_ / "link/a/b.txt"), base / "d/a/b.txt");
    // "." and ".." are folded and the trailing slash is dropped.
    EXPECT_EQ(canonicalize_nearest(tmp_ / "d/../link/./x/"), base / "d/x");
    // A ".." that follows a missing component gives this refusal.
    EXPECT_EQ(canonicalize_nearest(tmp_ / "missing/../x").error(),
              (WorldError{"path has no file name", WorldErrorKind::Refused}));
    CurrentFolder here(tmp_ / "d");
    // A relative path resolves against the current folder the guard sets.
    EXPECT_EQ(canonicalize_nearest("new.txt"), base / "d/new.txt");
}

// ---- list_files -----------------------------------------------------------------------------------

TEST_F(WorldTest, ListFilesYieldsFilesAndLinksToFilesInWalkOrder) {
    write_file(tmp_.path(), "a.txt");
    write_file(tmp_.path(), "sub/b.txt");
    write_file(tmp_.path(), "node_modules/dep.js");
    write_file(tmp_.path(), ".hidden/h.txt");
    fs::create_symlink("a.txt", tmp_ / "file_link");
    fs::create_directory_symlink("sub", tmp_ / "dir_link");
    fs::create_symlink("gone", tmp_ / "dangling");

    // Of everything created, only the two regular files and the link to a file come back. The
    // folder link, the dangling link, node_modules and .hidden are left out.
    auto const files = run(world().list_files(tmp_.path(), walk_skip::make_skip_filter(".nimbrell"), {}));
    ASSERT_TRUE(files.has_value());
    std::vector<std::string> relative;
    for (std::string const& f : *files) relative.push_back(fs::relative(f, tmp_.path()).string());
    std::vector<std::string> expected;
    // The expected order comes from the walker itself, so the test checks that the listing keeps
    // walk order without fixing what that order is.
    for (std::string const& entry : walk_order(tmp_.path())) {
        if (entry == "a.txt" || entry == "sub/b.txt" || entry == "file_link") expected.push_back(entry);
    }
    EXPECT_EQ(relative, expected);
    EXPECT_EQ(expected.size(), 3u);
}

TEST_F(WorldTest, CancellingListFilesKeepsWhatWasFound) {
    for (std::string const name : {"a", "b", "c", "d", "e", "f"}) write_file(tmp_.path(), name + ".txt");
    write_file(tmp_.path(), "stop/inside.txt");
    std::vector<std::string> before_stop;
    // These are the .txt files the walk meets before it reaches the stop folder.
    for (std::string const& entry : walk_order(tmp_.path())) {
        if (entry == "stop") break;
        if (entry.ends_with(".txt")) before_stop.push_back((tmp_ / entry).string());
    }

    // The walk asks the folder predicate about "stop" when it meets it: cancel there.
    CancellationToken cancel;
    // The predicate returns false and so skips nothing. Only the cancellation it raises on meeting
    // "stop" ends the walk.
    auto skip = std::make_shared<std::function<bool(std::string_view)> const>([cancel](std::string_view name) {
        if (name == "stop") cancel.cancel();
        return false;
    });
    auto const files = run(world().list_files(tmp_.path(), skip, cancel));
    ASSERT_TRUE(files.has_value());
    // Cancelling returns what was collected so far as a success, not an error.
    EXPECT_EQ(*files, before_stop);

    CancellationToken cancelled;
    cancelled.cancel();
    // A token cancelled before the call gives an empty list, again as a success.
    EXPECT_EQ(run(world().list_files(tmp_.path(), nullptr, cancelled)), std::vector<std::string>{});
}

// ---- search ----------------------------------------------------------------------------------------

TEST_F(WorldTest, SearchStopsAtTheMatchLimit) {
    for (std::string const name : {"one.txt", "two.txt", "three.txt"}) write_file(tmp_.path(), name);
    std::vector<std::string> order = walk_order(tmp_.path());
    // The root is erased so that order holds only the three files.
    order.erase(order.begin()); // the root itself
    ASSERT_EQ(order.size(), 3u);
    // Contents are assigned by walk position, so the cap of 3 is reached inside the second file
    // searched: two matches from the first file, one from the second.
    write_file(tmp_.path(), order[0], "hit 1\nno\nhit 2\n");
    write_file(tmp_.path(), order[1], "hit a\nhit b\nhit c\nhit d\nhit e\n");
    write_file(tmp_.path(), order[2], "hit z\n");

    auto result = run(world().search(tmp_.path(), query("hit", 3)));
    ASSERT_TRUE(result.has_value());
    // The third file is never opened, so files_searched is 2. Line numbers count from 1.
    EXPECT_EQ(result->total_matches, 3u);
    EXPECT_EQ(result->files_searched, 2u);
    std::vector<SearchLine> const expected = {
        {SearchLineKind::Match, 1, tmp_ / order[0], "hit 1\n"},
        {SearchLineKind::Match, 3, tmp_ / order[0], "hit 2\n"},
        {SearchLineKind::Match, 1, tmp_ / order[1], "hit a\n"},
    };
    EXPECT_EQ(result->lines, expected);

    // A cap of 0 searches no file at all.
    auto none = run(world().search(tmp_.path(), query("hit", 0)));
    EXPECT_EQ(none->files_searched, 0u);
    EXPECT_TRUE(none->lines.empty());
}

TEST_F(WorldTest, SearchReportsContextAndBreaks) {
    auto numbered = [](std::set<int> const& hits) {
        std::string text;
        // Builds ten numbered lines, and the lines listed in hits start with "MATCH".
        for (int i = 1; i <= 10; ++i) text += (hits.contains(i) ? "MATCH " : "line ") + std::to_string(i) + "\n";
        return text;
    };
    fs::path const file = tmp_ / "f.txt";
    auto lines = [&](std::set<int> const& hits) {
        write_file(tmp_.path(), "f.txt", numbered(hits));
        SearchQuery q = query("match", 100, 1);
        // The lowercase pattern finds "MATCH" only because the search ignores case.
        q.case_insensitive = true;
        auto result = run(world().search(file, q));
        EXPECT_TRUE(result.has_value());
        std::vector<std::pair<SearchLineKind, std::uint64_t>> out;
        for (SearchLine const& line : result->lines) out.emplace_back(line.kind, line.line_number);
        return out;
    };
    using K = SearchLineKind;
    // With hits 2 and 8 and one context line each way, the two blocks do not touch, so a Break
    // with line number 0 separates them.
    EXPECT_EQ(lines({2, 8}), (std::vector<std::pair<K, std::uint64_t>>{{K::Context, 1},
                                                                       {K::Match, 2},
                                                                       {K::Context, 3},
                                                                       {K::Break, 0},
                                                                       {K::Context, 7},
                                                                       {K::Match, 8},
                                                                       {K::Context, 9}}));
    EXPECT_EQ(lines({2, 5}),
              (std::vector<std::pair<K, std::uint64_t>>{
                  {K::Context, 1}, {K::Match, 2}, {K::Context, 3}, {K::Context, 4}, {K::Match, 5}, {K::Context, 6}}));
}

TEST_F(WorldTest, SearchSkipsFilesTheQueryRejectsAndRefusesBadPatterns) {
    write_file(tmp_.path(), "keep.txt", "needle\n");
    write_file(tmp_.path(), "skip.txt", "needle\n");
    // The predicate sees each file's path and skips skip.txt.
    auto skip_file = std::make_shared<std::function<bool(fs::path const&)> const>(
        [](fs::path const& p) { return p.filename() == "skip.txt"; });
    SearchQuery q = query("needle", 10);
    q.skip_file = skip_file;
    auto result = run(world().search(tmp_.path(), q));
    ASSERT_TRUE(result.has_value());
    // files_searched counts only the files that were not skipped.
    EXPECT_EQ(result->files_searched, 1u);
    ASSERT_EQ(result->lines.size(), 1u);
    EXPECT_EQ(result->lines[0].path, tmp_ / "keep.txt");

    // "(" is not a valid regular expression, and the search fails with Io.
    auto bad = run(world().search(tmp_.path(), query("(", 10)));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, WorldErrorKind::Io);
    // The message quotes the pattern, followed by the parser's reason.
    EXPECT_TRUE(bad.error().message.starts_with("invalid pattern '(': ")) << bad.error().message;
}

} // namespace
} // namespace nimbrell::world
