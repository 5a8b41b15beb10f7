# Type stub for the compiled extension module morvex (morvex.abi3.so): the five classes, five
# functions and the fatal-error exception, with the exact parameter names of the module, so that
# type checkers and editors see what the C++ bindings accept and return.
"""Morvex: SU(2) X-symbols for Tensor Networks"""

from collections.abc import Callable, Sequence
from typing import SupportsIndex, final

import numpy as np
import numpy.typing as npt

__all__ = [
    "Direction",
    "Spin",
    "Edge",
    "CGSpec",
    "Contraction",
    "compute_xsymbol",
    "compute_rsymbol",
    "canonical_basis",
    "fs_phase_for_spin",
    "compute_conjugate",
]

__version__: str

@final
class Direction:
    """Python wrapper for Direction (edge orientation)

    Not constructible: use incoming(), outgoing() or from_sign().
    """

    @staticmethod
    def incoming() -> Direction:
        """Create an incoming Direction."""
    @staticmethod
    def outgoing() -> Direction:
        """Create an outgoing Direction."""
    @staticmethod
    def from_sign(sign: SupportsIndex) -> Direction:
        """Create a Direction from its sign value (+1 or -1)."""
    def sign(self) -> int:
        """Get the numerical sign of this direction."""
    def flip(self) -> Direction:
        """Return the flipped Direction."""
    def is_incoming(self) -> bool:
        """Check if this direction is incoming."""
    def is_outgoing(self) -> bool:
        """Check if this direction is outgoing."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __reduce__(self) -> tuple[Callable[[int], Direction], tuple[int]]: ...

@final
class Spin:
    """Python wrapper for Spin quantum number, stored as a doubled integer (2j)."""

    def __new__(cls, j_doubled: SupportsIndex) -> Spin: ...
    def value(self) -> float:
        """Get the floating-point value of the spin (j)."""
    def twice(self) -> int:
        """Get the doubled integer value (2j)."""
    def dimension(self) -> int:
        """Get the dimension of this spin representation (2j + 1)."""
    def is_integer(self) -> bool:
        """Check if this is an integer spin."""
    def is_half_integer(self) -> bool:
        """Check if this is a half-integer spin."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    # Only < is defined; > works through Python's reflection, <= and >= raise TypeError.
    def __lt__(self, other: Spin) -> bool: ...
    def __hash__(self) -> int: ...
    def __reduce__(self) -> tuple[type[Spin], tuple[int]]: ...

@final
class Edge:
    """Python wrapper for Edge (tensor index)

    Not constructible: use Edge.incoming(spin) or Edge.outgoing(spin).
    """

    @staticmethod
    def incoming(spin: Spin) -> Edge:
        """Create an incoming edge with the given spin."""
    @staticmethod
    def outgoing(spin: Spin) -> Edge:
        """Create an outgoing edge with the given spin."""
    @property
    def j(self) -> Spin:
        """Get the spin of this edge."""
    @property
    def dir(self) -> Direction:
        """Get the direction of this edge."""
    def is_incoming(self) -> bool:
        """Check if this edge is incoming."""
    def is_outgoing(self) -> bool:
        """Check if this edge is outgoing."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __reduce__(self) -> tuple[Callable[[Spin], Edge], tuple[Spin]]: ...

@final
class CGSpec:
    """Python wrapper for CGSpec (Clebsch-Gordan Specification)

    Not constructible: use CGSpec.from_edges(edges).
    """

    @staticmethod
    def from_edges(edges: Sequence[Edge]) -> CGSpec:
        """Create a CGSpec from a list of edges."""
    def num_external(self) -> int:
        """Get the number of external edges."""
    def om_dimension(self) -> int:
        """Get the outer multiplicity dimension."""
    @property
    def edges(self) -> list[Edge]:
        """Get the edges of this CGSpec."""
    def get_spins(self) -> list[int]:
        """Get the spin values (doubled) for all edges."""
    def get_directions(self) -> list[int]:
        """Get the directions for all edges."""
    def om_configurations(self) -> list[list[int]]:
        """Get the OM configurations, the labels of the outer multiplicity index."""
    def with_inverted_axes(self, axes: Sequence[SupportsIndex]) -> CGSpec:
        """Return a new CGSpec with the edge directions at the given axes flipped."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __reduce__(self) -> tuple[Callable[[Sequence[Edge]], CGSpec], tuple[list[Edge]]]: ...

@final
class Contraction:
    """Python wrapper for Contraction specification"""

    def __new__(cls, axes_a: Sequence[SupportsIndex], axes_b: Sequence[SupportsIndex]) -> Contraction: ...
    @property
    def axes_a(self) -> list[int]:
        """Get the axes from the first tensor."""
    @property
    def axes_b(self) -> list[int]:
        """Get the axes from the second tensor."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __reduce__(self) -> tuple[type[Contraction], tuple[list[int], list[int]]]: ...

class InternalError(BaseException):
    """Raised when morvex's internal code fails fatally (a broken internal consistency check)."""

def compute_xsymbol(
    spec_a: CGSpec, spec_b: CGSpec, contraction: Contraction
) -> tuple[npt.NDArray[np.float64], CGSpec]:
    """Compute X-symbol for tensor network contraction."""

def compute_rsymbol(
    spec: CGSpec, permutation: Sequence[SupportsIndex]
) -> tuple[npt.NDArray[np.float64], CGSpec]:
    """Compute R-symbol for tensor edge permutation."""

def recoupled_xsymbol(
    spec_a: CGSpec, spec_b: CGSpec, contraction: Contraction
) -> tuple[npt.NDArray[np.float64], CGSpec]:
    """Compute X-symbol for tensor network contraction by recoupling (not in ``__all__``)."""

def recoupled_rsymbol(
    spec: CGSpec, permutation: Sequence[SupportsIndex]
) -> tuple[npt.NDArray[np.float64], CGSpec]:
    """Compute R-symbol for tensor edge permutation by recoupling (not in ``__all__``)."""

def canonical_basis(spec: CGSpec) -> npt.NDArray[np.float64]:
    """Compute canonical basis data for a coupled gauge tree."""

def fs_phase_for_spin(spin: Spin) -> float:
    """Return the Frobenius-Schur phase ``(-1)^{2j}`` for a single spin."""

def compute_conjugate(spec: CGSpec) -> tuple[float, CGSpec]:
    """Compute the conjugate CGSpec and the cumulated Frobenius-Schur phase."""
