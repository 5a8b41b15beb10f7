"""A picture of an R-symbol: swapping edges 1 and 2 of six spin-1/2 edges, as a heat map whose
rows and columns are labelled by the OM configurations (intermediate doubled spins of the
left-associative fusion tree, as CGSpec.om_configurations() lists them). Needs matplotlib
(the "plot" extra: pip install "morvex[plot]").

Run: python examples/plot_rsymbol.py [output.png]
"""
import sys

try:
    import matplotlib
except ModuleNotFoundError:
    raise SystemExit('plot_rsymbol.py needs matplotlib, which morvex\'s "plot" extra installs: '
                     'pip install "morvex[plot]" (or pip install matplotlib)') from None

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402

from morvex import CGSpec, Edge, Spin, compute_rsymbol  # noqa: E402


output = sys.argv[1] if len(sys.argv) > 1 else "rsymbol_swap.png"
spins = [1] * 6
spec = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))])
r, _ = compute_rsymbol(spec, [0, 2, 1, 3, 4, 5])
labels = [str(c) for c in spec.om_configurations()]  # one label per OM index, in index order

fig, ax = plt.subplots(figsize=(6.4, 5.2))
image = ax.imshow(r, cmap="RdBu_r", vmin=-1.0, vmax=1.0)
for row in range(r.shape[0]):
    for col in range(r.shape[1]):
        value = float(r[row, col])
        if abs(value) > 1e-12:
            colour = "white" if abs(value) > 0.7 else "black"
            ax.text(col, row, f"{value:+.3f}", ha="center", va="center", fontsize=9, color=colour)
ax.set_xticks(range(len(labels)), labels, rotation=30, ha="right")
ax.set_yticks(range(len(labels)), labels)
ax.set_xlabel("OM configuration after the swap (doubled intermediate spins)")
ax.set_ylabel("OM configuration before the swap")
ax.set_title("R-symbol: swap edges 1 and 2 of six spin-1/2 edges")
fig.colorbar(image, ax=ax, label="R[before, after]")
fig.tight_layout()
fig.savefig(output, dpi=100)
print(f"R-symbol {r.shape[0]}x{r.shape[1]} written to {output}")
