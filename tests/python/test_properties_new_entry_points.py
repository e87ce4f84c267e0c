"""The entry points added since the first round of strange arguments: a clear exception or a sound
result, never a crash, a hang or an unbounded allocation.

A bounded number of examples runs with the fast tests; ``-m slow`` runs many more.
"""

import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from test_properties import call, examples, numbers, odd_objects, values

import Morvane.monte_carlo as mc
from Morvane import cli, ensemble, get_ureg
from Morvane.analytical import (
    PercusYevickSolver,
    form_factor_intensity,
    lognormal_distribution,
    mixture_structure_factor,
    parse_size_distribution,
    scattering_intensity,
    schulz_distribution,
)
from Morvane.cli import UserError
from Morvane.cli.ensemble import seeds_from
from Morvane.io import read_trajectory

ureg = get_ureg()

FAST = 30
SLOW = 600

counts = st.one_of(st.integers(-3, 2**70), numbers, odd_objects)


@pytest.fixture(autouse=True)
def modest_ceilings():
    """Keeps each example quick: strange inputs may legitimately ask for big but allowed work."""
    configuration = mc.PackingConfiguration
    saved = (
        configuration.maximum_wave_vectors,
        configuration.maximum_histogram_entries,
        PercusYevickSolver.maximum_automatic_wavenumber_points,
    )
    configuration.maximum_wave_vectors = 100_000
    configuration.maximum_histogram_entries = 200_000
    PercusYevickSolver.maximum_automatic_wavenumber_points = 20_000
    yield
    (
        configuration.maximum_wave_vectors,
        configuration.maximum_histogram_entries,
        PercusYevickSolver.maximum_automatic_wavenumber_points,
    ) = saved


def small_packing():
    box = mc.PackingDomain(4.0 * ureg.m, periodic=True)
    centres = (np.arange(20)[:, None] * np.array([1.0, 3.0, 7.0]) * 0.53) % 4.0
    configuration = mc.PackingConfiguration.from_arrays(centres * ureg.m, np.full(20, 0.1) * ureg.m, [0, 1] * 10)
    return box, configuration


def check_reciprocal_and_contact(k_max, shells, k_min, per_shell, threads, width, contact_shells):
    box, configuration = small_packing()
    result = call(
        lambda: configuration.compute_structure_factor(box, k_max, shells, k_min, per_shell, 1, threads)
    )
    if result is not None:
        assert result.S_ab.shape[:2] == (2, 2) and result.S_ab.shape[2] == result.k.size
    counted = call(configuration.count_contact_shells, box, width, contact_shells)
    if counted is not None:
        assert counted[0].shape == (2, 2, contact_shells) and not counted[1].any()


def check_engines(target, displacement, sweeps, rigid_gap, saturation_radius, trials):
    box, configuration = small_packing()
    options = mc.CompressionOptions()
    options.random_seed = 3
    options.maximum_sweeps = 50
    for name, value in (("target_packing_fraction", target), ("maximum_displacement", displacement),
                        ("rigid_gap", rigid_gap)):
        call(setattr, options, name, value)
    compressor = call(mc.MetropolisCompressor, box, configuration, options)
    if compressor is not None and isinstance(sweeps, int) and 0 <= sweeps <= 20:
        call(compressor.run_sweeps, sweeps)
    rsa_options = mc.RSAOptions()
    rsa_options.random_seed = 4
    simulator = mc.RSASimulator(mc.PackingDomain(3.0 * ureg.m), mc.ConstantRadiusSampler(0.4 * ureg.m), rsa_options)
    saturation = call(lambda: mc.RSASaturation(simulator, saturation_radius=saturation_radius))
    if saturation is not None and isinstance(trials, int) and 0 < trials <= 5000:
        packing = call(saturation.run, trials)
        if packing is not None:
            assert packing.configuration.count >= 0


def check_size_distributions(mean, width, classes, text):
    for make in (schulz_distribution, lognormal_distribution):
        made = call(make, mean, width, classes)
        if made is not None:
            radii = made.radii.to("m").magnitude
            # Classes whose weight underflows to zero are left out; the rest keep mean and variance.
            assert 1 <= radii.size <= classes and np.all(np.diff(radii) > 0) and radii[0] > 0
            assert math.isclose(made.number_fractions.sum(), 1.0, rel_tol=1e-12)
            mean_m = made.mean_radius.to("m").magnitude
            assert math.isclose(np.sum(made.number_fractions * radii), mean_m, rel_tol=1e-6)
    call(parse_size_distribution, text)


def check_scattering(densities, radii, contrasts, q):
    for function in (scattering_intensity, form_factor_intensity):
        intensity = call(function, densities, radii, contrasts, q)
        if intensity is not None:
            assert intensity.to("1/cm").magnitude.shape == np.shape(q.magnitude)
    call(mixture_structure_factor, densities, radii, q)


def check_readers(tmp_path, suffix, content):
    path = tmp_path / f"strange{suffix}"
    path.write_bytes(content)
    try:
        trajectory = read_trajectory(path, "um")
    except (ValueError, OSError):
        return
    assert trajectory.frames_m.shape[1:] == (trajectory.radii_m.size, 3)


def check_ensemble_arguments(seeds, workers, seeds_text, first_seed):
    # With no mixture nothing ever runs: every bad seed or worker count is refused before that check.
    with pytest.raises((ValueError, TypeError)):
        ensemble.run_ensemble([], seeds, workers=workers)
    try:
        args = cli.build_parser().parse_args(["ensemble", "--seeds", *seeds_text, "--seed", first_seed])
        chosen = seeds_from(args)
    except UserError:
        return
    # Seeds of 0 or below are the runner's to refuse, as it does for Python callers.
    assert chosen and all(isinstance(s, int) and s < 2**64 for s in chosen)


xyz_header = b'2\nLattice="5 0 0 0 5 0 0 0 5" Properties=pos:R:3:radius:R:1:class:I:1\n1 1 1 0.5 0\n3 3 3 0.5 1\n'
reciprocal_inputs = dict(
    k_max=values(),
    shells=st.one_of(st.none(), counts),
    k_min=st.one_of(st.none(), values()),
    per_shell=st.one_of(st.integers(0, 2**64 - 1), st.integers(-3, -1)),
    threads=st.integers(0, 8),
    width=numbers,
    contact_shells=st.integers(1, 2**41),
)
engine_inputs = dict(
    target=numbers,
    displacement=values(),
    sweeps=st.one_of(st.integers(-3, 20), numbers),
    rigid_gap=numbers,
    saturation_radius=values(),
    trials=st.one_of(st.integers(-3, 5000), numbers),
)
distribution_inputs = dict(
    mean=values(),
    width=st.one_of(numbers, odd_objects),
    classes=st.one_of(st.integers(-3, 200), numbers, odd_objects),
    text=st.one_of(st.text(max_size=30), st.builds(":".join, st.lists(st.sampled_from(
        ["schulz", "lognormal", "50nm", "1", "0.1", "1e-300", "1e300", "6", "100000", "-1", "nan", "1 s", ""]
    ), max_size=5))),
)
scattering_inputs = dict(densities=values(), radii=values(), contrasts=values(), q=values())
reader_inputs = dict(
    suffix=st.sampled_from([".gsd", ".xyz", ".npz"]),
    content=st.one_of(
        st.binary(max_size=200),
        st.builds(lambda cut, extra: xyz_header[:cut] + extra, st.integers(0, len(xyz_header)), st.binary(max_size=20)),
    ),
)
ensemble_inputs = dict(
    seeds=st.lists(st.one_of(st.integers(-(2**70), 2**70), numbers, odd_objects), max_size=3),
    workers=st.one_of(st.none(), st.integers(-(2**70), 2**70), numbers, odd_objects),
    seeds_text=st.lists(st.one_of(st.text(max_size=8), st.integers(-(2**70), 2**70).map(str)), min_size=1, max_size=3),
    first_seed=st.integers(0, 2**65).map(str),
)


class TestStrangeArguments:
    @examples(FAST)
    @given(**reciprocal_inputs)
    def test_structure_factor_and_contact_shells(self, **inputs):
        check_reciprocal_and_contact(**inputs)

    @examples(FAST)
    @given(**engine_inputs)
    def test_compressor_and_saturation(self, **inputs):
        check_engines(**inputs)

    @examples(FAST)
    @given(**distribution_inputs)
    def test_size_distributions(self, **inputs):
        check_size_distributions(**inputs)

    @examples(FAST)
    @given(**scattering_inputs)
    def test_scattering(self, **inputs):
        check_scattering(**inputs)

    @examples(FAST)
    @given(**reader_inputs)
    def test_readers(self, tmp_path_factory, **inputs):
        check_readers(tmp_path_factory.mktemp("files"), **inputs)

    @examples(FAST)
    @given(**ensemble_inputs)
    def test_ensemble_arguments(self, **inputs):
        check_ensemble_arguments(**inputs)


@pytest.mark.slow
class TestStrangeArgumentsAtLength:
    @examples(SLOW)
    @given(**reciprocal_inputs)
    def test_structure_factor_and_contact_shells(self, **inputs):
        check_reciprocal_and_contact(**inputs)

    @examples(SLOW // 3)
    @given(**engine_inputs)
    def test_compressor_and_saturation(self, **inputs):
        check_engines(**inputs)

    @examples(SLOW)
    @given(**distribution_inputs)
    def test_size_distributions(self, **inputs):
        check_size_distributions(**inputs)

    @examples(SLOW)
    @given(**scattering_inputs)
    def test_scattering(self, **inputs):
        check_scattering(**inputs)

    @examples(SLOW)
    @given(**reader_inputs)
    def test_readers(self, tmp_path_factory, **inputs):
        check_readers(tmp_path_factory.mktemp("files"), **inputs)

    @examples(SLOW)
    @given(**ensemble_inputs)
    def test_ensemble_arguments(self, **inputs):
        check_ensemble_arguments(**inputs)
