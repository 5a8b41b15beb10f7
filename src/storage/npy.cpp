// NPY images of float64 tensors. The writer produces one fixed layout; the reader accepts what
// NumPy itself writes for such arrays, parsing the header's Python literal with a bounded parser
// so that no input, however hostile, makes it read out of bounds or allocate beyond the image.
#include "storage/npy.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "error/error.hpp"
#include "storage/py_literal.hpp"
#include "storage/utf8.hpp"

namespace morvex {

namespace {

// Every image starts with these six bytes; bytes 6 and 7 then hold the major and minor version,
// and the header length follows from byte 8.
constexpr std::uint8_t MAGIC[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// Data starts at a multiple of this many bytes; NumPy uses the same alignment.
constexpr std::size_t ALIGN = 64;
// Element counts from here on are refused: their byte size (8 N) would not fit a signed 64-bit
// length, and no real cache record comes anywhere near it.
constexpr std::uint64_t MAX_ELEMENTS = std::uint64_t{1} << 60;

// interpret casts each 64-bit dimension to std::size_t, and the count checks treat it as 64-bit
// again; a narrower size_t would silently truncate dimensions.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "dimensions are read as 64-bit sizes");
// Chooses both the writer's path (plain copy or per-element little-endian store) and, through
// swap_bytes, whether the reader must reverse each element.
constexpr bool NATIVE_BIG = std::endian::native == std::endian::big;

// Stores the low `bytes` bytes of v, least significant first: 0x1234 with 2 bytes becomes 34 12.
void put_le(std::uint8_t *p, std::uint64_t v, int bytes) noexcept {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Inverse of put_le: bytes 34 12 read with 2 bytes give 0x1234.
std::uint64_t get_le(const std::uint8_t *p, int bytes) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

// Copies one element's 8 bytes, reversing them when the stored order is not the host's.
inline double load_double(const std::uint8_t *p, bool swap) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, p, 8);
    if (swap) bits = __builtin_bswap64(bits);
    return std::bit_cast<double>(bits);
}

// What interpret takes from the header dict; the dimensions are not yet checked against each
// other, parse_header multiplies them out afterwards.
struct Header {
    bool big_endian = false;
    bool fortran_order = false;
    std::vector<std::size_t> shape;
};

// Reads dict.items as alternating key and value, stopping before a last item without a partner;
// every key must be one of the three names and each of the three must appear, any other key fails
// the whole header.
std::expected<Header, std::string> interpret(const PyLiteral &dict) {
    using E = std::unexpected<std::string>;
    if (dict.kind != PyLiteral::Kind::Dict) return E(str_cat("header is ", kind_text(dict.kind), ", not a dict"));
    const PyLiteral *descr = nullptr, *fortran = nullptr, *shape = nullptr;
    for (std::size_t k = 0; k + 1 < dict.items.size(); k += 2) {
        const PyLiteral &key = dict.items[k];
        if (key.kind != PyLiteral::Kind::Str)
            return E(str_cat("header key is ", kind_text(key.kind), ", not a string"));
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
    // Only 8-byte floats are accepted, in either byte order; the order is kept in big_endian and
    // later compared with the host's.
    if (descr->kind != PyLiteral::Kind::Str || (descr->str != "<f8" && descr->str != ">f8"))
        return E(str_cat("unsupported descr ",
                         descr->kind == PyLiteral::Kind::Str ? quoted(descr->str) : kind_text(descr->kind),
                         " (only '<f8' and '>f8' are read)"));
    h.big_endian = descr->str == ">f8";
    if (fortran->kind != PyLiteral::Kind::Bool)
        return E(str_cat("fortran_order is ", kind_text(fortran->kind), ", not a boolean"));
    h.fortran_order = fortran->boolean;
    if (shape->kind != PyLiteral::Kind::Tuple) return E(str_cat("shape is ", kind_text(shape->kind), ", not a tuple"));
    h.shape.reserve(shape->items.size());
    for (const PyLiteral &d : shape->items) {
        if (d.kind != PyLiteral::Kind::Int) return E(str_cat("shape holds ", kind_text(d.kind), ", not an integer"));
        if (d.negative) return E(std::string("shape holds a negative dimension"));
        if (d.huge) return E(std::string("shape holds a dimension beyond 64 bits"));
        // The dimension is neither negative nor huge here, so its magnitude fits 64 bits and the
        // cast keeps it whole.
        h.shape.push_back(static_cast<std::size_t>(d.magnitude));
    }
    return h;
}

} // namespace

namespace {

// Builds the prefix, the dict text, space padding and a final newline so that the data begins on a
// 64-byte boundary. With a 57-byte dict: (10 + 1 + 57) % 64 = 4, padding 60, header_len 57 + 60 +
// 1 = 118, data at 128. Padding is never zero: an already aligned length gets 64 spaces.
std::expected<std::vector<std::uint8_t>, std::string> header_bytes(std::span<const std::size_t> shape) {
    using E = std::unexpected<std::string>;
    const std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': " + shape_text(shape) + "}";
    const std::size_t L = dict.size();
    int major = 1;
    std::size_t prefix = 10;
    std::size_t padding = ALIGN - (prefix + 1 + L) % ALIGN;
    std::size_t header_len = L + padding + 1;
    // Version 1 stores the length in 2 bytes; beyond 0xFFFF the image switches to version 2, whose
    // 4-byte length makes the prefix 12 bytes, so the padding is computed again.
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
    p[prefix + L + padding] = '\n';
    return out;
}

} // namespace

// Writes count elements little-endian into dst, which must hold 8 * count bytes; on a
// little-endian host this is one memcpy, and a count of zero copies nothing.
void encode_npy_data(const double *src, std::size_t count, std::uint8_t *dst) noexcept {
    if (!NATIVE_BIG) {
        if (count) std::memcpy(dst, src, count * sizeof(double));
    } else {
        for (std::size_t k = 0; k < count; ++k) put_le(dst + 8 * k, std::bit_cast<std::uint64_t>(src[k]), 8);
    }
}

namespace {

// The shape's element count must equal the tensor's size; header and data sizes are added with
// overflow checks before the single allocation, and a failed allocation is handed to
// allocation_failed with the shape in its text.
std::expected<std::vector<std::uint8_t>, std::string> image_bytes(const Tensor &tensor) {
    using E = std::unexpected<std::string>;
    auto count = checked_count(tensor.shape);
    if (!count || *count != tensor.size())
        return E(str_cat("tensor of shape ", shape_text(tensor.shape), " holds ", tensor.size(), " elements"));
    auto header = header_bytes(tensor.shape);
    if (!header) return E(std::move(header.error()));
    std::size_t data_bytes, total;
    if (__builtin_mul_overflow(*count, sizeof(double), &data_bytes) ||
        __builtin_add_overflow(header->size(), data_bytes, &total))
        return E(str_cat("tensor of shape ", shape_text(tensor.shape), " is too large for one image"));

    std::vector<std::uint8_t> out;
    try {
        out.resize(total);
    } catch (const std::bad_alloc &) {
        allocation_failed(str_cat("NPY image of shape ", shape_text(tensor.shape)));
    }
    std::memcpy(out.data(), header->data(), header->size());
    encode_npy_data(tensor.data(), *count, out.data() + header->size());
    return out;
}

} // namespace

// Tells a caller how many leading bytes hold the whole header, from the length field alone: prefix
// plus header_len. Too few bytes to see that length, or no magic, yields head.size(); any major
// other than 1 is read with a 4-byte length, the version itself being checked only by
// parse_header.
std::size_t npy_header_end(std::span<const std::uint8_t> head) noexcept {
    if (head.size() < 8 || std::memcmp(head.data(), MAGIC, sizeof MAGIC) != 0) return head.size();
    const int major = head[6];
    const int len_bytes = major == 1 ? 2 : 4;
    const std::size_t prefix = 8 + static_cast<std::size_t>(len_bytes);
    if (head.size() < prefix) return head.size();
    const std::uint64_t header_len = get_le(head.data() + 8, len_bytes);
    // A length that would wrap prefix + header_len yields the largest size_t instead.
    if (header_len > std::numeric_limits<std::size_t>::max() - prefix) return std::numeric_limits<std::size_t>::max();
    return prefix + static_cast<std::size_t>(header_len);
}

namespace {

// Checks run in order: magic, version, length field, bounds, newline, NUL bytes, encoding, literal
// syntax, keys, shape, and finally that the data exactly fills the rest of image_size; only then
// is a layout returned, so no allocation ever follows from an unchecked header.
std::expected<NpyLayout, std::string> parse_header(std::span<const std::uint8_t> head, std::uint64_t image_size) {
    using E = std::unexpected<std::string>;
    const std::size_t size = head.size();
    const std::uint8_t *p = head.data();
    if (size < 8 || std::memcmp(p, MAGIC, sizeof MAGIC) != 0) return E(std::string("not an NPY image (bad magic)"));
    const int major = p[6], minor = p[7];
    if (std::ranges::find(NPY_READ_VERSIONS, std::array<int, 2>{major, minor}) == std::end(NPY_READ_VERSIONS))
        return E(str_cat("unsupported NPY version ", major, ".", minor));
    const int len_bytes = major == 1 ? 2 : 4;
    const std::size_t prefix = 8 + static_cast<std::size_t>(len_bytes);
    if (size < prefix) return E(std::string("image ends inside the header length"));
    const std::uint64_t header_len = get_le(p + 8, len_bytes);
    // The stated length must fit both in the bytes at hand and in the whole image after the
    // prefix.
    if (header_len > image_size - prefix || header_len > size - prefix)
        return E(str_cat("header of ", header_len, " bytes runs past the end of the ", image_size, "-byte image"));
    if (header_len == 0) return E(std::string("empty header"));
    std::string_view header(reinterpret_cast<const char *>(p + prefix), static_cast<std::size_t>(header_len));
    if (header.back() != '\n') return E(std::string("header does not end in a newline"));
    header.remove_suffix(1);
    // Python refuses source text with NUL bytes, whatever their place.
    if (header.find('\0') != std::string_view::npos) return E(std::string("header contains a NUL byte"));
    // Versions 1 and 2 allow only ASCII header text; version 3 allows any valid UTF-8.
    if (major < 3) {
        for (char c : header)
            if (static_cast<unsigned char>(c) >= 0x80) return E(std::string("header is not ASCII"));
    } else if (!is_valid_utf8(header)) {
        return E(std::string("header is not valid UTF-8"));
    }

    auto literal = parse_py_literal(header);
    if (!literal) return E(std::move(literal.error()));
    auto h = interpret(*literal);
    if (!h) return E(std::move(h.error()));

    // A zero dimension empties the array, but the other dimensions must still multiply without
    // overflow (NumPy refuses such shapes as well).
    std::uint64_t count = 1;
    bool empty = false;
    for (std::size_t d : h->shape) {
        // Shape (0, 2^33, 2^33) is refused: the zero would empty it, but 2^33 * 2^33 = 2^66
        // overflows the running product.
        if (d == 0) empty = true;
        else if (__builtin_mul_overflow(count, std::uint64_t{d}, &count))
            return E(str_cat("element count of shape ", shape_text(h->shape), " overflows 64 bits"));
    }
    if (empty) count = 0;
    if (count >= MAX_ELEMENTS) return E(str_cat("shape ", shape_text(h->shape), " has too many elements"));

    // Checked before anything is allocated, so the header cannot ask for more memory than the
    // image holds.
    const std::uint64_t data_at = prefix + header_len;
    // header_len was bounded by image_size - prefix, so this cannot wrap, and count < 2^60 keeps
    // need within 64 bits. The data must fill the rest exactly: shape (2, 3) with data at 128
    // needs an image of 176 bytes.
    const std::uint64_t have = image_size - data_at;
    const std::uint64_t need = count * 8;
    if (have < need) return E(str_cat("data holds ", have, " bytes, shape ", shape_text(h->shape), " needs ", need));
    if (have > need) return E(str_cat(have - need, " bytes left over after the data"));

    NpyLayout layout;
    layout.shape = std::move(h->shape);
    layout.fortran_order = h->fortran_order;
    // Swapping is needed only when the stored byte order differs from the host's, so a
    // little-endian image on a little-endian host is copied untouched.
    layout.swap_bytes = h->big_endian != NATIVE_BIG;
    layout.data_offset = static_cast<std::size_t>(data_at);
    layout.count = static_cast<std::size_t>(count);
    return layout;
}

} // namespace

// The decoder keeps its place across calls: done_ counts elements already written, index_ starts
// at all zeros and advances with the column-major odometer.
NpyDecoder::NpyDecoder(const NpyLayout &layout, Tensor &t)
    : layout_(layout), t_(t), strides_(t.strides()), index_(layout.shape.size(), 0) {}

// May be called repeatedly with consecutive slices of the data; the slices together must hold
// exactly layout_.count elements for the tensor to be filled.
void NpyDecoder::feed(const std::uint8_t *src, std::size_t count) {
    double *dst = t_.data();
    const std::size_t rank = layout_.shape.size();
    // Copied in pieces, each followed by a poll: a large record takes a while.
    constexpr std::size_t PIECE = std::size_t{1} << 16;
    // Row-major or one-dimensional data is stored in the tensor's own order, so each slice lands
    // contiguously at done_.
    if (!layout_.fortran_order || rank <= 1) {
        for (std::size_t k0 = 0; k0 < count; k0 += PIECE) {
            const std::size_t k1 = std::min(count, k0 + PIECE);
            double *out = dst + done_ + k0;
            if (!layout_.swap_bytes) {
                std::memcpy(out, src + 8 * k0, (k1 - k0) * 8);
            } else {
                for (std::size_t k = k0; k < k1; ++k) out[k - k0] = load_double(src + 8 * k, true);
            }
            poll_interrupt(k1 - k0);
        }
        done_ += count;
        return;
    }
    // Column-major source: read it in order while an odometer (first index fastest) tracks the
    // matching row-major position, kept from one slice to the next.
    for (std::size_t k = 0; k < count; ++k, ++done_) {
        // Polls once per 65536 elements, counted across calls, starting with the very first
        // element.
        if ((done_ & (PIECE - 1)) == 0) poll_interrupt(PIECE);
        dst[at_] = load_double(src + 8 * k, layout_.swap_bytes);
        for (std::size_t a = 0; a < rank; ++a) {
            at_ += strides_[a];
            if (++index_[a] < t_.shape[a]) break;
            at_ -= strides_[a] * t_.shape[a];
            index_[a] = 0;
        }
    }
}

// Decodes all of layout.count elements from one contiguous buffer in a single call.
void decode_npy_data(const NpyLayout &layout, const std::uint8_t *src, Tensor &t) {
    NpyDecoder(layout, t).feed(src, layout.count);
}

namespace {

// The codec speaks in descriptions inside; its callers get the Cache error they pass on.
MorvexError serialize_error(const std::string &why) {
    return MorvexError::cache_error("Failed to serialize array: " + why);
}
MorvexError deserialize_error(const std::string &why) {
    return MorvexError::cache_error("Failed to deserialize array: " + why);
}

} // namespace

Result<std::vector<std::uint8_t>> encode_npy_header(std::span<const std::size_t> shape) {
    auto bytes = header_bytes(shape);
    if (!bytes) return fail(serialize_error(bytes.error()));
    return std::move(*bytes);
}

Result<std::vector<std::uint8_t>> encode_npy(const Tensor &tensor) {
    auto bytes = image_bytes(tensor);
    if (!bytes) return fail(serialize_error(bytes.error()));
    return std::move(*bytes);
}

Result<NpyLayout> parse_npy_header(std::span<const std::uint8_t> head, std::uint64_t image_size) {
    auto layout = parse_header(head, image_size);
    if (!layout) return fail(deserialize_error(layout.error()));
    return std::move(*layout);
}

// The header is checked against the buffer's own length, so a buffer passing it holds exactly the
// header and count elements; the tensor is allocated uninitialized because every element is then
// written.
Result<Tensor> decode_npy(std::span<const std::uint8_t> bytes) {
    auto layout = parse_npy_header(bytes, bytes.size());
    if (!layout) return fail(layout.error());
    Tensor t = Tensor::uninitialized(layout->shape, "decoded NPY array");
    decode_npy_data(*layout, bytes.data() + layout->data_offset, t);
    return t;
}

} // namespace morvex
