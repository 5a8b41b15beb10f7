// The library's one error type: ten kinds with fixed message templates, returned as values,
// plus the two exceptions that are not values (a broken internal invariant, and an allocation
// that cannot be satisfied). Only the Python boundary ever catches those exceptions.
#pragma once

#include <cstdint>
#include <expected>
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

// Name of a kind as it appears in diagnostics ("InvalidSpin", ...).
const char *kind_name(ErrorKind kind) noexcept;

class MorvexError {
public:
    static MorvexError invalid_spin(std::int32_t value);
    static MorvexError triangle_violation(std::int32_t j1, std::int32_t j2, std::int32_t j3);
    static MorvexError invalid_magnetic_number(std::int32_t j, std::int32_t m);
    static MorvexError invalid_contraction(std::string text);
    static MorvexError edge_not_found(std::string text);
    static MorvexError incompatible_edges(std::int32_t j1, std::int32_t j2);
    static MorvexError invalid_cgt_spec(std::string text);
    static MorvexError dimension_mismatch(std::string expected, std::string actual);
    static MorvexError index_out_of_bounds(std::uint64_t index, std::uint64_t count);
    static MorvexError cache_error(std::string text);

    ErrorKind kind() const noexcept { return kind_; }
    // The kind's message with its fields filled in ("Invalid spin quantum number: -1").
    std::string message() const;
    // The kind's name followed by its fields, for fatal-error reports only.
    std::string diagnostic() const;

    // Fields, by position in the kind's field list. Integer fields are widened to 64 bits.
    std::int64_t int_field(int i) const noexcept { return ints_[i]; }
    const std::string &text_field(int i) const noexcept { return i == 0 ? text0_ : text1_; }

    bool operator==(const MorvexError &) const = default;

private:
    MorvexError(ErrorKind kind) : kind_(kind) {}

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
[[noreturn]] void fatal(const std::string &text,
                        std::source_location where = std::source_location::current());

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
