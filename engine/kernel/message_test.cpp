/*
 * Table-driven tests of the message helpers. They check that each constructor sets only the fields
 * it names, and that the interruption marker is recognised by its origin key or, in synthetic user
 * messages, by an older phrase. They also pin the token estimates to fixed byte-length rules and
 * check that images are folded out oldest first to fit a byte limit. Expected messages are built
 * field by field and compared whole, so a constructor that sets an extra field fails its case.
 */
#include "engine/kernel/message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace nimbrell::message {
namespace {

// Image sizes in these tests are data byte lengths, because folding and fitting measure those
// lengths.
ImageContent image_of_size(std::size_t bytes) {
    return {"image/png", std::string(bytes, 'A')};
}

std::vector<ImageContent> images_of_sizes(std::vector<std::size_t> const& sizes) {
    std::vector<ImageContent> out;
    for (auto size : sizes) out.push_back(image_of_size(size));
    return out;
}

TEST(MessageConstructors, SetOnlyTheNamedFields) {
    std::vector<ImageContent> const images = images_of_sizes({3});
    std::vector<ToolCall> const calls = {{"c1", "grep", R"({"q":"x"})"}};

    // Starts from a default message, so every field not set here keeps its default value in the
    // expected message.
    auto expect = [](Role role, std::string text) {
        Message m;
        m.role = role;
        m.text = std::move(text);
        return m;
    };
    Message user_images = expect(Role::User, "u");
    user_images.images = images;
    Message synthetic = expect(Role::User, "s");
    synthetic.synthetic = true;
    // Copied from the synthetic message so that the case also expects the synthetic flag to stay
    // set when images are added.
    Message synthetic_images = synthetic;
    synthetic_images.images = images;
    Message assistant = expect(Role::Assistant, "a");
    assistant.tool_calls = calls;
    Message tool = expect(Role::Tool, "out");
    tool.tool_call_id = "c1";
    tool.is_error = true;
    Message tool_ok = tool;
    tool_ok.is_error = false;

    struct Case {
        char const* name;
        Message built;
        Message expected;
    };
    Case const cases[] = {
        {"system", system_message("sys"), expect(Role::System, "sys")},
        {"user", user_message("u"), expect(Role::User, "u")},
        {"user with images", user_message_with_images("u", images), user_images},
        {"synthetic user", synthetic_user_message("s"), synthetic},
        {"synthetic user with images", synthetic_user_message_with_images("s", images), synthetic_images},
        {"assistant with calls", assistant_with_tool_calls("a", calls), assistant},
        {"tool error", tool_result_message("c1", "out", true), tool},
        {"tool ok", tool_result_message("c1", "out", false), tool_ok},
    };
    // The case name is streamed into the failure message so that a failing row can be identified.
    for (auto const& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(UserInterruptionMarker, HasTheFixedTextAndOrigin) {
    Message const m = user_interruption_marker();
    EXPECT_EQ(m.role, Role::User);
    EXPECT_TRUE(m.synthetic);
    EXPECT_EQ(m.internal_origin, "nimbrell.user_interruption");
    EXPECT_EQ(m.text,
              "[The previous turn was interrupted by the user. Treat any unfinished plan or task list from before "
              "this marker as inactive. Follow the next real user message as a new instruction; resume earlier work "
              "only if that message explicitly asks to continue it.]");
    // Pins the byte length too, so that any edit to the wording also changes this number.
    EXPECT_EQ(m.text.size(), 253u);
    EXPECT_TRUE(is_user_interruption_marker(m));
}

// The origin key must match exactly and case-sensitively, and it counts on any message. The older
// phrase counts only as a substring of a synthetic user message's text, and only in full.
TEST(UserInterruptionMarker, RecognisesOriginKeyAndLegacyPhrase) {
    std::string const phrase = "interrupted by the user before completing";
    ASSERT_EQ(phrase.size(), 41u);

    auto with_origin = [](Message m, std::string origin) {
        m.internal_origin = std::move(origin);
        return m;
    };
    // Made synthetic but kept in the assistant role, to show that the phrase is ignored outside
    // user messages.
    Message synthetic_assistant = assistant_with_tool_calls(phrase, {});
    synthetic_assistant.synthetic = true;

    struct Case {
        char const* name;
        Message message;
        bool expected;
    };
    Case const cases[] = {
        {"origin key on any message", with_origin(assistant_with_tool_calls("x", {}), "nimbrell.user_interruption"),
         true},
        {"other origin key", with_origin(synthetic_user_message("x"), "nimbrell.user_interruption2"), false},
        {"origin key differs in case", with_origin(synthetic_user_message("x"), "Nimbrell.user_interruption"), false},
        {"synthetic user, exactly the phrase", synthetic_user_message(phrase), true},
        {"synthetic user, phrase inside", synthetic_user_message("[Turn " + phrase + " its plan.]"), true},
        {"synthetic user, phrase cut short", synthetic_user_message(phrase.substr(0, 40)), false},
        {"typed user message with the phrase", user_message(phrase), false},
        {"synthetic assistant with the phrase", synthetic_assistant, false},
        {"plain synthetic user", synthetic_user_message("hello"), false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_user_interruption_marker(c.message), c.expected) << c.name;
}

// Every expected value shows a base of 4 for the message. Text adds its byte length divided by 4,
// rounded up, with a minimum of 1. Each image adds 1600 whatever its size: for example, 1 for
// "abc" plus 2×1600 plus 4 gives 3205. Tool results without images are weighed differently: 6 when
// empty and 14 for 30 bytes.
TEST(EstimateMessageTokens, FollowsTheByteLengthRules) {
    Message calls = assistant_with_tool_calls("abcd", {{"id-ignored", "grep", "{}"}, {"x", "ls", "[1]"}});
    calls.reasoning = "thinks"; // counts only beside tool calls
    Message reasoning_without_calls = assistant_with_tool_calls("12345678", {});
    reasoning_without_calls.reasoning = std::string(100, 'r');
    Message blocks = user_message("12345678");
    blocks.reasoning_blocks = {{std::string(400, 'b'), std::string(400, 'o'), "p"}};
    blocks.meta = MessageMeta{};
    Message tool_with_image = tool_result_message("c", std::string(40, 't'), false);
    tool_with_image.images = images_of_sizes({10'000});

    struct Case {
        char const* name;
        Message message;
        std::uint32_t expected;
    };
    // The multi-byte case expects 7, which is three text tokens above the base of 4, so the text
    // is counted by its UTF-8 bytes and not by its characters.
    Case const cases[] = {
        {"empty user message", user_message(""), 5},
        {"three bytes still count as one token", user_message("abc"), 5},
        {"eight bytes", user_message("12345678"), 6},
        {"tool message with empty text", tool_result_message("c", "", false), 6},
        {"tool message with 30 bytes", tool_result_message("c", std::string(30, 'x'), true), 14},
        {"two images and three bytes", user_message_with_images("abc", images_of_sizes({100, 200})), 3'205},
        {"images win over the tool role", tool_with_image, 10 + 1'600 + 4},
        // (4+2+20) + (2+3+20) + 4 text + 6 reasoning = 61 -> 15, plus 4
        {"tool calls with reasoning", calls, 19},
        {"reasoning without calls does not count", reasoning_without_calls, 6},
        {"reasoning blocks and meta do not count", blocks, 6},
        {"multi-byte text counts bytes", user_message("中文中文"), 7},
    };
    for (auto const& c : cases) EXPECT_EQ(estimate_message_tokens(c.message), c.expected) << c.name;
}

// The expected marker is compared with the library constant as raw bytes, and its size is pinned
// as well.
std::string const kMarker = "[较早的图片已折叠以适应请求大小上限]";

// Each call removes a single image from the oldest message that still has images, and it returns
// that image's data length.
TEST(FoldOlderImages, RemovesOneImageOfTheOldestMessageAndMarksItOnce) {
    ASSERT_EQ(kFoldedImagesMarker, kMarker);
    ASSERT_EQ(kMarker.size(), 53u);

    std::vector<Message> messages = {
        user_message("no images"),
        user_message_with_images("", images_of_sizes({3, 5, 7})),
        user_message_with_images("look", images_of_sizes({11})),
    };

    // The three images of the oldest message go first, in order, with a single marker.
    for (std::uint64_t expected : {3u, 5u, 7u}) {
        // The marker is checked after each of the three folds, to show that it is added once and
        // not once per image.
        auto const [removed, length] = fold_older_images(messages);
        EXPECT_TRUE(removed);
        EXPECT_EQ(length, expected);
        EXPECT_EQ(messages[1].text, kMarker) << "empty text becomes the marker alone";
    }
    EXPECT_TRUE(messages[1].images.empty());
    EXPECT_EQ(messages[2].text, "look");

    // The next message with images is now the oldest one. Its non-empty text gets a newline and
    // then the marker.
    auto const [removed, length] = fold_older_images(messages);
    EXPECT_TRUE(removed);
    EXPECT_EQ(length, 11u);
    EXPECT_EQ(messages[2].text, "look\n" + kMarker);
    EXPECT_EQ(messages[0].text, "no images");

    std::vector<Message> const before = messages;
    // Once no images are left, the call reports (false, 0) and leaves every message exactly as it
    // was.
    EXPECT_EQ(fold_older_images(messages), std::make_pair(false, std::uint64_t{0}));
    EXPECT_EQ(messages, before);
}

// If the marker already appears anywhere in the text, the image is still removed, but no second
// marker is added.
TEST(FoldOlderImages, KeepsAMarkerAlreadyInTheText) {
    // A restored conversation whose message was folded in an earlier session.
    std::vector<Message> messages = {user_message_with_images("before\n" + kMarker + "\nafter", images_of_sizes({4}))};
    EXPECT_EQ(fold_older_images(messages), std::make_pair(true, std::uint64_t{4}));
    EXPECT_EQ(messages[0].text, "before\n" + kMarker + "\nafter");
}

// The images' data sizes are summed, and images are folded while the sum is strictly above the
// limit. The count of folds is returned, and the flag is set once the last message's images had to
// go as well. For example, {{10,10},{10}} with a limit of 15 goes 30, then 20, then 10, which
// gives 2 folds and leaves the flag clear.
TEST(FitImagesToLimit, FoldsOldestFirstAndKeepsTheNewestWhileItCan) {
    using Sizes = std::vector<std::vector<std::size_t>>; // image data sizes per message
    struct Case {
        char const* name;
        Sizes before;
        std::uint64_t limit;
        FitImagesResult expected;
        Sizes after;
    };
    // The "exactly at the limit" case keeps all images because 25 is not above 25. The real limit
    // case folds one image because kRequestImageLimit + 1 is above the limit.
    Case const cases[] = {
        {"no images", {{}, {}}, 0, {0, false}, {{}, {}}},
        {"under the limit", {{10}, {10}}, 25, {0, false}, {{10}, {10}}},
        {"exactly at the limit", {{10}, {15}}, 25, {0, false}, {{10}, {15}}},
        {"one fold is enough", {{10}, {10, 10}}, 25, {1, false}, {{}, {10, 10}}},
        {"oldest go until it fits", {{10, 10}, {10}}, 15, {2, false}, {{}, {10}}},
        {"single image over the limit", {{30}}, 20, {1, true}, {{}}},
        {"newest alone over the limit", {{1}, {}, {10}}, 5, {2, true}, {{}, {}, {}}},
        {"the real request limit", {{kRequestImageLimit}, {1}}, kRequestImageLimit, {1, false}, {{}, {1}}},
    };
    for (auto const& c : cases) {
        std::vector<Message> messages;
        for (auto const& sizes : c.before) messages.push_back(user_message_with_images("m", images_of_sizes(sizes)));

        EXPECT_EQ(fit_images_to_limit(messages, c.limit), c.expected) << c.name;

        ASSERT_EQ(messages.size(), c.after.size()) << c.name;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            std::vector<std::size_t> sizes;
            for (auto const& image : messages[i].images) sizes.push_back(image.data.size());
            EXPECT_EQ(sizes, c.after[i]) << c.name << ", message " << i;
            // A message that lost any image must also carry the marker, appended after its text
            // "m".
            bool const lost_images = c.after[i].size() < c.before[i].size();
            EXPECT_EQ(messages[i].text, lost_images ? "m\n" + kMarker : "m") << c.name << ", message " << i;
        }
    }
}

// The lists are equal only when they have the same length and every pair of messages matches field
// by field, in order.
TEST(MessageListEq, ComparesEveryFieldPairwise) {
    Message with_meta = assistant_with_tool_calls("a", {{"1", "grep", "{}"}});
    with_meta.meta = MessageMeta{};
    with_meta.meta->utilization = 0.5f;
    Message nan_meta = with_meta;
    // The not-a-number utilization compares unequal with itself, so two identical copies of this
    // list are not equal.
    nan_meta.meta->utilization = std::nanf("");
    Message other_block = with_meta;
    other_block.reasoning_blocks = {{"t", "sig", std::nullopt}};
    Message other_opaque = other_block;
    other_opaque.reasoning_blocks[0].opaque = "sig2";

    using List = std::vector<Message>;
    struct Case {
        char const* name;
        List a;
        List b;
        bool expected;
    };
    Case const cases[] = {
        {"empty lists", {}, {}, true},
        {"equal copies", {user_message("u"), with_meta}, {user_message("u"), with_meta}, true},
        {"different length", {user_message("u")}, {user_message("u"), user_message("u")}, false},
        {"prefix is not equal", {user_message("u"), with_meta}, {user_message("u")}, false},
        {"not-a-number utilization never equals itself", {nan_meta}, {nan_meta}, false},
        {"synthetic flag differs", {user_message("u")}, {synthetic_user_message("u")}, false},
        {"reasoning block opaque differs", {other_block}, {other_opaque}, false},
        {"order matters", {user_message("1"), user_message("2")}, {user_message("2"), user_message("1")}, false},
    };
    for (auto const& c : cases) EXPECT_EQ(message_list_eq(c.a, c.b), c.expected) << c.name;
}

} // namespace
} // namespace nimbrell::message
