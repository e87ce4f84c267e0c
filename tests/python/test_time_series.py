"""Statistics of correlated series, the on-the-fly relaxation observables, crystal detection and the
replicas' consistency figure."""

import math

import numpy as np
import pytest

from Morvane.analysis.bond_order import crystallinity
from Morvane.analysis.relaxation import (
    box_wave_vectors,
    concentration_modes,
    peak_wave_vectors,
    self_intermediate_scattering,
    structure_factor_on,
)
from Morvane.analysis.time_series import (
    detect_equilibration,
    integrated_time,
    exponential_block_share,
    joint_integrated_time,
    long_block_errors,
    relaxation_time,
    series_statistics,
)
from Morvane.ensemble.consistency import consistency


def autoregressive(a: float, n: int, seed: int = 1) -> np.ndarray:
    """x_t = a x_{t-1} + noise: statistical inefficiency (1 + a) / (1 - a)."""
    noise = np.random.default_rng(seed).normal(size=n)
    x = np.empty(n)
    x[0] = noise[0] / math.sqrt(1.0 - a * a)
    for t in range(1, n):
        x[t] = a * x[t - 1] + noise[t]
    return x


class TestIntegratedTime:
    @pytest.mark.parametrize("a", [0.5, 0.8, 0.95])
    def test_agrees_with_the_reference_and_the_exact_value(self, a):
        series = autoregressive(a, 40_000)
        g = integrated_time(series)
        assert g == pytest.approx((1 + a) / (1 - a), rel=0.15)
        autocorr = pytest.importorskip("emcee.autocorr")
        assert g == pytest.approx(autocorr.integrated_time(series, c=5, tol=0, quiet=True)[0], rel=1e-9)

    @pytest.mark.parametrize("series", [[], [3.0], [2.0] * 50], ids=["empty", "one", "constant"])
    def test_degenerate_series_are_uncorrelated(self, series):
        assert integrated_time(series) == 1.0

    @pytest.mark.parametrize(
        "series, message",
        [
            (np.zeros((3, 2)), "a time series must be one-dimensional."),
            ([1.0, np.nan], "a time series must be finite."),
        ],
        ids=["2d", "nan"],
    )
    def test_bad_series(self, series, message):
        with pytest.raises(ValueError, match=f"^{message}$"):
            integrated_time(series)


class TestSeriesStatistics:
    def test_correlated_error_is_honest(self):
        # Spread of the means of many independent series against the error each one quotes.
        a, n = 0.9, 4000
        runs = [series_statistics(autoregressive(a, n, seed)) for seed in range(40)]
        spread = np.std([r.mean for r in runs], ddof=1)
        quoted = np.mean([r.error for r in runs])
        assert all(r.plateau for r in runs)
        assert quoted == pytest.approx(spread, rel=0.3)
        # The naive error would be too small by sqrt(g) ~ 4.4.
        assert quoted > 3 * np.mean([np.std(autoregressive(a, n, s), ddof=1) / math.sqrt(n) for s in range(3)])
        assert runs[0].blocking_error == pytest.approx(runs[0].error, rel=0.35)

    def test_series_too_short_for_its_correlation_has_no_error(self):
        statistics = series_statistics(autoregressive(0.995, 300))
        assert not statistics.plateau and math.isnan(statistics.error)
        assert statistics.record()["error"] is None

    def test_a_weak_slow_mode_seen_in_other_series_makes_the_error_honest(self):
        # Fast noise plus a weak share of a slow mode (g = 399) that carries most of the mean's variance but
        # too little of the series' own autocorrelation for the window to see; six series sample the mode
        # itself about its known mean, as the parts of c(k) do. The study's composition rule:
        # e^2 = e_w^2 + (e_b^2 - e_w^2) / f(b) over blocks of at least the mode's g.
        a, n, weight = 0.995, 4000, math.sqrt(0.05 * (1 - 0.995**2))
        means, windowed, quoted, times = [], [], [], []
        for seed in range(40):
            slow = autoregressive(a, n, 1000 + seed)
            series = autoregressive(0.5, n, seed) + weight * slow
            mode = np.column_stack([slow] + [autoregressive(a, n, 2000 + 100 * j + seed) for j in range(5)])
            g = joint_integrated_time(mode, known_mean=0.0)
            window = series_statistics(series).error
            lengths, errors = long_block_errors(series, g)
            means.append(series.mean())
            windowed.append(window)
            times.append(g)
            if lengths.size:
                slow_share = (errors**2 - window**2) / exponential_block_share(lengths, g / 2)
                quoted.append(math.sqrt(window**2 + max(0.0, slow_share.max())))
        spread = np.std(means, ddof=1)
        assert np.median(times) == pytest.approx((1 + a) / (1 - a), rel=0.25)
        assert np.mean(windowed) < 0.8 * spread
        assert len(quoted) > 20 and np.mean(quoted) == pytest.approx(spread, rel=0.2)
        # Fewer than eight blocks of the mode's g give no error.
        assert long_block_errors(series[: 7 * math.ceil(times[-1])], times[-1])[0].size == 0

    def test_block_share_of_an_exponential_mode(self):
        # Exact for an AR(1) series when blocks and decay are long: the variance of block means of b samples.
        decay, block = 50.0, np.array([25, 100, 400])
        a = math.exp(-1 / decay)
        lags = np.arange(1, block.max())
        exact = [1 + 2 * np.sum((1 - lags[: b - 1] / b) * a ** lags[: b - 1]) for b in block]
        np.testing.assert_allclose(
            exponential_block_share(block, decay), np.array(exact) / ((1 + a) / (1 - a)), rtol=0.02
        )
        assert exponential_block_share(block, 0.0).tolist() == [1.0, 1.0, 1.0]

    def test_detects_the_end_of_a_transient(self):
        t = np.arange(2000)
        series = 5.0 * np.exp(-t / 100.0) + autoregressive(0.5, 2000)
        start, g, effective = detect_equilibration(series)
        assert 200 < start < 800 and effective == pytest.approx((2000 - start) / g)
        assert detect_equilibration(autoregressive(0.5, 2000))[0] < 200


class TestRelaxationTime:
    @pytest.mark.parametrize(
        "times, correlation, expected",
        [
            ([1, 2, 3], [0.8, 0.3, 0.1], 1 + (0.8 - math.exp(-1)) / 0.5),
            ([10, 20], [0.2, 0.1], 10 * (1 - math.exp(-1)) / 0.8),
            ([1, 2], [0.9, 0.5], math.nan),
        ],
        ids=["between samples", "before the first", "never"],
    )
    def test_first_crossing_of_one_over_e(self, times, correlation, expected):
        assert relaxation_time(times, correlation) == pytest.approx(expected, nan_ok=True)


class TestObservables:
    def test_self_intermediate_scattering(self):
        k = 2.0
        d = np.zeros((4, 3))
        assert self_intermediate_scattering(d, k) == 1.0
        d[:, 0] = [0.0, 0.5, 1.0, 1.5]
        expected = np.mean([1.0] + [math.sin(k * r) / (k * r) for r in (0.5, 1.0, 1.5)])
        assert self_intermediate_scattering(d, k) == pytest.approx(expected, rel=1e-14)

    def test_concentration_modes_at_the_boxs_longest_wavelengths(self):
        lengths = np.array([4.0, 5.0, 8.0])
        r = np.random.default_rng(5).random((6, 3)) * lengths
        classes = np.array([0, 0, 0, 1, 1, 2])
        k = box_wave_vectors(lengths)
        waves = np.exp(1j * r @ k.T)
        expected = []
        for kind in (0, 1):
            weights = (classes == kind) - np.mean(classes == kind)
            c = weights @ waves / math.sqrt(6)
            expected.append(np.stack([c.real, c.imag], axis=-1))
        np.testing.assert_allclose(concentration_modes(r, classes, k), np.ravel(expected), atol=1e-14)
        assert concentration_modes(r, np.zeros(6), k).size == 0

    def test_peak_wave_vectors_are_the_boxs_and_near_the_peak(self):
        lengths = np.array([10.0, 12.0, 14.0])
        k = peak_wave_vectors(lengths, 1.0, count=12)
        assert k.shape == (12, 3)
        n = k * lengths / (2 * math.pi)
        np.testing.assert_allclose(n, np.round(n), atol=1e-9)
        assert np.all(np.abs(np.linalg.norm(k, axis=1) - 7.0) < 0.4)
        assert np.array_equal(k, peak_wave_vectors(lengths, 1.0, count=12))

    def test_structure_factor_of_a_lattice_and_a_gas(self):
        side = 8
        grid = np.indices((side,) * 3).reshape(3, -1).T.astype(float)
        bragg = np.array([[2 * math.pi, 0.0, 0.0]])
        assert structure_factor_on(grid, bragg) == pytest.approx(grid.shape[0])
        gas = np.random.default_rng(3).random((4000, 3)) * side
        vectors = peak_wave_vectors(np.full(3, float(side)), 7.0 / 3.0, count=48)
        assert structure_factor_on(gas, vectors) == pytest.approx(1.0, abs=0.35)


class TestCrystallinity:
    def test_a_crystal_is_one_solid_cluster_and_a_gas_none(self):
        pytest.importorskip("freud")
        cells = 6
        base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
        fcc = (np.indices((cells,) * 3).reshape(3, -1).T[:, None, :] + base).reshape(-1, 3)
        fcc += np.random.default_rng(1).normal(0.0, 0.03, fcc.shape)
        box = np.full(3, float(cells))
        crystal = crystallinity(box, fcc % cells)
        assert crystal.solid_fraction > 0.95 and crystal.largest_cluster_fraction > 0.95
        gas = crystallinity(box, np.random.default_rng(2).random(fcc.shape) * cells)
        assert gas.largest_cluster_fraction < 0.02


class TestConsistency:
    def test_honest_errors_give_a_reduced_chi_square_near_one(self):
        rng = np.random.default_rng(4)
        errors = rng.uniform(0.5, 2.0, 4000)
        values = 3.0 + rng.normal(size=errors.size) * errors
        honest = consistency(values, errors)
        assert honest.reduced_chi_square == pytest.approx(1.0, abs=0.1)
        assert honest.combined_error >= honest.own_error
        # Quoted errors three times too small show as a chi-square near 9, and the combined error grows.
        small = consistency(values, errors / 3)
        assert small.reduced_chi_square == pytest.approx(9.0, rel=0.1)
        assert small.combined_error == pytest.approx(small.own_error * math.sqrt(small.reduced_chi_square))

    def test_a_missing_error_or_one_replica_gives_no_figure(self):
        assert math.isnan(consistency([1.0, 2.0], [0.1, None]).reduced_chi_square)
        assert consistency([1.0], [0.1]).record()["reduced_chi_square"] is None
