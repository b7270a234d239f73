#include "base/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace korvane::ids {
namespace {

TEST(Uuid, NewIdsAreDistinctVersion4Texts) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string const id = new_uuid_v4();
        EXPECT_TRUE(is_uuid_v4(id)) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

TEST(Uuid, FormCheck) {
    struct Case {
        std::string text;
        bool v4;
    };
    std::vector<Case> const cases = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0f8fad5b-d9cb-469f-b165-70867728950e", true},
        {"0f8fad5b-d9cb-369f-a165-70867728950e", false}, // version 3
        {"0f8fad5b-d9cb-469f-c165-70867728950e", false}, // not the RFC variant
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", false}, // upper case
        {"0f8fad5bd9cb469fa16570867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"0f8fad5b_d9cb-469f-a165-70867728950e", false},
        {"", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_uuid_v4(c.text), c.v4) << c.text;
}

} // namespace
} // namespace korvane::ids
