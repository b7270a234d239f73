/*
 * Checks the catalogue through its public entry point. `en` and `zh` look a message up with
 * message_catalogue and compare whole texts. The fixture resets the four placeholder settings
 * after each test, since they are process-wide and a value set in one test would leak into later
 * ones. The tests cover the wording of each message kind, ContentBlocked per kind, filling after
 * formatting, and that the language flag is the provider clients' setting.
 */
#include "engine/capabilities/i18n/message_catalogue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/capabilities/provider/error_texts.hpp"

namespace nimbrell::i18n {
namespace {

// The view is copied into a string because the Text is a temporary; an owned Text's view would
// dangle once the call returns.
std::string en(Message const& message) {
    return std::string(message_catalogue(false, message).view());
}
std::string zh(Message const& message) {
    return std::string(message_catalogue(true, message).view());
}

// Puts the placeholder settings back to unset when a test ends.
class MessageCatalogueTest : public ::testing::Test {
protected:
    // Runs after every test, including one whose expectations failed, so a later test always
    // starts with the defaults.
    void TearDown() override {
        set_brand(std::nullopt);
        set_oauth_label(std::nullopt);
        set_user_dir(std::nullopt);
        set_project_dir(std::nullopt);
    }
};

TEST_F(MessageCatalogueTest, EveryMessageInBothLanguages) {
    EXPECT_EQ(en(AuthExpired{}), "Authentication expired — please run /login to sign in again");
    EXPECT_EQ(zh(AuthExpired{}), "认证已过期，请执行 /login 重新登录");
    // A message with no fields and no placeholders should come back borrowed from the catalogue in
    // either language.
    EXPECT_TRUE(message_catalogue(false, AuthExpired{}).is_borrowed());
    EXPECT_TRUE(message_catalogue(true, AuthExpired{}).is_borrowed());

    // The body is only spaces and there is no suggestion, so the expected English text has neither
    // a "try" clause nor a "The server said" part.
    EndpointNotFound bare{404, std::nullopt, "https://api.example.com/chat/completions", "   "};
    EXPECT_EQ(en(bare), "The request address does not exist (HTTP 404): POST https://api.example.com/chat/completions. "
                        "The base_url is most likely wrong, usually missing its version path (such as /v1 or /v4); "
                        "check this provider's base_url.");
    // The suggestion adds "— try <address>" before the advice, and the body "  not here  " appears
    // trimmed to "not here".
    EndpointNotFound full{405, "https://api.example.com/v1", "https://api.example.com/chat/completions",
                          "  not here  "};
    EXPECT_EQ(en(full), "The request address does not exist (HTTP 405): POST https://api.example.com/chat/completions. "
                        "The base_url is most likely wrong, usually missing its version path (such as /v1 or /v4) — "
                        "try https://api.example.com/v1; check this provider's base_url. The server said: not here");
    EXPECT_EQ(zh(full), "请求地址不存在（HTTP 405）：POST https://api.example.com/chat/completions。多半是 base_url "
                        "不对，常见是少了版本路径（如 /v1、/v4），可以试试 https://api.example.com/v1；请检查这个 "
                        "provider 的 base_url。服务端返回：not here");

    ModelUnavailable model{404, "no endpoints"};
    EXPECT_EQ(en(model), "This model cannot be used right now (HTTP 404): the server has no endpoint for it — most "
                         "likely taken down, renamed or no longer free, or unable to serve what this request needs "
                         "(such as tool calls). Switch with /model. The server said: no endpoints");
    EXPECT_EQ(zh(model), "这个模型现在用不了（HTTP 404）：服务端没有能接它的端点——多半已下架、改了名或不再免费，也可能"
                         "不支持这次请求要用的能力（如工具调用）。用 /model 换一个模型。服务端返回：no endpoints");

    UpstreamErrorInsteadOfStream upstream{"https://h/v1/chat/completions", "overloaded"};
    EXPECT_EQ(en(upstream), "The upstream answered with an error instead of a stream: overloaded (POST "
                            "https://h/v1/chat/completions). Most likely a temporary outage or rate limit; try again "
                            "shortly.");
    EXPECT_EQ(zh(upstream), "上游没有返回流式数据，而是回了一条错误：overloaded（POST "
                            "https://h/v1/chat/completions）。多半是上游临时故障或限流，稍后再试。");

    NotAStream page{std::nullopt, "https://h/chat/completions", "text/html", "<html>"};
    EXPECT_EQ(en(page), "The upstream did not answer with a stream: POST https://h/chat/completions returned no "
                        "streamed data (content-type: text/html); it began with: <html>. A base_url missing its "
                        "version path (such as /v1 or /v4) lands the request on a gateway's web page or another "
                        "endpoint; check this provider's base_url.");
    EXPECT_EQ(zh(page), "上游返回的不是流式响应：POST https://h/chat/completions 没有返回任何流式数据（content-type："
                        "text/html），开头是：<html>。若 base_url 少了版本路径（如 /v1、/v4），请求会落到网关的网页或"
                        "别的接口上；请检查这个 provider 的 base_url。");
}

TEST_F(MessageCatalogueTest, ContentBlockedWordingByKind) {
    struct Case {
        std::uint8_t kind;
        char const* what_en;
        char const* what_zh;
    };
    // Kind 3 expects the same wording as kind 1: any kind above 2 is treated as the reply.
    Case const cases[] = {
        {0, "this request (it judged what was sent may contain inappropriate content)",
         "这次请求（判定发送的内容可能包含不当内容）"},
        {1, "this reply (it judged the model's output may contain inappropriate content)",
         "这次回复（判定模型的输出可能包含不当内容）"},
        {2, "this exchange", "这次对话内容"},
        {3, "this reply (it judged the model's output may contain inappropriate content)",
         "这次回复（判定模型的输出可能包含不当内容）"},
    };
    // Only the opening and the closing original error are compared per kind; the advice in between
    // is spot-checked once per language below.
    for (Case const& c : cases) {
        ContentBlocked const message{c.kind, "flagged"};
        std::string const english = en(message);
        EXPECT_TRUE(english.starts_with(std::string("The model provider's content moderation blocked ") + c.what_en +
                                        " — the provider's call, not an nimbrell error."))
            << english;
        EXPECT_TRUE(english.ends_with("Original error: flagged")) << english;
        std::string const chinese = zh(message);
        EXPECT_TRUE(chinese.starts_with(std::string("模型服务商的内容审核拦截了") + c.what_zh)) << chinese;
        EXPECT_TRUE(chinese.ends_with("原始错误：flagged")) << chinese;
    }
    EXPECT_NE(en(ContentBlocked{0, "x"})
                  .find("2) remove or reword what may have been misjudged (long logs, sensitive "
                        "terms) and send again;"),
              std::string::npos);
    EXPECT_NE(zh(ContentBlocked{2, "x"}).find("② 换个说法，或去掉可能被误判的内容后再发；"), std::string::npos);
}

TEST_F(MessageCatalogueTest, PlaceholdersAreFilledAfterFormattingWithTheirDefaultsWhileUnset) {
    // The placeholders arrive inside the reply body, a formatted field, so filling them shows it
    // runs after formatting; all settings are unset here, so each default appears.
    ModelUnavailable const message{404, "see {user_dir} and {project_dir}; ask {brand} via {oauth}"};
    EXPECT_TRUE(en(message).ends_with("see <config dir> and <project dir>; ask Nimbrell via Brisgal OAuth"));

    set_brand("Korvane");
    set_user_dir("");              // empty counts as unset
    // Trace in the order brand, oauth, user_dir, project_dir: oauth becomes "{user_dir}", then the
    // user_dir step (empty, so the default) fills both "{user_dir}" occurrences with "<config
    // dir>"; project_dir's "{user_dir}" arrives after that step and stays literal.
    set_project_dir("{user_dir}"); // a later placeholder brought in by a setting stays as it is
    set_oauth_label("{user_dir}"); // an earlier one is filled by the later replacement
    EXPECT_TRUE(zh(message).ends_with("see <config dir> and {user_dir}; ask Korvane via <config dir>")) << zh(message);

    // A text without "{" keeps its borrowed form through filling.
    Text const plain = fill_placeholders(Text(std::string_view("no braces")));
    EXPECT_TRUE(plain.is_borrowed());
    EXPECT_EQ(plain.view(), "no braces");
}

TEST_F(MessageCatalogueTest, TheLanguageIsTheProvidersSetting) {
    // Expects English at start, which holds only if no earlier test left the flag set; hence the
    // reset to false at the end.
    EXPECT_FALSE(is_chinese_ui());
    provider::set_chinese_ui(true);
    EXPECT_TRUE(is_chinese_ui());
    provider::set_chinese_ui(false);
}

} // namespace
} // namespace nimbrell::i18n
