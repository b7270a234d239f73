#include "engine/capabilities/provider/wire_dump.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>

#include "base/io/atomic_file.hpp"
#include "base/io/fd.hpp"
#include "base/text/utf8.hpp"

namespace nimbrell::provider {

namespace text = korvane::text;

namespace {

// One counter for the whole process: concurrent dumps never share a number.
std::atomic<std::uint64_t> wire_dump_sequence{0};

std::string label_for_file_name(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    while (!label.empty()) {
        std::string_view const unit = text::cut_chars(label, 1);
        char const c = unit.front();
        bool const keep = unit.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                               (c >= '0' && c <= '9') || c == '-' || c == '.');
        out += keep ? c : '_';
        label.remove_prefix(unit.size());
    }
    return out;
}

std::string wall_clock_text() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return {};
    auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos % 1'000'000'000));
    return std::to_string(nanos / 1'000'000'000) + fraction;
}

} // namespace

void wire_dump(std::optional<std::filesystem::path> const& folder, std::string_view label,
               korvane::json::Value const& body, korvane::http::EnvLookup const& env) {
    try {
        if (env("NIMBRELL_WIRE_DUMP") != std::optional<std::string>("1")) return;
        if (!folder) return;
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
        if (ec) return;
        std::string const time = wall_clock_text();
        std::uint64_t const sequence = wire_dump_sequence.fetch_add(1);
        char number[32];
        std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(sequence));
        std::string const name = std::string(number) + "-" + time + "-" + label_for_file_name(label) + ".req.json";
        std::string const pretty = body.dump(2);
        // A dump holds the whole conversation: readable by its owner only, from its creation on.
        // Its name is new, so an existing file (or a link planted under that name) is never
        // written through.
        std::string const path = (*folder / name).string();
        korvane::io::UniqueFd file(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, korvane::io::secret_file_mode));
        if (file.valid()) (void)korvane::io::write_all(file.get(), pretty);
    } catch (...) {
        // A dump is a debugging aid: it never fails or delays the request it belongs to.
    }
}

} // namespace nimbrell::provider
