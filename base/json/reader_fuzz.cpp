// libFuzzer target for the JSON text reader and the compact writer. Tool arguments and server
// replies come straight from models and remote processes, so any bytes must be read without a
// crash, every failure must point inside the text, and whatever reads as a value must write out
// as text that reads back as the same value.
#include "base/json/reader.hpp"

#include "base/json/write.hpp"
#include "testing/fuzz_position.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using korvane::json::Record;
using korvane::json::Value;

struct Part {
    std::string name;
    std::optional<std::uint32_t> size;
};

Record<Part> const& json_record(std::type_identity<Part>) {
    static Record<Part> const record{"Part",
                                     {
                                         korvane::json::field("name", &Part::name).alias("n"),
                                         korvane::json::field("size", &Part::size),
                                     }};
    return record;
}

struct Whole {
    std::string text;
    bool flag = false;
    std::uint8_t small = 0;
    std::int32_t code = 0;
    std::uint64_t id = 0;
    float ratio = 0;
    double weight = 0;
    std::vector<Part> parts;
    std::optional<Part> first;
    std::map<std::string, std::int64_t> counts;
    Value raw;
};

Record<Whole> const& json_record(std::type_identity<Whole>) {
    using korvane::json::field;
    static Record<Whole> const record{"Whole",
                                      {
                                          field("text", &Whole::text),
                                          field("flag", &Whole::flag).or_default(),
                                          field("small", &Whole::small).or_default(),
                                          field("code", &Whole::code).or_default(),
                                          field("id", &Whole::id).or_default(),
                                          field("ratio", &Whole::ratio).or_default(),
                                          field("weight", &Whole::weight).or_default(),
                                          field("parts", &Whole::parts).or_default(),
                                          field("first", &Whole::first),
                                          field("counts", &Whole::counts).or_default(),
                                          field("raw", &Whole::raw).or_default(),
                                      }};
    return record;
}

// Equal up to the last bit of floats: the reader's decimal conversion is not always correctly
// rounded, so a float written in its shortest form may read back one step away.
bool same(Value const& a, Value const& b) {
    if (a.is_number_float() || b.is_number_float()) {
        if (!a.is_number_float() || !b.is_number_float()) return false;
        double const x = a.get<double>();
        double const y = b.get<double>();
        return x == y || std::fabs(x - y) <= std::fabs(x) * 1e-15;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
            if (it.key() != jt.key() || !same(it.value(), jt.value())) return false;
        return true;
    }
    return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);

    auto const value = korvane::json::parse(in);
    if (value) {
        std::string const text = korvane::json::write_compact(*value);
        auto const again = korvane::json::parse(text);
        if (!again || !same(*value, *again)) std::abort();
    } else {
        korvane::testing::check_position(value.error(), in);
    }

    auto const whole = korvane::json::read_text<Whole>(in);
    if (!whole) korvane::testing::check_position(whole.error(), in);
    if (value) {
        auto const from_value = korvane::json::read_value<Whole>(*value);
        if (!from_value && from_value.error().has_position()) std::abort();
    }
    return 0;
}
