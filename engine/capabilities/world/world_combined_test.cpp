// The combined operations of a world: a local world's single blocking step must answer exactly as
// the composition of its single operations (what any other world gets), for files, folders,
// missing and refused paths.
#include "engine/capabilities/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/world/run_program_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::world {
namespace {

namespace fs = std::filesystem;
using korvane::async::Task;
using test_util::write_file;

// A world that forwards the single operations and keeps the composed combined ones.
class ComposedWorld final : public World {
public:
    explicit ComposedWorld(std::shared_ptr<World> inner) : inner_(std::move(inner)) {}
    std::string describe() const override { return inner_->describe(); }
    fs::path working_dir() const override { return inner_->working_dir(); }
    std::optional<fs::path> home_dir() const override { return inner_->home_dir(); }
    Task<WorldResult<std::string>> read(fs::path path) const override { return inner_->read(std::move(path)); }
    Task<WorldResult<void>> write(fs::path path, std::string bytes) const override {
        return inner_->write(std::move(path), std::move(bytes));
    }
    Task<WorldResult<void>> create_dir_all(fs::path path) const override {
        return inner_->create_dir_all(std::move(path));
    }
    Task<WorldResult<std::vector<DirEntry>>> list_dir(fs::path path) const override {
        return inner_->list_dir(std::move(path));
    }
    Task<WorldResult<FileStat>> stat(fs::path path) const override { return inner_->stat(std::move(path)); }
    Task<WorldResult<fs::path>> canonicalize(fs::path path) const override {
        return inner_->canonicalize(std::move(path));
    }
    Task<WorldResult<std::vector<std::string>>> list_files(fs::path path, walk_skip::SkipPredicate skip_dir,
                                                           korvane::async::CancellationToken cancel) const override {
        return inner_->list_files(std::move(path), std::move(skip_dir), std::move(cancel));
    }
    Task<WorldResult<SearchResult>> search(fs::path path, SearchQuery query) const override {
        return inner_->search(std::move(path), std::move(query));
    }

private:
    std::shared_ptr<World> inner_;
};

FileSkipPredicate skip_all() {
    return std::make_shared<std::function<bool(fs::path const&)> const>([](fs::path const&) { return true; });
}

// What a search found, in a form that compares.
std::optional<std::vector<SearchLine>> found_lines(std::optional<WorldResult<SearchResult>> const& found,
                                                   std::string* error) {
    if (!found) return std::nullopt;
    if (!*found) {
        *error = (*found).error().message;
        return std::vector<SearchLine>{};
    }
    return (*found)->lines;
}

// The local world's answers about one path, each found equal to the composition's.
struct LocalAnswers {
    Examined examined;
    ExaminedFiles files;
    std::optional<std::vector<SearchLine>> lines; // what a search for "needle" found
};

// Asks both worlds the three combined questions about `path` (examine within 20 bytes, list the
// files, search for "needle" with `file_root_skip`) and expects the same answers; the local ones
// are returned for the caller's own checks, none when a step did not finish.
std::optional<LocalAnswers> expect_same_answers(korvane::async::Runtime& runtime, World const& local,
                                                World const& composed, fs::path const& path,
                                                FileSkipPredicate const& file_root_skip) {
    auto mine = runtime.block_on(local.examine(path, 20));
    auto const theirs = runtime.block_on(composed.examine(path, 20));
    if (!mine || !theirs) {
        ADD_FAILURE() << "examine did not finish";
        return std::nullopt;
    }
    EXPECT_EQ(mine->stat, theirs->stat);
    EXPECT_EQ(mine->entries, theirs->entries);
    EXPECT_EQ(mine->bytes, theirs->bytes);

    auto files = runtime.block_on(local.stat_and_list_files(path, nullptr, {}));
    auto const composed_files = runtime.block_on(composed.stat_and_list_files(path, nullptr, {}));
    if (!files || !composed_files) {
        ADD_FAILURE() << "stat_and_list_files did not finish";
        return std::nullopt;
    }
    EXPECT_EQ(files->stat, composed_files->stat);
    EXPECT_EQ(files->files, composed_files->files);

    auto const search = [&](World const& world) {
        SearchQuery query;
        query.pattern = "needle";
        query.max_matches = 10;
        return runtime.block_on(world.stat_and_search(path, std::move(query), file_root_skip));
    };
    auto const searched = search(local);
    auto const composed_searched = search(composed);
    if (!searched || !composed_searched) {
        ADD_FAILURE() << "stat_and_search did not finish";
        return std::nullopt;
    }
    EXPECT_EQ(searched->stat, composed_searched->stat);
    std::string error;
    std::string composed_error;
    auto lines = found_lines(searched->found, &error);
    EXPECT_EQ(lines, found_lines(composed_searched->found, &composed_error));
    EXPECT_EQ(error, composed_error);
    return LocalAnswers{std::move(*mine), std::move(*files), std::move(lines)};
}

TEST(CombinedWorldOperations, LocalStepAnswersAsTheComposition) {
    korvane::testing::TempDir dir;
    fs::path const root = fs::canonical(dir.path());
    write_file(root, "a.txt", "alpha\nneedle one\n");
    write_file(root, "big.txt", std::string(100, 'x') + "\nneedle two\n");
    write_file(root, "sub/b.txt", "needle three\n");
    fs::create_directories(root / "empty");

    korvane::async::Runtime runtime;
    LocalWorldOptions options;
    options.root = root;
    auto const local = std::make_shared<LocalWorld>(runtime, options);
    ComposedWorld const composed(local);

    struct Case {
        std::string path;
        bool exists;
        bool is_dir;
        bool refused;
    };
    Case const cases[] = {
        {"a.txt", true, false, false},      {"big.txt", true, false, false},
        {"sub", true, true, false},         {"empty", true, true, false},
        {"nope", false, false, false},      {"sub/nope/x", false, false, false},
        {"../outside", false, false, true}, {std::string("a.txt\0b", 7), false, false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        fs::path const path = c.path;

        // The query lets every file through; the file-root filter none: a file named directly is
        // searched with the latter.
        std::optional<LocalAnswers> const mine = expect_same_answers(runtime, *local, composed, path, skip_all());
        ASSERT_TRUE(mine);
        ASSERT_EQ(mine->examined.stat.has_value(), !c.refused);
        if (c.refused) {
            EXPECT_EQ(mine->examined.stat.error().kind, WorldErrorKind::Refused);
            continue;
        }
        EXPECT_EQ(mine->examined.stat->exists, c.exists);
        EXPECT_EQ(mine->examined.stat->is_dir, c.is_dir);
        EXPECT_EQ(mine->examined.entries.has_value(), c.is_dir);
        // Read only within the limit: a.txt is 17 bytes, big.txt is more than 20.
        EXPECT_EQ(mine->examined.bytes.has_value(), c.path == "a.txt");
        EXPECT_EQ(mine->files.files.has_value(), c.is_dir);
        EXPECT_EQ(mine->lines.has_value(), c.exists);
        if (mine->lines) {
            EXPECT_EQ(mine->lines->empty(), !c.is_dir || c.path == "empty");
        }
    }
}

// Links, a named pipe and a file beyond the read limit: the single step opens a path before it
// knows what it is, and must still answer as the composition, which looks first.
TEST(CombinedWorldOperations, LinksAndSpecialFilesAnswerAsTheComposition) {
    korvane::testing::TempDir dir;
    fs::path const root = fs::canonical(dir.path());
    write_file(root, "a.txt", "needle one\n");
    write_file(root, "big.txt", std::string(100, 'x') + "\nneedle two\n");
    write_file(root, "sub/b.txt", "needle three\n");
    fs::create_symlink("sub", root / "to_sub");
    fs::create_symlink("a.txt", root / "to_a");
    fs::create_symlink("nowhere", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);

    korvane::async::Runtime runtime;
    auto const local = std::make_shared<LocalWorld>(runtime, LocalWorldOptions{});
    ComposedWorld const composed(local);
    for (char const* name : {"to_sub", "to_a", "dangling", "pipe", "big.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(expect_same_answers(runtime, *local, composed, root / name, nullptr));
    }
}

} // namespace
} // namespace nimbrell::world
