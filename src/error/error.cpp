// Message templates and diagnostic forms of MorvexError, kept in one table-like switch so that
// every text the library can produce for a kind lives in one place.
#include "error/error.hpp"

#include <cstdio>

namespace morvex {

const char *kind_name(ErrorKind kind) noexcept {
    switch (kind) {
    case ErrorKind::InvalidSpin: return "InvalidSpin";
    case ErrorKind::TriangleViolation: return "TriangleViolation";
    case ErrorKind::InvalidMagneticNumber: return "InvalidMagneticNumber";
    case ErrorKind::InvalidContraction: return "InvalidContraction";
    case ErrorKind::EdgeNotFound: return "EdgeNotFound";
    case ErrorKind::IncompatibleEdges: return "IncompatibleEdges";
    case ErrorKind::InvalidCGTSpec: return "InvalidCGTSpec";
    case ErrorKind::DimensionMismatch: return "DimensionMismatch";
    case ErrorKind::IndexOutOfBounds: return "IndexOutOfBounds";
    case ErrorKind::CacheError: return "CacheError";
    }
    return "Unknown";
}

MorvexError MorvexError::invalid_spin(std::int32_t value) {
    MorvexError e(ErrorKind::InvalidSpin);
    e.ints_[0] = value;
    return e;
}
MorvexError MorvexError::triangle_violation(std::int32_t j1, std::int32_t j2, std::int32_t j3) {
    MorvexError e(ErrorKind::TriangleViolation);
    e.ints_[0] = j1;
    e.ints_[1] = j2;
    e.ints_[2] = j3;
    return e;
}
MorvexError MorvexError::invalid_magnetic_number(std::int32_t j, std::int32_t m) {
    MorvexError e(ErrorKind::InvalidMagneticNumber);
    e.ints_[0] = j;
    e.ints_[1] = m;
    return e;
}
MorvexError MorvexError::invalid_contraction(std::string text) {
    MorvexError e(ErrorKind::InvalidContraction);
    e.text0_ = std::move(text);
    return e;
}
MorvexError MorvexError::edge_not_found(std::string text) {
    MorvexError e(ErrorKind::EdgeNotFound);
    e.text0_ = std::move(text);
    return e;
}
MorvexError MorvexError::incompatible_edges(std::int32_t j1, std::int32_t j2) {
    MorvexError e(ErrorKind::IncompatibleEdges);
    e.ints_[0] = j1;
    e.ints_[1] = j2;
    return e;
}
MorvexError MorvexError::invalid_cgt_spec(std::string text) {
    MorvexError e(ErrorKind::InvalidCGTSpec);
    e.text0_ = std::move(text);
    return e;
}
MorvexError MorvexError::dimension_mismatch(std::string expected, std::string actual) {
    MorvexError e(ErrorKind::DimensionMismatch);
    e.text0_ = std::move(expected);
    e.text1_ = std::move(actual);
    return e;
}
MorvexError MorvexError::index_out_of_bounds(std::uint64_t index, std::uint64_t count) {
    MorvexError e(ErrorKind::IndexOutOfBounds);
    // Stored bit for bit; read back as unsigned by message().
    e.ints_[0] = static_cast<std::int64_t>(index);
    e.ints_[1] = static_cast<std::int64_t>(count);
    return e;
}
MorvexError MorvexError::cache_error(std::string text) {
    MorvexError e(ErrorKind::CacheError);
    e.text0_ = std::move(text);
    return e;
}

std::string MorvexError::message() const {
    switch (kind_) {
    case ErrorKind::InvalidSpin: return str_cat("Invalid spin quantum number: ", ints_[0]);
    case ErrorKind::TriangleViolation:
        return str_cat("Triangle inequality violated: j1=", ints_[0], ", j2=", ints_[1], ", j3=", ints_[2]);
    case ErrorKind::InvalidMagneticNumber:
        return str_cat("Magnetic number ", ints_[1], " out of range for spin J=", ints_[0]);
    case ErrorKind::InvalidContraction: return "Invalid contraction: " + text0_;
    case ErrorKind::EdgeNotFound: return "Edge ID not found: " + text0_;
    case ErrorKind::IncompatibleEdges:
        return str_cat("Incompatible edge spins for contraction: J1=", ints_[0], ", J2=", ints_[1]);
    case ErrorKind::InvalidCGTSpec: return "Invalid CG specification: " + text0_;
    case ErrorKind::DimensionMismatch: return str_cat("Tensor shape mismatch: expected ", text0_, ", got ", text1_);
    case ErrorKind::IndexOutOfBounds:
        return str_cat("Edge index ", static_cast<std::uint64_t>(ints_[0]), " out of bounds (number of edges: ", static_cast<std::uint64_t>(ints_[1]), ")");
    case ErrorKind::CacheError: return "Cache error: " + text0_;
    }
    return "Unknown error";
}

std::string MorvexError::diagnostic() const {
    const char *name = kind_name(kind_);
    switch (kind_) {
    case ErrorKind::InvalidSpin: return str_cat(name, "(", ints_[0], ")");
    case ErrorKind::TriangleViolation: return str_cat(name, "(", ints_[0], ", ", ints_[1], ", ", ints_[2], ")");
    case ErrorKind::InvalidMagneticNumber: return str_cat(name, " { j: ", ints_[0], ", m: ", ints_[1], " }");
    case ErrorKind::IncompatibleEdges: return str_cat(name, "(", ints_[0], ", ", ints_[1], ")");
    case ErrorKind::IndexOutOfBounds:
        return str_cat(name, "(", static_cast<std::uint64_t>(ints_[0]), ", ", static_cast<std::uint64_t>(ints_[1]), ")");
    case ErrorKind::DimensionMismatch:
        return str_cat(name, " { expected: \"", text0_, "\", actual: \"", text1_, "\" }");
    case ErrorKind::InvalidContraction:
    case ErrorKind::EdgeNotFound:
    case ErrorKind::InvalidCGTSpec:
    case ErrorKind::CacheError: return str_cat(name, "(\"", text0_, "\")");
    }
    return name;
}

FatalError::FatalError(const std::string &text, std::source_location where)
    : std::runtime_error(text), where_(where) {}

void fatal(const std::string &text, std::source_location where) {
    std::fprintf(stderr, "morvex: fatal internal error at %s:%u: %s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), text.c_str());
    std::fflush(stderr);
    throw FatalError(text, where);
}

} // namespace morvex
