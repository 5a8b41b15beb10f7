// NPY images of float64 tensors. The writer produces one fixed layout; the reader accepts what
// NumPy itself writes for such arrays, parsing the header's Python literal with a bounded parser
// so that no input, however hostile, makes it read out of bounds or allocate beyond the image.
#include "builders/npy.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "core/interrupt.hpp"
#include "error/error.hpp"

namespace morvex {

namespace {

// The six bytes that open every NPY image; npy_header_end and parse_npy_header both compare the
// first bytes against them.
constexpr std::uint8_t MAGIC[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// Data starts at a multiple of this many bytes; NumPy uses the same alignment.
constexpr std::size_t ALIGN = 64;
// Element counts from here on are refused: their byte size (8 N) would not fit a signed 64-bit
// length, and no real cache record comes anywhere near it.
constexpr std::uint64_t MAX_ELEMENTS = std::uint64_t{1} << 60;
// Deeper nesting than any NPY header needs; it keeps the recursive parser's stack bounded.
constexpr int MAX_DEPTH = 64;

// Dimension magnitudes and byte counts held as uint64_t are cast straight to size_t, which is only
// lossless when the two have the same width.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "dimensions are read as 64-bit sizes");
// NPY records the byte order in descr; the writer always emits little-endian, so on a big-endian
// host every element is rearranged on the way in and out.
constexpr bool NATIVE_BIG = std::endian::native == std::endian::big;

// Writes the low `bytes` bytes of v, least significant first; for example, a length of 118 with
// bytes=2 becomes 0x76 0x00.
void put_le(std::uint8_t *p, std::uint64_t v, int bytes) noexcept {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Inverse of put_le; bytes must be at most 8.
std::uint64_t get_le(const std::uint8_t *p, int bytes) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

// Copies one element's 8 bytes, reversing them when the stored order is not the host's.
inline double load_double(const std::uint8_t *p, bool swap) noexcept {
    std::uint64_t bits;
    // memcpy reads the 8 bytes whatever the alignment of p and without aliasing a uint8_t buffer
    // as a double.
    std::memcpy(&bits, p, 8);
    if (swap) bits = __builtin_bswap64(bits);
    return std::bit_cast<double>(bits);
}

// Encodes one code point as UTF-8 in 1 to 4 bytes; for example, 0xE9 gives 0xC3 0xA9. The \U path
// rejects code points above 0x10FFFF before calling it, and the other escapes cannot exceed
// 0xFFFF.
void append_utf8(std::string &out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A short printable rendering of header text for error descriptions (which must stay ASCII).
std::string quoted(std::string_view s) {
    constexpr std::size_t LIMIT = 40;
    std::string out = "'";
    for (std::size_t i = 0; i < s.size() && i < LIMIT; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Printable ASCII other than backslash and quote is kept, and every other byte becomes
        // \xHH, so a newline shows as \x0a and the message stays ASCII.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            const char *hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (s.size() > LIMIT) out += "...";
    return out + "'";
}

// One parsed Python literal. Only what an NPY header can meaningfully hold is kept in detail;
// lists, sets and nested dictionaries are parsed (Python would accept them) but only their kind
// is recorded.
struct Value {
    enum class Kind { Str, Bool, None, Int, Tuple, List, Set, Dict } kind = Kind::None;
    std::string str;
    bool boolean = false;
    std::uint64_t magnitude = 0;  // Int: absolute value, valid unless `huge`
    bool negative = false;
    bool huge = false;            // Int beyond 64 bits
    std::vector<Value> items;     // Tuple elements; Dict keys and values, alternating
};

// Recursive-descent parser for the subset of Python literal syntax that can appear in an NPY
// header: strings (either quote, triple quotes, u/r prefixes, escapes, implicit concatenation),
// True/False/None, integers (any base, underscores, one sign), tuples, lists, sets and dicts,
// with whitespace, comments and line continuations anywhere between tokens. Every access is
// bounds-checked against the text; the first failure stops the parse with a description.
class LiteralParser {
public:
    // The parser keeps only a view, so the header text must outlive it.
    explicit LiteralParser(std::string_view text) : s_(text) {}

    // The whole text must be one literal: leading lines are checked by skip_leading, and trailing
    // spaces and comments are skipped, so anything else after the value is refused with its
    // offset.
    std::expected<Value, std::string> parse() {
        Value v;
        if (!skip_leading() || !value(v, 0)) return std::unexpected(err_);
        skip_space();
        if (i_ != s_.size()) return std::unexpected(str_cat("unexpected text at offset ", i_, " of the header"));
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::string err_;

    // Only the first message is kept, so an inner failure is not overwritten by the generic
    // message of an outer caller; it returns false so that callers can write `return fail(...)`.
    bool fail(std::string text) {
        if (err_.empty()) err_ = std::move(text);
        return false;
    }
    bool at_end() const noexcept { return i_ >= s_.size(); }
    // Past the end it yields '\0'; parse_npy_header refuses headers containing NUL before parsing,
    // so '\0' never stands for a real character.
    char peek(std::size_t ahead = 0) const noexcept { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
    static bool is_ident(char c) noexcept {
        // Bytes from 0x80 up count as identifier characters, so a non-ASCII name in a version 3
        // header is read whole and refused as an unexpected name.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80;
    }

    void skip_space() noexcept {
        while (!at_end()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r') {
                ++i_;
            } else if (c == '\\' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'))) {
                // A backslash directly before LF or CRLF joins the lines; a backslash followed by
                // anything else ends the skip, and value then refuses it as an unexpected
                // character.
                i_ += peek(1) == '\n' ? 2 : 3;
            } else if (c == '#') {
                while (!at_end() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
            } else {
                break;
            }
        }
    }

    // Before the literal: spaces and tabs on the first line, then blank or comment lines. A later
    // line that starts with whitespace would be an indented line, which Python refuses.
    bool skip_leading() {
        bool first_line = true;
        for (;;) {
            const std::size_t line_start = i_;
            while (peek() == ' ' || peek() == '\t' || peek() == '\f') ++i_;
            if (peek() == '#')
                while (!at_end() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
            if (peek() == '\n' || peek() == '\r') {
                i_ += peek() == '\r' && peek(1) == '\n' ? 2 : 1;
                first_line = false;
                continue;
            }
            // Any whitespace before the literal on a line after the first is indentation, and that
            // line is refused.
            if (!first_line && i_ != line_start) return fail("unexpected indentation before the header's literal");
            return true;
        }
    }

    bool value(Value &out, int depth) {
        if (depth > MAX_DEPTH) return fail("header nests too deeply");
        if (at_end()) return fail("header ends where a value was expected");
        char c = peek();
        if (c == '\'' || c == '"') return string(out);
        if (c == '(' || c == '[' || c == '{') return container(out, depth);
        if (c == '-' || c == '+') {
            ++i_;
            skip_space();
            if (!is_digit(peek())) return fail("a sign must be followed by a number");
            if (!integer(out)) return false;
            // "-0" is kept as non-negative, so a shape such as (-0, 3) passes the
            // negative-dimension check exactly as Python's value 0 would.
            out.negative = c == '-' && (out.magnitude != 0 || out.huge);
            return true;
        }
        if (is_digit(c)) return integer(out);
        if (is_ident(c)) return word(out);
        return fail(str_cat("unexpected character ", quoted(s_.substr(i_, 1)), " at offset ", i_, " of the header"));
    }

    // Identifiers: True, False, None, or a string prefix (u, r, ...) directly before a quote.
    bool word(Value &out) {
        std::size_t start = i_;
        while (!at_end() && is_ident(s_[i_])) ++i_;
        std::string_view w = s_.substr(start, i_ - start);
        if (peek() == '\'' || peek() == '"') {
            // Only the single-letter prefixes u and r are accepted; "b", "f", "rb" and "ur" before
            // a quote are refused as unsupported.
            if (w == "u" || w == "U" || w == "r" || w == "R") {
                i_ = start;
                return string(out);
            }
            return fail(str_cat("unsupported string prefix ", quoted(w)));
        }
        if (w == "True" || w == "False") {
            out.kind = Value::Kind::Bool;
            out.boolean = w == "True";
            return true;
        }
        if (w == "None") {
            out.kind = Value::Kind::None;
            return true;
        }
        return fail(str_cat("unexpected name ", quoted(w), " in the header"));
    }

    // Python integer literal: 0x/0o/0b prefixes, underscores between digits, no leading zeros in
    // a non-zero decimal. Values beyond 64 bits are kept as `huge` (Python would accept them).
    bool integer(Value &out) {
        out.kind = Value::Kind::Int;
        unsigned base = 10;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) base = 16;
        else if (peek() == '0' && (peek(1) == 'o' || peek(1) == 'O')) base = 8;
        else if (peek() == '0' && (peek(1) == 'b' || peek(1) == 'B')) base = 2;
        // A decimal that starts with 0 may only be all zeros: "00" and "0_0" pass, while "012" is
        // refused at the check after the loop.
        bool leading_zero = base == 10 && peek() == '0';
        if (base != 10) i_ += 2;
        // Underscores may only separate digits, or follow a base prefix ("0x_1").
        bool any = false, after_underscore = false, nonzero = false;
        for (;; ++i_) {
            char c = peek();
            unsigned d;
            if (c == '_') {
                // The first character of an integer is always a digit or a base prefix, so a
                // decimal never starts with an underscore here, while "0x_1" is allowed; a doubled
                // "1__0" is refused.
                if (after_underscore || (!any && base == 10)) return fail("misplaced underscore in an integer");
                after_underscore = true;
                continue;
            }
            if (is_digit(c)) d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else break;
            // A digit too large for the base ends the run, and the identifier check after the loop
            // then refuses it; for example, "0b12" stops at '2' and is reported as not an integer.
            if (d >= base) break;
            any = true;
            after_underscore = false;
            if (d) nonzero = true;
            // Once either step overflows, `huge` stays set and the wrapped magnitude is
            // meaningless; interpret refuses such dimensions.
            if (__builtin_mul_overflow(out.magnitude, std::uint64_t{base}, &out.magnitude) ||
                __builtin_add_overflow(out.magnitude, std::uint64_t{d}, &out.magnitude))
                out.huge = true;
        }
        // Catches a bare prefix such as "0x" and a trailing underscore such as "1_".
        if (!any || after_underscore) return fail("malformed integer in the header");
        if (leading_zero && nonzero) return fail("leading zeros in a decimal integer");
        // Whatever continues the token (".5", "e3", "j", a digit of another base) makes it
        // something other than an integer.
        if (!at_end() && (is_ident(s_[i_]) || s_[i_] == '.'))
            return fail("a number in the header is not an integer");
        return true;
    }

    bool string(Value &out) {
        out.kind = Value::Kind::Str;
        out.str.clear();
        // Adjacent literals concatenate, as in Python source.
        do {
            if (!string_piece(out.str)) return false;
            skip_space();
        } while (peek() == '\'' || peek() == '"' ||
                 ((peek() == 'u' || peek() == 'U' || peek() == 'r' || peek() == 'R') &&
                  (peek(1) == '\'' || peek(1) == '"')));
        return true;
    }

    bool string_piece(std::string &out) {
        bool raw = false;
        if (peek() == 'r' || peek() == 'R') raw = true;
        // A prefix letter, already checked by the caller, is stepped over so that the cursor is on
        // the opening quote.
        if (peek() != '\'' && peek() != '"') ++i_;
        const char q = peek();
        // Three equal quotes open a triple-quoted string, which may span lines and closes only on
        // the same three quotes.
        const bool triple = peek(1) == q && peek(2) == q;
        i_ += triple ? 3 : 1;
        for (;;) {
            if (at_end()) return fail("unterminated string in the header");
            char c = s_[i_];
            if (c == q && (!triple || (peek(1) == q && peek(2) == q))) {
                i_ += triple ? 3 : 1;
                return true;
            }
            // Only triple-quoted strings may hold a raw line break.
            if ((c == '\n' || c == '\r') && !triple) return fail("unterminated string in the header");
            if (c != '\\') {
                out += c;
                ++i_;
                continue;
            }
            // A backslash as the last byte of the header leaves nothing to escape, so the string
            // cannot be closed.
            if (i_ + 1 >= s_.size()) return fail("unterminated string in the header");
            char e = s_[i_ + 1];
            // In a raw string, r'\'' is a backslash followed by a quote, and the quote does not
            // close the string.
            if (raw) {
                // A raw string keeps the backslash; it only stops the next character from
                // closing the string.
                out += c;
                out += e;
                i_ += 2;
                continue;
            }
            if (!escape(out)) return false;
        }
    }

    // Reads n hex digits at the cursor into cp.
    bool hex_digits(std::size_t n, std::uint32_t &cp) {
        cp = 0;
        // Exactly n hex digits are required and the cursor advances past them; eight digits fit in
        // uint32_t without overflow.
        for (std::size_t k = 0; k < n; ++k, ++i_) {
            char c = peek();
            unsigned d;
            if (is_digit(c)) d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return fail("truncated escape in a header string");
            cp = cp * 16 + d;
        }
        return true;
    }

    // The cursor is on a backslash inside a non-raw string.
    bool escape(std::string &out) {
        // Reading s_[i_ + 1] is in bounds because string_piece has already checked that a
        // character follows the backslash.
        char e = s_[i_ + 1];
        i_ += 2;
        std::uint32_t cp = 0;
        switch (e) {
        // A backslash-newline inside a string is a line continuation and adds nothing to the
        // string.
        case '\n': return true;
        case '\r':
            if (peek() == '\n') ++i_;
            return true;
        case '\\': out += '\\'; return true;
        case '\'': out += '\''; return true;
        case '"': out += '"'; return true;
        case 'a': out += '\a'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'v': out += '\v'; return true;
        case 'x':
            if (!hex_digits(2, cp)) return false;
            append_utf8(out, cp);
            return true;
        case 'u':
            if (!hex_digits(4, cp)) return false;
            append_utf8(out, cp);
            return true;
        case 'U':
            if (!hex_digits(8, cp)) return false;
            if (cp > 0x10FFFF) return fail("escape beyond U+10FFFF in a header string");
            append_utf8(out, cp);
            return true;
        case 'N': return fail("named escapes are not supported in the header");
        default: break;
        }
        // One to three octal digits: "\101" gives 65 ('A'), and the largest, "\777", gives 511,
        // which is written as two UTF-8 bytes.
        if (e >= '0' && e <= '7') {
            cp = static_cast<std::uint32_t>(e - '0');
            for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k, ++i_)
                cp = cp * 8 + static_cast<std::uint32_t>(peek() - '0');
            append_utf8(out, cp);
            return true;
        }
        // Python keeps unknown escapes as written.
        out += '\\';
        out += e;
        return true;
    }

    // Tuples, parenthesised values, lists, sets and dicts, with optional trailing commas.
    bool container(Value &out, int depth) {
        const char open = s_[i_++];
        const char close = open == '(' ? ')' : open == '[' ? ']' : '}';
        std::vector<Value> items;
        bool comma = false, is_dict = false, is_set = false;
        skip_space();
        while (peek() != close) {
            if (at_end()) return fail("unterminated bracket in the header");
            Value item;
            if (!value(item, depth + 1)) return false;
            skip_space();
            if (open == '{') {
                bool pair = peek() == ':';
                // The first entry decides whether braces form a set or a dict. "{}" has no
                // entries, sets neither flag and ends up a Dict, as in Python.
                if (items.empty()) (pair ? is_dict : is_set) = true;
                if (pair != is_dict) return fail("mixed set and dict entries in the header");
                items.push_back(std::move(item));
                if (pair) {
                    ++i_;
                    skip_space();
                    Value v;
                    if (!value(v, depth + 1)) return false;
                    items.push_back(std::move(v));
                    skip_space();
                }
            } else {
                items.push_back(std::move(item));
            }
            // After a comma the loop checks for the closing bracket again, which is what allows a
            // trailing comma such as "(3,)".
            if (peek() == ',') {
                comma = true;
                ++i_;
                skip_space();
            } else if (at_end()) {
                return fail("unterminated bracket in the header");
            } else if (peek() != close) {
                return fail(str_cat("expected ',' or '", close, "' at offset ", i_, " of the header"));
            }
        }
        ++i_;
        // Only a parenthesised single value without a comma unwraps: "(3)" is the integer 3,
        // "(3,)" is a one-element tuple and "()" is an empty tuple.
        if (open == '(' && items.size() == 1 && !comma) {
            out = std::move(items[0]);  // "(x)" is x itself, not a tuple
            return true;
        }
        out.kind = open == '(' ? Value::Kind::Tuple
                   : open == '[' ? Value::Kind::List
                   : is_set ? Value::Kind::Set
                             : Value::Kind::Dict;
        out.items = std::move(items);
        return true;
    }
};

const char *kind_text(Value::Kind k) noexcept {
    switch (k) {
    case Value::Kind::Str: return "a string";
    case Value::Kind::Bool: return "a boolean";
    case Value::Kind::None: return "None";
    case Value::Kind::Int: return "an integer";
    case Value::Kind::Tuple: return "a tuple";
    case Value::Kind::List: return "a list";
    case Value::Kind::Set: return "a set";
    case Value::Kind::Dict: return "a dict";
    }
    return "a value";
}

struct Header {
    bool big_endian = false;
    bool fortran_order = false;
    std::vector<std::size_t> shape;
};

// Accepts exactly the keys descr, fortran_order and shape, each required and no others allowed.
// The value checks run in that order, so the first bad value decides the error.
std::expected<Header, std::string> interpret(const Value &dict) {
    using E = std::unexpected<std::string>;
    if (dict.kind != Value::Kind::Dict) return E(str_cat("header is ", kind_text(dict.kind), ", not a dict"));
    const Value *descr = nullptr, *fortran = nullptr, *shape = nullptr;
    // A Dict's items alternate key and value, so k steps by two over the keys.
    for (std::size_t k = 0; k + 1 < dict.items.size(); k += 2) {
        const Value &key = dict.items[k];
        if (key.kind != Value::Kind::Str) return E(str_cat("header key is ", kind_text(key.kind), ", not a string"));
        // A repeated key: the last occurrence counts, as in a Python dict display.
        if (key.str == "descr") descr = &dict.items[k + 1];
        else if (key.str == "fortran_order") fortran = &dict.items[k + 1];
        else if (key.str == "shape") shape = &dict.items[k + 1];
        else return E(str_cat("unexpected header key ", quoted(key.str)));
    }
    if (!descr) return E(std::string("header lacks the key 'descr'"));
    if (!fortran) return E(std::string("header lacks the key 'fortran_order'"));
    if (!shape) return E(std::string("header lacks the key 'shape'"));

    Header h;
    // Only 8-byte floats are read, in either byte order; '<f4', '|f8' or a non-string descr are
    // refused.
    if (descr->kind != Value::Kind::Str || (descr->str != "<f8" && descr->str != ">f8"))
        return E(str_cat("unsupported descr ", descr->kind == Value::Kind::Str ? quoted(descr->str) : kind_text(descr->kind),
                         " (only '<f8' and '>f8' are read)"));
    h.big_endian = descr->str == ">f8";
    if (fortran->kind != Value::Kind::Bool) return E(str_cat("fortran_order is ", kind_text(fortran->kind), ", not a boolean"));
    h.fortran_order = fortran->boolean;
    if (shape->kind != Value::Kind::Tuple) return E(str_cat("shape is ", kind_text(shape->kind), ", not a tuple"));
    h.shape.reserve(shape->items.size());
    for (const Value &d : shape->items) {
        if (d.kind != Value::Kind::Int) return E(str_cat("shape holds ", kind_text(d.kind), ", not an integer"));
        if (d.negative) return E(std::string("shape holds a negative dimension"));
        if (d.huge) return E(std::string("shape holds a dimension beyond 64 bits"));
        h.shape.push_back(static_cast<std::size_t>(d.magnitude));
    }
    return h;
}

} // namespace

// Checks strict UTF-8. It refuses stray continuation bytes, truncated sequences, overlong forms
// (C0 80 decodes to 0, below the minimum 0x80), surrogates and code points beyond 0x10FFFF.
bool is_valid_utf8(std::string_view text) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp, min;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
        else return false;
        // The subtraction cannot wrap because i < n inside the loop.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_npy_header(std::span<const std::size_t> shape) {
    using E = std::unexpected<std::string>;
    // The dict is a Python literal that parse_npy_header reads back.
    const std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': " + shape_text(shape) + "}";
    const std::size_t L = dict.size();
    int major = 1;
    std::size_t prefix = 10;
    // Padding runs from 1 to 64 bytes so that the prefix, the dict, the padding and the newline
    // end on a multiple of 64. For example, L=70 gives (10+1+70)%64=17, padding 47, header_len 118
    // and data at byte 128.
    std::size_t padding = ALIGN - (prefix + 1 + L) % ALIGN;
    std::size_t header_len = L + padding + 1;
    // Version 1.0 stores the length in 2 bytes. Past 0xFFFF the writer switches to version 2.0,
    // whose 4-byte length makes the prefix 12 bytes, so the padding is computed again.
    if (header_len > 0xFFFF) {
        major = 2;
        prefix = 12;
        padding = ALIGN - (prefix + 1 + L) % ALIGN;
        header_len = L + padding + 1;
        if (header_len > 0xFFFFFFFFu)
            return E(str_cat("header of ", header_len, " bytes exceeds what NPY version 2.0 can hold"));
    }
    std::vector<std::uint8_t> out(prefix + header_len);
    std::uint8_t *p = out.data();
    std::memcpy(p, MAGIC, sizeof MAGIC);
    p[6] = static_cast<std::uint8_t>(major);
    p[7] = 0;
    put_le(p + 8, header_len, major == 1 ? 2 : 4);
    std::memcpy(p + prefix, dict.data(), L);
    std::memset(p + prefix + L, ' ', padding);
    // The closing newline is what parse_npy_header requires and strips.
    p[prefix + L + padding] = '\n';
    return out;
}

// dst must hold 8*count bytes. On a little-endian host the doubles are already in NPY order and
// are copied whole; count 0 skips memcpy.
void encode_npy_data(const double *src, std::size_t count, std::uint8_t *dst) noexcept {
    if (!NATIVE_BIG) {
        if (count) std::memcpy(dst, src, count * sizeof(double));
    } else {
        for (std::size_t k = 0; k < count; ++k) put_le(dst + 8 * k, std::bit_cast<std::uint64_t>(src[k]), 8);
    }
}

std::expected<std::vector<std::uint8_t>, std::string> encode_npy(const Tensor &tensor) {
    using E = std::unexpected<std::string>;
    auto count = checked_count(tensor.shape);
    // The shape's product must match the element count the tensor holds, so the header never
    // describes more or fewer elements than are written.
    if (!count || *count != tensor.size())
        return E(str_cat("tensor of shape ", shape_text(tensor.shape), " holds ", tensor.size(), " elements"));
    auto header = encode_npy_header(tensor.shape);
    if (!header) return E(std::move(header.error()));
    std::size_t data_bytes, total;
    // Both the data size and the total size are checked for overflow before the image is
    // allocated.
    if (__builtin_mul_overflow(*count, sizeof(double), &data_bytes) ||
        __builtin_add_overflow(header->size(), data_bytes, &total))
        return E(str_cat("tensor of shape ", shape_text(tensor.shape), " is too large for one image"));

    std::vector<std::uint8_t> out;
    try {
        out.resize(total);
    } catch (const std::bad_alloc &) {
        throw OutOfMemory(str_cat("NPY image of shape ", shape_text(tensor.shape), " needs ", total, " bytes"));
    }
    std::memcpy(out.data(), header->data(), header->size());
    encode_npy_data(tensor.data(), *count, out.data() + header->size());
    return out;
}

// Gives the offset where the header ends (prefix plus stored length), read from however many
// leading bytes are available. It returns head.size() when the magic or the length field is not
// yet visible, and SIZE_MAX if the sum would not fit. The version is not validated here.
std::size_t npy_header_end(std::span<const std::uint8_t> head) noexcept {
    if (head.size() < 8 || std::memcmp(head.data(), MAGIC, sizeof MAGIC) != 0) return head.size();
    const int major = head[6];
    const int len_bytes = major == 1 ? 2 : 4;
    const std::size_t prefix = 8 + static_cast<std::size_t>(len_bytes);
    if (head.size() < prefix) return head.size();
    const std::uint64_t header_len = get_le(head.data() + 8, len_bytes);
    if (header_len > std::numeric_limits<std::size_t>::max() - prefix) return std::numeric_limits<std::size_t>::max();
    return prefix + static_cast<std::size_t>(header_len);
}

std::expected<NpyLayout, std::string> parse_npy_header(std::span<const std::uint8_t> head, std::uint64_t image_size) {
    using E = std::unexpected<std::string>;
    const std::size_t size = head.size();
    const std::uint8_t *p = head.data();
    if (size < 8 || std::memcmp(p, MAGIC, sizeof MAGIC) != 0) return E(std::string("not an NPY image (bad magic)"));
    const int major = p[6], minor = p[7];
    // Only versions 1.0, 2.0 and 3.0 are read; version 1 stores the length in 2 bytes and the
    // others in 4.
    if (minor != 0 || major < 1 || major > 3)
        return E(str_cat("unsupported NPY version ", major, ".", minor));
    const int len_bytes = major == 1 ? 2 : 4;
    const std::size_t prefix = 8 + static_cast<std::size_t>(len_bytes);
    if (size < prefix) return E(std::string("image ends inside the header length"));
    const std::uint64_t header_len = get_le(p + 8, len_bytes);
    // The header must lie within both the bytes supplied in head and the whole image.
    if (header_len > image_size - prefix || header_len > size - prefix)
        return E(str_cat("header of ", header_len, " bytes runs past the end of the ", image_size, "-byte image"));
    if (header_len == 0) return E(std::string("empty header"));
    std::string_view header(reinterpret_cast<const char *>(p + prefix), static_cast<std::size_t>(header_len));
    if (header.back() != '\n') return E(std::string("header does not end in a newline"));
    header.remove_suffix(1);
    // Python refuses source text with NUL bytes, whatever their place.
    if (header.find('\0') != std::string_view::npos) return E(std::string("header contains a NUL byte"));
    // Versions 1 and 2 allow only ASCII headers, while version 3 allows UTF-8.
    if (major < 3) {
        for (char c : header)
            if (static_cast<unsigned char>(c) >= 0x80) return E(std::string("header is not ASCII"));
    } else if (!is_valid_utf8(header)) {
        return E(std::string("header is not valid UTF-8"));
    }

    auto literal = LiteralParser(header).parse();
    if (!literal) return E(std::move(literal.error()));
    auto h = interpret(*literal);
    if (!h) return E(std::move(h.error()));

    // A zero dimension empties the array, but the other dimensions must still multiply without
    // overflow (NumPy refuses such shapes as well).
    std::uint64_t count = 1;
    bool empty = false;
    for (std::size_t d : h->shape) {
        // A zero dimension is noted rather than multiplied, so the overflow check still applies to
        // the others: (0, 2^40, 2^40) is refused although it is empty.
        if (d == 0) empty = true;
        else if (__builtin_mul_overflow(count, std::uint64_t{d}, &count))
            return E(str_cat("element count of shape ", shape_text(h->shape), " overflows 64 bits"));
    }
    if (empty) count = 0;
    // Staying below 2^60 elements makes count*8 fit in 64 bits in the size check that follows.
    if (count >= MAX_ELEMENTS) return E(str_cat("shape ", shape_text(h->shape), " has too many elements"));

    // Checked before anything is allocated, so the header cannot ask for more memory than the
    // image holds.
    const std::uint64_t data_at = prefix + header_len;
    // Cannot wrap: the header check already placed data_at within image_size.
    const std::uint64_t have = image_size - data_at;
    const std::uint64_t need = count * 8;
    if (have < need) return E(str_cat("data holds ", have, " bytes, shape ", shape_text(h->shape), " needs ", need));
    // The data must fill the rest of the image exactly; trailing bytes are refused as well as
    // missing ones.
    if (have > need) return E(str_cat(have - need, " bytes left over after the data"));

    NpyLayout layout;
    layout.shape = std::move(h->shape);
    layout.fortran_order = h->fortran_order;
    layout.swap_bytes = h->big_endian != NATIVE_BIG;
    // An offset from the start of the image, always within it after the checks above.
    layout.data_offset = static_cast<std::size_t>(data_at);
    layout.count = static_cast<std::size_t>(count);
    return layout;
}

// t must already have layout.shape and layout.count elements, and src must hold count*8 bytes.
void decode_npy_data(const NpyLayout &layout, const std::uint8_t *src, Tensor &t) {
    const std::size_t n = layout.count;
    const std::size_t rank = layout.shape.size();
    double *dst = t.data();
    if (n == 0) return;
    // Copied in pieces, each followed by a poll: a large record takes a while.
    constexpr std::size_t PIECE = std::size_t{1} << 16;
    // C order, or rank 0 or 1 where both orders coincide, keeps elements in the same order, so
    // each piece is copied straight or swapped element by element.
    if (!layout.fortran_order || rank <= 1) {
        for (std::size_t k0 = 0; k0 < n; k0 += PIECE) {
            const std::size_t k1 = std::min(n, k0 + PIECE);
            if (!layout.swap_bytes) {
                std::memcpy(dst + k0, src + 8 * k0, (k1 - k0) * 8);
            } else {
                for (std::size_t k = k0; k < k1; ++k) dst[k] = load_double(src + 8 * k, true);
            }
            poll_interrupt(k1 - k0);
        }
        return;
    }
    // Column-major source: read it in order while an odometer (first index fastest) tracks the
    // matching row-major position.
    const std::vector<std::size_t> strides = t.strides();
    std::vector<std::size_t> index(rank, 0);
    std::size_t at = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if ((k & (PIECE - 1)) == 0) poll_interrupt(PIECE);
        dst[at] = load_double(src + 8 * k, layout.swap_bytes);
        // The odometer steps the first axis fastest and carries into the next on wrap. For shape
        // [2,3] with strides [3,1], source elements 0..5 land at 0, 3, 1, 4, 2, 5.
        for (std::size_t a = 0; a < rank; ++a) {
            at += strides[a];
            if (++index[a] < t.shape[a]) break;
            at -= strides[a] * t.shape[a];
            index[a] = 0;
        }
    }
}

std::expected<Tensor, std::string> decode_npy(std::span<const std::uint8_t> bytes) {
    // The whole image is in memory, so its size is the span's size and the header is parsed from
    // the same bytes.
    auto layout = parse_npy_header(bytes, bytes.size());
    if (!layout) return std::unexpected<std::string>(std::move(layout.error()));
    // An uninitialized buffer is enough because decode_npy_data writes every element of the shape.
    Tensor t = Tensor::uninitialized(layout->shape, "decoded NPY array");
    decode_npy_data(*layout, bytes.data() + layout->data_offset, t);
    return t;
}

} // namespace morvex
