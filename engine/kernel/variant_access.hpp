// The typed access that the kernel's tagged records share. A record such as `EngineEvent` nests
// its alternatives, holds one of them in `value` (a std::variant named `Value`) and converts from
// any of them; deriving from VariantAccess<Record> gives it `get_if<T>()` and `is<T>()`. The record
// keeps `value` and its converting constructor itself: its nested alternatives are not declared
// yet where the base class is named.
#pragma once

#include <variant>

namespace nimbrell {

template <class Record>
class VariantAccess {
public:
    // The alternative of type T, or null.
    template <class T>
    [[nodiscard]] T* get_if() {
        return std::get_if<T>(&record().value);
    }
    template <class T>
    [[nodiscard]] T const* get_if() const {
        return std::get_if<T>(&record().value);
    }
    // Whether the record holds alternative T.
    template <class T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(record().value);
    }

    // Holds no state: records compare by their `value`.
    friend bool operator==(VariantAccess const&, VariantAccess const&) = default;

private:
    Record& record() { return static_cast<Record&>(*this); }
    Record const& record() const { return static_cast<Record const&>(*this); }
};

} // namespace nimbrell
