// The library's one error type: ten kinds with fixed message templates (the table in error.cpp),
// returned as values, plus the exceptions that are not values (a broken internal invariant, an
// allocation that cannot be satisfied, an interrupt). Only the Python boundary catches those.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

namespace morvex {

namespace detail {
inline void append(std::string &out, const std::string &s) { out += s; }
inline void append(std::string &out, const char *s) { out += s; }
inline void append(std::string &out, char c) { out += c; }
template <class T>
    requires std::is_arithmetic_v<T>
void append(std::string &out, T v) { out += std::to_string(v); }
} // namespace detail

// Concatenates strings and decimal numbers: the library's one text formatter.
template <class... A>
std::string str_cat(const A &...parts) {
    std::string out;
    (detail::append(out, parts), ...);
    return out;
}

enum class ErrorKind : std::uint8_t {
    InvalidSpin,
    TriangleViolation,
    InvalidMagneticNumber,
    InvalidContraction,
    EdgeNotFound,
    IncompatibleEdges,
    InvalidCGTSpec,
    DimensionMismatch,
    IndexOutOfBounds,
    CacheError,
};

// The exception class the Python module raises for a kind.
enum class PythonException : std::uint8_t { ValueError, RuntimeError };

class MorvexError {
public:
    static MorvexError invalid_spin(std::int32_t value) { return {ErrorKind::InvalidSpin, {value}}; }
    static MorvexError triangle_violation(std::int32_t j1, std::int32_t j2, std::int32_t j3) {
        return {ErrorKind::TriangleViolation, {j1, j2, j3}};
    }
    static MorvexError invalid_magnetic_number(std::int32_t j, std::int32_t m) {
        return {ErrorKind::InvalidMagneticNumber, {j, m}};
    }
    static MorvexError invalid_contraction(std::string text) {
        return {ErrorKind::InvalidContraction, {}, std::move(text)};
    }
    // The one contraction the recoupling engine refuses: pair `pair` joins edge `edge_a` of spec_a
    // and edge `edge_b` of spec_b, both incoming (or both outgoing). Text in error.cpp.
    static MorvexError unrecouplable_pair(std::uint64_t pair, std::uint64_t edge_a, std::uint64_t edge_b,
                                          bool incoming);
    static MorvexError edge_not_found(std::string text) { return {ErrorKind::EdgeNotFound, {}, std::move(text)}; }
    static MorvexError incompatible_edges(std::int32_t j1, std::int32_t j2) {
        return {ErrorKind::IncompatibleEdges, {j1, j2}};
    }
    static MorvexError invalid_cgt_spec(std::string text) { return {ErrorKind::InvalidCGTSpec, {}, std::move(text)}; }
    static MorvexError dimension_mismatch(std::string expected, std::string actual) {
        return {ErrorKind::DimensionMismatch, {}, std::move(expected), std::move(actual)};
    }
    // Stored bit for bit in the signed fields; the message reads them back as unsigned.
    static MorvexError index_out_of_bounds(std::uint64_t index, std::uint64_t count) {
        return {ErrorKind::IndexOutOfBounds, {static_cast<std::int64_t>(index), static_cast<std::int64_t>(count)}};
    }
    static MorvexError cache_error(std::string text) { return {ErrorKind::CacheError, {}, std::move(text)}; }

    ErrorKind kind() const noexcept { return kind_; }
    // The kind's message with its fields filled in ("Invalid spin quantum number: -1").
    std::string message() const;
    // What the Python module raises for this error: the exception class and its text.
    PythonException python_exception() const noexcept;
    std::string python_text() const;

    bool operator==(const MorvexError &) const = default;

private:
    MorvexError(ErrorKind kind, std::initializer_list<std::int64_t> ints, std::string text0 = {},
                std::string text1 = {});
    // Fills the placeholders of one of the kind's templates (see the table in error.cpp).
    std::string format(const char *text_template) const;

    ErrorKind kind_;
    std::int64_t ints_[3] = {0, 0, 0};
    std::string text0_, text1_;
};

template <class T>
using Result = std::expected<T, MorvexError>;

inline std::unexpected<MorvexError> fail(MorvexError e) { return std::unexpected<MorvexError>(std::move(e)); }

// A broken internal invariant. It ends the current call only; the Python boundary turns it into
// the module's fatal-error exception after its report was written to standard error.
class FatalError : public std::runtime_error {
public:
    FatalError(const std::string &text, std::source_location where);
    const std::source_location &where() const noexcept { return where_; }

private:
    std::source_location where_;
};

// Writes the short report (source location and text) to standard error, then throws FatalError.
[[noreturn]] void fatal(const std::string &text, std::source_location where = std::source_location::current());

// A defensive check of the library's own invariant, never of the caller's input: kept visibly
// apart from validation, which returns a MorvexError (the model is SQLite's ALWAYS()). When
// `holds` is false the call ends with fatal(text). The text is built only then.
template <class Text>
inline void invariant(bool holds, Text &&text, std::source_location where = std::source_location::current()) {
    if (holds) [[likely]]
        return;
    if constexpr (std::is_invocable_v<Text>) fatal(std::string(text()), where);
    else fatal(std::string(std::forward<Text>(text)), where);
}

// A tensor that cannot be sized or allocated. Becomes Python's MemoryError.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string text) : text_(std::move(text)) {}
    const char *what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// A long computation was interrupted on request of the caller (see interrupt.hpp).
class Interrupted : public std::exception {
public:
    const char *what() const noexcept override { return "interrupted"; }
};

} // namespace morvex
