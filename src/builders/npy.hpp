// The NPY codec of the basis cache: float64 tensors to and from NumPy's NPY file images.
// Kept apart from SQLite so that it can be exercised (and fuzzed) on raw bytes alone.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tensor.hpp"

namespace morvex {

// Writes a row-major tensor as an NPY image: version 1.0, or 2.0 when the header does not fit a
// 16-bit length. The dictionary lists 'descr' ('<f8'), 'fortran_order' (False) and 'shape', and
// the data starts at a multiple of 64 bytes. Fails (with a description) only when the header
// exceeds what version 2.0 can state or the tensor's shape disagrees with its buffer.
std::expected<std::vector<std::uint8_t>, std::string> encode_npy(const Tensor &tensor);

// Reads an NPY image of float64 elements: versions 1.0, 2.0 and 3.0, descr '<f8' or '>f8',
// either storage order, the three keys in any order. The result is always row-major with the
// stored shape. Never reads outside `bytes`; the element count is checked against the bytes
// present before anything is allocated. Allocation itself may throw OutOfMemory.
std::expected<Tensor, std::string> decode_npy(std::span<const std::uint8_t> bytes);

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

} // namespace morvex
