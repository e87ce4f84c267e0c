"""PackingConfiguration.compute_partial_pair_correlation_function against
independent estimators of the same g_ab(r)."""

import numpy as np
import pytest

from Morvane.monte_carlo import PackingDomain
from Morvane.monte_carlo.simulator import PackingConfiguration

DOCSTRING = (
    "\nEstimate partial pair correlations from unordered particle pairs.\n\nParameters\n----------\n"
    "domain : PackingDomain\n    Domain defining volume and periodic boundary conditions.\nn_bins : int\n"
    "    Positive number of radial bins up to half the shortest box length.\n"
    "maximum_pairs : int, default=1000000\n"
    "    Maximum number of pairs examined, sampled uniformly without replacement.\n"
    "    Zero examines every pair. Pairs outside the radial range still count\n    toward this limit.\n"
    "random_seed : int, default=0\n    Unsigned seed for capped pair sampling. Zero is deterministic.\n\n"
    "Returns\n-------\ncenters : numpy.ndarray\n    Radial bin centres in SI metres.\n"
    "g_ij : numpy.ndarray, shape (species, species, n_bins)\n"
    "    Partial pair correlations with finite-particle normalization.\n"
)


def configuration(ureg, positions, labels):
    positions = np.asarray(positions, dtype=float)
    radii = np.full(len(positions), 0.01)
    return PackingConfiguration.from_arrays(positions * ureg.meter, radii * ureg.meter, np.asarray(labels))


def brute_force_g(positions, labels, lengths, periodic, n_bins):
    """g_ab(r) from every unordered pair, written with NumPy from the definition."""
    lengths = np.asarray(lengths, dtype=float)
    classes = labels.max() + 1
    first, second = np.triu_indices(len(positions), 1)
    displacement = positions[second] - positions[first]
    if periodic:
        displacement -= lengths * np.round(displacement / lengths)
    distance = np.sqrt((displacement**2).sum(axis=1))
    r_max = 0.5 * lengths.min()
    width = r_max / n_bins
    bins = np.floor(distance / width).astype(np.int64)
    inside = (distance < r_max) & (bins < n_bins)
    histogram = np.zeros((classes, classes, n_bins))
    np.add.at(histogram, (labels[first][inside], labels[second][inside], bins[inside]), 1)
    histogram += histogram.transpose(1, 0, 2)  # ordered pairs

    counts = np.bincount(labels, minlength=classes).astype(float)
    partners = counts[None, :] - np.eye(classes)  # a particle is never its own partner
    edges = np.arange(n_bins + 1) * width
    shells = 4.0 / 3.0 * np.pi * np.diff(edges**3)
    volume = np.prod(lengths)
    expected = counts[:, None, None] * np.clip(partners, 0, None)[:, :, None] / volume * shells
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(expected > 0, histogram / expected, 0.0), edges[:-1] + 0.5 * width


class TestPackingConfigurationPairCorrelation:
    @pytest.mark.parametrize(
        "lengths, periodic, low, high",
        [
            ((2.0, 2.5, 3.0), True, -2.0, 5.0),  # centres outside the box use the nearest image
            ((3.0, 3.0, 3.0), False, 0.0, 3.0),
        ],
        ids=["periodic-rectangular", "walled-cube"],
    )
    def test_uncapped_matches_brute_force(self, ureg, lengths, periodic, low, high):
        rng = np.random.default_rng(7)
        positions = rng.uniform(low, high, size=(400, 3))
        labels = rng.choice([0, 1, 3], size=400, p=[0.6, 0.3, 0.1])  # class 2 absent
        labels[17] = 4  # a class with a single member
        domain = PackingDomain([length * ureg.meter for length in lengths], periodic=periodic)
        centers, g = configuration(ureg, positions, labels).compute_partial_pair_correlation_function(
            domain, 16, maximum_pairs=0
        )
        expected_g, expected_centers = brute_force_g(positions, labels, lengths, periodic, 16)
        assert g.shape == (5, 5, 16) and g.dtype == np.float64
        np.testing.assert_allclose(centers, expected_centers, rtol=1e-15)
        np.testing.assert_allclose(g, expected_g, rtol=1e-12, atol=0)
        assert not g[2].any() and not g[:, 2].any() and not g[4, 4].any()
        assert g[0, 4].any()
        # Symmetric up to the rounding of (N_b / V) * N_a against (N_a / V) * N_b.
        np.testing.assert_allclose(g, g.transpose(1, 0, 2), rtol=1e-15)

    @pytest.mark.parametrize("maximum_pairs, tolerance", [(0, 0.04), (1000000, 0.1)], ids=["all-pairs", "capped"])
    def test_ideal_gas_is_near_one(self, ureg, maximum_pairs, tolerance):
        rng = np.random.default_rng(11)
        positions = rng.uniform(0.0, 1.0, size=(4000, 3))
        labels = np.arange(4000) % 2
        _, g = configuration(ureg, positions, labels).compute_partial_pair_correlation_function(
            PackingDomain(1.0 * ureg.meter), 12, maximum_pairs=maximum_pairs
        )
        # The innermost bins hold too few pairs for a tight bound.
        np.testing.assert_allclose(g[:, :, 2:], 1.0, atol=tolerance)

    def test_sample_follows_cap_and_seed(self, ureg):
        rng = np.random.default_rng(5)
        config = configuration(ureg, rng.uniform(0.0, 2.0, size=(1500, 3)), np.arange(1500) % 3)
        domain = PackingDomain(2.0 * ureg.meter)
        default = config.compute_partial_pair_correlation_function(domain, 10)[1]
        np.testing.assert_array_equal(
            default, config.compute_partial_pair_correlation_function(domain, 10, 1000000, 0)[1]
        )
        assert not np.array_equal(default, config.compute_partial_pair_correlation_function(domain, 10, 1000000, 1)[1])
        every_pair = config.compute_partial_pair_correlation_function(domain, 10, 0)[1]
        total = 1500 * 1499 // 2
        np.testing.assert_array_equal(
            every_pair, config.compute_partial_pair_correlation_function(domain, 10, total, random_seed=3)[1]
        )

    def test_absent_class_row_and_column_are_zero(self, ureg):
        config = configuration(ureg, [[0.1, 0.1, 0.1], [0.3, 0.2, 0.1], [0.6, 0.6, 0.6], [0.2, 0.7, 0.4]], [0, 2, 0, 2])
        centers, g = config.compute_partial_pair_correlation_function(PackingDomain(1.0 * ureg.meter), 5)
        np.testing.assert_array_equal(centers, (np.arange(5) + 0.5) * 0.1)
        assert g.shape == (3, 3, 5)
        assert not g[1].any() and not g[:, 1].any()
        assert g[0, 2].any()

    def test_fresh_arrays_reflect_later_calls_only(self, ureg):
        config = configuration(ureg, [[0.1, 0.1, 0.1], [0.3, 0.1, 0.1]], [0, 0])
        domain = PackingDomain(1.0 * ureg.meter)
        centers, g = config.compute_partial_pair_correlation_function(domain, 5)
        centers[:] = -1.0
        g[:] = -1.0
        again_centers, again_g = config.compute_partial_pair_correlation_function(domain, 5)
        assert again_centers[0] == 0.05 and again_g.max() > 0.0

    @pytest.mark.parametrize(
        "count, arguments, error, message",
        [
            (1, (0,), ValueError, "at least two particles are required for partial pair correlation."),
            (0, (5,), ValueError, "at least two particles are required for partial pair correlation."),
            (2, (0,), RuntimeError, "number_of_distance_bins must be > 0."),
            (2, (5, -1), TypeError, None),
        ],
        ids=["one-sphere-before-bins", "no-spheres", "no-bins", "negative-cap"],
    )
    def test_errors(self, ureg, count, arguments, error, message):
        positions = np.full((count, 3), 0.2) + np.arange(count)[:, None] * 0.1
        config = configuration(ureg, positions, np.zeros(count, dtype=int))
        with pytest.raises(error) as raised:
            config.compute_partial_pair_correlation_function(PackingDomain(1.0 * ureg.meter), *arguments)
        if message is not None:
            assert str(raised.value) == message

    @pytest.mark.parametrize(
        "labels, n_bins, figure",
        [([0, 40_000], 10, "40001 x 40001 classes x 10 bins"), ([0, 1], 2**33, "2 x 2 classes x 8589934592 bins")],
        ids=["large-label", "many-bins"],
    )
    def test_histogram_past_the_ceiling_is_refused_before_allocating(self, ureg, labels, n_bins, figure):
        config = configuration(ureg, [[0.1, 0.1, 0.1], [0.3, 0.1, 0.1]], labels)
        with pytest.raises(ValueError) as raised:
            config.compute_partial_pair_correlation_function(PackingDomain(1.0 * ureg.meter), n_bins)
        assert str(raised.value) == (
            f"a histogram of {figure} exceeds the ceiling of 33554432 entries; "
            "raise PackingConfiguration.maximum_histogram_entries to allow it."
        )

    def test_histogram_ceiling_can_be_moved(self, ureg):
        config = configuration(ureg, [[0.1, 0.1, 0.1], [0.3, 0.1, 0.1]], [0, 1])
        domain = PackingDomain(1.0 * ureg.meter)
        saved = PackingConfiguration.maximum_histogram_entries
        PackingConfiguration.maximum_histogram_entries = 40
        try:
            assert config.compute_partial_pair_correlation_function(domain, 10)[1].shape == (2, 2, 10)
            with pytest.raises(ValueError, match="exceeds the ceiling of 40 entries"):
                config.compute_partial_pair_correlation_function(domain, 11)
        finally:
            PackingConfiguration.maximum_histogram_entries = saved
        assert PackingConfiguration.maximum_histogram_entries == 33554432

    def test_domain_is_required(self, ureg):
        config = configuration(ureg, [[0.1, 0.1, 0.1], [0.3, 0.1, 0.1]], [0, 0])
        with pytest.raises(TypeError):
            config.compute_partial_pair_correlation_function(None, 5)

    def test_docstring(self):
        assert PackingConfiguration.compute_partial_pair_correlation_function.__doc__ == DOCSTRING

    def test_one_species_agrees_with_freud(self, ureg):
        freud = pytest.importorskip("freud")
        rng = np.random.default_rng(3)
        length, count, n_bins = 10.0, 400, 20
        positions = rng.uniform(0.0, length, size=(count, 3))
        config = configuration(ureg, positions, np.zeros(count, dtype=int))
        centers, g = config.compute_partial_pair_correlation_function(
            PackingDomain(length * ureg.meter), n_bins, maximum_pairs=0
        )
        freud.parallel.set_num_threads(1)
        # freud refuses r_max = L/2 itself, so its bins are narrower by one part in 1e7.
        rdf = freud.density.RDF(bins=n_bins, r_max=0.5 * length * (1 - 1e-7), normalization_mode="finite_size")
        rdf.compute(system=(freud.box.Box.cube(length), positions - 0.5 * length), reset=True)
        # Both normalise alike: freud's bin_counts hold ordered pairs (each
        # unordered pair twice, like our histogram) and its finite-size mode
        # divides by N (N-1)/V times the shell volume, the uncorrelated count
        # without self pairs. What remains is freud's single precision and its
        # slightly smaller r_max: a pair may change bin at an edge, and g
        # agrees to about 1e-6 otherwise.
        shells = 4.0 / 3.0 * np.pi * np.diff((np.arange(n_bins + 1) * (0.5 * length / n_bins)) ** 3)
        our_counts = np.rint(g[0, 0] * count * (count - 1) / length**3 * shells)
        assert np.abs(our_counts - rdf.bin_counts).max() <= 1
        same = our_counts == rdf.bin_counts
        assert same.sum() >= n_bins - 2
        np.testing.assert_allclose(centers, rdf.bin_centers, rtol=1e-6)
        np.testing.assert_allclose(g[0, 0][same], rdf.rdf[same], rtol=1e-5)


@pytest.fixture(scope="module")
def fluid(ureg):
    rng = np.random.default_rng(12)
    length, count = 9.0, 1500
    positions = rng.uniform(0.0, length, size=(count, 3))
    return configuration(ureg, positions, rng.integers(0, 3, size=count)), length


class TestWithinRange:
    """g(r) up to a chosen distance through the cell list."""

    @pytest.mark.parametrize("periodic", [True, False], ids=["periodic", "walled"])
    def test_half_box_range_equals_the_all_pairs_estimator(self, ureg, fluid, periodic):
        config, length = fluid
        domain = PackingDomain(length * ureg.meter, periodic=periodic)
        centers, g = config.compute_partial_pair_correlation_function(domain, 45, maximum_pairs=0)
        within_centers, within_g = config.compute_partial_pair_correlation_function_within(
            domain, 45, 0.5 * length * ureg.meter, threads=2
        )
        np.testing.assert_array_equal(within_centers, centers)
        np.testing.assert_array_equal(within_g, g)

    def test_shorter_range_counts_the_same_pairs_as_the_all_pairs_bins(self, ureg, fluid):
        # With r_max = L/4 and half the bins, every bin is a bin of the
        # half-box estimator; the counts (g times the expected count) agree.
        config, length = fluid
        domain = PackingDomain(length * ureg.meter)
        _, g_all = config.compute_partial_pair_correlation_function(domain, 40, maximum_pairs=0)
        one = config.compute_partial_pair_correlation_function_within(domain, 20, 0.25 * length * ureg.meter, threads=1)
        three = config.compute_partial_pair_correlation_function_within(
            domain, 20, 0.25 * length * ureg.meter, threads=3
        )
        np.testing.assert_array_equal(one[1], three[1])
        np.testing.assert_allclose(one[1], g_all[:, :, :20], rtol=1e-12)

    def test_agrees_with_freud_at_a_short_range(self, ureg):
        freud = pytest.importorskip("freud")
        rng = np.random.default_rng(5)
        length, count, n_bins, r_max = 12.0, 2000, 30, 3.0
        positions = rng.uniform(0.0, length, size=(count, 3))
        config = configuration(ureg, positions, np.zeros(count, dtype=int))
        centers, g = config.compute_partial_pair_correlation_function_within(
            PackingDomain(length * ureg.meter), n_bins, r_max * ureg.meter
        )
        freud.parallel.set_num_threads(1)
        rdf = freud.density.RDF(bins=n_bins, r_max=r_max, normalization_mode="finite_size")
        rdf.compute(system=(freud.box.Box.cube(length), positions - 0.5 * length), reset=True)
        shells = 4.0 / 3.0 * np.pi * np.diff((np.arange(n_bins + 1) * (r_max / n_bins)) ** 3)
        our_counts = np.rint(g[0, 0] * count * (count - 1) / length**3 * shells)
        # freud works in single precision: a pair may change bin at an edge.
        assert np.abs(our_counts - rdf.bin_counts).max() <= 1
        np.testing.assert_allclose(centers, rdf.bin_centers, rtol=1e-6)

    @pytest.mark.parametrize(
        "r_max, threads, error, message",
        [
            (3.0, None, TypeError, "length must be a pint.Quantity"),
            ("5 m", None, ValueError, "r_max must be positive and at most half the shortest box length."),
            ("0 m", None, ValueError, "r_max must be positive and at most half the shortest box length."),
            ("1 m", 0, ValueError, "threads must be a positive number of threads"),
        ],
        ids=["plain-number", "beyond-half-box", "zero", "zero-threads"],
    )
    def test_rejects_bad_options(self, ureg, fluid, r_max, threads, error, message):
        config, length = fluid
        value = ureg.Quantity(r_max) if isinstance(r_max, str) else r_max
        with pytest.raises(error, match=message.replace("(", r"\(").replace(".", r"\.")):
            config.compute_partial_pair_correlation_function_within(
                PackingDomain(length * ureg.meter), 10, value, threads=threads
            )
