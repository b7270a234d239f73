#include "base/http/retry.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

using namespace std::chrono;

// 1994-11-06 08:49:37 UTC, the example date of HTTP/1.1.
sys_seconds const kExampleDate = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);

TEST(ParseHttpDate, ReadsTheThreeFormsAndNothingElse) {
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), kExampleDate);
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), kExampleDate);
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), kExampleDate);
    EXPECT_EQ(parse_http_date("Tue, 01 Jan 2030 00:00:00 GMT"), sys_days(year(2030) / January / 1));
    // Two-digit years below 70 are this century.
    EXPECT_EQ(parse_http_date("Tuesday, 01-Jan-30 00:00:00 GMT"), sys_days(year(2030) / January / 1));
    for (std::string_view bad : {"", "soon", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT ",
                                 "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                                 "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun Nov 6 08:49:37 1994"})
        EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
}

TEST(RetryAfter, SecondsOrDateElseNone) {
    system_clock::time_point const now = kExampleDate;
    struct Case {
        std::string_view value;
        std::optional<std::uint64_t> seconds;
    };
    Case const cases[] = {
        {"120", 120},
        {" 7 ", 7},
        {"\t7", 7},
        {"+5", 5},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {"12\x80", std::nullopt},
        {"12\r", std::nullopt},
        {"Sun, 06 Nov 1994 08:51:37 GMT", 120},
        {"Sunday, 06-Nov-94 08:50:37 GMT", 60},
        {"Sun Nov  6 08:49:47 1994", 10},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"Sat, 05 Nov 1994 08:49:37 GMT", 0},
    };
    for (auto const& c : cases) {
        Headers const headers{{"Content-Type", "text/plain"}, {"retry-after", std::string(c.value)}};
        EXPECT_EQ(retry_after(headers, now), c.seconds) << c.value;
    }
    EXPECT_EQ(retry_after(Headers{{"Content-Type", "text/plain"}}, now), std::nullopt);
    // A date's fraction of a second still counts down from now.
    EXPECT_EQ(retry_after(Headers{{"Retry-After", "Sun, 06 Nov 1994 08:51:37 GMT"}}, now + milliseconds(300)), 119u);
}

TEST(RetryableStatus, OnlyTheTransientOnes) {
    for (std::uint16_t status : {408, 425, 429, 500, 502, 503, 504, 529})
        EXPECT_TRUE(is_retryable_status(status)) << status;
    for (std::uint16_t status : {200, 301, 400, 401, 403, 404, 413, 501, 505, 530})
        EXPECT_FALSE(is_retryable_status(status)) << status;
}

TEST(TransportClasses, FollowKindErrnoAndDecryptText) {
    struct Case {
        HttpError error;
        bool dropped;
        bool interruption;
        bool decrypt;
        bool retryable;
    };
    Case const cases[] = {
        {{HttpErrorKind::Interrupted, "Recv failure: Connection reset by peer", ECONNRESET}, true, true, false, true},
        {{HttpErrorKind::Interrupted, "transfer closed with 90 bytes remaining to read", 0}, false, true, false, true},
        {{HttpErrorKind::Interrupted, "Send failure: Broken pipe", EPIPE}, true, true, false, true},
        {{HttpErrorKind::Connect, "Failed to connect: Connection refused", ECONNREFUSED}, false, false, false, true},
        {{HttpErrorKind::Timeout, "Connection timed out after 30001 milliseconds", 0}, false, false, false, true},
        {{HttpErrorKind::HeaderTimeout, "no response headers", 0}, false, false, false, true},
        {{HttpErrorKind::Tls, "SSL certificate problem: unable to get local issuer certificate", 0},
         false,
         false,
         false,
         true},
        {{HttpErrorKind::Other, "OpenSSL SSL_read: decryption failed or bad record mac", 0}, false, false, true, true},
        {{HttpErrorKind::Other, "received fatal alert: DecryptError", 0}, false, false, true, true},
        {{HttpErrorKind::Other, "cannot decrypt peer's message", 0}, false, false, true, true},
        {{HttpErrorKind::Protocol, "Weird server reply", 0}, false, false, false, false},
        {{HttpErrorKind::Cancelled, "request was cancelled", 0}, false, false, false, false},
        {{HttpErrorKind::InvalidRequest, "not an absolute URL", 0}, false, false, false, false},
        {{HttpErrorKind::BodyTimeout, "stream idle timeout", 0}, false, false, false, false},
        {{HttpErrorKind::Build, "cannot read the trust roots file", 0}, false, false, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error.message);
        EXPECT_EQ(is_dropped_connection(c.error), c.dropped);
        EXPECT_EQ(is_transport_interruption(c.error), c.interruption);
        EXPECT_EQ(mentions_tls_decrypt_error(c.error), c.decrypt);
        EXPECT_EQ(is_retryable_transport_error(c.error), c.retryable);
        EXPECT_EQ(transport_interruption_kind(c.error),
                  c.interruption ? std::optional<std::string_view>("stream_transport_interrupted") : std::nullopt);
    }
}

} // namespace
} // namespace korvane::http
