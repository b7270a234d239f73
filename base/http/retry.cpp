#include "base/http/retry.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "base/text/utf8.hpp"

namespace korvane::http {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kShortDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads fixed-width fields off the front of a date text; any mismatch leaves it failed.
class DateReader {
public:
    explicit DateReader(std::string_view text) : rest_(text) {}

    bool ok() const { return ok_; }
    bool at_end() const { return ok_ && rest_.empty(); }

    void literal(std::string_view expected) {
        if (ok_ && rest_.starts_with(expected))
            rest_.remove_prefix(expected.size());
        else
            ok_ = false;
    }

    // Exactly `width` digits; a leading space stands for a zero when `space_padded`.
    int digits(std::size_t width, bool space_padded = false) {
        if (!ok_ || rest_.size() < width) {
            ok_ = false;
            return 0;
        }
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            char const c = rest_[i];
            if (c == ' ' && space_padded && i == 0 && width > 1) continue;
            if (c < '0' || c > '9') {
                ok_ = false;
                return 0;
            }
            value = value * 10 + (c - '0');
        }
        rest_.remove_prefix(width);
        return value;
    }

    // One of `names`; its index.
    template <std::size_t N>
    int name(std::array<std::string_view, N> const& names) {
        if (ok_) {
            for (std::size_t i = 0; i < N; ++i) {
                if (rest_.starts_with(names[i])) {
                    rest_.remove_prefix(names[i].size());
                    return static_cast<int>(i);
                }
            }
        }
        ok_ = false;
        return 0;
    }

    // "hh:mm:ss".
    void time_of_day(int& hour, int& minute, int& second) {
        hour = digits(2);
        literal(":");
        minute = digits(2);
        literal(":");
        second = digits(2);
    }

private:
    std::string_view rest_;
    bool ok_ = true;
};

std::optional<sys_seconds> make_time(int y, int mon, int d, int h, int min, int s) {
    year_month_day const date{year(y), month(static_cast<unsigned>(mon)), day(static_cast<unsigned>(d))};
    if (!date.ok() || h > 23 || min > 59 || s > 59) return std::nullopt;
    return sys_days(date) + hours(h) + minutes(min) + seconds(s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<sys_seconds> imf_fixdate(std::string_view text) {
    DateReader r(text);
    r.name(kShortDays);
    r.literal(", ");
    int const d = r.digits(2);
    r.literal(" ");
    int const mon = r.name(kMonths) + 1;
    r.literal(" ");
    int const y = r.digits(4);
    r.literal(" ");
    int h = 0, min = 0, s = 0;
    r.time_of_day(h, min, s);
    r.literal(" GMT");
    if (!r.at_end()) return std::nullopt;
    return make_time(y, mon, d, h, min, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<sys_seconds> rfc850_date(std::string_view text) {
    DateReader r(text);
    r.name(kLongDays);
    r.literal(", ");
    int const d = r.digits(2);
    r.literal("-");
    int const mon = r.name(kMonths) + 1;
    r.literal("-");
    int const yy = r.digits(2);
    r.literal(" ");
    int h = 0, min = 0, s = 0;
    r.time_of_day(h, min, s);
    r.literal(" GMT");
    if (!r.at_end()) return std::nullopt;
    // Two-digit years: 70..99 are the 1900s, the rest this century.
    return make_time(yy < 70 ? 2000 + yy : 1900 + yy, mon, d, h, min, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<sys_seconds> asctime_date(std::string_view text) {
    DateReader r(text);
    r.name(kShortDays);
    r.literal(" ");
    int const mon = r.name(kMonths) + 1;
    r.literal(" ");
    int const d = r.digits(2, /*space_padded=*/true);
    r.literal(" ");
    int h = 0, min = 0, s = 0;
    r.time_of_day(h, min, s);
    r.literal(" ");
    int const y = r.digits(4);
    if (!r.at_end()) return std::nullopt;
    return make_time(y, mon, d, h, min, s);
}

bool visible_ascii_or_tab(std::string_view value) {
    for (char const c : value) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return true;
}

std::optional<std::uint64_t> decimal_seconds(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

std::optional<sys_seconds> parse_http_date(std::string_view text) {
    if (auto t = imf_fixdate(text)) return t;
    if (auto t = rfc850_date(text)) return t;
    return asctime_date(text);
}

std::optional<std::uint64_t> retry_after(Headers const& headers, system_clock::time_point now) {
    auto value = find_header(headers, "Retry-After");
    if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
    std::string_view const trimmed = text::trim(*value);
    if (auto secs = decimal_seconds(trimmed)) return secs;
    auto const date = parse_http_date(trimmed);
    if (!date) return std::nullopt;
    if (*date <= now) return 0;
    return static_cast<std::uint64_t>(duration_cast<seconds>(*date - now).count());
}

std::optional<std::uint64_t> retry_after(Headers const& headers) {
    return retry_after(headers, system_clock::now());
}

bool is_retryable_status(std::uint16_t status) {
    switch (status) {
        case 408:
        case 425:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
        case 529:
            return true;
        default:
            return false;
    }
}

bool is_dropped_connection(HttpError const& error) {
    switch (error.os_error) {
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

bool is_transport_interruption(HttpError const& error) {
    return error.kind == HttpErrorKind::Interrupted || is_dropped_connection(error);
}

bool mentions_tls_decrypt_error(HttpError const& error) {
    // The first three are how rustls-based clients name it, the last two how OpenSSL does.
    static constexpr std::array<std::string_view, 5> markers{
        "BadRecordMac", "DecryptError", "cannot decrypt peer's message", "bad record mac", "decrypt error"};
    for (std::string_view marker : markers) {
        if (error.message.find(marker) != std::string::npos) return true;
    }
    return false;
}

bool arose_while_connecting(HttpError const& error) {
    return error.kind == HttpErrorKind::Connect || error.kind == HttpErrorKind::Tls ||
           error.kind == HttpErrorKind::Timeout;
}

bool is_retryable_transport_error(HttpError const& error) {
    return arose_while_connecting(error) || error.kind == HttpErrorKind::HeaderTimeout ||
           is_transport_interruption(error) || mentions_tls_decrypt_error(error);
}

std::optional<std::string_view> transport_interruption_kind(HttpError const& error) {
    if (is_transport_interruption(error)) return kStreamTransportInterrupted;
    return std::nullopt;
}

} // namespace korvane::http
