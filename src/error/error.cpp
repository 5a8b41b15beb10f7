// The table of error kinds: each kind's core message and what the Python module raises for it,
// one row per kind, and the one formatter that fills in their fields.
#include "error/error.hpp"

#include <cstdio>
#include <iterator>

namespace morvex {

namespace {

// In a template, {iN} is the N-th integer field, {uN} the same field read as unsigned 64-bit, {tN}
// the N-th text field. The Python texts differ from the core messages on purpose: Python callers
// match the exception texts the module has always raised.
struct ErrorKindRow {
    ErrorKind kind;
    const char *message;
    PythonException python;
    const char *python_text;
};

// Two lines a row: the core message above the Python exception and text.
// clang-format off
constexpr ErrorKindRow ERROR_KINDS[] = {
    {ErrorKind::InvalidSpin, "Invalid spin quantum number: {i0}",
     PythonException::ValueError, "Invalid spin value: {i0}"},
    {ErrorKind::TriangleViolation, "Triangle inequality violated: j1={i0}, j2={i1}, j3={i2}",
     PythonException::ValueError, "Triangle inequality violation: j1={i0}, j2={i1}, j3={i2}"},
    {ErrorKind::InvalidMagneticNumber, "Magnetic number {i1} out of range for spin J={i0}",
     PythonException::ValueError, "Invalid magnetic number {i1} for spin {i0}"},
    {ErrorKind::InvalidContraction, "Invalid contraction: {t0}",
     PythonException::ValueError, "Invalid contraction: {t0}"},
    {ErrorKind::EdgeNotFound, "Edge ID not found: {t0}",
     PythonException::RuntimeError, "Morvex error: Edge ID not found: {t0}"},
    {ErrorKind::IncompatibleEdges, "Incompatible edge spins for contraction: J1={i0}, J2={i1}",
     PythonException::RuntimeError, "Morvex error: Incompatible edge spins for contraction: J1={i0}, J2={i1}"},
    {ErrorKind::InvalidCGTSpec, "Invalid CG specification: {t0}",
     PythonException::ValueError, "Invalid CGSpec: {t0}"},
    {ErrorKind::DimensionMismatch, "Tensor shape mismatch: expected {t0}, got {t1}",
     PythonException::RuntimeError, "Morvex error: Tensor shape mismatch: expected {t0}, got {t1}"},
    {ErrorKind::IndexOutOfBounds, "Edge index {u0} out of bounds (number of edges: {u1})",
     PythonException::RuntimeError, "Morvex error: Edge index {u0} out of bounds (number of edges: {u1})"},
    {ErrorKind::CacheError, "Cache error: {t0}",
     PythonException::RuntimeError, "Cache error: {t0}"},
};
// clang-format on

// The text of unrecouplable_pair, an InvalidContraction: two edges of one direction join into no
// invariant, so the two tensors do not close into a network that fusion-tree moves can recouple.
constexpr const char *UNRECOUPLABLE_PAIR_TEXT =
    "pair {u0} joins edge {u1} of spec_a with edge {u2} of spec_b, both {t0}: two edges of one direction do "
    "not close into an invariant, so only pairs of an incoming and an outgoing edge can be recoupled";

// Every brace opens a placeholder the formatter knows: {i0}..{i2}, {u0}..{u2}, {t0} or {t1}.
constexpr bool well_formed(const char *text) {
    for (const char *p = text; *p; ++p) {
        if (*p == '}') return false;
        if (*p != '{') continue;
        const bool is_int = p[1] == 'i' || p[1] == 'u';
        if (!(is_int || p[1] == 't') || p[2] < '0' || p[2] > (is_int ? '2' : '1') || p[3] != '}') return false;
        p += 3;
    }
    return true;
}

// One row per kind, in declaration order (so that a kind is its row's index), all templates
// well formed: checked when the library is compiled.
constexpr bool table_is_sound() {
    if (std::size(ERROR_KINDS) != static_cast<std::size_t>(ErrorKind::CacheError) + 1) return false;
    for (std::size_t i = 0; i < std::size(ERROR_KINDS); ++i) {
        const ErrorKindRow &r = ERROR_KINDS[i];
        if (static_cast<std::size_t>(r.kind) != i || !well_formed(r.message) || !well_formed(r.python_text))
            return false;
    }
    return true;
}
static_assert(table_is_sound() && well_formed(UNRECOUPLABLE_PAIR_TEXT));

const ErrorKindRow &row(ErrorKind kind) noexcept { return ERROR_KINDS[static_cast<std::size_t>(kind)]; }

} // namespace

MorvexError::MorvexError(ErrorKind kind, std::initializer_list<std::int64_t> ints, std::string text0, std::string text1)
    : kind_(kind), text0_(std::move(text0)), text1_(std::move(text1)) {
    std::size_t i = 0;
    for (std::int64_t v : ints) ints_[i++] = v;
}

std::string MorvexError::format(const char *text_template) const {
    std::string out;
    for (const char *p = text_template; *p; ++p) {
        // table_is_sound() has checked that every brace opens a well-formed placeholder.
        if (*p != '{') {
            out += *p;
            continue;
        }
        const char type = p[1];
        const int n = p[2] - '0';
        if (type == 'i') out += std::to_string(ints_[n]);
        else if (type == 'u') out += std::to_string(static_cast<std::uint64_t>(ints_[n]));
        else out += n == 0 ? text0_ : text1_;
        p += 3; // now on the closing brace
    }
    return out;
}

MorvexError MorvexError::unrecouplable_pair(std::uint64_t pair, std::uint64_t edge_a, std::uint64_t edge_b,
                                            bool incoming) {
    const MorvexError fields(
        ErrorKind::InvalidContraction,
        {static_cast<std::int64_t>(pair), static_cast<std::int64_t>(edge_a), static_cast<std::int64_t>(edge_b)},
        incoming ? "incoming" : "outgoing");
    return invalid_contraction(fields.format(UNRECOUPLABLE_PAIR_TEXT));
}

std::string MorvexError::message() const { return format(row(kind_).message); }

PythonException MorvexError::python_exception() const noexcept { return row(kind_).python; }

std::string MorvexError::python_text() const { return format(row(kind_).python_text); }

FatalError::FatalError(const std::string &text, std::source_location where) : std::runtime_error(text), where_(where) {}

void fatal(const std::string &text, std::source_location where) {
    std::fprintf(stderr, "morvex: fatal internal error at %s:%u: %s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), text.c_str());
    std::fflush(stderr);
    throw FatalError(text, where);
}

} // namespace morvex
