/*
 * Holds the data side of the chat bots: new configs, patches applied to stored configs, status
 * views sent to the front end, and a protobuf frame codec. `apply_patch` copies every field
 * present in a patch into the stored config, and its result tells whether a connection key (an id
 * key or a credential) changed. `bot_status_view` turns a config and its current `BotRunState`
 * into a view that says whether a credential exists and where it comes from, without the secret
 * itself. `encode_frame` and `decode_frame` write and read the frame message with a small varint
 * reader and writer. The `json_record` functions give each type its JSON key table, built once and
 * kept in a function-local static.
 */
#include "desktop/forms/bot_records.hpp"

#include "base/ids/uuid.hpp"
#include "base/text/utf8.hpp"

namespace korvane::forms {

using json::field;
using json::Record;

namespace {

// Returns an owned copy, so the trimmed text can be moved into a config field.
std::string bot_records_trimmed(std::string_view s) {
    return std::string(text::trim(s));
}

bool bot_records_is_blank(std::string_view s) {
    return text::trim(s).empty();
}

// Only fields that are present in the patch are copied; an absent field leaves the stored value
// unchanged. `id` and `channel` are not patch fields, so a patch can never change them.
void apply_common(BotCommon& bot, BotCommonPatch const& patch) {
    if (patch.name) bot.name = *patch.name;
    if (patch.enabled) bot.enabled = *patch.enabled;
    if (patch.reply_granularity) bot.reply_granularity = *patch.reply_granularity;
    if (patch.workspace_scope) bot.workspace_scope = *patch.workspace_scope;
    if (patch.working_dirs) bot.working_dirs = *patch.working_dirs;
}

// Sets a connection key (an id key or a credential) from the patch, trimmed; true when it changed.
bool apply_trimmed(std::string& field_value, std::optional<std::string> const& given) {
    // An absent field counts as no change. A present value is stored trimmed, so "  abc " over a
    // stored "abc" is written but reports no change.
    if (!given) return false;
    std::string value = bot_records_trimmed(*given);
    bool const changed = value != field_value;
    field_value = std::move(value);
    return changed;
}

// Environment variable names are stored exactly as given, untrimmed, and they never count as a
// connection key change.
void apply_plain(std::string& field_value, std::optional<std::string> const& given) {
    if (given) field_value = *given;
}

// Whether a credential is available, and whether it comes from the environment.
struct Credential {
    // True when the stored value, or failing that the environment variable, is not blank.
    bool available = false;
    // True only when the stored value is blank and the environment supplied the credential.
    bool from_env = false;
};

// A stored credential that is not blank wins over the environment. Otherwise the variable named by
// `env_name` is looked up, and it counts only when it is set and not blank. For example, a stored
// "  " with `env_name` "X" and an environment value "abc" gives available and from the
// environment. No variable name, or no lookup function, gives unavailable.
Credential resolve(std::string const& stored, std::string const& env_name, EnvLookup const& env) {
    if (!bot_records_is_blank(stored)) return {true, false};
    if (env_name.empty() || !env) return {};
    std::optional<std::string> const value = env(env_name);
    if (value && !bot_records_is_blank(*value)) return {true, true};
    return {};
}

BotRunView run_view(bool configured, BotRunState const& run) {
    BotRunView view;
    view.configured = configured;
    view.running = run.running;
    // A state reported by the run state is used as it stands. Without one, the status is
    // "connecting" while the bot runs and "disconnected" otherwise.
    view.status = run.state ? *run.state : (run.running ? "connecting" : "disconnected");
    // The error is set only for the "error" status, and it is an empty text when the run state
    // carries none. For every other status it stays absent, and the "error" key is then left out
    // of the JSON.
    if (view.status == "error") view.error = run.error.value_or("");
    return view;
}

template <class View, class Config>
void fill_secret_view(View& view, Config const& bot, std::string const& id_key, std::string const& secret,
                      std::string const& env_name, BotRunState const& run, EnvLookup const& env) {
    Credential const credential = resolve(secret, env_name, env);
    view.common = bot.common;
    view.has_secret = credential.available;
    view.secret_from_env = credential.from_env;
    // A bot counts as configured only when its id key is not blank and a credential is available
    // from either source.
    view.run = run_view(!bot_records_is_blank(id_key) && credential.available, run);
}

template <class Config>
TokenBotView token_view(Config const& bot, BotRunState const& run, EnvLookup const& env) {
    // Token bots have no separate id key, so an available token alone makes the bot configured.
    Credential const credential = resolve(bot.token, bot.token_env, env);
    TokenBotView view;
    view.common = bot.common;
    view.has_token = credential.available;
    view.token_from_env = credential.from_env;
    view.token_env = bot.token_env;
    view.run = run_view(credential.available, run);
    return view;
}

// The seven common keys of a patch record, then the platform's own.
template <class P>
auto common_patch_field() {
    return field("common", &P::common).flatten();
}

// Protocol Buffers wire format.
enum WireType : std::uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

// Writes little-endian base-128: seven bits per byte, with the high bit set on every byte but the
// last. For example, 300 becomes 0xAC 0x02. A value of 64 bits takes at most 10 bytes.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void put_tag(std::string& out, std::uint32_t number, WireType type) {
    // The key of a field is its number shifted left by three bits, with the wire type in the low
    // bits. For example, field 5 with LengthDelimited gives 42.
    put_varint(out, (static_cast<std::uint64_t>(number) << 3) | type);
}

// Writes the tag, then the byte count as a varint, then the bytes as they are. This is used both
// for text fields and for nested messages that are already encoded.
void put_bytes(std::string& out, std::uint32_t number, std::string_view bytes) {
    put_tag(out, number, LengthDelimited);
    put_varint(out, bytes.size());
    out += bytes;
}

// Reads protobuf wire values forward from a borrowed byte view, and never reads past its end.
// Every reader returns an error text instead of reading outside the frame.
class WireReader {
public:
    explicit WireReader(std::string_view bytes) : bytes_(bytes) {}

    // True once every byte has been read. The decode loops stop only here or at an error.
    [[nodiscard]] bool done() const { return at_ == bytes_.size(); }

    [[nodiscard]] std::expected<std::uint64_t, std::string> varint() {
        std::uint64_t value = 0;
        // At most ten bytes are read. The tenth byte may carry only one more bit, so a value that
        // does not fit in 64 bits is refused rather than cut short.
        for (int shift = 0; shift < 70; shift += 7) {
            if (at_ == bytes_.size()) return std::unexpected(std::string("frame ends inside a varint"));
            auto const byte = static_cast<unsigned char>(bytes_[at_++]);
            if (shift == 63 && byte > 1) return std::unexpected(std::string("varint too long in frame"));
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        return std::unexpected(std::string("varint too long in frame"));
    }

    [[nodiscard]] std::expected<std::string_view, std::string> take(std::uint64_t size) {
        // The size is compared with the bytes that remain, never with `at_ + size`, so a huge
        // declared size cannot wrap around.
        if (size > bytes_.size() - at_) return std::unexpected(std::string("frame ends inside a field"));
        // The piece is a view into the frame's bytes, so it is valid only while those bytes live.
        std::string_view const piece = bytes_.substr(at_, size);
        at_ += size;
        return piece;
    }

    [[nodiscard]] std::expected<std::string_view, std::string> length_delimited() {
        // A length-delimited value is a varint size followed by that many bytes.
        TRY_ASSIGN(std::uint64_t const size, varint());
        return take(size);
    }

    // Skips the value of an unknown field.
    [[nodiscard]] std::expected<void, std::string> skip(std::uint64_t type) {
        // Skips a value by its wire type, so a later field number can pass through. Wire types 3
        // and 4, the old group markers, and any value above 5 end decoding with an error.
        switch (type) {
            case Varint: {
                TRY(varint());
                return {};
            }
            case Fixed64: {
                TRY(take(8));
                return {};
            }
            case LengthDelimited: {
                TRY(length_delimited());
                return {};
            }
            case Fixed32: {
                TRY(take(4));
                return {};
            }
            default:
                return std::unexpected("unsupported wire type " + std::to_string(type) + " in frame");
        }
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

std::expected<std::string, std::string> utf8_field(std::string_view bytes, std::string_view name) {
    // Text fields must be valid UTF-8. The field name goes into the error text, so a caller can
    // tell which field failed.
    if (!text::is_valid_utf8(bytes)) return std::unexpected("frame field " + std::string(name) + " is not UTF-8");
    return std::string(bytes);
}

// Decodes one header entry: field 1 is the key and field 2 is the value, both UTF-8 texts. A
// missing field stays empty, and a repeated one keeps the last value. Any other field number is
// skipped. Field 1 or 2 with a wire type other than length-delimited is an error.
std::expected<FrameHeader, std::string> decode_header(std::string_view bytes) {
    FrameHeader header;
    WireReader r(bytes);
    while (!r.done()) {
        TRY_ASSIGN(std::uint64_t const tag, r.varint());
        std::uint64_t const number = tag >> 3;
        std::uint64_t const type = tag & 7;
        if ((number == 1 || number == 2) && type == LengthDelimited) {
            TRY_ASSIGN(std::string_view const piece, r.length_delimited());
            TRY_ASSIGN(std::string value, utf8_field(piece, number == 1 ? "key" : "value"));
            (number == 1 ? header.key : header.value) = std::move(value);
        } else if (number == 1 || number == 2) {
            return std::unexpected(std::string("frame header field of the wrong wire type"));
        } else {
            TRY(r.skip(type));
        }
    }
    return header;
}

} // namespace

template <class Config>
Config new_bot_config() {
    // Each call gives a fresh random v4 id, a fixed default name, and the channel from the config
    // type's `BotPlatform` trait. Every other field keeps its default value.
    Config bot;
    bot.common.id = ids::new_uuid_v4();
    bot.common.name = "新机器人";
    bot.common.channel = BotPlatform<Config>::channel;
    return bot;
}
// Only these seven config types are instantiated here, so calling the template with any other type
// will not link.
template QqBotConfig new_bot_config<QqBotConfig>();
template WecomBotConfig new_bot_config<WecomBotConfig>();
template FeishuBotConfig new_bot_config<FeishuBotConfig>();
template BotConfig new_bot_config<BotConfig>();
template DiscordBotConfig new_bot_config<DiscordBotConfig>();
template TelegramBotConfig new_bot_config<TelegramBotConfig>();
template DingtalkBotConfig new_bot_config<DingtalkBotConfig>();

// Each overload returns pointers into `bot`. They stay valid only as long as that config object
// lives.
std::vector<std::string*> credential_fields(QqBotConfig& bot) {
    return {&bot.app_secret};
}
std::vector<std::string*> credential_fields(WecomBotConfig& bot) {
    return {&bot.secret};
}
std::vector<std::string*> credential_fields(FeishuBotConfig& bot) {
    return {&bot.app_secret};
}
std::vector<std::string*> credential_fields(BotConfig& bot) {
    // A bot without auth data has no credential, so the list is empty.
    if (!bot.auth) return {};
    return {&bot.auth->bot_token};
}
std::vector<std::string*> credential_fields(DiscordBotConfig& bot) {
    return {&bot.token};
}
std::vector<std::string*> credential_fields(TelegramBotConfig& bot) {
    return {&bot.token};
}
std::vector<std::string*> credential_fields(DingtalkBotConfig& bot) {
    return {&bot.app_secret};
}

bool apply_patch(QqBotConfig& bot, QqBotPatch const& patch) {
    apply_common(bot.common, patch.common);
    bool const id = apply_trimmed(bot.app_id, patch.app_id);
    bool const secret = apply_trimmed(bot.app_secret, patch.app_secret);
    apply_plain(bot.app_secret_env, patch.app_secret_env);
    // Both keys are always applied, because the `||` is evaluated only after both calls have run,
    // so a change to one key never hides the other. The same holds for every `apply_patch` with
    // two keys.
    return id || secret;
}
bool apply_patch(WecomBotConfig& bot, WecomBotPatch const& patch) {
    apply_common(bot.common, patch.common);
    bool const id = apply_trimmed(bot.bot_id, patch.bot_id);
    bool const secret = apply_trimmed(bot.secret, patch.secret);
    apply_plain(bot.secret_env, patch.secret_env);
    return id || secret;
}
bool apply_patch(FeishuBotConfig& bot, FeishuBotPatch const& patch) {
    apply_common(bot.common, patch.common);
    bool const id = apply_trimmed(bot.app_id, patch.app_id);
    bool const secret = apply_trimmed(bot.app_secret, patch.app_secret);
    apply_plain(bot.app_secret_env, patch.app_secret_env);
    // The domain is copied as given and, like the environment name, does not count as a connection
    // key change.
    if (patch.domain) bot.domain = *patch.domain;
    return id || secret;
}
bool apply_patch(BotConfig& bot, BotPatch const& patch) {
    apply_common(bot.common, patch.common);
    // This bot type's patch carries only common fields, so its connection never changes through a
    // patch.
    return false;
}
bool apply_patch(DiscordBotConfig& bot, DiscordBotPatch const& patch) {
    apply_common(bot.common, patch.common);
    bool const token = apply_trimmed(bot.token, patch.token);
    apply_plain(bot.token_env, patch.token_env);
    // For token bots the token alone is the connection key.
    return token;
}
bool apply_patch(TelegramBotConfig& bot, TelegramBotPatch const& patch) {
    apply_common(bot.common, patch.common);
    bool const token = apply_trimmed(bot.token, patch.token);
    apply_plain(bot.token_env, patch.token_env);
    return token;
}
bool apply_patch(DingtalkBotConfig& bot, DingtalkBotPatch const& patch) {
    apply_common(bot.common, patch.common);
    bool const id = apply_trimmed(bot.app_key, patch.app_key);
    bool const secret = apply_trimmed(bot.app_secret, patch.app_secret);
    apply_plain(bot.app_secret_env, patch.app_secret_env);
    return id || secret;
}

// The view carries the app id and the environment variable name, but never the secret. The secret
// shows only as the `has_secret` and `secret_from_env` flags.
QqBotView bot_status_view(QqBotConfig const& bot, BotRunState const& run, EnvLookup const& env) {
    QqBotView view;
    fill_secret_view(view, bot, bot.app_id, bot.app_secret, bot.app_secret_env, run, env);
    view.app_id = bot.app_id;
    view.app_secret_env = bot.app_secret_env;
    return view;
}
WecomBotView bot_status_view(WecomBotConfig const& bot, BotRunState const& run, EnvLookup const& env) {
    WecomBotView view;
    fill_secret_view(view, bot, bot.bot_id, bot.secret, bot.secret_env, run, env);
    view.bot_id = bot.bot_id;
    view.secret_env = bot.secret_env;
    return view;
}
FeishuBotView bot_status_view(FeishuBotConfig const& bot, BotRunState const& run, EnvLookup const& env) {
    FeishuBotView view;
    fill_secret_view(view, bot, bot.app_id, bot.app_secret, bot.app_secret_env, run, env);
    view.app_id = bot.app_id;
    view.app_secret_env = bot.app_secret_env;
    view.domain = bot.domain;
    return view;
}
TokenBotView bot_status_view(DiscordBotConfig const& bot, BotRunState const& run, EnvLookup const& env) {
    return token_view(bot, run, env);
}
TokenBotView bot_status_view(TelegramBotConfig const& bot, BotRunState const& run, EnvLookup const& env) {
    return token_view(bot, run, env);
}
DingtalkBotView bot_status_view(DingtalkBotConfig const& bot, BotRunState const& run, EnvLookup const& env) {
    DingtalkBotView view;
    fill_secret_view(view, bot, bot.app_key, bot.app_secret, bot.app_secret_env, run, env);
    view.app_key = bot.app_key;
    view.app_secret_env = bot.app_secret_env;
    return view;
}
// This bot type has no stored secret. It counts as bound once auth data exists, and reports only
// whether it runs, without a status text.
WechatBotView bot_status_view(BotConfig const& bot, BotRunState const& run) {
    WechatBotView view;
    view.common = bot.common;
    view.bound = bot.auth.has_value();
    view.running = run.running;
    return view;
}

// Prefers the image content, then the URL, then the raw code. The result is absent only when all
// three are absent.
std::optional<std::string> qr_content(BotQrcode const& answer) {
    if (answer.qrcode_img_content) return answer.qrcode_img_content;
    if (answer.url) return answer.url;
    return answer.qrcode;
}

std::string encode_frame(Frame const& frame) {
    std::string out;
    // Fields 1 to 4 are always written, even when they are zero, and every field is written in
    // number order from 1 to 9.
    put_tag(out, 1, Varint);
    put_varint(out, frame.seq_id);
    put_tag(out, 2, Varint);
    put_varint(out, frame.log_id);
    // A negative int32 goes on the wire sign-extended to 64 bits, as protobuf's int32 does.
    put_tag(out, 3, Varint);
    // For example, a service of -1 becomes 2^64-1, a varint ten bytes long.
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(frame.service)));
    put_tag(out, 4, Varint);
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(frame.method)));
    // Each header becomes its own nested message under field 5, key as field 1 and value as field
    // 2, so the headers keep their order.
    for (FrameHeader const& header : frame.headers) {
        std::string inner;
        put_bytes(inner, 1, header.key);
        put_bytes(inner, 2, header.value);
        put_bytes(out, 5, inner);
    }
    // Optional fields are written only when they are present. An empty present value is still
    // written, with length 0.
    if (frame.payload_encoding) put_bytes(out, 6, *frame.payload_encoding);
    if (frame.payload_type) put_bytes(out, 7, *frame.payload_type);
    if (frame.payload) put_bytes(out, 8, *frame.payload);
    if (frame.log_id_new) put_bytes(out, 9, *frame.log_id_new);
    return out;
}

std::expected<Frame, std::string> decode_frame(std::string_view bytes) {
    Frame frame;
    WireReader r(bytes);
    while (!r.done()) {
        TRY_ASSIGN(std::uint64_t const tag, r.varint());
        std::uint64_t const number = tag >> 3;
        std::uint64_t const type = tag & 7;
        // Field numbers 1 to 9 are known. Fields 1 to 4 must be varints and 5 to 9
        // length-delimited. Any other number, 0 included, is skipped by its own wire type.
        bool const known = number >= 1 && number <= 9;
        WireType const wanted = number <= 4 ? Varint : LengthDelimited;
        if (!known) {
            TRY(r.skip(type));
            continue;
        }
        // A known field with the wrong wire type ends decoding with an error and is never skipped.
        if (type != wanted) return std::unexpected("frame field " + std::to_string(number) + " of the wrong wire type");
        if (number <= 4) {
            TRY_ASSIGN(std::uint64_t const value, r.varint());
            // A repeated scalar field keeps its last value.
            if (number == 1) frame.seq_id = value;
            if (number == 2) frame.log_id = value;
            // int32 takes the low 32 bits, whether the writer sign-extended or not.
            if (number == 3) frame.service = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
            if (number == 4) frame.method = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
            continue;
        }
        TRY_ASSIGN(std::string_view const piece, r.length_delimited());
        switch (number) {
            case 5: {
                // Headers accumulate, one entry for each field 5, in the order they arrive. An
                // error inside a header fails the whole frame.
                TRY_ASSIGN(FrameHeader header, decode_header(piece));
                frame.headers.push_back(std::move(header));
                break;
            }
            case 6: {
                TRY_ASSIGN(frame.payload_encoding, utf8_field(piece, "payload_encoding"));
                break;
            }
            case 7: {
                TRY_ASSIGN(frame.payload_type, utf8_field(piece, "payload_type"));
                break;
            }
            case 8:
                // The payload is kept as raw bytes, without the UTF-8 check the other text fields
                // get.
                frame.payload = std::string(piece);
                break;
            // Only field 9 reaches this branch, since 5 to 8 have their own cases and the wire
            // type check already passed.
            default: {
                TRY_ASSIGN(frame.log_id_new, utf8_field(piece, "log_id_new"));
                break;
            }
        }
    }
    return frame;
}

Record<BotCommon> const& json_record(std::type_identity<BotCommon>) {
    using C = BotCommon;
    // Built on the first call and shared by every later call; C++ makes that first initialisation
    // safe across threads. Unlike the other common fields, "id", "name", "channel" and "enabled"
    // carry no `or_default`.
    static Record<C> const record{"BotCommon",
                                  {
                                      field("id", &C::id),
                                      field("name", &C::name),
                                      field("channel", &C::channel),
                                      field("enabled", &C::enabled),
                                      field("reply_granularity", &C::reply_granularity).or_default(),
                                      field("workspace_scope", &C::workspace_scope).or_default(),
                                      field("working_dirs", &C::working_dirs).or_default(),
                                  }};
    return record;
}

Record<QqBotConfig> const& json_record(std::type_identity<QqBotConfig>) {
    using C = QqBotConfig;
    // The common fields are flattened in, so this type's keys sit next to them.
    static Record<C> const record{"QqBotConfig",
                                  {
                                      field("common", &C::common).flatten(),
                                      field("app_id", &C::app_id).or_default(),
                                      field("app_secret", &C::app_secret).or_default(),
                                      field("app_secret_env", &C::app_secret_env).or_default(),
                                  }};
    return record;
}

Record<WecomBotConfig> const& json_record(std::type_identity<WecomBotConfig>) {
    using C = WecomBotConfig;
    static Record<C> const record{"WecomBotConfig",
                                  {
                                      field("common", &C::common).flatten(),
                                      field("bot_id", &C::bot_id).or_default(),
                                      field("secret", &C::secret).or_default(),
                                      field("secret_env", &C::secret_env).or_default(),
                                  }};
    return record;
}

Record<FeishuBotConfig> const& json_record(std::type_identity<FeishuBotConfig>) {
    using C = FeishuBotConfig;
    static Record<C> const record{"FeishuBotConfig",
                                  {
                                      field("common", &C::common).flatten(),
                                      field("app_id", &C::app_id).or_default(),
                                      field("app_secret", &C::app_secret).or_default(),
                                      field("app_secret_env", &C::app_secret_env).or_default(),
                                      field("domain", &C::domain).or_default(),
                                  }};
    return record;
}

// Its JSON keys are camelCase ("botToken", "baseUrl"), unlike the snake_case keys of the config
// records.
Record<Auth> const& json_record(std::type_identity<Auth>) {
    static Record<Auth> const record{"Auth",
                                     {
                                         field("botToken", &Auth::bot_token),
                                         field("baseUrl", &Auth::base_url),
                                     }};
    return record;
}

// "auth" carries no `or_default`, unlike the platform keys of the other configs. When it is
// present, `bot_status_view` reports the bot as bound.
Record<BotConfig> const& json_record(std::type_identity<BotConfig>) {
    static Record<BotConfig> const record{"BotConfig",
                                          {
                                              field("common", &BotConfig::common).flatten(),
                                              field("auth", &BotConfig::auth),
                                          }};
    return record;
}

Record<DiscordBotConfig> const& json_record(std::type_identity<DiscordBotConfig>) {
    using C = DiscordBotConfig;
    static Record<C> const record{"DiscordBotConfig",
                                  {
                                      field("common", &C::common).flatten(),
                                      field("token", &C::token).or_default(),
                                      field("token_env", &C::token_env).or_default(),
                                  }};
    return record;
}

Record<TelegramBotConfig> const& json_record(std::type_identity<TelegramBotConfig>) {
    using C = TelegramBotConfig;
    static Record<C> const record{"TelegramBotConfig",
                                  {
                                      field("common", &C::common).flatten(),
                                      field("token", &C::token).or_default(),
                                      field("token_env", &C::token_env).or_default(),
                                  }};
    return record;
}

Record<DingtalkBotConfig> const& json_record(std::type_identity<DingtalkBotConfig>) {
    using C = DingtalkBotConfig;
    static Record<C> const record{"DingtalkBotConfig",
                                  {
                                      field("common", &C::common).flatten(),
                                      field("app_key", &C::app_key).or_default(),
                                      field("app_secret", &C::app_secret).or_default(),
                                      field("app_secret_env", &C::app_secret_env).or_default(),
                                  }};
    return record;
}

Record<BotCommonPatch> const& json_record(std::type_identity<BotCommonPatch>) {
    using P = BotCommonPatch;
    // Every patch member is optional, and `apply_common` copies only those present, so the keys
    // here carry no `or_default`.
    static Record<P> const record{"BotCommonPatch",
                                  {
                                      field("name", &P::name),
                                      field("enabled", &P::enabled),
                                      field("reply_granularity", &P::reply_granularity),
                                      field("workspace_scope", &P::workspace_scope),
                                      field("working_dirs", &P::working_dirs),
                                  }};
    return record;
}

Record<QqBotPatch> const& json_record(std::type_identity<QqBotPatch>) {
    using P = QqBotPatch;
    // Each platform patch lists its common fields through `common_patch_field`, then its own keys,
    // which match the keys of its config record.
    static Record<P> const record{"QqBotPatch",
                                  {
                                      common_patch_field<P>(),
                                      field("app_id", &P::app_id),
                                      field("app_secret", &P::app_secret),
                                      field("app_secret_env", &P::app_secret_env),
                                  }};
    return record;
}

Record<WecomBotPatch> const& json_record(std::type_identity<WecomBotPatch>) {
    using P = WecomBotPatch;
    static Record<P> const record{"WecomBotPatch",
                                  {
                                      common_patch_field<P>(),
                                      field("bot_id", &P::bot_id),
                                      field("secret", &P::secret),
                                      field("secret_env", &P::secret_env),
                                  }};
    return record;
}

Record<FeishuBotPatch> const& json_record(std::type_identity<FeishuBotPatch>) {
    using P = FeishuBotPatch;
    static Record<P> const record{"FeishuBotPatch",
                                  {
                                      common_patch_field<P>(),
                                      field("app_id", &P::app_id),
                                      field("app_secret", &P::app_secret),
                                      field("app_secret_env", &P::app_secret_env),
                                      field("domain", &P::domain),
                                  }};
    return record;
}

Record<BotPatch> const& json_record(std::type_identity<BotPatch>) {
    // Holds nothing but the flattened common fields, matching an `apply_patch` that changes only
    // those.
    static Record<BotPatch> const record{"BotPatch", {common_patch_field<BotPatch>()}};
    return record;
}

Record<DiscordBotPatch> const& json_record(std::type_identity<DiscordBotPatch>) {
    using P = DiscordBotPatch;
    static Record<P> const record{"DiscordBotPatch",
                                  {
                                      common_patch_field<P>(),
                                      field("token", &P::token),
                                      field("token_env", &P::token_env),
                                  }};
    return record;
}

Record<TelegramBotPatch> const& json_record(std::type_identity<TelegramBotPatch>) {
    using P = TelegramBotPatch;
    static Record<P> const record{"TelegramBotPatch",
                                  {
                                      common_patch_field<P>(),
                                      field("token", &P::token),
                                      field("token_env", &P::token_env),
                                  }};
    return record;
}

Record<DingtalkBotPatch> const& json_record(std::type_identity<DingtalkBotPatch>) {
    using P = DingtalkBotPatch;
    static Record<P> const record{"DingtalkBotPatch",
                                  {
                                      common_patch_field<P>(),
                                      field("app_key", &P::app_key),
                                      field("app_secret", &P::app_secret),
                                      field("app_secret_env", &P::app_secret_env),
                                  }};
    return record;
}

Record<BotRunView> const& json_record(std::type_identity<BotRunView>) {
    static Record<BotRunView> const record{"BotRunView",
                                           {
                                               field("configured", &BotRunView::configured),
                                               field("running", &BotRunView::running),
                                               field("status", &BotRunView::status),
                                               field("error", &BotRunView::error).omit_when_absent(),
                                           }};
    return record;
}

Record<QqBotView> const& json_record(std::type_identity<QqBotView>) {
    using V = QqBotView;
    // "common" and "run" are both flattened in. The view keys "configured", "running", "status"
    // and "error" therefore sit at the same level as the bot's own keys.
    static Record<V> const record{"QqBotView",
                                  {
                                      field("common", &V::common).flatten(),
                                      field("app_id", &V::app_id),
                                      field("has_secret", &V::has_secret),
                                      field("secret_from_env", &V::secret_from_env),
                                      field("app_secret_env", &V::app_secret_env),
                                      field("run", &V::run).flatten(),
                                  }};
    return record;
}

Record<WecomBotView> const& json_record(std::type_identity<WecomBotView>) {
    using V = WecomBotView;
    static Record<V> const record{"WecomBotView",
                                  {
                                      field("common", &V::common).flatten(),
                                      field("bot_id", &V::bot_id),
                                      field("has_secret", &V::has_secret),
                                      field("secret_from_env", &V::secret_from_env),
                                      field("secret_env", &V::secret_env),
                                      field("run", &V::run).flatten(),
                                  }};
    return record;
}

Record<FeishuBotView> const& json_record(std::type_identity<FeishuBotView>) {
    using V = FeishuBotView;
    static Record<V> const record{"FeishuBotView",
                                  {
                                      field("common", &V::common).flatten(),
                                      field("app_id", &V::app_id),
                                      field("has_secret", &V::has_secret),
                                      field("secret_from_env", &V::secret_from_env),
                                      field("app_secret_env", &V::app_secret_env),
                                      field("domain", &V::domain),
                                      field("run", &V::run).flatten(),
                                  }};
    return record;
}

Record<DingtalkBotView> const& json_record(std::type_identity<DingtalkBotView>) {
    using V = DingtalkBotView;
    static Record<V> const record{"DingtalkBotView",
                                  {
                                      field("common", &V::common).flatten(),
                                      field("app_key", &V::app_key),
                                      field("has_secret", &V::has_secret),
                                      field("secret_from_env", &V::secret_from_env),
                                      field("app_secret_env", &V::app_secret_env),
                                      field("run", &V::run).flatten(),
                                  }};
    return record;
}

Record<TokenBotView> const& json_record(std::type_identity<TokenBotView>) {
    using V = TokenBotView;
    // One record serves both token platforms, since both produce a `TokenBotView`.
    static Record<V> const record{"TokenBotView",
                                  {
                                      field("common", &V::common).flatten(),
                                      field("has_token", &V::has_token),
                                      field("token_from_env", &V::token_from_env),
                                      field("token_env", &V::token_env),
                                      field("run", &V::run).flatten(),
                                  }};
    return record;
}

Record<WechatBotView> const& json_record(std::type_identity<WechatBotView>) {
    using V = WechatBotView;
    static Record<V> const record{"WechatBotView",
                                  {
                                      field("common", &V::common).flatten(),
                                      field("bound", &V::bound),
                                      field("running", &V::running),
                                  }};
    return record;
}

Record<BotLoginStatus> const& json_record(std::type_identity<BotLoginStatus>) {
    using S = BotLoginStatus;
    // The optional keys "svg", "poll_id" and "error" are written only when present.
    static Record<S> const record{"BotLoginStatus",
                                  {
                                      field("status", &S::status),
                                      field("svg", &S::svg).omit_when_absent(),
                                      field("poll_id", &S::poll_id).omit_when_absent(),
                                      field("error", &S::error).omit_when_absent(),
                                  }};
    return record;
}

Record<FeishuLoginStatus> const& json_record(std::type_identity<FeishuLoginStatus>) {
    using S = FeishuLoginStatus;
    static Record<S> const record{"FeishuLoginStatus",
                                  {
                                      field("status", &S::status),
                                      field("svg", &S::svg).omit_when_absent(),
                                      field("poll_id", &S::poll_id).omit_when_absent(),
                                      field("user_code", &S::user_code).omit_when_absent(),
                                      field("expire_in", &S::expire_in).omit_when_absent(),
                                      field("error", &S::error).omit_when_absent(),
                                  }};
    return record;
}

Record<FeishuLoginPoll> const& json_record(std::type_identity<FeishuLoginPoll>) {
    static Record<FeishuLoginPoll> const record{"FeishuLoginPoll",
                                                {
                                                    field("status", &FeishuLoginPoll::status),
                                                    field("error", &FeishuLoginPoll::error).omit_when_absent(),
                                                }};
    return record;
}

Record<BotQrcode> const& json_record(std::type_identity<BotQrcode>) {
    static Record<BotQrcode> const record{"BotQrcode",
                                          {
                                              field("qrcode", &BotQrcode::qrcode),
                                              field("qrcode_img_content", &BotQrcode::qrcode_img_content),
                                              field("url", &BotQrcode::url),
                                          }};
    return record;
}

Record<QrcodeStatus> const& json_record(std::type_identity<QrcodeStatus>) {
    static Record<QrcodeStatus> const record{"QrcodeStatus",
                                             {
                                                 field("status", &QrcodeStatus::status),
                                                 field("bot_token", &QrcodeStatus::bot_token),
                                                 field("baseurl", &QrcodeStatus::baseurl),
                                             }};
    return record;
}

Record<GetUpdates> const& json_record(std::type_identity<GetUpdates>) {
    static Record<GetUpdates> const record{"GetUpdates",
                                           {
                                               field("msgs", &GetUpdates::msgs).or_default(),
                                               field("get_updates_buf", &GetUpdates::get_updates_buf),
                                           }};
    return record;
}

Record<QqTokenResp> const& json_record(std::type_identity<QqTokenResp>) {
    // This record and the `FeishuTokenResp` record share the name "TokenResp", even though they
    // describe two different response types.
    static Record<QqTokenResp> const record{"TokenResp",
                                            {
                                                field("access_token", &QqTokenResp::access_token),
                                                field("expires_in", &QqTokenResp::expires_in).or_default(),
                                            }};
    return record;
}

Record<FeishuTokenResp> const& json_record(std::type_identity<FeishuTokenResp>) {
    using T = FeishuTokenResp;
    // Only "code" carries no `or_default`. "msg", the token and "expire" carry one.
    static Record<T> const record{"TokenResp",
                                  {
                                      field("code", &T::code),
                                      field("msg", &T::msg).or_default(),
                                      field("tenant_access_token", &T::tenant_access_token).or_default(),
                                      field("expire", &T::expire).or_default(),
                                  }};
    return record;
}

Record<Payload> const& json_record(std::type_identity<Payload>) {
    static Record<Payload> const record{"Payload",
                                        {
                                            field("op", &Payload::op),
                                            field("s", &Payload::s),
                                            field("t", &Payload::t),
                                            field("d", &Payload::d),
                                        }};
    return record;
}

Record<Old> const& json_record(std::type_identity<Old>) {
    // Its only key is "working_dir".
    static Record<Old> const record{"Old", {field("working_dir", &Old::working_dir)}};
    return record;
}

Record<ClientConfig> const& json_record(std::type_identity<ClientConfig>) {
    static Record<ClientConfig> const record{"ClientConfig",
                                             {field("PingInterval", &ClientConfig::ping_interval).or_default()}};
    return record;
}

} // namespace korvane::forms
