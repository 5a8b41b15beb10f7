// The Python-literal parser of the NPY reader: recursive descent over bounds-checked text with a
// fixed depth limit, so that no header, however hostile, reads out of bounds or exhausts the stack.
#include "storage/py_literal.hpp"

#include "error/error.hpp"
#include "storage/utf8.hpp"

namespace morvex {

namespace {

// Deeper nesting than any NPY header needs; it keeps the recursive parser's stack bounded.
constexpr int MAX_DEPTH = 64;

// Recursive-descent parser for the subset of Python literal syntax that can appear in an NPY
// header: strings (either quote, triple quotes, u/r prefixes, escapes, implicit concatenation),
// True/False/None, integers (any base, underscores, one sign), tuples, lists, sets and dicts,
// with whitespace, comments and line continuations anywhere between tokens. Every access is
// bounds-checked against the text; the first failure stops the parse with a description.
class LiteralParser {
public:
    explicit LiteralParser(std::string_view text) : s_(text) {}

    std::expected<PyLiteral, std::string> parse() {
        PyLiteral v;
        if (!skip_leading() || !value(v, 0)) return std::unexpected(err_);
        skip_space();
        if (i_ != s_.size()) return std::unexpected(str_cat("unexpected text at offset ", i_, " of the header"));
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::string err_;

    bool fail(std::string text) {
        if (err_.empty()) err_ = std::move(text);
        return false;
    }
    bool at_end() const noexcept { return i_ >= s_.size(); }
    char peek(std::size_t ahead = 0) const noexcept { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
    static bool is_ident(char c) noexcept {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80;
    }

    void skip_space() noexcept {
        while (!at_end()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r') {
                ++i_;
            } else if (c == '\\' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'))) {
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
            if (!first_line && i_ != line_start) return fail("unexpected indentation before the header's literal");
            return true;
        }
    }

    bool value(PyLiteral &out, int depth) {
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
            out.negative = c == '-' && (out.magnitude != 0 || out.huge);
            return true;
        }
        if (is_digit(c)) return integer(out);
        if (is_ident(c)) return word(out);
        return fail(str_cat("unexpected character ", quoted(s_.substr(i_, 1)), " at offset ", i_, " of the header"));
    }

    // Identifiers: True, False, None, or a string prefix (u, r, ...) directly before a quote.
    bool word(PyLiteral &out) {
        std::size_t start = i_;
        while (!at_end() && is_ident(s_[i_])) ++i_;
        std::string_view w = s_.substr(start, i_ - start);
        if (peek() == '\'' || peek() == '"') {
            if (w == "u" || w == "U" || w == "r" || w == "R") {
                i_ = start;
                return string(out);
            }
            return fail(str_cat("unsupported string prefix ", quoted(w)));
        }
        if (w == "True" || w == "False") {
            out.kind = PyLiteral::Kind::Bool;
            out.boolean = w == "True";
            return true;
        }
        if (w == "None") {
            out.kind = PyLiteral::Kind::None;
            return true;
        }
        return fail(str_cat("unexpected name ", quoted(w), " in the header"));
    }

    // Python integer literal: 0x/0o/0b prefixes, underscores between digits, no leading zeros in
    // a non-zero decimal. PyLiterals beyond 64 bits are kept as `huge` (Python would accept them).
    bool integer(PyLiteral &out) {
        out.kind = PyLiteral::Kind::Int;
        unsigned base = 10;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) base = 16;
        else if (peek() == '0' && (peek(1) == 'o' || peek(1) == 'O')) base = 8;
        else if (peek() == '0' && (peek(1) == 'b' || peek(1) == 'B')) base = 2;
        bool leading_zero = base == 10 && peek() == '0';
        if (base != 10) i_ += 2;
        // Underscores may only separate digits, or follow a base prefix ("0x_1").
        bool any = false, after_underscore = false, nonzero = false;
        for (;; ++i_) {
            char c = peek();
            unsigned d;
            if (c == '_') {
                if (after_underscore || (!any && base == 10)) return fail("misplaced underscore in an integer");
                after_underscore = true;
                continue;
            }
            if (is_digit(c)) d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else break;
            if (d >= base) break;
            any = true;
            after_underscore = false;
            if (d) nonzero = true;
            if (__builtin_mul_overflow(out.magnitude, std::uint64_t{base}, &out.magnitude) ||
                __builtin_add_overflow(out.magnitude, std::uint64_t{d}, &out.magnitude))
                out.huge = true;
        }
        if (!any || after_underscore) return fail("malformed integer in the header");
        if (leading_zero && nonzero) return fail("leading zeros in a decimal integer");
        // Whatever continues the token (".5", "e3", "j", a digit of another base) makes it
        // something other than an integer.
        if (!at_end() && (is_ident(s_[i_]) || s_[i_] == '.')) return fail("a number in the header is not an integer");
        return true;
    }

    bool string(PyLiteral &out) {
        out.kind = PyLiteral::Kind::Str;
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
        if (peek() != '\'' && peek() != '"') ++i_;
        const char q = peek();
        const bool triple = peek(1) == q && peek(2) == q;
        i_ += triple ? 3 : 1;
        for (;;) {
            if (at_end()) return fail("unterminated string in the header");
            char c = s_[i_];
            if (c == q && (!triple || (peek(1) == q && peek(2) == q))) {
                i_ += triple ? 3 : 1;
                return true;
            }
            if ((c == '\n' || c == '\r') && !triple) return fail("unterminated string in the header");
            if (c != '\\') {
                out += c;
                ++i_;
                continue;
            }
            if (i_ + 1 >= s_.size()) return fail("unterminated string in the header");
            char e = s_[i_ + 1];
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
        char e = s_[i_ + 1];
        i_ += 2;
        std::uint32_t cp = 0;
        switch (e) {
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
    bool container(PyLiteral &out, int depth) {
        const char open = s_[i_++];
        const char close = open == '(' ? ')' : open == '[' ? ']' : '}';
        std::vector<PyLiteral> items;
        bool comma = false, is_dict = false, is_set = false;
        skip_space();
        while (peek() != close) {
            if (at_end()) return fail("unterminated bracket in the header");
            PyLiteral item;
            if (!value(item, depth + 1)) return false;
            skip_space();
            if (open == '{') {
                bool pair = peek() == ':';
                if (items.empty()) (pair ? is_dict : is_set) = true;
                if (pair != is_dict) return fail("mixed set and dict entries in the header");
                items.push_back(std::move(item));
                if (pair) {
                    ++i_;
                    skip_space();
                    PyLiteral v;
                    if (!value(v, depth + 1)) return false;
                    items.push_back(std::move(v));
                    skip_space();
                }
            } else {
                items.push_back(std::move(item));
            }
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
        if (open == '(' && items.size() == 1 && !comma) {
            out = std::move(items[0]); // "(x)" is x itself, not a tuple
            return true;
        }
        out.kind = open == '('   ? PyLiteral::Kind::Tuple
                   : open == '[' ? PyLiteral::Kind::List
                   : is_set      ? PyLiteral::Kind::Set
                                 : PyLiteral::Kind::Dict;
        out.items = std::move(items);
        return true;
    }
};

} // namespace

std::expected<PyLiteral, std::string> parse_py_literal(std::string_view text) { return LiteralParser(text).parse(); }

// A short printable rendering of header text for error descriptions (which must stay ASCII).
std::string quoted(std::string_view s) {
    constexpr std::size_t LIMIT = 40;
    std::string out = "'";
    for (std::size_t i = 0; i < s.size() && i < LIMIT; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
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

const char *kind_text(PyLiteral::Kind k) noexcept {
    switch (k) {
    case PyLiteral::Kind::Str: return "a string";
    case PyLiteral::Kind::Bool: return "a boolean";
    case PyLiteral::Kind::None: return "None";
    case PyLiteral::Kind::Int: return "an integer";
    case PyLiteral::Kind::Tuple: return "a tuple";
    case PyLiteral::Kind::List: return "a list";
    case PyLiteral::Kind::Set: return "a set";
    case PyLiteral::Kind::Dict: return "a dict";
    }
    return "a value";
}

} // namespace morvex
