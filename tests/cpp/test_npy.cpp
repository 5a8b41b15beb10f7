// The NPY codec on raw bytes: the exact layout it writes, every header variant it reads, every
// image it refuses, and NumPy itself as the referee in both directions.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "error/error.hpp"
#include "storage/npy.hpp"
#include "storage/utf8.hpp"

using namespace morvex;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a tensor of the given shape and copies the values into it as raw doubles in row-major
// order. The EXPECT flags a value list whose length differs from the shape's element count. The
// copy is skipped for an empty list, so a zero-element tensor's buffer is never touched.
Tensor make_tensor(std::vector<std::size_t> shape, const std::vector<double> &values) {
    Tensor t = Tensor::uninitialized(std::move(shape));
    EXPECT_EQ(t.size(), values.size());
    if (!values.empty()) std::memcpy(t.data(), values.data(), values.size() * sizeof(double));
    return t;
}

// 0, 1, 2, ... with a few values whose bits are easy to get wrong mixed in.
std::vector<double> sample_values(std::size_t n) {
    // Special values are placed by bit pattern rather than by value: the signed zero, infinity, a
    // bit_cast constant, the smallest denormal and a repeating fraction.
    const double special[] = {-0.0, std::numeric_limits<double>::infinity(),
                              std::bit_cast<double>(0x7FF8DEADBEEF0001ULL), std::numeric_limits<double>::denorm_min(),
                              -1.0 / 3.0};
    std::vector<double> v(n);
    // Index i takes special[(i / 7) % 5] when i % 7 == 3 and i + 0.25 otherwise. For example, i =
    // 3 gives -0.0, i = 10 gives infinity, i = 17 gives the bit_cast value and i = 4 gives 4.25.
    for (std::size_t i = 0; i < n; ++i) v[i] = i % 7 == 3 ? special[(i / 7) % 5] : static_cast<double>(i) + 0.25;
    return v;
}

// Compares the bytes with memcmp instead of ==, so -0.0 against 0.0 counts as a mismatch and a NaN
// matches only the identical bit pattern. Empty tensors compare equal on shape alone.
bool same_bits(const Tensor &a, const Tensor &b) {
    return a.shape == b.shape && a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Writes the eight bytes of v. Little-endian sends the lowest byte first, and big-endian reverses
// that by shifting by 7 - i bytes, so the most significant byte comes first.
void append_double(Bytes &out, double v, bool big) {
    auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * (big ? 7 - i : i))));
}

// An NPY image with the given version, header text (the newline is added) and elements.
Bytes image(int major, const std::string &text, const std::vector<double> &data = {}, bool big = false) {
    // The prefix is 0x93, "NUMPY", the major version byte and a minor version of 0; the byte at
    // index 7 is what the tests mutate to make a bad minor version.
    Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(major), 0};
    // The stored header length counts the newline as well. No padding is added, so these
    // hand-built images need not align the data.
    const std::size_t len = text.size() + 1;
    // Version 1 stores the length in two little-endian bytes and every other major version in
    // four. For example, with major 1 and len 118 the bytes are 0x76 then 0x00.
    for (int i = 0; i < (major == 1 ? 2 : 4); ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
    for (double v : data) append_double(out, v, big);
    return out;
}

// Builds the standard three-key header dict. The descr and fortran arguments are inserted as raw
// Python source text, which lets callers pass malformed or wrongly typed values.
std::string dict_for(const std::string &shape, const std::string &descr = "'<f8'",
                     const std::string &fortran = "False") {
    return "{'descr': " + descr + ", 'fortran_order': " + fortran + ", 'shape': " + shape + "}";
}

// Creates a fresh directory under the system temp path and deletes it, with everything in it, when
// the object goes out of scope.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "morvex-npy-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place in the buffer and returns that same
        // buffer, which becomes the path.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps remove_all from throwing inside the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write_file(const fs::path &p, const Bytes &bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as bytes through stream iterators. A missing file produces an empty vector.
Bytes read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs a Python script with the directory as its argument; true when it exits with status 0.
bool run_python(const fs::path &dir, const std::string &script) {
    // The script is written into the same directory that it receives as argv[1].
    std::ofstream(dir / "script.py") << script;
    // Both paths are wrapped in single quotes so the shell takes each one as a single argument
    // even if it contains spaces.
    std::string cmd = "python3 '" + (dir / "script.py").string() + "' '" + dir.string() + "'";
    int status = std::system(cmd.c_str());
    // std::system returns -1 when no shell could be started. Beyond that, only a normal exit with
    // status 0 counts as success, so a script killed by a signal fails.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool numpy_available() {
    // The function-local static runs the numpy import probe once per process and caches the answer
    // for every test that checks it.
    static const bool available = std::system("python3 -c 'import numpy' >/dev/null 2>&1") == 0;
    return available;
}

} // namespace

// Checks the encoder's output byte for byte. The header length is 63 dict characters, 54 spaces
// and a newline, which is 118 (0x76). The prefix of 10 plus 118 gives a 128-byte header, and 16
// doubles add 128 more, so the image is 256 bytes.
TEST(NpyEncode, ExactBytesOfAFourIndexTensor) {
    const auto values = sample_values(16);
    auto bytes = encode_npy(make_tensor({2, 2, 2, 2}, values));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 256u);
    const std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2, 2, 2)}";
    ASSERT_EQ(dict.size(), 63u);
    Bytes want = {0x93, 0x4E, 0x55, 0x4D, 0x50, 0x59, 0x01, 0x00, 0x76, 0x00};
    want.reserve(256); // (also keeps GCC 12's -Warray-bounds from misfiring on insert)
    want.insert(want.end(), dict.begin(), dict.end());
    want.insert(want.end(), 54, ' ');
    want.push_back('\n');
    for (double v : values) append_double(want, v, false);
    EXPECT_EQ(*bytes, want);
}

// For each shape the test reads the header length, checks that it ends in a newline preceded by
// exactly the expected run of spaces after the '}', and decodes the result back bit for bit.
TEST(NpyEncode, HeaderAlignsDataAndRoundTrips) {
    // () and 22 unit dimensions make 11 + L a multiple of 64: the padding is a full 64 spaces.
    const std::vector<std::size_t> ones21(21, 1), ones22(22, 1);
    struct Case {
        std::vector<std::size_t> shape;
        std::size_t header, padding;
    };
    // For shape {3} the dict ends with "(3,)}", making it 55 characters. Then 10 + 55 + 62 spaces
    // + 1 newline = 128. For shape {} the dict is 53 characters, so 11 + 53 is already 64, and the
    // encoder still adds a full 64 spaces.
    for (const auto &c :
         {Case{{}, 128, 64}, Case{{3}, 128, 62}, Case{{0}, 128, 62}, Case{{2, 3}, 128, 60}, Case{{2, 2, 2, 2}, 128, 54},
          Case{ones21, 128, 3}, Case{ones22, 192, 64}, Case{{4, 1, 3, 2, 5, 2}, 128, 48}}) {
        Tensor t = make_tensor(c.shape, sample_values(*checked_count(c.shape)));
        auto bytes = encode_npy(t);
        ASSERT_TRUE(bytes) << shape_text(c.shape);
        // The version 1 header length is read as a two-byte little-endian value at offsets 8 and
        // 9.
        const std::size_t header_len = (*bytes)[8] | ((*bytes)[9] << 8);
        EXPECT_EQ(10 + header_len, c.header) << shape_text(c.shape);
        EXPECT_EQ((*bytes)[9 + header_len], '\n');
        // Starting from the end of the header, the test steps back over the newline and then over
        // the padding to land just past the closing brace.
        const std::size_t dict_end = 10 + header_len - 1 - c.padding;
        EXPECT_EQ((*bytes)[dict_end - 1], '}') << shape_text(c.shape);
        EXPECT_TRUE(std::all_of(bytes->begin() + static_cast<std::ptrdiff_t>(dict_end),
                                bytes->begin() + static_cast<std::ptrdiff_t>(9 + header_len),
                                [](auto b) { return b == ' '; }));
        // The header is followed directly by the elements at 8 bytes each, with nothing after
        // them.
        EXPECT_EQ(bytes->size(), c.header + 8 * t.size());
        auto back = decode_npy(*bytes);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(same_bits(*back, t)) << shape_text(c.shape);
    }
}

// Once the header no longer fits the two-byte field, the encoder must write version 2.0. The
// header length then takes four bytes at offsets 8 to 11, and alignment is counted from a 12-byte
// prefix.
TEST(NpyEncode, SwitchesToVersionTwoWhenTheHeaderOutgrowsSixteenBits) {
    // 22000 unit dimensions write about 66000 header characters.
    Tensor t = make_tensor(std::vector<std::size_t>(22000, 1), {2.5});
    auto bytes = encode_npy(t);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[6], 2);
    EXPECT_EQ((*bytes)[7], 0);
    std::size_t header_len = 0;
    for (int i = 0; i < 4; ++i) header_len |= std::size_t{(*bytes)[8 + i]} << (8 * i);
    EXPECT_GT(header_len, 65535u);
    EXPECT_EQ((12 + header_len) % 64, 0u);
    // Bytes 12 to 62 are the 50 fixed characters that come before the shape tuple, so the dict
    // starts immediately after the longer prefix.
    EXPECT_EQ(std::string(bytes->begin() + 12, bytes->begin() + 62),
              "{'descr': '<f8', 'fortran_order': False, 'shape': ");
    auto back = decode_npy(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(same_bits(*back, t));
}

// The shape is overwritten after the tensor is built, so the buffer holds 6 elements while the
// shape calls for 8. The encoder must refuse, and its error message must quote the claimed shape.
TEST(NpyEncode, RefusesATensorWhoseBufferDisagreesWithItsShape) {
    Tensor t = Tensor::zeros({2, 3});
    t.shape = {2, 4};
    auto bytes = encode_npy(t);
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().message().find("(2, 4)"), std::string::npos);
}

// Each image is hand-built to use a header form the decoder must accept. The expected values are
// always row-major, so Fortran-order and big-endian cases must be reordered and byte-swapped into
// the same six numbers.
TEST(NpyDecode, AcceptedVariants) {
    const std::vector<double> six = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char *name;
        Bytes bytes;
        std::vector<std::size_t> shape;
        std::vector<double> want; // row-major
    };
    const Case cases[] = {
        {"keys reordered, double quotes, trailing comma",
         image(1, "{\"shape\": (2, 3), \"fortran_order\": False, \"descr\": \"<f8\", }", six),
         {2, 3},
         six},
        {"big-endian", image(1, dict_for("(6,)", "'>f8'"), six, true), {6}, six},
        {"fortran order", image(1, dict_for("(2, 3)", "'<f8'", "True"), {1, 4, 2, 5, 3, 6}), {2, 3}, six},
        {"fortran order, big-endian, rank 3",
         image(1, dict_for("(2, 3, 1)", "'>f8'", "True"), {1, 4, 2, 5, 3, 6}, true),
         {2, 3, 1},
         six},
        {"fortran order of a vector", image(1, dict_for("(6,)", "'<f8'", "True"), six), {6}, six},
        {"repeated keys: the last counts",
         image(
             1,
             "{'descr': '>f4', 'shape': (9,), 'fortran_order': True, 'descr': '<f8', 'shape': (3, 2), 'fortran_order': False}",
             six),
         {3, 2},
         six},
        {"whitespace, newlines, comments",
         image(1, "  {\t'descr' :'<f8' ,\n 'fortran_order':False, # comment\n 'shape':( 2 ,3 , ) }   ", six),
         {2, 3},
         six},
        {"comment and blank lines first", image(1, "# written by hand\n\n" + dict_for("(6,)"), six), {6}, six},
        {"escapes and concatenation",
         image(1, "{'\\x64escr': '\\u003c' \"f\" '\\070', 'fortran_\\157rder': False, u'shape': (6,)}", six),
         {6},
         six},
        {"raw and triple-quoted strings",
         image(1, "{r'descr': '''<f8''', \"\"\"fortran_order\"\"\": False, 'sh\\\nape': (6,)}", six),
         {6},
         six},
        {"integers in other bases", image(1, dict_for("(0x2, 0b1_1)"), six), {2, 3}, six},
        {"parenthesised tuple and signed zero", image(1, dict_for("((-0, +2))"), {}), {0, 2}, {}},
        {"zero-dimensional", image(1, dict_for("()"), {7.5}), {}, {7.5}},
        {"empty", image(1, dict_for("(0, 5)"), {}), {0, 5}, {}},
        {"huge dimension next to zero",
         image(1, dict_for("(0, 1152921504606846976)"), {}),
         {0, std::size_t{1} << 60},
         {}},
        {"version 2.0", image(2, dict_for("(3, 2)"), six), {3, 2}, six},
        {"version 3.0 with UTF-8",
         image(3, "{'descr': '\xc3\xa9\xe2\x82\xac', 'descr': '<f8', 'fortran_order': False, 'shape': (6,)}", six),
         {6},
         six},
    };
    // A failure reports the case name together with the decoder's message. The comparison is
    // bitwise, through make_tensor with the row-major values expected for that case.
    for (const auto &c : cases) {
        auto t = decode_npy(c.bytes);
        ASSERT_TRUE(t) << c.name << ": " << t.error().message();
        EXPECT_TRUE(same_bits(*t, make_tensor(c.shape, c.want))) << c.name;
    }
}

// Every combination of byte order and memory order is decoded two ways: whole through decode_npy,
// and element run by element run through an NpyDecoder.
TEST(NpyDecode, SlicesOfAnySizeDecodeAsTheWholeDoes) {
    // 3 x 4 x 5 elements, numbered in stored order, in each layout; fed in slices that cut the
    // odometer anywhere, as a reader with a small buffer does.
    std::vector<double> stored(60);
    for (std::size_t k = 0; k < stored.size(); ++k) stored[k] = static_cast<double>(k) + 0.25;
    for (const char *descr : {"'<f8'", "'>f8'"}) {
        for (const char *fortran : {"False", "True"}) {
            // The big-endian flag for image is taken from the descr text itself, so the data bytes
            // always match the declared byte order.
            const Bytes bytes = image(1, dict_for("(3, 4, 5)", descr, fortran), stored, descr[1] == '>');
            auto whole = decode_npy(bytes);
            ASSERT_TRUE(whole) << whole.error().message();
            // parse_npy_header supplies the element count and the data offset that the sliced
            // feeding relies on.
            auto layout = parse_npy_header(bytes, bytes.size());
            ASSERT_TRUE(layout) << layout.error().message();
            // Slice sizes of 1, 7, 20, 59 and 60 elements cut the 3 x 4 x 5 index sequence at
            // varied points, including a single run that covers everything.
            for (std::size_t slice : {1, 7, 20, 59, 60}) {
                Tensor t = Tensor::uninitialized({3, 4, 5});
                NpyDecoder decoder(*layout, t);
                for (std::size_t k = 0; k < layout->count; k += slice)
                    decoder.feed(bytes.data() + layout->data_offset + 8 * k, std::min(slice, layout->count - k));
                EXPECT_TRUE(same_bits(t, *whole)) << descr << " fortran " << fortran << ", slices of " << slice;
            }
        }
    }
}

// Each case builds a bad image from a valid one by changing a single thing. The error message must
// contain the given fragment, so the cause is checked along with the failure.
TEST(NpyDecode, Refusals) {
    const std::vector<double> two = {1, 2};
    Bytes wrong_magic = image(1, dict_for("(2,)"), two);
    wrong_magic[3] = 'X';
    Bytes long_header = image(1, dict_for("(2,)"), two);
    // Setting the length field to 0x7FFF (32767) makes the claimed header run far beyond the
    // image.
    long_header[8] = 0xFF;
    long_header[9] = 0x7F;
    Bytes zero_header = image(1, dict_for("(2,)"), two);
    zero_header[8] = zero_header[9] = 0;
    Bytes no_newline = image(1, dict_for("(2,)"), two);
    // Offset 10 + dict length is where the newline sits in a version 1 image, and it is replaced
    // with a space.
    no_newline[10 + dict_for("(2,)").size()] = ' ';
    // A version 2 image needs four length bytes after the magic, but only two are present, so the
    // image ends inside the length field.
    Bytes prefix_only = {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 5, 0};
    // One hundred nested parentheses around the shape go deeper than the decoder allows.
    std::string deep = "{'descr': '<f8', 'fortran_order': False, 'shape': " + std::string(100, '(') + "2," +
                       std::string(100, ')') + "}";
    struct Case {
        const char *name;
        Bytes bytes;
        const char *says;
    };
    const Case cases[] = {
        {"empty", {}, "magic"},
        {"magic only", {0x93, 'N', 'U', 'M', 'P', 'Y'}, "magic"},
        {"wrong magic", wrong_magic, "magic"},
        {"version 1.1",
         [&] {
             Bytes b = image(1, dict_for("(2,)"), two);
             // The minor version byte is set to 1. Only a minor version of 0 is accepted.
             b[7] = 1;
             return b;
         }(),
         "version"},
        {"version 4.0", image(4, dict_for("(2,)"), two), "version"},
        {"version 0.0", image(0, dict_for("(2,)"), two), "version"},
        {"image ends in the header length", prefix_only, "header length"},
        {"header runs past the end", long_header, "past the end"},
        {"empty header", zero_header, "empty header"},
        {"header without newline", no_newline, "newline"},
        {"non-ASCII in version 1.0",
         image(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), 'x\xc3\xa9': 1}", two), "ASCII"},
        {"non-ASCII in version 2.0", image(2, "{'descr': '<f8', 'fortran_order': False, 'shape': (2,)} #\xc3\xa9", two),
         "ASCII"},
        {"invalid UTF-8 in version 3.0",
         image(3, "{'descr': '<f8', 'fortran_order': False, 'shape': (2,)} #\xc0\xaf", two), "UTF-8"},
        {"a list, not a dict", image(1, "['descr', '<f8']", two), "not a dict"},
        {"a set, not a dict", image(1, "{'descr', '<f8'}", two), "not a dict"},
        {"missing shape", image(1, "{'descr': '<f8', 'fortran_order': False}", two), "'shape'"},
        {"missing descr", image(1, "{'fortran_order': False, 'shape': (2,)}", two), "'descr'"},
        {"unrecognised key", image(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), 'extra': 0}", two),
         "'extra'"},
        {"non-string key", image(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), 1: 0}", two),
         "not a string"},
        {"descr <f4", image(1, dict_for("(2,)", "'<f4'"), two), "descr"},
        {"descr |f8", image(1, dict_for("(2,)", "'|f8'"), two), "descr"},
        {"descr =f8", image(1, dict_for("(2,)", "'=f8'"), two), "descr"},
        {"bytes descr", image(1, dict_for("(2,)", "b'<f8'"), two), "prefix"},
        {"fortran_order 0", image(1, dict_for("(2,)", "'<f8'", "0"), two), "fortran_order"},
        {"fortran_order as text", image(1, dict_for("(2,)", "'<f8'", "'False'"), two), "fortran_order"},
        {"fortran_order None", image(1, dict_for("(2,)", "'<f8'", "None"), two), "fortran_order"},
        {"shape a list", image(1, dict_for("[2]"), two), "not a tuple"},
        {"shape parenthesised integer", image(1, dict_for("(2)"), two), "not a tuple"},
        {"negative dimension", image(1, dict_for("(-2,)"), two), "negative"},
        {"float dimension", image(1, dict_for("(2.0,)"), two), "not an integer"},
        {"exponent dimension", image(1, dict_for("(2e0,)"), two), "not an integer"},
        {"boolean dimension", image(1, dict_for("(True,)"), two), "not an integer"},
        {"string dimension", image(1, dict_for("('2',)"), two), "not an integer"},
        {"dimension beyond 64 bits", image(1, dict_for("(18446744073709551616,)"), two), "64 bits"},
        {"product overflows", image(1, dict_for("(4294967296, 4294967296)"), two), "overflows"},
        {"overflow hidden by a zero", image(1, dict_for("(4294967296, 4294967296, 0)"), {}), "overflows"},
        {"2^60 elements", image(1, dict_for("(1152921504606846976,)"), two), "too many"},
        {"2^60 elements as a product", image(1, dict_for("(1073741824, 1073741824)"), two), "too many"},
        {"too few data bytes", image(1, dict_for("(3,)"), two), "needs 24"},
        {"too many data bytes", image(1, dict_for("(1,)"), two), "left over"},
        {"a stray byte",
         [&] {
             Bytes b = image(1, dict_for("(2,)"), two);
             // A single extra byte after the two elements has to be reported as leftover data.
             b.push_back(0);
             return b;
         }(),
         "left over"},
        {"data for a zero-dimensional array missing", image(1, dict_for("()"), {}), "needs 8"},
        {"unterminated string", image(1, "{'descr: '<f8'}", two), ""},
        {"newline inside a string", image(1, "{'descr': '<f\n8', 'fortran_order': False, 'shape': (2,)}", two),
         "unterminated"},
        {"unterminated dict", image(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (2,)", two), "unterminated"},
        {"text after the dict", image(1, dict_for("(2,)") + " x", two), "unexpected text"},
        {"two dicts", image(1, dict_for("(2,)") + dict_for("(2,)"), two), "unexpected text"},
        {"empty tuple item", image(1, dict_for("(,)"), two), "unexpected character"},
        {"missing comma", image(1, dict_for("(1 2)"), two), "expected ','"},
        {"double trailing comma", image(1, dict_for("(2,,)"), two), "unexpected character"},
        {"leading zeros", image(1, dict_for("(02,)"), two), "leading zeros"},
        {"doubled underscore", image(1, dict_for("(1__0,)"), two), "underscore"},
        {"bare base prefix", image(1, dict_for("(0x,)"), two), "malformed"},
        {"two signs", image(1, dict_for("(--2,)"), two), "sign"},
        {"misspelt True", image(1, dict_for("(2,)", "'<f8'", "Ture"), two), "Ture"},
        {"named escape", image(1, dict_for("(2,)", "'\\N{LESS-THAN SIGN}f8'"), two), "named"},
        {"short hex escape", image(1, dict_for("(2,)", "'\\x3'"), two), "escape"},
        {"mixed set and dict", image(1, "{'descr': '<f8', 'fortran_order', 'shape': (2,)}", two), "mixed"},
        {"an indented line", image(1, " \n " + dict_for("(2,)"), two), "indentation"},
        {"a NUL byte", image(1, "{'descr': '<f8\0', 'descr': '<f8', 'fortran_order': False, 'shape': (2,)}"s, two),
         "NUL"},
        {"nesting too deep", image(1, deep, two), "deeply"},
        {"an empty text", image(1, "", two), "ends where a value"},
    };
    // The unterminated-string case uses an empty fragment, which find always matches, so only the
    // failure itself is checked there.
    for (const auto &c : cases) {
        auto t = decode_npy(c.bytes);
        ASSERT_FALSE(t) << c.name;
        EXPECT_NE(t.error().message().find(c.says), std::string::npos) << c.name << ": " << t.error().message();
    }
}

// The first loop feeds every strict prefix of a valid image, from 0 bytes to one short of the
// whole, and each prefix must be refused.
TEST(NpyDecode, TruncatedAndMutatedImagesNeverReachOutside) {
    // Each input lives in a buffer of exactly its own size, so a sanitizer build sees any stray
    // read. Every decode must end in a tensor or an error, never in a crash.
    const Bytes base = image(1, "{'descr': '>f8', 'fortran_order': True, 'shape': (2, 3), 'shape': (3, 2), }",
                             {1, 2, 3, 4, 5, 6}, true);
    for (std::size_t n = 0; n < base.size(); ++n) {
        // One spare byte is allocated, but the span passed to the decoder covers only n bytes, so
        // make_unique never receives a size of zero.
        auto cut = std::make_unique<std::uint8_t[]>(n + 1);
        std::memcpy(cut.get(), base.data(), n);
        EXPECT_FALSE(decode_npy({cut.get(), n})) << n;
    }
    // A fixed seed keeps the 3000 random mutation rounds the same on every run.
    std::mt19937 rng(12345);
    // The alphabet holds the header's syntax characters, digits, escape and base letters,
    // whitespace and two bytes with the high bit set, so the mutations reach the parser's
    // branches. sizeof - 1 leaves out the terminating NUL.
    const char alphabet[] = "(){}[],:'\"\\#0123456789-_xuTFe \n\x80\xff";
    for (int round = 0; round < 3000; ++round) {
        Bytes b = base;
        for (int k = 0, hits = 1 + static_cast<int>(rng() % 4); k < hits; ++k) {
            // Mutations start at index 6, so the six magic bytes always stay intact.
            std::size_t at = 6 + rng() % (b.size() - 6);
            b[at] = static_cast<std::uint8_t>(alphabet[rng() % (sizeof alphabet - 1)]);
        }
        // The mutated image is copied into a buffer of exactly its own size, so any read past the
        // end is out of bounds.
        auto exact = std::make_unique<std::uint8_t[]>(b.size());
        std::memcpy(exact.get(), b.data(), b.size());
        auto t = decode_npy({exact.get(), b.size()});
        if (t) {
            // When a mutated image does decode, its length must still equal the prefix, the header
            // and 8 bytes per element, so no bytes went unread or were invented.
            EXPECT_EQ(t->size() * 8 + 10 + (b[8] | (b[9] << 8)), b.size());
        }
    }
}

// Each case pairs a byte string with whether is_valid_utf8 should accept it.
TEST(NpyDecode, Utf8Validation) {
    struct Case {
        const char *text;
        bool valid;
    };
    for (auto c :
         {Case{"plain", true}, Case{"\xc3\xa9", true}, Case{"\xe2\x82\xac", true}, Case{"\xf0\x9f\x98\x80", true},
          Case{"\xc3", false}, Case{"\xc0\xaf", false}, Case{"\xe0\x80\xaf", false}, Case{"\xed\xa0\x80", false},
          Case{"\xf4\x90\x80\x80", false}, Case{"\xff", false}, Case{"\x80", false}})
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// The test encodes each shape and writes three files per shape: the .npy image, the raw row-major
// bytes and the shape as text. A Python script then has NumPy load each image and check it.
TEST(NpyNumpy, LibraryImagesLoadInNumpyBitForBit) {
    if (!numpy_available()) GTEST_SKIP() << "numpy is not importable";
    TempDir dir;
    const std::vector<std::vector<std::size_t>> shapes = {{},        {0},          {0, 3},         {5},
                                                          {2, 3, 4}, {2, 2, 2, 2}, {3, 1, 2, 1, 2}};
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        Tensor t = make_tensor(shapes[i], sample_values(*checked_count(shapes[i])));
        auto bytes = encode_npy(t);
        ASSERT_TRUE(bytes);
        write_file(dir.path / str_cat(i, ".npy"), *bytes);
        Bytes raw(t.size() * 8);
        if (!raw.empty()) std::memcpy(raw.data(), t.data(), raw.size());
        write_file(dir.path / str_cat(i, ".raw"), raw);
        std::ofstream(dir.path / str_cat(i, ".shape")) << shape_text(shapes[i]);
    }
    // The script asserts format version 1.0, a little-endian float64 dtype, C-contiguous layout, a
    // shape equal to the literal-evaluated text, and element bytes identical to the .raw file.
    EXPECT_TRUE(run_python(dir.path, str_cat(R"(
import ast, sys, numpy as np
d = sys.argv[1]
for i in range()",
                                             shapes.size(), R"():
    with open(f"{d}/{i}.npy", "rb") as f:
        assert np.lib.format.read_magic(f) == (1, 0), i
    a = np.load(f"{d}/{i}.npy")
    assert a.dtype.str == "<f8" and a.flags.c_contiguous, i
    assert a.shape == ast.literal_eval(open(f"{d}/{i}.shape").read()), (i, a.shape)
    assert a.tobytes() == open(f"{d}/{i}.raw", "rb").read(), i
)")));
}

// NumPy writes 10 arrays, each through np.save and through write_array at versions 1, 2 and 3. The
// decoder must reproduce the row-major little-endian .raw bytes and the space-separated shape for
// every one of them.
TEST(NpyNumpy, NumpyImagesDecodeBitForBit) {
    if (!numpy_available()) GTEST_SKIP() << "numpy is not importable";
    TempDir dir;
    // Each case: the array NumPy writes, how it writes it. The .raw file holds the expected
    // row-major little-endian bytes.
    ASSERT_TRUE(run_python(dir.path, R"(
import sys, numpy as np
d = sys.argv[1]
rng = np.random.default_rng(7)
base = rng.standard_normal(24)
base[3], base[5], base[7] = -0.0, np.inf, np.frombuffer(bytes.fromhex("0100efbeadde f87f".replace(" ", "")), "<f8")[0]
arrays = {
    "scalar": np.array(2.75),
    "empty": np.zeros((0, 4)),
    "vector": base.copy(),
    "matrix": base.reshape(4, 6),
    "tensor": base.reshape(2, 3, 4),
    "fortran": np.asfortranarray(base.reshape(2, 3, 4)),
    "fortran_matrix": np.asfortranarray(base.reshape(6, 4)),
    "big": base.reshape(3, 8).astype(">f8"),
    "big_fortran": np.asfortranarray(base.reshape(4, 3, 2)).astype(">f8", order="F"),
    "big_scalar": np.array(-1.5, dtype=">f8"),
}
names = []
for name, a in arrays.items():
    for version in [None, (1, 0), (2, 0), (3, 0)]:
        tag = f"{name}-{version[0] if version else 'save'}"
        if version is None:
            np.save(f"{d}/{tag}.npy", a)
        else:
            with open(f"{d}/{tag}.npy", "wb") as f:
                np.lib.format.write_array(f, a, version=version)
        with open(f"{d}/{tag}.raw", "wb") as f:
            f.write(np.ascontiguousarray(a).astype("<f8").tobytes())
        with open(f"{d}/{tag}.shape", "w") as f:
            f.write(" ".join(map(str, a.shape)))
        names.append(tag)
with open(f"{d}/names", "w") as f:
    f.write("\n".join(names))
)"));
    std::ifstream names(dir.path / "names");
    int seen = 0;
    // Each line of the names file is the tag for one .npy, .raw and .shape triple, and seen counts
    // how many were decoded.
    for (std::string tag; std::getline(names, tag); ++seen) {
        auto t = decode_npy(read_file(dir.path / (tag + ".npy")));
        ASSERT_TRUE(t) << tag << ": " << t.error().message();
        std::vector<std::size_t> shape;
        const Bytes shape_file = read_file(dir.path / (tag + ".shape"));
        std::istringstream shape_in(std::string(shape_file.begin(), shape_file.end()));
        // The shape file holds integers separated by spaces, and is empty for a zero-dimensional
        // array, which leaves shape empty.
        for (std::size_t d; shape_in >> d;) shape.push_back(d);
        EXPECT_EQ(t->shape, shape) << tag;
        Bytes raw = read_file(dir.path / (tag + ".raw"));
        ASSERT_EQ(raw.size(), t->size() * 8) << tag;
        // Comparing the raw bytes checks byte order, memory order and special values all at once.
        // Empty arrays pass on the size check alone.
        EXPECT_TRUE(raw.empty() || std::memcmp(raw.data(), t->data(), raw.size()) == 0) << tag;
    }
    // 10 arrays times 4 ways of writing gives 40 tags. A smaller count means the script or the
    // names file dropped some.
    EXPECT_EQ(seen, 40);
}
