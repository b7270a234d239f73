// Structured diagnostic records of the provider clients: a level, a message and named fields,
// optionally written inside a span (a named scope whose fields every record inside inherits).
//
// Records go to a `DiagnosticSink` that the owner of a provider attaches through its
// configuration; without one they are dropped after a single null check, so the clients can mark
// every streamed event without formatting anything. The sink sees only what the clients put into
// fields: no request header, API key or body text is ever a field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrell::diag {

// How much a record matters.
enum class Level : std::uint8_t { Debug, Info, Warn };

// The value of one field.
using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, bool>;

// One named field.
struct Field {
    std::string name;
    FieldValue value;
    friend bool operator==(Field const&, Field const&) = default;
};

// A named scope; records written inside it carry its name and fields.
struct Span {
    std::string name;
    std::vector<Field> fields;
    friend bool operator==(Span const&, Span const&) = default;
};

// One written record.
struct Record {
    Level level = Level::Info;
    std::string message;
    std::vector<Field> fields;
    std::shared_ptr<Span const> span; // null outside any span
};

// Where records go. Must be safe to call from any thread.
class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    // Whether records of this level are wanted at all; the clients skip building them otherwise.
    [[nodiscard]] virtual bool wants(Level level) const = 0;
    // Takes one record.
    virtual void write(Record record) = 0;
};

// Writes a record to `sink` when there is one and it wants the level.
void write(DiagnosticSink* sink, Level level, std::string_view message, std::vector<Field> fields,
           std::shared_ptr<Span const> span = nullptr);

// The text of a field value, for tests and simple sinks ("true", "42", the string as it is).
[[nodiscard]] std::string to_text(FieldValue const& value);

// The value of the first field named `name` of a record, looking at the record's own fields and
// then its span's; null when there is none.
[[nodiscard]] FieldValue const* find_field(Record const& record, std::string_view name);

} // namespace nimbrell::diag
