"""The grid method of the structure factor against the direct sum: the same
shells, vectors and values to 1e-9, for any number of threads."""

import sys

import numpy as np
import pytest

from Morvane.analysis import structure_factor_grid as grid
from Morvane.monte_carlo import PackingDomain
from Morvane.monte_carlo.simulator import PackingConfiguration

pytest.importorskip("finufft")


def configuration(ureg, lengths, labels, seed=4):
    lengths = np.asarray(lengths, dtype=float)
    rng = np.random.default_rng(seed)
    # Some centres outside the box: both methods fold them in.
    positions = rng.uniform(-0.3, 1.3, size=(len(labels), 3)) * lengths
    packing = PackingConfiguration.from_arrays(
        positions * ureg.meter, np.full(len(labels), 0.01) * ureg.meter, np.asarray(labels, dtype=np.int64)
    )
    return packing, PackingDomain(lengths * ureg.meter)


def assert_same_structure_factor(direct, other):
    # The off-diagonal partials cross zero: compared on the scale sqrt(S_aa S_bb).
    diagonal = np.einsum("aak->ak", direct.S_ab)
    scale = np.sqrt(diagonal[:, None, :] * diagonal[None, :, :])
    assert np.array_equal(np.isnan(direct.S_ab), np.isnan(other.S_ab))
    assert np.nanmax(np.abs(other.S_ab - direct.S_ab) / scale) < 1e-9
    np.testing.assert_allclose(other.S, direct.S, rtol=1e-9)
    np.testing.assert_allclose(other.S_error, direct.S_error, rtol=1e-6)
    np.testing.assert_allclose(other.S_ab_error, direct.S_ab_error, rtol=1e-6)
    np.testing.assert_array_equal(other.vector_counts, direct.vector_counts)
    np.testing.assert_array_equal(other.k.magnitude, direct.k.magnitude)
    np.testing.assert_allclose(other.k_mean.magnitude, direct.k_mean.magnitude, rtol=1e-13)
    np.testing.assert_array_equal(other.number_fractions, direct.number_fractions)
    assert str(other.k.units) == str(direct.k.units) and other.source == direct.source


class TestAgainstTheDirectSum:
    @pytest.mark.parametrize(
        "lengths, labels, call",
        [
            ((6.0, 6.0, 6.0), [0] * 700, {}),
            ((6.0, 6.0, 6.0), [0, 1, 1] * 300, {}),
            # An oblong box, a class without spheres, shells of a band.
            ((4.0, 9.0, 6.5), [0, 2, 2, 3] * 200, {"number_of_shells": 13, "k_min": 2.0}),
        ],
        ids=["one-class", "two-classes", "oblong-empty-class-band"],
    )
    def test_same_shells_and_values(self, ureg, lengths, labels, call):
        packing, domain = configuration(ureg, lengths, labels)
        if "k_min" in call:
            call["k_min"] = call["k_min"] / ureg.meter
        k_max = 11.0 / ureg.meter
        direct = packing.compute_structure_factor(domain, k_max, keep_vectors=True, **call)
        other = grid.compute_structure_factor(packing, domain, k_max, method="grid", keep_vectors=True, **call)
        assert_same_structure_factor(direct, other)
        # The same vectors, in the same order and shells.
        np.testing.assert_array_equal(other.vector_indices, direct.vector_indices)
        np.testing.assert_array_equal(other.vector_shells, direct.vector_shells)
        large = direct.vector_S > 1e-3
        np.testing.assert_allclose(other.vector_S[large], direct.vector_S[large], rtol=1e-7)

    def test_numpy_without_transforms_in_place_gives_the_same_bits(self, ureg, monkeypatch):
        packing, domain = configuration(ureg, (5.0, 6.0, 5.5), [0, 1] * 200)
        in_place = grid.compute_structure_factor(packing, domain, 9.0 / ureg.meter, method="grid")
        monkeypatch.setattr(grid, "_FFT_TAKES_OUT", False)
        copied = grid.compute_structure_factor(packing, domain, 9.0 / ureg.meter, method="grid")
        for name in ("S_ab", "S", "S_ab_error", "S_error"):
            np.testing.assert_array_equal(getattr(in_place, name), getattr(copied, name))

    def test_threads_and_a_kernel_read_back_once_do_not_change_a_bit(self, ureg):
        packing, domain = configuration(ureg, (5.0, 6.0, 5.5), [0, 1, 2] * 200)
        grid._kernel_of.cache_clear()
        runs = [
            grid.compute_structure_factor(packing, domain, 9.0 / ureg.meter, method="grid", threads=threads)
            for threads in (1, 2, 3)
        ]
        grid._kernel_of.cache_clear()
        runs.append(grid.compute_structure_factor(packing, domain, 9.0 / ureg.meter, method="grid"))
        for other in runs[1:]:
            for name in ("S_ab", "S", "S_ab_error", "S_error"):
                np.testing.assert_array_equal(getattr(runs[0], name), getattr(other, name))


class TestChoice:
    def test_automatic_takes_the_grid_above_the_size_and_the_direct_sum_with_a_cap(self, ureg, monkeypatch):
        packing, domain = configuration(ureg, (5.0, 5.0, 5.0), [0, 1] * 150)
        k_max = 8.0 / ureg.meter
        direct = packing.compute_structure_factor(domain, k_max, maximum_vectors_per_shell=10, random_seed=2)
        on_grid = grid.compute_structure_factor(packing, domain, k_max, method="grid")
        # A small problem: the direct sum.
        small = grid.compute_structure_factor(packing, domain, k_max)
        np.testing.assert_array_equal(small.S_ab, packing.compute_structure_factor(domain, k_max).S_ab)
        monkeypatch.setattr(grid, "AUTOMATIC_GRID_TERMS", 0.0)
        np.testing.assert_array_equal(grid.compute_structure_factor(packing, domain, k_max).S_ab, on_grid.S_ab)
        capped = grid.compute_structure_factor(packing, domain, k_max, maximum_vectors_per_shell=10, random_seed=2)
        np.testing.assert_array_equal(capped.S_ab, direct.S_ab)

    def test_without_finufft_the_direct_sum_works_and_the_grid_says_how_to_install(self, ureg, monkeypatch):
        packing, domain = configuration(ureg, (5.0, 5.0, 5.0), [0] * 100)
        monkeypatch.setitem(sys.modules, "finufft", None)
        monkeypatch.setattr(grid, "AUTOMATIC_GRID_TERMS", 0.0)
        assert not grid.grid_method_available()
        automatic = grid.compute_structure_factor(packing, domain, 6.0 / ureg.meter)
        np.testing.assert_array_equal(automatic.S, packing.compute_structure_factor(domain, 6.0 / ureg.meter).S)
        with pytest.raises(ImportError, match=r"pip install 'morvane\[fast\]'"):
            grid.compute_structure_factor(packing, domain, 6.0 / ureg.meter, method="grid")

    @pytest.mark.parametrize("command", ["sk", "study"])
    def test_the_commands_say_it_in_one_line(self, command, study_folder, tmp_path, monkeypatch, capsys):
        from Morvane import cli

        monkeypatch.setitem(sys.modules, "finufft", None)
        out = study_folder if command == "sk" else tmp_path
        assert cli.main([command, "--out", str(out), "--sk-method", "grid", "--quiet"]) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and "pip install 'morvane[fast]'" in err

    @pytest.mark.parametrize(
        "arguments, error, message",
        [
            ({"method": "fast"}, ValueError, "method must be 'automatic', 'grid' or 'direct'."),
            ({"maximum_vectors_per_shell": 5}, ValueError, "maximum_vectors_per_shell applies to the direct sum only: the grid uses every vector."),
            ({"tolerance": 1e-3}, ValueError, "tolerance must be between 1e-14 and 1e-6."),
            ({"k_max": 5.0}, TypeError, "k_max must be a pint.Quantity of inverse length."),
            ({"k_max": "negative"}, ValueError, "k_max must be positive and finite."),
            ({"k_min": "above"}, ValueError, "k_min must be non-negative and below k_max."),
            ({"number_of_shells": 0}, ValueError, "number_of_shells must be > 0."),
            ({"walled": True}, ValueError, "the structure factor needs a periodic domain."),
            ({"empty": True}, ValueError, "at least one particle is required for the structure factor."),
        ],
        ids=["method", "cap", "tolerance", "plain-number", "negative", "k_min-above", "no-shells", "walled", "empty"],
    )
    def test_bad_arguments(self, ureg, arguments, error, message):
        count = 0 if arguments.pop("empty", False) else 10
        packing, _ = configuration(ureg, (4.0, 4.0, 4.0), [0] * count)
        domain = PackingDomain(4.0 * ureg.meter, periodic=not arguments.pop("walled", False))
        call = {"k_max": 5.0 / ureg.meter, "method": "grid"}
        call.update(arguments)
        if call["k_max"] == "negative":
            call["k_max"] = -5.0 / ureg.meter
        if call.get("k_min") == "above":
            call["k_min"] = 6.0 / ureg.meter
        with pytest.raises(error, match=f"^{message}$".replace(".", r"\.").replace("(", r"\(").replace(")", r"\)")):
            grid.compute_structure_factor(packing, domain, **call)
