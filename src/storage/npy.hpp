// The NPY codec of the basis cache: float64 tensors to and from NumPy's NPY file images.
// Kept apart from SQLite so that it can be exercised (and fuzzed) on raw bytes alone.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/tensor.hpp"
#include "error/error.hpp"

namespace morvex {

// Writes a row-major tensor as an NPY image: version 1.0, or 2.0 when the header does not fit a
// 16-bit length. The dictionary lists 'descr' ('<f8'), 'fortran_order' (False) and 'shape', and
// the data starts at a multiple of 64 bytes. Fails (a Cache error, "Failed to serialize array: "
// and why) only when the header exceeds what version 2.0 can state or the tensor's shape
// disagrees with its buffer. Every refusal of a reading function below is a Cache error
// "Failed to deserialize array: " and why.
Result<std::vector<std::uint8_t>> encode_npy(const Tensor &tensor);

// The image's leading bytes alone (magic to newline) for a tensor of this shape; the data follows
// them directly. encode_npy is this header followed by encode_npy_data of the elements.
Result<std::vector<std::uint8_t>> encode_npy_header(std::span<const std::size_t> shape);

// Writes `count` doubles as little-endian binary64 at dst.
void encode_npy_data(const double *src, std::size_t count, std::uint8_t *dst) noexcept;

// The (major, minor) versions decode_npy accepts: 1.0 with a 2-byte header length, 2.0 and 3.0
// (UTF-8 header text) with a 4-byte one.
inline constexpr std::array<int, 2> NPY_READ_VERSIONS[] = {{1, 0}, {2, 0}, {3, 0}};

// Reads an NPY image of float64 elements: versions 1.0, 2.0 and 3.0, descr '<f8' or '>f8',
// either storage order, the three keys in any order. The result is always row-major with the
// stored shape. Never reads outside `bytes`; the element count is checked against the bytes
// present before anything is allocated. Allocation itself may throw OutOfMemory.
Result<Tensor> decode_npy(std::span<const std::uint8_t> bytes);

// Where the data of an image lies and how to read it; the element count is already checked
// against the image's size.
struct NpyLayout {
    std::vector<std::size_t> shape;
    bool fortran_order = false;
    bool swap_bytes = false; // stored byte order differs from the host's
    std::size_t data_offset = 0;
    std::size_t count = 0;
};

// How many leading bytes hold the magic, version, length and header, as far as the first bytes
// `head` tell (at most 12 are looked at). Lets a reader fetch exactly the header of a stored image.
std::size_t npy_header_end(std::span<const std::uint8_t> head) noexcept;

// Validates the header of an image of `image_size` bytes whose first bytes are `head` (they must
// reach npy_header_end(head) for a valid image). Every refusal of decode_npy that concerns the
// header or the data's length happens here, with the same description.
Result<NpyLayout> parse_npy_header(std::span<const std::uint8_t> head, std::uint64_t image_size);

// Copies the `layout.count` elements at `src` into t (row-major, t already shaped).
void decode_npy_data(const NpyLayout &layout, const std::uint8_t *src, Tensor &t);

// The same, for data that arrives in slices: each feed() takes the next `count` stored elements.
// Lets a reader that must convert (reorder or byte-swap) the data do it through a small buffer
// instead of a second copy of the whole record.
class NpyDecoder {
public:
    NpyDecoder(const NpyLayout &layout, Tensor &t);
    void feed(const std::uint8_t *src, std::size_t count);

private:
    const NpyLayout &layout_;
    Tensor &t_;
    std::vector<std::size_t> strides_, index_; // the odometer over the stored (column-major) order
    std::size_t at_ = 0;                       // row-major position of the next stored element
    std::size_t done_ = 0;                     // stored elements fed so far
};

} // namespace morvex
