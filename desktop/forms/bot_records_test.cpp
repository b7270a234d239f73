/*
 * Round-trip tests for the bot record forms. They read each platform's bot config files and check
 * both what is rewritten and the exact error text. They also cover patch decoding and apply_patch,
 * the secret-hiding status views and the platform reply shapes. The last test checks the Frame
 * protobuf codec against the protoc tool. Most cases are tables of input text paired with either
 * the compact JSON written back or the expected error string, so a single field or format change
 * shows up as one failing row.
 */
#include "desktop/forms/bot_records.hpp"

#include "base/ids/uuid.hpp"
#include "desktop/forms/command_args.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/records_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// Inner text of one bot object with only the fields a reader is made to require: the cases below
// show a missing id or enabled is an error. It is 49 characters long, which the error column
// numbers below depend on.
constexpr char kCommon[] = R"("id":"b","name":"n","channel":"qq","enabled":true)";
// What reading kCommon writes back: the same four keys, then reply_granularity, workspace_scope
// and working_dirs filled with their defaults, in this fixed order. It has no trailing comma, so
// each use adds its own before the platform keys.
constexpr char kCommonWritten[] = R"("id":"b","name":"n","channel":"qq","enabled":true,"reply_granularity":"standard",)"
                                  R"("workspace_scope":"all","working_dirs":[])";

// write_pretty must reproduce each fixture file exactly, so any change to key order, indentation
// or defaults in the writer also requires updating the fixtures.
TEST(BotsFile, FixturesRoundTripByteForByte) {
    std::string const feishu_text = fixture("feishu_bots.json");
    // read gives a result that tests true on success and carries error() text otherwise. ASSERT
    // stops the test so later lines never dereference a failed read.
    auto feishu = json_forms::read<BotsFile<FeishuBotConfig>>(feishu_text);
    ASSERT_TRUE(feishu) << feishu.error();
    EXPECT_EQ(json_forms::write_pretty(*feishu), feishu_text);
    ASSERT_EQ(feishu->bots.size(), 2u);
    EXPECT_EQ(feishu->bots[1].domain, 1);
    EXPECT_EQ(feishu->bots[0].common.working_dirs.size(), 2u);
    std::string const wechat_text = fixture("wechat_bots.json");
    auto wechat = json_forms::read<BotsFile<BotConfig>>(wechat_text);
    ASSERT_TRUE(wechat) << wechat.error();
    EXPECT_EQ(json_forms::write_pretty(*wechat), wechat_text);
    EXPECT_TRUE(wechat->bots[0].auth);
    EXPECT_FALSE(wechat->bots[1].auth);
}

// Each row pairs an input with what reread yields: the compact rewrite of the parsed value, or the
// error message with its line and column.
TEST(BotsFile, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    std::string const common = kCommon;
    std::string const written = kCommonWritten;
    // Column numbers point at where parsing noticed the problem. In the missing-id row,
    // `{"bots":[{` is 10 characters and the three fields after it take 40 more, so the closing
    // brace of the bot is column 51. In the duplicate-id row, 10 plus the 49 of kCommon, plus
    // `,"id"`, ends the second key's closing quote at column 64. An empty object reads as an empty
    // bots list, and text after the closing brace is rejected.
    std::vector<Case> const qq = {
        {"{}", R"({"bots":[]})"},
        {R"({"bots":[]})", R"({"bots":[]})"},
        {R"({"bots":[{)" + common + "}]}",
         R"({"bots":[{)" + written + R"(,"app_id":"","app_secret":"","app_secret_env":"QQ_BOT_APP_SECRET"}]})"},
        {R"({"bots":[{"name":"n","channel":"qq","enabled":true}]})", "missing field `id` at line 1 column 51"},
        {R"({"bots":[{"id":"b","name":"n","channel":"qq"}]})", "missing field `enabled` at line 1 column 45"},
        {R"({"bots":[{)" + common + R"(,"id":"c"}]})", "duplicate field `id` at line 1 column 64"},
        {R"({"bots":[{)" + common + R"(,"working_dirs":null}]})",
         "invalid type: null, expected a sequence at line 1 column 79"},
        {R"({"bots":[{)" + common + R"(,"app_secret":5}]})",
         "invalid type: integer `5`, expected a string at line 1 column 74"},
        {R"({"bots":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
        {R"({"bots":[]} [])", "trailing characters at line 1 column 13"},
    };
    // The QQ reader fills app_id and app_secret with empty strings and app_secret_env with
    // QQ_BOT_APP_SECRET when they are absent.
    for (auto const& c : qq) EXPECT_EQ(reread<BotsFile<QqBotConfig>>(c.text), c.result) << c.text;

    // The prefix is 10 + 49 + 10 characters, so the domain digits start at column 70. That is why
    // 256 fails at column 72 and -1 at column 71. The domain must be an integer in 0 to 255: 256,
    // negatives and fractions all fail.
    std::string const feishu = R"({"bots":[{)" + common + R"(,"domain":)";
    std::vector<Case> const domains = {
        {feishu + "1}]}", R"({"bots":[{)" + written +
                              R"(,"app_id":"","app_secret":"","app_secret_env":"FEISHU_BOT_APP_SECRET","domain":1}]})"},
        {feishu + "2}]}", R"({"bots":[{)" + written +
                              R"(,"app_id":"","app_secret":"","app_secret_env":"FEISHU_BOT_APP_SECRET","domain":2}]})"},
        {feishu + "256}]}", "invalid value: integer `256`, expected u8 at line 1 column 72"},
        {feishu + "-1}]}", "invalid value: integer `-1`, expected u8 at line 1 column 71"},
        {feishu + "1.5}]}", "invalid type: floating point `1.5`, expected u8 at line 1 column 72"},
    };
    for (auto const& c : domains) EXPECT_EQ(reread<BotsFile<FeishuBotConfig>>(c.text), c.result) << c.text;

    // The auth object uses camelCase keys. Snake_case botToken/baseUrl spellings are not read as
    // aliases, so the third row fails on the missing botToken, and an explicit null auth is kept
    // as null.
    std::string const wechat = R"({"bots":[{)" + common + R"(,"auth":)";
    std::vector<Case> const auths = {
        {wechat + "null}]}", R"({"bots":[{)" + written + R"(,"auth":null}]})"},
        {wechat + R"({"botToken":"t"}}]})", "missing field `baseUrl` at line 1 column 83"},
        {wechat + R"({"bot_token":"t","base_url":"u"}}]})", "missing field `botToken` at line 1 column 99"},
    };
    for (auto const& c : auths) EXPECT_EQ(reread<BotsFile<BotConfig>>(c.text), c.result) << c.text;

    // Every platform writes its own keys after the common seven, with its own defaults.
    std::string const one = R"({"bots":[{)" + common + "}]}";
    // The shared part of every expected rewrite, up to and including the comma before the platform
    // keys.
    std::string const tail = R"({"bots":[{)" + written + ",";
    EXPECT_EQ(reread<BotsFile<WecomBotConfig>>(one),
              tail + R"("bot_id":"","secret":"","secret_env":"WECOM_BOT_SECRET"}]})");
    EXPECT_EQ(reread<BotsFile<DiscordBotConfig>>(one), tail + R"("token":"","token_env":"DISCORD_BOT_TOKEN"}]})");
    EXPECT_EQ(reread<BotsFile<TelegramBotConfig>>(one), tail + R"("token":"","token_env":"TELEGRAM_BOT_TOKEN"}]})");
    EXPECT_EQ(reread<BotsFile<DingtalkBotConfig>>(one),
              tail + R"("app_key":"","app_secret":"","app_secret_env":"DINGTALK_APP_SECRET"}]})");
}

// new_bot_config gives every platform its own channel name, default name and empty credentials.
// QQ, Feishu and Dingtalk bots are checked here.
TEST(BotsFile, NewBots) {
    auto const qq = new_bot_config<QqBotConfig>();
    EXPECT_TRUE(ids::is_uuid_v4(qq.common.id)) << qq.common.id;
    // A second call must draw a fresh id, so two new bots never share one.
    EXPECT_NE(new_bot_config<QqBotConfig>().common.id, qq.common.id);
    // The id is spliced in because it is random. Everything else in a fresh QQ bot is fixed,
    // including the default name written before the platform keys.
    EXPECT_EQ(json_forms::write_compact(qq),
              R"({"id":")" + qq.common.id +
                  R"(","name":"新机器人","channel":"qq","enabled":true,"reply_granularity":"standard",)"
                  R"("workspace_scope":"all","working_dirs":[],"app_id":"","app_secret":"",)"
                  R"("app_secret_env":"QQ_BOT_APP_SECRET"})");
    auto const wechat = new_bot_config<BotConfig>();
    EXPECT_EQ(wechat.common.channel, "wechat");
    EXPECT_FALSE(wechat.auth);
    // A fresh WeChat bot has no auth until it is bound, and a fresh Feishu bot starts on domain 0.
    EXPECT_EQ(new_bot_config<FeishuBotConfig>().domain, 0);
    EXPECT_EQ(new_bot_config<DingtalkBotConfig>().common.channel, "dingtalk");
    EXPECT_EQ(new_bot_config<TelegramBotConfig>().token_env, "TELEGRAM_BOT_TOKEN");
}

// Patches are decoded from command arguments the same way a command handler would, then applied to
// a copy of the same base bot. The returned flag says whether the change needs the bot's
// connection restarted.
TEST(BotPatch, DecodedAndApplied) {
    QqBotConfig base = new_bot_config<QqBotConfig>();
    base.app_id = "100";
    base.app_secret = "old-secret";
    struct Case {
        std::string patch;
        std::string result; // the bot after it ("restart" when the connection restarts), or the error
    };
    // Each result is name, app_id, app_secret, app_secret_env, scope and the working_dirs count,
    // joined by spaces, plus " restart" when apply_patch returned true. The rows show that a null
    // or absent field leaves the bot as it was. app_id and app_secret are trimmed, but name and
    // app_secret_env keep their spaces. An empty secret still replaces the stored one. Only
    // credential changes ask for a restart; enabled, scope and dirs do not.
    std::vector<Case> const cases = {
        {R"({"name":null})", "新机器人 100 old-secret QQ_BOT_APP_SECRET all 0"},
        {R"({})", "新机器人 100 old-secret QQ_BOT_APP_SECRET all 0"},
        {R"({"app_secret":""})", "新机器人 100  QQ_BOT_APP_SECRET all 0 restart"},
        {R"({"app_id":" 100\t","name":" 名 "})", " 名  100 old-secret QQ_BOT_APP_SECRET all 0"},
        {R"({"app_secret":"  new  ","app_secret_env":" E "})", "新机器人 100 new  E  all 0 restart"},
        {R"({"workspace_scope":"specified","working_dirs":["/a","/b"],"enabled":false})",
         "新机器人 100 old-secret QQ_BOT_APP_SECRET specified 2"},
        {R"({"enabled":"no"})",
         "invalid args `patch` for command `qq_bot_update`: invalid type: string \"no\", expected a boolean"},
        {R"({"working_dirs":"/a"})",
         "invalid args `patch` for command `qq_bot_update`: invalid type: string \"/a\", expected a sequence"},
    };
    for (auto const& c : cases) {
        command_args::CommandArgs const args = json::Value::parse(R"({"id":"x","patch":)" + c.patch + "}");
        // decode_arg reads the "patch" member of the arguments. Its error is a JSON value holding
        // a string that names the argument and command, followed by the type message without a
        // position.
        auto const patch = command_args::decode_arg<QqBotPatch>(args, "qq_bot_update", "patch");
        if (!patch) {
            EXPECT_EQ(patch.error().get<std::string>(), c.result) << c.patch;
            continue;
        }
        QqBotConfig bot = base;
        // Every case starts from its own copy of base, so no patch sees another's effects.
        bool const restart = apply_patch(bot, *patch);
        std::string const got = bot.common.name + " " + bot.app_id + " " + bot.app_secret + " " + bot.app_secret_env +
                                " " + bot.common.workspace_scope + " " +
                                std::to_string(bot.common.working_dirs.size()) + (restart ? " restart" : "");
        EXPECT_EQ(got, c.result) << c.patch;
    }

    // A Feishu domain above the u8 range fails at decode time, before any bot is touched.
    command_args::CommandArgs const domain = json::Value::parse(R"({"patch":{"domain":256}})");
    auto const feishu = command_args::decode_arg<FeishuBotPatch>(domain, "feishu_bot_update", "patch");
    ASSERT_FALSE(feishu);
    EXPECT_EQ(feishu.error().get<std::string>(),
              "invalid args `patch` for command `feishu_bot_update`: invalid value: integer `256`, expected u8");
    FeishuBotConfig lark = new_bot_config<FeishuBotConfig>();
    // Changing only the Feishu domain returns false, so the connection is not restarted.
    EXPECT_FALSE(apply_patch(lark, *json_forms::read<FeishuBotPatch>(R"({"domain":1})")));
    EXPECT_EQ(lark.domain, 1);
    DiscordBotConfig discord = new_bot_config<DiscordBotConfig>();
    // A Discord token is trimmed, " t " becomes "t", and a token change asks for a restart.
    EXPECT_TRUE(apply_patch(discord, *json_forms::read<DiscordBotPatch>(R"({"token":" t "})")));
    EXPECT_EQ(discord.token, "t");
}

// Status views must show credentials only as booleans and env variable names, never as values. The
// string searches below make sure no secret value or `secret":"` key appears in any QQ view.
TEST(BotStatusView, CredentialsShownOnlyAsFlags) {
    std::map<std::string, std::string> const environment = {{"QQ_BOT_APP_SECRET", "from-env"}, {"BLANK", "  "}};
    // Lookup over a fixed map instead of the process environment. BLANK holds only spaces, to test
    // that a whitespace value does not count as set.
    EnvLookup const env = [&](std::string_view name) -> std::optional<std::string> {
        auto const it = environment.find(std::string(name));
        return it == environment.end() ? std::nullopt : std::optional(it->second);
    };
    struct Case {
        std::string app_id;
        std::string secret;
        std::string env_name;
        BotRunState run;
        std::string tail; // the view's keys after "app_id"
    };
    // Rows read as follows. A stored secret gives has_secret with secret_from_env false. A blank
    // stored secret with the env variable set gives has_secret and secret_from_env both true. An
    // empty secret with a whitespace env value gives has_secret false. configured also needs a
    // non-empty app_id, as the fourth row shows. The run state maps to connected as given,
    // connecting when running with no status, disconnected when stopped, and an error status whose
    // message appears under an error key.
    std::vector<Case> const cases = {
        {"100",
         "stored-secret",
         "QQ_BOT_APP_SECRET",
         {true, "connected", std::nullopt},
         R"("has_secret":true,"secret_from_env":false,"app_secret_env":"QQ_BOT_APP_SECRET","configured":true,)"
         R"("running":true,"status":"connected"})"},
        {"100",
         " ",
         "QQ_BOT_APP_SECRET",
         {true, std::nullopt, std::nullopt},
         R"("has_secret":true,"secret_from_env":true,"app_secret_env":"QQ_BOT_APP_SECRET","configured":true,)"
         R"("running":true,"status":"connecting"})"},
        {"100",
         "",
         "BLANK",
         {false, std::nullopt, std::nullopt},
         R"("has_secret":false,"secret_from_env":false,"app_secret_env":"BLANK","configured":false,)"
         R"("running":false,"status":"disconnected"})"},
        {"",
         "stored-secret",
         "UNSET",
         {false, "error", "鉴权失败"},
         R"("has_secret":true,"secret_from_env":false,"app_secret_env":"UNSET","configured":false,)"
         R"("running":false,"status":"error","error":"鉴权失败"})"},
    };
    std::vector<std::string> texts;
    for (auto const& c : cases) {
        QqBotConfig bot = new_bot_config<QqBotConfig>();
        bot.common.id = "b";
        bot.app_id = c.app_id;
        bot.app_secret = c.secret;
        bot.app_secret_env = c.env_name;
        // Each view is also saved in texts for the python3 cross-check at the end.
        std::string const text = json_forms::write_compact(bot_status_view(bot, c.run, env));
        EXPECT_EQ(text, R"({"id":"b","name":"新机器人","channel":"qq","enabled":true,"reply_granularity":"standard",)"
                        R"("workspace_scope":"all","working_dirs":[],"app_id":")" +
                            c.app_id + R"(",)" + c.tail);
        EXPECT_EQ(text.find("secret\":\""), std::string::npos) << text;
        EXPECT_EQ(text.find("from-env"), std::string::npos) << text;
        EXPECT_EQ(text.find("stored-secret"), std::string::npos) << text;
        texts.push_back(text);
    }

    DiscordBotConfig discord = new_bot_config<DiscordBotConfig>();
    discord.common.id = "d";
    discord.common.channel = "discord";
    discord.token = "discord-token";
    // An empty run state gives running false and status disconnected. The Discord view uses token
    // keys in place of secret keys.
    texts.push_back(json_forms::write_compact(bot_status_view(discord, {}, env)));
    EXPECT_EQ(texts.back(), R"({"id":"d","name":"新机器人","channel":"discord","enabled":true,)"
                            R"("reply_granularity":"standard","workspace_scope":"all","working_dirs":[],)"
                            R"("has_token":true,"token_from_env":false,"token_env":"DISCORD_BOT_TOKEN",)"
                            R"("configured":true,"running":false,"status":"disconnected"})");
    FeishuBotConfig feishu = new_bot_config<FeishuBotConfig>();
    feishu.common.id = "f";
    feishu.app_id = "cli";
    feishu.domain = 1;
    texts.push_back(json_forms::write_compact(bot_status_view(feishu, {}, env)));
    // A Feishu view keeps the domain just before configured. It is not configured here because no
    // secret is stored or set in the environment.
    EXPECT_NE(texts.back().find(R"("app_secret_env":"FEISHU_BOT_APP_SECRET","domain":1,"configured":false,)"),
              std::string::npos);
    BotConfig wechat = new_bot_config<BotConfig>();
    wechat.common.id = "w";
    wechat.auth = Auth{"wechat-token", "https://ilink.example"};
    // The WeChat view takes no env lookup and shows only whether auth is bound and whether the bot
    // is running, with no status key.
    texts.push_back(json_forms::write_compact(bot_status_view(wechat, {true, std::nullopt, std::nullopt})));
    EXPECT_EQ(texts.back(), R"({"id":"w","name":"新机器人","channel":"wechat","enabled":true,)"
                            R"("reply_granularity":"standard","workspace_scope":"all","working_dirs":[],)"
                            R"("bound":true,"running":true})");
    WecomBotConfig wecom = new_bot_config<WecomBotConfig>();
    wecom.bot_id = "w1";
    texts.push_back(json_forms::write_compact(bot_status_view(wecom, {}, env)));
    EXPECT_NE(texts.back().find(R"("bot_id":"w1","has_secret":false,"secret_from_env":false,"secret_env":)"),
              std::string::npos);
    DingtalkBotConfig dingtalk = new_bot_config<DingtalkBotConfig>();
    dingtalk.app_key = "k";
    texts.push_back(json_forms::write_compact(bot_status_view(dingtalk, {}, env)));
    EXPECT_NE(texts.back().find(R"("app_key":"k","has_secret":false,)"), std::string::npos);

    // Login replies leave absent keys out.
    texts.push_back(json_forms::write_compact(BotLoginStatus{"error", std::nullopt, std::nullopt, "网络错误"}));
    EXPECT_EQ(texts.back(), R"({"status":"error","error":"网络错误"})");
    // Optional fields that hold nothing are left out of the output, not written as null.
    texts.push_back(json_forms::write_compact(FeishuLoginStatus{"qr", "<svg/>", "p1", "ABCD-EFGH", 600, std::nullopt}));
    EXPECT_EQ(texts.back(), R"({"status":"qr","svg":"<svg/>","poll_id":"p1","user_code":"ABCD-EFGH","expire_in":600})");
    texts.push_back(json_forms::write_compact(FeishuLoginPoll{"pending", std::nullopt}));
    EXPECT_EQ(texts.back(), R"({"status":"pending"})");
    // Each written text must equal the compact form the python3 helper gives back for it. The size
    // check catches a helper that printed nothing.
    auto const python = testing::python_json_forms(texts);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], python[i].compact);
}

// Platform reply readers keep only the fields they declare and drop any others. The rows also show
// that a JSON array is read positionally into the struct's fields.
TEST(PlatformReplies, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    // expires_in is written back as whatever type it arrived as, string or number, and is null
    // when absent. An empty array fails because the struct has 2 positional elements.
    std::vector<Case> const qq = {
        {R"({"access_token":"t","expires_in":"7200"})", R"({"access_token":"t","expires_in":"7200"})"},
        {R"({"access_token":"t","expires_in":7200,"x":[]})", R"({"access_token":"t","expires_in":7200})"},
        {R"({"access_token":"t"})", R"({"access_token":"t","expires_in":null})"},
        {R"({"expires_in":7200})", "missing field `access_token` at line 1 column 19"},
        {R"({"access_token":"t","access_token":"u"})", "duplicate field `access_token` at line 1 column 34"},
        {R"(["t"])", R"({"access_token":"t","expires_in":null})"},
        {R"([])", "invalid length 0, expected struct TokenResp with 2 elements at line 1 column 2"},
        {"5", "invalid type: integer `5`, expected struct TokenResp at line 1 column 1"},
    };
    for (auto const& c : qq) EXPECT_EQ(reread<QqTokenResp>(c.text), c.result) << c.text;
    // Only code is required and must be an integer; msg, token and expire default to "" and 0. A
    // one-element array fills just code.
    std::vector<Case> const feishu = {
        {R"({"code":0})", R"({"code":0,"msg":"","tenant_access_token":"","expire":0})"},
        {R"({"code":99991663,"msg":"invalid app","expire":7200})",
         R"({"code":99991663,"msg":"invalid app","tenant_access_token":"","expire":7200})"},
        {R"({"code":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 11"},
        {R"({"code":"0"})", "invalid type: string \"0\", expected i64 at line 1 column 11"},
        {R"({"msg":"m"})", "missing field `code` at line 1 column 11"},
        {R"([0])", R"({"code":0,"msg":"","tenant_access_token":"","expire":0})"},
    };
    for (auto const& c : feishu) EXPECT_EQ(reread<FeishuTokenResp>(c.text), c.result) << c.text;
    // The Discord payload is always written in the order op, s, t, d with nulls for absent
    // members, whatever order the input used. op must fit in a u8.
    std::vector<Case> const discord = {
        {R"({"op":10,"d":{"heartbeat_interval":41250},"s":null,"t":null})",
         R"({"op":10,"s":null,"t":null,"d":{"heartbeat_interval":41250}})"},
        {R"({"op":0,"s":42,"t":"MESSAGE_CREATE","d":null})", R"({"op":0,"s":42,"t":"MESSAGE_CREATE","d":null})"},
        {R"({"op":11})", R"({"op":11,"s":null,"t":null,"d":null})"},
        {R"({"op":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
        {R"({"s":1})", "missing field `op` at line 1 column 7"},
        {R"([1])", R"({"op":1,"s":null,"t":null,"d":null})"},
    };
    for (auto const& c : discord) EXPECT_EQ(reread<Payload>(c.text), c.result) << c.text;
    // The legacy form keeps working_dir as an optional string and drops other keys. Escaped
    // backslashes survive the round trip.
    std::vector<Case> const legacy = {
        {R"({"working_dir":"D:\\proj","other":1})", R"({"working_dir":"D:\\proj"})"},
        {R"({})", R"({"working_dir":null})"},
        {R"({"working_dir":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
        {R"(5)", "invalid type: integer `5`, expected struct Old at line 1 column 1"},
    };
    for (auto const& c : legacy) EXPECT_EQ(reread<Old>(c.text), c.result) << c.text;
    EXPECT_EQ(reread<Auth>(R"( {"botToken":"t","baseUrl":"u"} )"), R"({"botToken":"t","baseUrl":"u"})");
    // Only PingInterval is kept. It defaults to 0 and must fit an i32, whose largest value is
    // 2147483647, so 2147483648 is rejected.
    EXPECT_EQ(reread<ClientConfig>(R"({"PingInterval":90,"ReconnectCount":-1})"), R"({"PingInterval":90})");
    EXPECT_EQ(reread<ClientConfig>(R"({})"), R"({"PingInterval":0})");
    EXPECT_EQ(reread<ClientConfig>(R"({"PingInterval":2147483648})"),
              "invalid value: integer `2147483648`, expected i32 at line 1 column 26");

    // The WeChat iLink replies come as parsed objects.
    struct QrCase {
        std::string value;
        std::string shown;
    };
    // qr_content picks the image content first, then the url, then the qrcode id, and gives
    // nothing when none is present; a null image counts as absent. read_value errors carry no
    // position because the input is an already parsed value.
    std::vector<QrCase> const qr = {
        {R"({"qrcode":"id","qrcode_img_content":"img","url":"u"})", "img"},
        {R"({"qrcode":"id","qrcode_img_content":null,"url":"u"})", "u"},
        {R"({"qrcode":"id"})", "id"},
        {R"({})", "none"},
        {R"({"qrcode":1})", "invalid type: integer `1`, expected a string"},
    };
    for (auto const& c : qr) {
        auto const answer = json_forms::read_value<BotQrcode>(json::Value::parse(c.value));
        EXPECT_EQ(answer ? qr_content(*answer).value_or("none") : answer.error(), c.shown) << c.value;
    }
    // A null get_updates_buf reads as empty, and absent msgs read as an empty list.
    auto const updates = json_forms::read_value<GetUpdates>(json::Value::parse(R"({"get_updates_buf":null,"ret":0})"));
    ASSERT_TRUE(updates) << updates.error();
    EXPECT_TRUE(updates->msgs.empty());
    EXPECT_FALSE(updates->get_updates_buf);
    auto const more = json_forms::read_value<GetUpdates>(
        json::Value::parse(R"({"msgs":[{"b":1,"a":[2]},"x"],"get_updates_buf":"c2"})"));
    ASSERT_TRUE(more) << more.error();
    // msgs keep arbitrary JSON items, strings included. Writing them back through json::Value
    // lists object keys sorted, so b and a come out as a then b.
    EXPECT_EQ(json::Value(more->msgs).dump(), R"([{"a":[2],"b":1},"x"])");
    EXPECT_EQ(more->get_updates_buf, "c2");
    // This reply spells the key baseurl in lower case, unlike Auth's baseUrl.
    auto const status = json_forms::read_value<QrcodeStatus>(
        json::Value::parse(R"({"status":"confirmed","bot_token":"t","baseurl":"https://b"})"));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->baseurl, "https://b");
}

// Runs a shell line of the test's own making; its standard output, or none when it failed.
std::optional<std::string> run_output(std::string const& line) {
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    // Reads the pipe in 4096-byte chunks until fread returns 0, appending exactly the number of
    // bytes read.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // A failed close or a non-zero exit status discards whatever was read, so callers never see
    // partial output from a failed command.
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

// The frame codec follows the protobuf wire format, so the protoc tool checks it in both
// directions. protoc must be on the PATH, and frame.proto must be in the test data directory next
// to this file.
TEST(Frame, WireBytesAgreeWithProtoc) {
    testing::TempDir dir;
    std::string const proto_dir = testing::testdata_dir(__FILE__).string();
    auto const decode_raw = [&](std::string const& bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before protoc reads the file.
        std::ofstream(dir / "frame.bin", std::ios::binary) << bytes;
        // Failures yield "(failed)" instead of aborting, so a mismatch shows protoc's own stderr
        // output or this marker in the expectation.
        return run_output("protoc --decode_raw < '" + (dir / "frame.bin").string() + "' 2>&1").value_or("(failed)");
    };

    Frame pong;
    pong.seq_id = 0;
    pong.log_id = 7;
    pong.service = -1;
    pong.method = 2;
    pong.headers = {{"type", "pong"}, {"message_id", ""}};
    pong.payload_encoding = "json";
    pong.payload = R"({"PingInterval":90})";
    pong.log_id_new = "日志";
    // service -1 is a negative int32, which protobuf writes as a 64-bit sign-extended varint, so
    // protoc shows it as 2^64 - 1. protoc prints the UTF-8 bytes of log_id_new as octal escapes.
    EXPECT_EQ(decode_raw(encode_frame(pong)), "1: 0\n2: 7\n3: 18446744073709551615\n4: 2\n"
                                              "5 {\n  1: \"type\"\n  2: \"pong\"\n}\n"
                                              "5 {\n  1: \"message_id\"\n  2: \"\"\n}\n"
                                              "6: \"json\"\n8: \"{\\\"PingInterval\\\":90}\"\n"
                                              "9: \"\\346\\227\\245\\345\\277\\227\"\n");
    // Zeros and no headers: fields 1 to 4 are still on the wire, nothing else is.
    EXPECT_EQ(decode_raw(encode_frame(Frame{})), "1: 0\n2: 0\n3: 0\n4: 0\n");
    // Each key byte is field number times 8 plus wire type 0, so 0x08, 0x10, 0x18 and 0x20 are
    // fields 1 to 4 as varints. Each is followed by a zero value.
    EXPECT_EQ(encode_frame(Frame{}), std::string("\x08\x00\x10\x00\x18\x00\x20\x00", 8));
    auto const back = decode_frame(encode_frame(pong));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, pong);
    // The pong payload is itself JSON that the ClientConfig reader accepts.
    auto const pong_config = json_forms::read<ClientConfig>(back->payload.value_or(""));
    ASSERT_TRUE(pong_config) << pong_config.error();
    EXPECT_EQ(pong_config->ping_interval, 90);

    // What protoc encodes from the frame's .proto, fields in another order and one we do not know,
    // decodes to the same frame.
    std::string const text = "log_id_new: \"日志\" method: 2 headers { key: \"type\" value: \"pong\" } "
                             "headers { key: \"message_id\" value: \"\" } seq_id: 0 log_id: 7 service: -1 "
                             "payload_encoding: \"json\" payload: \"{\\\"PingInterval\\\":90}\"";
    std::ofstream(dir / "frame.txt", std::ios::binary) << text;
    // Runs from the proto directory so frame.proto resolves. The stdin redirect feeds the text
    // form, and stdout is the binary encoding.
    auto const encoded = run_output("protoc --proto_path='" + proto_dir + "' --encode=Frame frame.proto < '" +
                                    (dir / "frame.txt").string() + "'");
    ASSERT_TRUE(encoded) << "protoc --encode failed";
    auto const from_protoc = decode_frame(*encoded);
    ASSERT_TRUE(from_protoc) << from_protoc.error();
    EXPECT_EQ(*from_protoc, pong);
    // An unknown field of each wire type is skipped.
    std::string const unknown =
        std::string("\x50\x01", 2) + "\x59" + std::string(8, '\0') + "\x62\x02hi" + "\x6d" + std::string(4, '\0');
    // Using key = field * 8 + type, the prefix holds fields 10 to 13 with wire types 0, 1, 2 and
    // 5. Each has a value of the matching size: a varint, 8 bytes, a 2-byte length-delimited
    // string and 4 bytes.
    auto const skipped = decode_frame(unknown + *encoded);
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(*skipped, pong);

    struct Bad {
        std::string bytes;
        std::string error;
    };
    // A varint may span at most 10 bytes, and its tenth byte can carry only the top bit of a
    // 64-bit value. So an eleventh byte and a tenth byte of 0x02 both fail. 0x32 is field 6
    // length-delimited, which fails when it claims 5 bytes but has 2, or holds the non-UTF-8 byte
    // 0xff. 0x53 is field 10 with the group wire type 3.
    std::vector<Bad> const bad = {
        {"\x08", "frame ends inside a varint"},
        {std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), "varint too long in frame"},
        {std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 11), "varint too long in frame"},
        {"\x32\x05js", "frame ends inside a field"},
        {std::string("\x0a\x00", 2), "frame field 1 of the wrong wire type"},
        {"\x30\x01", "frame field 6 of the wrong wire type"},
        {"\x32\x01\xff", "frame field payload_encoding is not UTF-8"},
        {"\x2a\x02\x08\x01", "frame header field of the wrong wire type"},
        {"\x53", "unsupported wire type 3 in frame"},
    };
    for (auto const& c : bad) {
        auto const frame = decode_frame(c.bytes);
        // Mapping success to "decoded" keeps the comparison a single string check and shows an
        // unexpected success plainly.
        EXPECT_EQ(frame ? "decoded" : frame.error(), c.error);
    }
    // The largest values survive the round trip.
    Frame wide;
    wide.seq_id = 18446744073709551615u;
    // The minimum int32 is written as -2147483647 - 1 because the literal 2147483648 alone does
    // not fit in an int.
    wide.service = -2147483647 - 1;
    wide.method = 2147483647;
    // The payload holds a NUL and a 0xff byte, so unlike payload_encoding it is carried as raw
    // bytes without a UTF-8 check.
    wide.payload = std::string("\0\xff", 2);
    auto const wide_back = decode_frame(encode_frame(wide));
    ASSERT_TRUE(wide_back) << wide_back.error();
    EXPECT_EQ(*wide_back, wide);
}

} // namespace
} // namespace korvane::forms
