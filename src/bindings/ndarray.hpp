// Hand-over of computed tensors to NumPy. Kept apart so that NumPy's headers and its API table
// stay inside one file of the bindings.
#pragma once

#include "bindings/handle.hpp"
#include "core/tensor.hpp"

namespace morvex::py {

// A float64 ndarray that takes over the tensor's buffer without copying: writeable, strides
// from the row-major layout, and a base object that frees the buffer once the array and all its
// views are gone. NumPy's API is fetched on the first call of the process; a Ctrl-C meanwhile ends
// the call with KeyboardInterrupt once NumPy is imported. A tensor of more than 32 axes, or a NumPy
// that cannot be reached, is a fatal internal error.
Ref to_ndarray(Tensor tensor);

} // namespace morvex::py
