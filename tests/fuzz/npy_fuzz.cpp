// libFuzzer harness for the NPY reader of the basis cache: its bounded parser of the header's
// Python literal runs on whatever bytes a damaged or hostile cache file holds, so it must never
// read out of bounds, hang or allocate beyond the image; what it accepts must survive a round trip,
// and reading the header apart from the data (as the cache does for large records) must agree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "storage/npy.hpp"

using namespace morvex;

namespace {

// libFuzzer reports the abort as a crash and saves the input that caused it.
[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "npy_fuzz: %s\n", what);
    std::abort();
}

// Every accepted image is a tensor whose buffer matches its shape; writing it and reading it back
// must give the same shape and the same bits.
void check_accepted(const Tensor &t, std::size_t image_size) {
    const auto count = checked_count(t.shape);
    if (!count || *count != t.size()) broken("tensor size disagrees with its shape");
    // The reader refuses images whose data does not match the shape, so the elements never
    // outnumber the image's bytes.
    if (t.size() > image_size / 8) broken("more elements than the image holds");
    auto again = encode_npy(t);
    if (!again) return; // only shapes whose header exceeds version 2.0
    auto back = decode_npy(*again);
    if (!back) broken("an image the writer made is refused");
    if (back->shape != t.shape || back->size() != t.size()) broken("round trip changed the shape");
    if (t.size() && std::memcmp(back->data(), t.data(), t.size() * sizeof(double)) != 0)
        broken("round trip changed the bits");
}

// The cache reads large records in two steps: the first bytes, then as much as npy_header_end says
// the header needs, judged by parse_npy_header against the full size; the data follows straight
// into the tensor. That path must judge every image as decode_npy does, to the word and the bit.
void check_split_reading(std::span<const std::uint8_t> image, const Result<Tensor> &whole) {
    const std::size_t size = image.size();
    std::span<const std::uint8_t> head = image.first(size < 12 ? size : 12);
    const std::size_t end = npy_header_end(head);
    if (end > head.size()) head = image.first(end < size ? end : size);
    auto layout = parse_npy_header(head, size);
    if (!layout) {
        if (whole) broken("the header alone is refused, the whole image accepted");
        if (layout.error().message() != whole.error().message())
            broken("the header alone is refused for another reason");
        return;
    }
    if (!whole) broken("the header alone is accepted, the whole image refused");
    if (layout->shape != whole->shape || layout->count != whole->size()) broken("the header alone gives another shape");
    if (layout->data_offset > size || (size - layout->data_offset) / 8 != layout->count ||
        (size - layout->data_offset) % 8 != 0)
        broken("the data of the header alone does not fill the image");
    Tensor t = Tensor::uninitialized(layout->shape, "fuzzed array");
    decode_npy_data(*layout, image.data() + layout->data_offset, t);
    if (t.size() && std::memcmp(t.data(), whole->data(), t.size() * sizeof(double)) != 0)
        broken("the header alone reads other bits");
}

// No exception is caught: the reader allocates only for elements the image really holds, so even
// OutOfMemory would be a fault here.
void decode(std::span<const std::uint8_t> image) {
    auto t = decode_npy(image);
    if (t) check_accepted(*t, image.size());
    check_split_reading(image, t);
}

} // namespace

// The first byte picks what the rest is: 0-127 a whole image as stored in the cache; otherwise
// the text of a header, wrapped into an image of version 1.0, 2.0 or 3.0 with no data, so that
// the mutations spend their time inside the literal parser.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (mode < 128) {
        decode(rest);
        return 0;
    }
    const int major = 1 + mode % 3;
    std::vector<std::uint8_t> image = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(major), 0};
    const std::size_t len = rest.size() + 1;
    if (major == 1 && len > 0xFFFF) return 0;
    for (int i = 0; i < (major == 1 ? 2 : 4); ++i) image.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    image.insert(image.end(), rest.begin(), rest.end());
    image.push_back('\n');
    decode(image);
    return 0;
}
