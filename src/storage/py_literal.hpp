// A bounded parser for Python literals, as far as an NPY header can hold them: the NPY reader
// gets a dictionary display from untrusted bytes, and Python's own rules decide what it accepts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morvex {

// One parsed Python literal. Only what an NPY header can meaningfully hold is kept in detail;
// lists, sets and nested dictionaries are parsed (Python would accept them) but only their kind
// is recorded.
struct PyLiteral {
    enum class Kind { Str, Bool, None, Int, Tuple, List, Set, Dict } kind = Kind::None;
    std::string str;
    bool boolean = false;
    std::uint64_t magnitude = 0; // Int: absolute value, valid unless `huge`
    bool negative = false;
    bool huge = false;            // Int beyond 64 bits
    std::vector<PyLiteral> items; // Tuple elements; Dict keys and values, alternating
};

// Parses `text` as one Python literal with surrounding whitespace and comments. Never reads
// outside `text`; nesting beyond 64 levels is refused. Failures carry an ASCII description.
std::expected<PyLiteral, std::string> parse_py_literal(std::string_view text);

// "a string", "a tuple", ...: the kind of a literal as error descriptions name it.
const char *kind_text(PyLiteral::Kind kind) noexcept;

// A short printable rendering of header text for error descriptions (which must stay ASCII).
std::string quoted(std::string_view s);

} // namespace morvex
