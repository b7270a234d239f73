// The chat-bot records: the bots files "<platform>_bots.json" (one per platform, pretty) with each
// platform's bot configuration, the patches the update commands take, the status and login
// replies for the settings page, the WeChat iLink replies, the QQ and Feishu/Lark token replies
// and the Discord gateway message the clients read, the legacy WeChat files, and the Feishu/Lark
// long connection's settings and binary `Frame` (Protocol Buffers wire format).
//
// The credentials ("app_secret", "secret", "token" and the WeChat "botToken") are kept protected
// at rest by the bots file's owner (desktop/bot/core/bots_file.hpp); the status views carry only
// whether one is available, never the value, and no record here is ever logged.
#pragma once

#include "base/json/record.hpp"
#include "base/json/value.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// The seven keys every platform's bot configuration begins with.
struct BotCommon {
    std::string id;      // a version-4 UUID for a new bot
    std::string name;    // "新机器人" for a new bot
    std::string channel; // "qq", "wecom", "feishu", "wechat", "discord", "dingtalk" or "telegram"
    bool enabled = true;
    std::string reply_granularity = "standard"; // "full": complete replies; else the standard ones
    std::string workspace_scope = "all";        // "specified": only `working_dirs`
    std::vector<std::string> working_dirs;
    friend bool operator==(BotCommon const&, BotCommon const&) = default;
};

struct QqBotConfig {
    BotCommon common; // flattened
    std::string app_id;
    std::string app_secret; // a credential; empty: none stored
    std::string app_secret_env = "QQ_BOT_APP_SECRET";
    friend bool operator==(QqBotConfig const&, QqBotConfig const&) = default;
};

struct WecomBotConfig {
    BotCommon common; // flattened
    std::string bot_id;
    std::string secret; // a credential
    std::string secret_env = "WECOM_BOT_SECRET";
    friend bool operator==(WecomBotConfig const&, WecomBotConfig const&) = default;
};

struct FeishuBotConfig {
    BotCommon common; // flattened
    std::string app_id;
    std::string app_secret; // a credential
    std::string app_secret_env = "FEISHU_BOT_APP_SECRET";
    std::uint8_t domain = 0; // 1: Lark; anything else: Feishu
    friend bool operator==(FeishuBotConfig const&, FeishuBotConfig const&) = default;
};

// The WeChat iLink login result (also the legacy "wechat_bot.json").
struct Auth {
    std::string bot_token; // a credential
    std::string base_url;  // where messages must be sent
    friend bool operator==(Auth const&, Auth const&) = default;
};

// A WeChat iLink bot.
struct BotConfig {
    BotCommon common;         // flattened
    std::optional<Auth> auth; // none until its login succeeds
    friend bool operator==(BotConfig const&, BotConfig const&) = default;
};

struct DiscordBotConfig {
    BotCommon common;  // flattened
    std::string token; // a credential
    std::string token_env = "DISCORD_BOT_TOKEN";
    friend bool operator==(DiscordBotConfig const&, DiscordBotConfig const&) = default;
};

struct TelegramBotConfig {
    BotCommon common;  // flattened
    std::string token; // a credential
    std::string token_env = "TELEGRAM_BOT_TOKEN";
    friend bool operator==(TelegramBotConfig const&, TelegramBotConfig const&) = default;
};

struct DingtalkBotConfig {
    BotCommon common; // flattened
    std::string app_key;
    std::string app_secret; // a credential
    std::string app_secret_env = "DINGTALK_APP_SECRET";
    friend bool operator==(DingtalkBotConfig const&, DingtalkBotConfig const&) = default;
};

// "<platform>_bots.json": the platform's bots in stored order.
template <class Config>
struct BotsFile {
    std::vector<Config> bots;
    friend bool operator==(BotsFile const&, BotsFile const&) = default;
};

// The platform word of each configuration ("channel") and the bots file it lives in.
template <class Config>
struct BotPlatform;
template <>
struct BotPlatform<QqBotConfig> {
    static constexpr std::string_view channel = "qq";
    static constexpr std::string_view file = "qq_bots.json";
};
template <>
struct BotPlatform<WecomBotConfig> {
    static constexpr std::string_view channel = "wecom";
    static constexpr std::string_view file = "wecom_bots.json";
};
template <>
struct BotPlatform<FeishuBotConfig> {
    static constexpr std::string_view channel = "feishu";
    static constexpr std::string_view file = "feishu_bots.json";
};
template <>
struct BotPlatform<BotConfig> {
    static constexpr std::string_view channel = "wechat";
    static constexpr std::string_view file = "wechat_bots.json";
};
template <>
struct BotPlatform<DiscordBotConfig> {
    static constexpr std::string_view channel = "discord";
    static constexpr std::string_view file = "discord_bots.json";
};
template <>
struct BotPlatform<TelegramBotConfig> {
    static constexpr std::string_view channel = "telegram";
    static constexpr std::string_view file = "telegram_bots.json";
};
template <>
struct BotPlatform<DingtalkBotConfig> {
    static constexpr std::string_view channel = "dingtalk";
    static constexpr std::string_view file = "dingtalk_bots.json";
};

// A new bot of the platform: a fresh version-4 UUID, "新机器人", enabled, the defaults above.
template <class Config>
[[nodiscard]] Config new_bot_config();

// The credential fields of a configuration (the WeChat bot token when it is bound), for sealing
// them at rest and unsealing them when read.
[[nodiscard]] std::vector<std::string*> credential_fields(QqBotConfig& bot);
[[nodiscard]] std::vector<std::string*> credential_fields(WecomBotConfig& bot);
[[nodiscard]] std::vector<std::string*> credential_fields(FeishuBotConfig& bot);
[[nodiscard]] std::vector<std::string*> credential_fields(BotConfig& bot);
[[nodiscard]] std::vector<std::string*> credential_fields(DiscordBotConfig& bot);
[[nodiscard]] std::vector<std::string*> credential_fields(TelegramBotConfig& bot);
[[nodiscard]] std::vector<std::string*> credential_fields(DingtalkBotConfig& bot);

// The keys of an update: a missing or null key leaves the field as it is.
struct BotCommonPatch {
    std::optional<std::string> name;
    std::optional<bool> enabled;
    std::optional<std::string> reply_granularity;
    std::optional<std::string> workspace_scope;
    std::optional<std::vector<std::string>> working_dirs;
    friend bool operator==(BotCommonPatch const&, BotCommonPatch const&) = default;
};

struct QqBotPatch {
    BotCommonPatch common; // flattened
    std::optional<std::string> app_id;
    std::optional<std::string> app_secret;
    std::optional<std::string> app_secret_env;
};
struct WecomBotPatch {
    BotCommonPatch common; // flattened
    std::optional<std::string> bot_id;
    std::optional<std::string> secret;
    std::optional<std::string> secret_env;
};
struct FeishuBotPatch {
    BotCommonPatch common; // flattened
    std::optional<std::string> app_id;
    std::optional<std::string> app_secret;
    std::optional<std::string> app_secret_env;
    std::optional<std::uint8_t> domain;
};
struct BotPatch {
    BotCommonPatch common; // flattened
};
struct DiscordBotPatch {
    BotCommonPatch common; // flattened
    std::optional<std::string> token;
    std::optional<std::string> token_env;
};
struct TelegramBotPatch {
    BotCommonPatch common; // flattened
    std::optional<std::string> token;
    std::optional<std::string> token_env;
};
struct DingtalkBotPatch {
    BotCommonPatch common; // flattened
    std::optional<std::string> app_key;
    std::optional<std::string> app_secret;
    std::optional<std::string> app_secret_env;
};

// Applies a patch: each present key replaces its field, the platform's id key and the credential
// keys trimmed of white space. True when the id key or a credential changed (the connection is
// then restarted).
bool apply_patch(QqBotConfig& bot, QqBotPatch const& patch);
bool apply_patch(WecomBotConfig& bot, WecomBotPatch const& patch);
bool apply_patch(FeishuBotConfig& bot, FeishuBotPatch const& patch);
bool apply_patch(BotConfig& bot, BotPatch const& patch);
bool apply_patch(DiscordBotConfig& bot, DiscordBotPatch const& patch);
bool apply_patch(TelegramBotConfig& bot, TelegramBotPatch const& patch);
bool apply_patch(DingtalkBotConfig& bot, DingtalkBotPatch const& patch);

// What the bot's connection task last reported.
struct BotRunState {
    bool running = false;             // the task is registered and unfinished
    std::optional<std::string> state; // "connecting", "connected", "reconnecting" or "error"
    std::optional<std::string> error; // with "error"
};

// The last keys of every status view.
struct BotRunView {
    bool configured = false; // the id key and a credential are there
    bool running = false;
    std::string status;               // the reported state; else "connecting" when running, "disconnected"
    std::optional<std::string> error; // only with "status" "error"; left out otherwise
    friend bool operator==(BotRunView const&, BotRunView const&) = default;
};

// A bot whose credential is a secret beside an id key (QQ, WeCom, Feishu/Lark, DingTalk).
struct QqBotView {
    BotCommon common; // flattened
    std::string app_id;
    bool has_secret = false;      // stored, or from the environment
    bool secret_from_env = false; // the stored one is empty
    std::string app_secret_env;
    BotRunView run; // flattened
    friend bool operator==(QqBotView const&, QqBotView const&) = default;
};
struct WecomBotView {
    BotCommon common; // flattened
    std::string bot_id;
    bool has_secret = false;
    bool secret_from_env = false;
    std::string secret_env;
    BotRunView run; // flattened
    friend bool operator==(WecomBotView const&, WecomBotView const&) = default;
};
struct FeishuBotView {
    BotCommon common; // flattened
    std::string app_id;
    bool has_secret = false;
    bool secret_from_env = false;
    std::string app_secret_env;
    std::uint8_t domain = 0;
    BotRunView run; // flattened
    friend bool operator==(FeishuBotView const&, FeishuBotView const&) = default;
};
struct DingtalkBotView {
    BotCommon common; // flattened
    std::string app_key;
    bool has_secret = false;
    bool secret_from_env = false;
    std::string app_secret_env;
    BotRunView run; // flattened
    friend bool operator==(DingtalkBotView const&, DingtalkBotView const&) = default;
};
// A Discord or Telegram bot.
struct TokenBotView {
    BotCommon common; // flattened
    bool has_token = false;
    bool token_from_env = false;
    std::string token_env;
    BotRunView run; // flattened
    friend bool operator==(TokenBotView const&, TokenBotView const&) = default;
};
// A WeChat iLink bot.
struct WechatBotView {
    BotCommon common;   // flattened
    bool bound = false; // "auth" is set
    bool running = false;
    friend bool operator==(WechatBotView const&, WechatBotView const&) = default;
};

// The value of an environment variable, none when unset (the caller's view of the environment).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The status view of a bot: a credential is available when the stored one is not blank, or else
// the variable its "..._env" key names is set and not blank.
[[nodiscard]] QqBotView bot_status_view(QqBotConfig const& bot, BotRunState const& run, EnvLookup const& env);
[[nodiscard]] WecomBotView bot_status_view(WecomBotConfig const& bot, BotRunState const& run, EnvLookup const& env);
[[nodiscard]] FeishuBotView bot_status_view(FeishuBotConfig const& bot, BotRunState const& run, EnvLookup const& env);
[[nodiscard]] TokenBotView bot_status_view(DiscordBotConfig const& bot, BotRunState const& run, EnvLookup const& env);
[[nodiscard]] TokenBotView bot_status_view(TelegramBotConfig const& bot, BotRunState const& run, EnvLookup const& env);
[[nodiscard]] DingtalkBotView bot_status_view(DingtalkBotConfig const& bot, BotRunState const& run,
                                              EnvLookup const& env);
[[nodiscard]] WechatBotView bot_status_view(BotConfig const& bot, BotRunState const& run);

// The reply of `wechat_bot_start_login`.
struct BotLoginStatus {
    std::string status; // "qr" or "error"
    std::optional<std::string> svg;
    std::optional<std::string> poll_id;
    std::optional<std::string> error;
    friend bool operator==(BotLoginStatus const&, BotLoginStatus const&) = default;
};

// The reply of `feishu_bot_start_login`.
struct FeishuLoginStatus {
    std::string status; // "qr" or "error"
    std::optional<std::string> svg;
    std::optional<std::string> poll_id;
    std::optional<std::string> user_code;
    std::optional<std::uint64_t> expire_in; // seconds
    std::optional<std::string> error;
    friend bool operator==(FeishuLoginStatus const&, FeishuLoginStatus const&) = default;
};

// The reply of `feishu_bot_poll_login`.
struct FeishuLoginPoll {
    std::string status; // "pending", "connected" or "error"
    std::optional<std::string> error;
    friend bool operator==(FeishuLoginPoll const&, FeishuLoginPoll const&) = default;
};

// WeChat iLink: the answer of the QR-code request.
struct BotQrcode {
    std::optional<std::string> qrcode; // the code's id
    std::optional<std::string> qrcode_img_content;
    std::optional<std::string> url;
    friend bool operator==(BotQrcode const&, BotQrcode const&) = default;
};
// What the login code shows: the first present of "qrcode_img_content", "url" and "qrcode".
[[nodiscard]] std::optional<std::string> qr_content(BotQrcode const& answer);

// WeChat iLink: the answer of the QR-code state request.
struct QrcodeStatus {
    std::optional<std::string> status;
    std::optional<std::string> bot_token; // a credential
    std::optional<std::string> baseurl;
    friend bool operator==(QrcodeStatus const&, QrcodeStatus const&) = default;
};

// WeChat iLink: the answer of the long poll.
struct GetUpdates {
    std::vector<json::Value> msgs;              // kept raw
    std::optional<std::string> get_updates_buf; // the cursor sent back next time
    friend bool operator==(GetUpdates const&, GetUpdates const&) = default;
};

// QQ: the answer of the access-token request ("struct TokenResp").
struct QqTokenResp {
    std::string access_token; // a credential
    json::Value expires_in;   // a number or a text, as it came; null when missing
    friend bool operator==(QqTokenResp const&, QqTokenResp const&) = default;
};

// Feishu/Lark: the answer of the tenant-token request ("struct TokenResp").
struct FeishuTokenResp {
    std::int64_t code = 0; // anything but 0 is a failure
    std::string msg;
    std::string tenant_access_token; // a credential
    std::int64_t expire = 0;         // seconds
    friend bool operator==(FeishuTokenResp const&, FeishuTokenResp const&) = default;
};

// Discord: one gateway message.
struct Payload {
    std::uint8_t op = 0;
    std::optional<std::int64_t> s;
    std::optional<std::string> t;
    std::optional<json::Value> d; // none: null or missing
    friend bool operator==(Payload const&, Payload const&) = default;
};

// The legacy "wechat_config.json".
struct Old {
    std::optional<std::string> working_dir;
    friend bool operator==(Old const&, Old const&) = default;
};

// Feishu/Lark: the connection settings (and the payload of a pong frame).
struct ClientConfig {
    std::int32_t ping_interval = 0; // seconds
    friend bool operator==(ClientConfig const&, ClientConfig const&) = default;
};

// Feishu/Lark: one header of a frame.
struct FrameHeader {
    std::string key;
    std::string value;
    friend bool operator==(FrameHeader const&, FrameHeader const&) = default;
};

// Feishu/Lark: one binary frame of the long connection.
struct Frame {
    std::uint64_t seq_id = 0;
    std::uint64_t log_id = 0;
    std::int32_t service = 0;
    std::int32_t method = 0;
    std::vector<FrameHeader> headers;
    std::optional<std::string> payload_encoding;
    std::optional<std::string> payload_type;
    std::optional<std::string> payload; // bytes
    std::optional<std::string> log_id_new;
    friend bool operator==(Frame const&, Frame const&) = default;
};

// The wire bytes of a frame: fields 1 to 4 always, each header, the rest when present.
[[nodiscard]] std::string encode_frame(Frame const& frame);
// A frame from its wire bytes: fields in any order, unknown fields skipped. Fails on bytes that
// end inside a field, a known field of the wrong wire type, a varint longer than ten bytes, or a
// string that is not UTF-8.
[[nodiscard]] std::expected<Frame, std::string> decode_frame(std::string_view bytes);

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::Record<BotCommon> const& json_record(std::type_identity<BotCommon>);
[[nodiscard]] json::Record<QqBotConfig> const& json_record(std::type_identity<QqBotConfig>);
[[nodiscard]] json::Record<WecomBotConfig> const& json_record(std::type_identity<WecomBotConfig>);
[[nodiscard]] json::Record<FeishuBotConfig> const& json_record(std::type_identity<FeishuBotConfig>);
[[nodiscard]] json::Record<Auth> const& json_record(std::type_identity<Auth>);
[[nodiscard]] json::Record<BotConfig> const& json_record(std::type_identity<BotConfig>);
[[nodiscard]] json::Record<DiscordBotConfig> const& json_record(std::type_identity<DiscordBotConfig>);
[[nodiscard]] json::Record<TelegramBotConfig> const& json_record(std::type_identity<TelegramBotConfig>);
[[nodiscard]] json::Record<DingtalkBotConfig> const& json_record(std::type_identity<DingtalkBotConfig>);
template <class Config>
[[nodiscard]] json::Record<BotsFile<Config>> const& json_record(std::type_identity<BotsFile<Config>>) {
    static json::Record<BotsFile<Config>> const record{"BotsFile",
                                                       {json::field("bots", &BotsFile<Config>::bots).or_default()}};
    return record;
}
[[nodiscard]] json::Record<BotCommonPatch> const& json_record(std::type_identity<BotCommonPatch>);
[[nodiscard]] json::Record<QqBotPatch> const& json_record(std::type_identity<QqBotPatch>);
[[nodiscard]] json::Record<WecomBotPatch> const& json_record(std::type_identity<WecomBotPatch>);
[[nodiscard]] json::Record<FeishuBotPatch> const& json_record(std::type_identity<FeishuBotPatch>);
[[nodiscard]] json::Record<BotPatch> const& json_record(std::type_identity<BotPatch>);
[[nodiscard]] json::Record<DiscordBotPatch> const& json_record(std::type_identity<DiscordBotPatch>);
[[nodiscard]] json::Record<TelegramBotPatch> const& json_record(std::type_identity<TelegramBotPatch>);
[[nodiscard]] json::Record<DingtalkBotPatch> const& json_record(std::type_identity<DingtalkBotPatch>);
[[nodiscard]] json::Record<BotRunView> const& json_record(std::type_identity<BotRunView>);
[[nodiscard]] json::Record<QqBotView> const& json_record(std::type_identity<QqBotView>);
[[nodiscard]] json::Record<WecomBotView> const& json_record(std::type_identity<WecomBotView>);
[[nodiscard]] json::Record<FeishuBotView> const& json_record(std::type_identity<FeishuBotView>);
[[nodiscard]] json::Record<DingtalkBotView> const& json_record(std::type_identity<DingtalkBotView>);
[[nodiscard]] json::Record<TokenBotView> const& json_record(std::type_identity<TokenBotView>);
[[nodiscard]] json::Record<WechatBotView> const& json_record(std::type_identity<WechatBotView>);
[[nodiscard]] json::Record<BotLoginStatus> const& json_record(std::type_identity<BotLoginStatus>);
[[nodiscard]] json::Record<FeishuLoginStatus> const& json_record(std::type_identity<FeishuLoginStatus>);
[[nodiscard]] json::Record<FeishuLoginPoll> const& json_record(std::type_identity<FeishuLoginPoll>);
[[nodiscard]] json::Record<BotQrcode> const& json_record(std::type_identity<BotQrcode>);
[[nodiscard]] json::Record<QrcodeStatus> const& json_record(std::type_identity<QrcodeStatus>);
[[nodiscard]] json::Record<GetUpdates> const& json_record(std::type_identity<GetUpdates>);
[[nodiscard]] json::Record<QqTokenResp> const& json_record(std::type_identity<QqTokenResp>);
[[nodiscard]] json::Record<FeishuTokenResp> const& json_record(std::type_identity<FeishuTokenResp>);
[[nodiscard]] json::Record<Payload> const& json_record(std::type_identity<Payload>);
[[nodiscard]] json::Record<Old> const& json_record(std::type_identity<Old>);
[[nodiscard]] json::Record<ClientConfig> const& json_record(std::type_identity<ClientConfig>);

} // namespace korvane::forms
