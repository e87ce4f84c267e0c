"""Every public entry point fed strange arguments: a clear exception or a result, never a crash.

A bounded number of examples runs with the fast tests; ``-m slow`` runs many more.
"""

import math
import warnings

import numpy as np
import pint
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import Morvane.monte_carlo as mc
from Morvane import get_ureg
from Morvane.analytical import PercusYevickDomain, PercusYevickSolver

ureg = get_ureg()

# Messages some entry points raise as RuntimeError by contract.
SPECIFIED_RUNTIME_ERRORS = {
    "number_of_distance_bins must be > 0.",
    "Margin is too large for the domain size.",
}

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 5e-324, 1e-300, 1e300, -1.0, 0.5, 1.0, 2.0]),
    st.integers(min_value=-(2**70), max_value=2**70),
)
odd_objects = st.sampled_from([None, "1 m", b"x", 1 + 2j, object(), [], {}, np.array([]), np.array(["a"])])


def make_array(values, dtype, shape):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return np.resize(np.asarray(values).astype(dtype), shape)
        except (ValueError, OverflowError, TypeError):
            return np.zeros(shape, dtype)


arrays = st.builds(
    make_array,
    st.lists(st.floats(allow_nan=True, allow_infinity=True, width=32), min_size=1, max_size=6),
    st.sampled_from([np.float64, np.float32, np.int64, np.complex128, np.bool_, object]),
    st.sampled_from([(1,), (3,), (2, 3), (0,), (1, 1), (3, 1)]),
)
magnitudes = st.one_of(numbers, arrays, odd_objects)
units = st.sampled_from([ureg.m, ureg.um, ureg.s, ureg.dimensionless, 1 / ureg.m**3, None])


@st.composite
def values(draw):
    """A magnitude, with a unit or without one."""
    magnitude = draw(magnitudes)
    unit = draw(units)
    if unit is None:
        return magnitude
    try:
        return magnitude * unit
    except Exception:  # noqa: BLE001  (not every object takes a unit; then it goes in bare)
        return magnitude


def call(function, *arguments):
    """Runs one call; only the exceptions a caller can handle may leave it."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return function(*arguments)
    except (ValueError, TypeError, OverflowError, pint.PintError, RuntimeWarning):
        return None
    except RuntimeError as error:
        assert str(error) in SPECIFIED_RUNTIME_ERRORS, repr(error)
        return None
    except AttributeError as error:
        # Conversions that by contract read .to and .magnitude without a
        # pre-check let the AttributeError of a plain number or array through.
        assert "has no attribute 'to'" in str(error) or "has no attribute 'magnitude'" in str(error), repr(error)
        return None


def examples(count):
    return settings(
        max_examples=count, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much]
    )


FAST = 40
SLOW = 1500


def small_domain():
    return mc.PackingDomain(2.0 * ureg.m)


def check_packing_inputs(lengths, periodic, radius, radii, fractions, positions, labels):
    call(mc.PackingDomain, lengths, periodic)
    call(mc.ConstantRadiusSampler, radius)
    call(mc.DiscreteRadiusSampler, radii, fractions)
    configuration = call(mc.PackingConfiguration.from_arrays, positions, radii, labels)
    if configuration is not None:
        assert np.isfinite(configuration.positions.magnitude).all()


def check_runs(radius, target, separation, sweeps, displacement, bins, maximum_pairs):
    options = mc.RSAOptions()
    options.random_seed = 1
    options.maximum_attempts = 500
    options.maximum_consecutive_rejections = 100
    for name, value in (("target_packing_fraction", target), ("minimum_center_separation_addition", separation)):
        call(setattr, options, name, value)
    sampler = call(mc.ConstantRadiusSampler, radius) or mc.ConstantRadiusSampler(0.2 * ureg.m)
    packing = call(lambda: mc.RSASimulator(small_domain(), sampler, options).run())
    if packing is None or packing.configuration.count < 2:
        return
    metropolis_options = mc.MetropolisOptions()
    metropolis_options.random_seed = 2
    call(setattr, metropolis_options, "maximum_displacement", displacement)
    simulator = call(mc.MetropolisSimulator, packing.domain, packing.configuration, metropolis_options)
    if simulator is not None and isinstance(sweeps, int) and 0 <= sweeps <= 20:
        call(simulator.run_sweeps, sweeps)
    call(packing.configuration.compute_partial_pair_correlation_function, packing.domain, bins, maximum_pairs, 3)


def check_theory(size, radii, volume_fraction, fractions, densities, distances):
    call(PercusYevickDomain, size, radii, volume_fraction, fractions)
    solver = call(PercusYevickSolver, densities, radii)
    if solver is not None:
        result = call(solver.compute, distances)
        if result is not None:
            assert result.g.shape[-1] == np.size(distances)


packing_inputs = dict(
    lengths=values(),
    periodic=st.one_of(st.booleans(), odd_objects),
    radius=values(),
    radii=values(),
    fractions=st.one_of(arrays, odd_objects),
    positions=values(),
    labels=st.one_of(arrays, odd_objects, st.lists(st.integers(-(2**65), 2**65), max_size=3)),
)
run_inputs = dict(
    radius=values(),
    target=numbers,
    separation=numbers,
    sweeps=st.one_of(st.integers(-5, 20), numbers),
    displacement=values(),
    bins=st.one_of(st.integers(-3, 2**70), numbers, odd_objects),
    maximum_pairs=st.one_of(st.integers(-3, 2**70), odd_objects),
)
theory_inputs = dict(
    size=values(),
    radii=values(),
    volume_fraction=st.one_of(numbers, odd_objects),
    fractions=st.one_of(arrays, odd_objects),
    densities=values(),
    distances=values(),
)


@pytest.fixture(autouse=True)
def modest_ceilings():
    """Keeps each example quick: strange inputs may legitimately ask for big but allowed work."""
    saved = PercusYevickSolver.maximum_automatic_wavenumber_points, mc.PackingConfiguration.maximum_histogram_entries
    PercusYevickSolver.maximum_automatic_wavenumber_points = 20_000
    mc.PackingConfiguration.maximum_histogram_entries = 200_000
    yield
    PercusYevickSolver.maximum_automatic_wavenumber_points, mc.PackingConfiguration.maximum_histogram_entries = saved


class TestStrangeArguments:
    @examples(FAST)
    @given(**packing_inputs)
    def test_packing_inputs(self, **inputs):
        check_packing_inputs(**inputs)

    @examples(FAST)
    @given(**run_inputs)
    def test_runs(self, **inputs):
        check_runs(**inputs)

    @examples(FAST)
    @given(**theory_inputs)
    def test_theory(self, **inputs):
        check_theory(**inputs)


@pytest.mark.slow
class TestStrangeArgumentsAtLength:
    @examples(SLOW)
    @given(**packing_inputs)
    def test_packing_inputs(self, **inputs):
        check_packing_inputs(**inputs)

    @examples(SLOW // 3)
    @given(**run_inputs)
    def test_runs(self, **inputs):
        check_runs(**inputs)

    @examples(SLOW)
    @given(**theory_inputs)
    def test_theory(self, **inputs):
        check_theory(**inputs)


def test_the_reproductions_of_the_report_end_in_clear_errors():
    """The calls that used to crash or pass silently, each now a ValueError or TypeError."""
    cases = [
        (lambda: mc.ConstantRadiusSampler(np.array([1.0, 2.0]) * ureg.m), TypeError),
        (lambda: mc.PackingConfiguration.from_arrays([[0, 0, 0]] * ureg.m, [1] * ureg.m, [2**32 + 1]), ValueError),
        (lambda: PercusYevickDomain(5e-324 * ureg.m, [1.0] * ureg.m, 0.3, [1.0]), ValueError),
    ]
    for make, error in cases:
        with pytest.raises(error):
            make()
    assert mc.ConstantRadiusSampler(np.array([1.0]) * ureg.m).radius.magnitude == 1.0
    assert math.isclose(mc.PackingDomain(np.array([[2.0]]) * ureg.m).volume.magnitude, 8.0)
