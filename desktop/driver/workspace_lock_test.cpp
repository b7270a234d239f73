// Opening a rewind store under the operation lock.
#include "desktop/driver/workspace_lock.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "testing/temp_dir.hpp"

namespace korvane::workspace_lock {
namespace {

// The refusal must come before the store folder is created and before the initialisation runs.
TEST(WorkspaceLock, AStoreInsideTheWorkspaceIsRefusedBeforeAnythingIsCreated) {
    testing::TempDir workspace;
    bool ran = false;
    auto refused = acquire_operation_lock(workspace.path(), workspace / ".snapshots", [&](auto const&) {
        ran = true;
        return std::expected<void, std::string>{};
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, OperationLockError::Kind::StoreInsideWorkspace);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(std::filesystem::exists(workspace / ".snapshots"));

    // The workspace is resolved first, so a missing workspace fails with path "workspace", and the
    // empty init is never called.
    auto missing = acquire_operation_lock(workspace / "gone", workspace.path().parent_path() / "x", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().path, "workspace");
}

// Thread a holds the lock while it waits inside its initialisation. Thread b must stay blocked in
// flock until a is released. The store path is two folders deep, so it also checks that missing
// parent folders are created.
TEST(WorkspaceLock, AMissingStoreFolderIsMadeAndInitialisationsNeverOverlap) {
    testing::TempDir workspace;
    testing::TempDir stores;
    std::filesystem::path const store = stores / "a" / "b";
    std::mutex lock;
    std::condition_variable changed;
    int inits = 0;
    bool first_inside = false;
    bool release_first = false;
    auto first = [&](std::filesystem::path const& canonical) {
        EXPECT_EQ(canonical, std::filesystem::canonical(workspace.path()));
        std::unique_lock guard(lock);
        ++inits;
        first_inside = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release_first; });
        return std::expected<void, std::string>{};
    };
    std::thread a([&] { EXPECT_TRUE(acquire_operation_lock(workspace.path(), store, first)); });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return first_inside; });
    }
    // The lock file exists once the first initialisation is running, because it is opened before
    // the lock is taken.
    EXPECT_TRUE(std::filesystem::exists(store / "operation.lock"));
    std::thread b([&] {
        auto second = acquire_operation_lock(workspace.path(), store, [&](auto const&) {
            std::lock_guard guard(lock);
            ++inits;
            changed.notify_all();
            // The failing initialisation must come back as an Init error that carries this exact
            // text.
            return std::expected<void, std::string>(std::unexpected(std::string("broken store")));
        });
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, OperationLockError::Kind::Init);
        EXPECT_EQ(second.error().message, "broken store");
    });
    {
        // While the first holds the lock, the second does not get in.
        std::unique_lock guard(lock);
        // wait_for returns false when inits is still 1 after 200 ms, showing the second
        // initialisation did not start while the first held the lock.
        EXPECT_FALSE(changed.wait_for(guard, std::chrono::milliseconds(200), [&] { return inits == 2; }));
        // Releasing the first lets a return and unlock, after which b gets the lock and runs its
        // own initialisation.
        release_first = true;
        changed.notify_all();
    }
    a.join();
    b.join();
    EXPECT_EQ(inits, 2);
}

} // namespace
} // namespace korvane::workspace_lock
