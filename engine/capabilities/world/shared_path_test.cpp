#include "engine/capabilities/world/shared_path.hpp"

#include <gtest/gtest.h>

namespace nimbrell::world {
namespace {

namespace fs = std::filesystem;

// Paths held apart compare as the paths themselves do (by components, not by text or by holder),
// copies share one path, and the empty shared path is the empty path.
TEST(SharedPath, ComparesAsThePathItHolds) {
    struct Case {
        fs::path a;
        fs::path b;
        bool equal;
    };
    Case const cases[] = {
        {"/p/src/a.cpp", "/p/src/a.cpp", true},
        {"/p//src/a.cpp", "/p/src/a.cpp", true},
        {"/p/src/a.cpp", "/p/src/b.cpp", false},
        {"", "", true},
        {"", "/", false},
    };
    for (Case const& c : cases) {
        SharedPath const a(c.a);
        SharedPath const b(c.b);
        EXPECT_EQ(a == b, c.equal) << c.a << " " << c.b;
        EXPECT_EQ(a == c.b, c.equal) << c.a << " " << c.b;
        EXPECT_EQ(c.b == a, c.equal) << c.a << " " << c.b;
        EXPECT_EQ(a.native(), c.a.native());
    }

    SharedPath const held(fs::path("/p/src/a.cpp"));
    SharedPath const copy = held;
    EXPECT_EQ(&copy.get(), &held.get());
    EXPECT_EQ(SharedPath(), fs::path());
    EXPECT_TRUE(SharedPath().empty());
    EXPECT_EQ(held.lexically_relative("/p").native(), "src/a.cpp");
}

} // namespace
} // namespace nimbrell::world
