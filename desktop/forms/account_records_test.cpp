/*
 * Tests the account records by driving tables of cases through a reader and comparing the compact
 * written text, so that one expected string checks both what was read and how absent or non-finite
 * values are written. The tests cover four things: reading "auth.json" into a signed-in or
 * signed-out state, the one-minute margin on token expiry, the key-by-key readers of the service's
 * subscription and bucket items, and the written replies. The last test also has python3 write the
 * same replies through a test helper and demands identical text.
 */
#include "desktop/forms/account_records.hpp"

#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/records_test_support.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// The fixture must come back byte for byte from the pretty writer, which ties its key order, its
// indentation and the escaping of the quoted name to the stored file.
TEST(AuthStore, FixtureRoundTripsAndBrokenFilesAreSignedOut) {
    std::string const text = fixture("auth.json");
    AuthStore const store = auth_store_from_text(text);
    ASSERT_TRUE(store.user);
    EXPECT_EQ(store.user->name, "林 \"小\" 明");
    EXPECT_EQ(json_forms::write_pretty(store), text);

    struct Case {
        std::string text;
        std::string written; // compact, after reading through auth_store_from_text
    };
    std::string const signed_out = R"({"user":null,"access_token":null,"token_expires_at":null})";
    // Each of these reads as the signed-out state, even when a token is present: a user missing
    // "name", a duplicate key, truncated or empty text, or an expiry written as 1.5e12. Unknown
    // keys such as "Id" and "userName" are ignored, and a missing avatar or expiry is written as
    // null.
    std::vector<Case> const cases = {
        {"{}", signed_out},
        {R"({"user":{"id":"u","name":"n"},"access_token":"t"})",
         R"({"user":{"id":"u","name":"n","avatar":null},"access_token":"t","token_expires_at":null})"},
        {R"({"user":{"id":"u"},"access_token":"t"})", signed_out},
        {R"({"user":{"name":"n","id":"u","Id":"x"},"userName":"x"})",
         R"({"user":{"id":"u","name":"n","avatar":null},"access_token":null,"token_expires_at":null})"},
        {R"({"access_token":"t","access_token":"t"})", signed_out},
        {R"({"access_token":"t")", signed_out},
        {"", signed_out},
        {R"({"token_expires_at":1.5e12})", signed_out},
    };
    for (auto const& c : cases) EXPECT_EQ(json_forms::write_compact(auth_store_from_text(c.text)), c.written) << c.text;
    // The default store is the signed-out form: every key is null, the indent is two spaces, and
    // no newline follows the closing brace.
    EXPECT_EQ(json_forms::write_pretty(AuthStore{}),
              "{\n  \"user\": null,\n  \"access_token\": null,\n  \"token_expires_at\": null\n}");
}

TEST(AuthStore, TokenIsUsableUntilAMinuteBeforeItsExpiry) {
    std::int64_t const now = 1'734'300'000'000;
    struct Case {
        std::optional<std::string> token;
        std::optional<std::int64_t> expires;
        bool usable;
    };
    // With the 60'000 ms margin the check is strict: an expiry 60'001 ms after now is usable, one
    // exactly 60'000 ms after is not, and a store without a token gives none.
    std::vector<Case> const cases = {
        {std::nullopt, std::nullopt, false}, {"t", std::nullopt, true}, {"t", now + 60'001, true},
        {"t", now + 60'000, false},          {"t", now - 1, false},
    };
    for (auto const& c : cases) {
        AuthStore s;
        s.access_token = c.token;
        s.token_expires_at = c.expires;
        EXPECT_EQ(usable_access_token(s, now).has_value(), c.usable) << c.expires.value_or(0);
    }
}

TEST(SubscriptionItem, LenientReadingKeyByKey) {
    struct Case {
        std::string item;
        std::string written; // the subscription compact, or "dropped"
    };
    // These are the keys that no case sets: missing texts are written as "" and missing optional
    // texts as null, so with() only has to supply the id, status and money parts around them.
    std::string const rest_empty = R"("goods_id":"","goods_name":null,"plan_type":"","plan_type_text":null,)"
                                   R"("plan_tier":"","show_plan_tier":null,"trigger":"",)";
    auto const with = [&](std::string const& head, std::string const& middle, std::string const& tail) {
        return "{" + head + rest_empty + middle + tail + "}";
    };
    std::string const plain_middle = R"("status":0,"active":false,"status_text":null,"support_models":[],)";
    std::string const plain_tail = R"("price":null,"origin_price":null,"used":null,"quota_limit":null,)"
                                   R"("order_no":null,"period_start":null,"period_end":null,"created_time":null)";
    // An "id" that is fractional, a text, 2^63 or absent drops the item, while 2^63 - 1 is kept.
    // In these cases no other key drops the item: a status of 2^63 falls back to 0 while -2 is
    // kept, a non-bool "active" becomes false, a non-text "statusText" becomes null, empty texts
    // stay "", and "supportModels" keeps only its non-empty texts.
    std::vector<Case> const cases = {
        {R"({"id":1.5})", "dropped"},
        {R"({"id":"7"})", "dropped"},
        {R"({"id":9223372036854775808})", "dropped"},
        {R"({})", "dropped"},
        {R"({"id":9223372036854775807})",
         with(R"("id":9223372036854775807,"unique_id":null,)", plain_middle, plain_tail)},
        {R"({"id":-3,"status":-2,"active":"yes"})",
         with(R"("id":-3,"unique_id":null,)", R"("status":-2,"active":false,"status_text":null,"support_models":[],)",
              plain_tail)},
        {R"({"id":1,"status":9223372036854775808,"active":true})",
         with(R"("id":1,"unique_id":null,)", R"("status":0,"active":true,"status_text":null,"support_models":[],)",
              plain_tail)},
        {R"({"id":1,"goodsName":"","orderNo":"","uniqueId":"","statusText":5,"supportModels":[1,"","a",null,"b"]})",
         with(R"("id":1,"unique_id":"",)",
              R"("status":0,"active":false,"status_text":null,"support_models":["a","b"],)",
              R"("price":null,"origin_price":null,"used":null,"quota_limit":null,"order_no":"",)"
              R"("period_start":null,"period_end":null,"created_time":null)")},
        {R"({"id":1,"price":"19.90","originPrice":"-1e2","used":"42","quotaLimit":"4x2"})",
         with(R"("id":1,"unique_id":null,)", plain_middle,
              R"("price":19.9,"origin_price":-100.0,"used":42,"quota_limit":null,"order_no":null,)"
              R"("period_start":null,"period_end":null,"created_time":null)")},
        {R"({"id":1,"price":"INF","originPrice":" 1","used":-7.9,"quotaLimit":1e300})",
         with(R"("id":1,"unique_id":null,)", plain_middle,
              R"("price":null,"origin_price":null,"used":-7,"quota_limit":9223372036854775807,"order_no":null,)"
              R"("period_start":null,"period_end":null,"created_time":null)")},
        {R"({"id":1,"price":".5","originPrice":"5.","used":"+","quotaLimit":"-9223372036854775808"})",
         with(R"("id":1,"unique_id":null,)", plain_middle,
              R"("price":0.5,"origin_price":5.0,"used":null,"quota_limit":-9223372036854775808,"order_no":null,)"
              R"("period_start":null,"period_end":null,"created_time":null)")},
        {R"({"id":1,"price":"e5","originPrice":"1e","used":"9223372036854775808","quotaLimit":"+-5"})",
         with(R"("id":1,"unique_id":null,)", plain_middle, plain_tail)},
        {R"({"id":1,"price":true,"originPrice":"nan","used":"","quotaLimit":" 5"})",
         with(R"("id":1,"unique_id":null,)", plain_middle, plain_tail)},
    };
    // The money and count keys accept numbers or texts. "19.90", "-1e2", ".5" and "5." parse,
    // while " 1", "+", "e5", "1e", "+-5", "4x2", "" and true give null. A numeric count is cut
    // toward zero (-7.9 gives -7) and clamped (1e300 gives 2^63 - 1), but a count text beyond 2^63
    // - 1 gives null.
    for (auto const& c : cases) {
        auto const item = read_subscription_item(json::Value::parse(c.item));
        EXPECT_EQ(item ? json_forms::write_compact(*item) : "dropped", c.written) << c.item;
    }
    // An infinite price and a price that is not a number are read, and written as null.
    auto const inf = read_subscription_item(json::Value::parse(R"({"id":1,"price":"-Infinity","originPrice":"NaN"})"));
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->price, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(inf->origin_price && std::isnan(*inf->origin_price));
}

TEST(BucketItem, QuotaCodeMustBeAText) {
    struct Case {
        std::string item;
        std::string written;
    };
    // Only a non-text "quotaCode" or a non-object item drops the bucket. An empty code is kept, a
    // text "usagePercent" is not parsed and becomes 0.0, a missing or non-text "endTime" becomes
    // "", and a whole usage such as 7 is written as 7.0.
    std::vector<Case> const cases = {
        {R"({"quotaCode":"5h","usagePercent":12.5,"endTime":"2025-01-01"})",
         R"({"quota_code":"5h","usage_percent":12.5,"end_time":"2025-01-01"})"},
        {R"({"quotaCode":"","usagePercent":"12","endTime":3})",
         R"({"quota_code":"","usage_percent":0.0,"end_time":""})"},
        {R"({"quotaCode":"w","usagePercent":7})", R"({"quota_code":"w","usage_percent":7.0,"end_time":""})"},
        {R"({"quotaCode":5})", "dropped"},
        {R"([])", "dropped"},
    };
    for (auto const& c : cases) {
        auto const b = read_bucket_item(json::Value::parse(c.item));
        EXPECT_EQ(b ? json_forms::write_compact(*b) : "dropped", c.written) << c.item;
    }
}

TEST(AccountReplies, WrittenFormsMatchPython) {
    UserProfile const user{"u", "名", "https://a/p.png"};
    QuillfenKeyView key{"k1", "默认", "sk-***abcd", "2025-01-01", true, KeyBilling{false, true, false, false, false}};
    TeamQuota unknown_quota;
    unknown_quota.period_end = "2025-02-01";
    AccountBilling billing;
    billing.balance = AccountBalance{std::numeric_limits<double>::infinity()};
    billing.plan_error = "HTTP 500";
    CodingPlanOverview overview{"Pro", "pro", "2025-03-01", {"glm-4.6"}, {{"5h", 33.3, "t"}}};
    // {"id":5} has an integer id, so the reader returns an item and the dereference has a value.
    CodingPlanSubscriptionPage page{1, 20, 1, 1, {*read_subscription_item(json::Value::parse(R"({"id":5})"))}};
    // Each reply exercises an edge: a present or absent transient error, unknown quota amounts, an
    // infinite balance, and a page whose one item comes from the subscription reader.
    std::vector<std::string> const texts = {
        json_forms::write_compact(LoginState{true, user}),
        json_forms::write_compact(AuthLoginResult{"pending", std::nullopt, std::nullopt, "连接中断"}),
        json_forms::write_compact(AuthLoginResult{"error", std::nullopt, std::nullopt, std::nullopt}),
        json_forms::write_compact(AuthRefreshResult{LoginState{}, false, true}),
        json_forms::write_compact(ServiceBaseUrls{"https://q/v1", "https://q/coding/v1"}),
        json_forms::write_compact(QuillfenKeyList{{key}, false}),
        json_forms::write_compact(
            TeamOverview{TeamInfo{"t", "团队", "owner", {"m"}, false}, unknown_quota, std::nullopt}),
        json_forms::write_compact(TeamModelsResult{}),
        json_forms::write_compact(FreeModelsResult{QuillfenStatusView{}, overview}),
        json_forms::write_compact(billing),
        json_forms::write_compact(AccountPlan{"pro", "e", {{"q", 1.0, 10.0, 9.0, "t"}}}),
        json_forms::write_compact(page),
        json_forms::write_compact(WebSearchConfigView{std::nullopt, false}),
    };
    EXPECT_EQ(texts[1], R"({"status":"pending","auth":null,"message":null,"transient_error":"连接中断"})");
    // Unlike "message", which is written as null, "transient_error" is left out entirely when it
    // is absent.
    EXPECT_EQ(texts[2], R"({"status":"error","auth":null,"message":null})");
    EXPECT_EQ(texts[6],
              R"({"team":{"team_id":"t","team_name":"团队","team_role":"owner","allowed_models":["m"],)"
              R"("account_disabled":false},"quota":{"unlimited":false,"account_disabled":false,)"
              R"("period_limit_yuan":null,"spent_yuan":null,"remaining_yuan":null,"period_end":"2025-02-01"},)"
              R"("quota_error":null})");
    // The infinite total becomes null, while the balance object around it stays present.
    EXPECT_EQ(texts[9], R"({"balance":{"total":null},"balance_error":null,"plan":null,"plan_error":"HTTP 500"})");
    EXPECT_EQ(texts[12], R"({"api_key_masked":null,"configured":false})");
    auto const python = testing::python_json_forms(texts);
    // This is checked before the loop, so a missing or short answer from python3 stops the test
    // instead of indexing past its end.
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], python[i].compact);
}

} // namespace
} // namespace korvane::forms
