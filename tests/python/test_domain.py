"""The domain module: PercusYevickDomain and RoundingMode."""

import ctypes
import enum
import math
import pickle

import numpy as np
import pint
import pytest

from Morvane import _unit_registry
from Morvane.analytical import PercusYevickDomain, RoundingMode
from Morvane.analytical import domain as domain_module

SINGLE_BIN_TABLE = (
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
    "| bin | radius (m) | particle_volume (m^3) | number_fraction | volume_fraction | particle_count | number_density (1/m^3) |\n"
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
    "|   0 |          1 |               4.18879 |               1 |        0.498466 |            119 |                  0.119 |\n"
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
)

THREE_BIN_TABLE = (
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
    "| bin | radius (m) | particle_volume (m^3) | number_fraction | volume_fraction | particle_count | number_density (1/m^3) |\n"
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
    "|   0 |          1 |                  4.19 |           0.333 |         0.00838 |             16 |                  0.002 |\n"
    "|   1 |          2 |                  33.5 |           0.333 |           0.067 |             16 |                  0.002 |\n"
    "|   2 |          3 |                   113 |           0.333 |           0.212 |             15 |                0.00187 |\n"
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
)


def framed(text, prefix, closing):
    """A docstring as stored: leading newline, indented lines, closing blanks."""
    lines = [" " * prefix + line if line else "" for line in text.split("\n")]
    return "\n" + "\n".join(lines) + "\n" + " " * closing


def user_docstring(function):
    """The docstring of a bound function without pybind11's signature framing."""
    signature, blank, rest = function.__doc__.split("\n", 2)
    assert signature.startswith(function.__name__ + "(") and blank == ""
    assert rest.endswith("\n")
    return rest[:-1]


@pytest.fixture
def single_bin(ureg):
    return PercusYevickDomain(10 * ureg.meter, [1.0] * ureg.meter, 0.5, [1])


@pytest.fixture
def three_bins(ureg):
    return PercusYevickDomain(20 * ureg.meter, [1.0, 2.0, 3.0] * ureg.meter, 0.3, [1, 1, 1])


class TestRoundingMode:
    def test_classic_enumeration(self):
        assert not issubclass(RoundingMode, enum.Enum)
        assert int(RoundingMode.floor) == 0 and RoundingMode.round.value == 1
        assert RoundingMode(1) == RoundingMode.round
        assert RoundingMode.round.name == "round"
        assert list(RoundingMode.__members__) == ["floor", "round"]
        assert str(RoundingMode.floor) == "RoundingMode.floor"
        assert not hasattr(domain_module, "floor")

    def test_plain_integer_is_not_a_rounding_mode(self, ureg):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            PercusYevickDomain(10 * ureg.meter, [1.0] * ureg.meter, 0.5, [1], 1)

    def test_value_of_no_member_is_rejected(self, ureg):
        with pytest.raises(ValueError) as error:
            PercusYevickDomain(10 * ureg.meter, [1.0] * ureg.meter, 0.5, [1], RoundingMode(7))
        assert str(error.value) == "rounding_mode must be floor or round."


class TestPercusYevickDomainCounts:
    def test_single_bin_worked_example(self, single_bin, ureg):
        assert single_bin.number_of_particles_total == 119
        assert type(single_bin.number_of_particles_total) is int
        counts = single_bin.number_of_particles_per_radius
        assert counts.dtype == np.int64 and counts.tolist() == [119]
        density = single_bin.particle_density_total
        assert density.units == 1 / ureg.meter**3 and density.magnitude == 0.119
        assert single_bin.particle_densities_per_radius.magnitude.tolist() == [0.119]
        assert single_bin.particle_volumes.magnitude.tolist() == [4.1887902047863905]
        assert single_bin.volume_fraction_per_radius.tolist() == [0.4984660343695805]
        assert repr(single_bin) == "<PercusYevickDomain size=10 m, species=1>"

    @pytest.mark.parametrize(
        "size, radii, fractions, mode, total, counts",
        [
            (20.0, [1.0, 2.0, 3.0], [1, 1, 1], RoundingMode.floor, 47, [16, 16, 15]),
            (20.0, [1.0, 2.0, 3.0], [1, 1, 1], RoundingMode.round, 48, [16, 16, 16]),
            (10.0, [1.0, 1.2, 1.4, 1.6], [1, 1, 1, 1], RoundingMode.round, 30, [7, 7, 8, 8]),
        ],
        ids=["deficit-ties-floor", "same-domain-round", "surplus-ties-round"],
    )
    def test_ties_resolve_in_bin_order(self, ureg, size, radii, fractions, mode, total, counts):
        domain = PercusYevickDomain(size * ureg.meter, radii * ureg.meter, 0.3, fractions, mode)
        assert domain.number_of_particles_total == total
        assert domain.number_of_particles_per_radius.tolist() == counts

    def test_underflowing_volumes_fail_every_count(self, ureg):
        domain = PercusYevickDomain(1 * ureg.meter, [1e-120] * ureg.meter, 0.5, [1])
        for read in (
            lambda: domain.number_of_particles_total,
            lambda: domain.number_of_particles_per_radius,
            lambda: domain.particle_densities_per_radius,
            lambda: domain.volume_fraction_per_radius,
            lambda: domain.bins_table(),
        ):
            with pytest.raises(ValueError, match=r"^mean particle volume must be positive\.$"):
                read()

    def test_count_beyond_int64_is_an_overflow_error(self, ureg):
        domain = PercusYevickDomain(1e30 * ureg.meter, [1e-30] * ureg.meter, 1.0, [1])
        with pytest.raises(OverflowError, match=r"^particle count exceeds the 64-bit integer range\.$"):
            domain.number_of_particles_total


class TestPercusYevickDomainConstruction:
    def test_units_in_and_out(self, ureg):
        domain = PercusYevickDomain(1 * ureg.cm, [1.0, 2.0] * ureg.mm, "0.5", [1, 3])
        assert domain.size.units == ureg.meter and domain.size.magnitude == 0.01
        assert domain.radii.units == ureg.meter
        assert domain.radii.magnitude.tolist() == [0.001, 0.002]
        assert domain.volume.units == ureg.meter**3
        assert domain.volume.magnitude == (0.01 * 0.01) * 0.01
        assert domain.particle_volumes.units == ureg.meter**3
        assert domain.total_particle_volume.units == ureg.meter**3
        assert domain.mean_particle_volume_number_weighted.units == ureg.meter**3
        assert domain.particle_densities_per_radius.units == 1 / ureg.meter**3
        assert type(domain.volume_fraction) is float and domain.volume_fraction == 0.5
        fractions = domain.number_fractions
        assert isinstance(fractions, np.ndarray) and fractions.dtype == np.float64
        assert fractions.tolist() == [0.25, 0.75]

    def test_dimensionless_quantity_is_a_volume_fraction(self, ureg):
        domain = PercusYevickDomain(10 * ureg.meter, [1.0] * ureg.meter, 50 * ureg.percent, [1])
        assert domain.volume_fraction == 0.5

    @pytest.mark.parametrize(
        "changes, error, message",
        [
            (lambda u: {"size": 10.0}, AttributeError, None),
            (lambda u: {"size": 3 * u.second}, pint.DimensionalityError, None),
            (lambda u: {"radii": 1.0 * u.meter}, ValueError, "radii must be a one dimensional quantity array."),
            (lambda u: {"volume_fraction": [0.5]}, TypeError, None),
            (lambda u: {"volume_fraction": "half"}, ValueError, None),
            (lambda u: {"volume_fraction": 0.5 * u.meter}, pint.DimensionalityError, None),
            (
                lambda u: {"number_fractions": [[1.0, 1.0]]},
                ValueError,
                "number_fractions must be a one dimensional array.",
            ),
            (lambda u: {"size": 0 * u.meter}, ValueError, "size must be positive."),
            (lambda u: {"size": math.inf * u.meter, "volume_fraction": 2.0}, ValueError, "size must be positive."),
            (lambda u: {"size": 5e-324 * u.meter}, ValueError, "Box volume must be positive and finite."),
            (lambda u: {"size": 1e200 * u.meter}, ValueError, "Box volume must be positive and finite."),
            (lambda u: {"volume_fraction": 0.0}, ValueError, "volume_fraction must be in (0, 1]."),
            (lambda u: {"volume_fraction": 1.0000001}, ValueError, "volume_fraction must be in (0, 1]."),
            (lambda u: {"radii": [] * u.meter, "number_fractions": []}, ValueError, "radii must not be empty."),
            (lambda u: {"radii": [1.0, -1.0] * u.meter}, ValueError, "radii must be strictly positive and finite."),
            (
                lambda u: {"number_fractions": [1, 1, 1]},
                ValueError,
                "number_fractions must have the same length as radii.",
            ),
            (lambda u: {"number_fractions": [0, 0]}, ValueError, "number_fractions must sum to a positive value."),
            (lambda u: {"number_fractions": [1, -1]}, ValueError, "number_fractions must be non negative."),
            (lambda u: {"number_fractions": [math.nan, 1]}, ValueError, "number_fractions must be finite."),
        ],
        ids=[
            "size-plain-number",
            "size-in-seconds",
            "radii-scalar",
            "volume-fraction-list",
            "volume-fraction-text",
            "volume-fraction-in-meters",
            "fractions-two-dimensional",
            "size-zero",
            "size-infinite-first",
            "volume-underflows",
            "volume-overflows",
            "volume-fraction-zero",
            "volume-fraction-above-one",
            "radii-empty",
            "radius-negative",
            "fractions-length",
            "fractions-zero-sum",
            "fraction-negative",
            "fraction-nan",
        ],
    )
    def test_faults(self, ureg, changes, error, message):
        arguments = {
            "size": 10 * ureg.meter,
            "radii": [1.0, 2.0] * ureg.meter,
            "volume_fraction": 0.3,
            "number_fractions": [1, 1],
        }
        arguments.update(changes(ureg))
        with pytest.raises(error) as raised:
            PercusYevickDomain(**arguments)
        if message is not None:
            assert str(raised.value) == message

    def test_boundary_values_accepted(self, ureg):
        domain = PercusYevickDomain(10 * ureg.meter, [3.0, 1.0] * ureg.meter, 1.0, [0, 2])
        assert domain.number_fractions.tolist() == [0.0, 1.0]
        assert domain.number_of_particles_per_radius[0] == 0

    def test_immutable_and_fresh_copies(self, single_bin):
        with pytest.raises(AttributeError):
            single_bin.volume_fraction = 0.1
        fractions = single_bin.number_fractions
        fractions[0] = 7.0
        counts = single_bin.number_of_particles_per_radius
        counts[0] = 0
        assert single_bin.number_fractions[0] == 1.0
        assert single_bin.number_of_particles_per_radius[0] == 119
        with pytest.raises(TypeError):
            pickle.dumps(single_bin)

    def test_registry_without_get_ureg(self, ureg, single_bin, monkeypatch):
        monkeypatch.delattr(_unit_registry, "get_ureg")
        message = r"^Morvane\._unit_registry\.get_ureg not found\.$"
        with pytest.raises(RuntimeError, match=message):
            PercusYevickDomain(10 * ureg.meter, [1.0] * ureg.meter, 0.5, [1])
        with pytest.raises(RuntimeError, match=message):
            single_bin.size
        assert single_bin.number_of_particles_total == 119

    def test_repr_in_exponent_notation(self, ureg):
        domain = PercusYevickDomain(10 * ureg.micrometer, [1.0, 2.0, 3.0] * ureg.nanometer, 0.1, [1, 1, 1])
        assert repr(domain) == "<PercusYevickDomain size=1e-05 m, species=3>"


class TestBinsTable:
    def test_worked_tables(self, single_bin, three_bins):
        assert single_bin.bins_table() == SINGLE_BIN_TABLE
        assert single_bin.bins_table(6) == SINGLE_BIN_TABLE
        assert three_bins.bins_table(3) == THREE_BIN_TABLE

    def test_wide_cell_widens_its_column(self, ureg):
        domain = PercusYevickDomain(1 * ureg.mm, [1e-05] * ureg.meter, 0.5, [1])
        lines = domain.bins_table(17).split("\n")
        assert lines[0].startswith("+-----+------------------------+-")
        assert lines[1].startswith("| bin |             radius (m) | ")
        assert lines[3].startswith("|   0 | 1.0000000000000001e-05 | ")
        assert len({len(line) for line in lines[:-1]}) == 1 and lines[-1] == ""
        assert domain.bins_table(6).split("\n")[3].startswith("|   0 |      1e-05 | ")

    @pytest.mark.parametrize("precision, same_as", [(0, 1), (-3, 6)], ids=["zero-is-one", "negative-is-six"])
    def test_precision_substitutes(self, three_bins, precision, same_as):
        assert three_bins.bins_table(precision) == three_bins.bins_table(same_as)

    def test_precision_one(self, single_bin):
        row = single_bin.bins_table(1).split("\n")[3]
        assert row == (
            "|   0 |          1 |                     4 |               1 |"
            "             0.5 |            119 |                    0.1 |"
        )

    def test_precision_must_be_an_integer(self, single_bin):
        with pytest.raises(TypeError):
            single_bin.bins_table(2.5)

    def test_print_bins_writes_the_table_to_file_descriptor_one(self, three_bins, capfd):
        libc = ctypes.CDLL(None)
        libc.fflush(None)
        capfd.readouterr()
        assert three_bins.print_bins(3) is None
        assert three_bins.print_bins() is None
        libc.fflush(None)
        captured = capfd.readouterr()
        assert captured.out == three_bins.bins_table(3) + three_bins.bins_table(6)
        assert captured.err == ""


class TestSampleRadii:
    def test_reproducible_for_a_seed(self, three_bins, ureg):
        first = three_bins.sample_radii(5, 42)
        assert first.units == ureg.meter
        assert first.magnitude.dtype == np.float64 and first.magnitude.shape == (5,)
        assert np.array_equal(first.magnitude, three_bins.sample_radii(5, 42).magnitude)
        assert set(three_bins.sample_radii(200, 42).magnitude) == {1.0, 2.0, 3.0}

    @pytest.mark.parametrize("seed", [42.9, "42", np.uint32(42)], ids=["float-truncated", "numeric-text", "numpy-int"])
    def test_seed_goes_through_int(self, three_bins, seed):
        expected = three_bins.sample_radii(50, 42).magnitude
        assert np.array_equal(three_bins.sample_radii(50, seed).magnitude, expected)

    def test_zero_is_an_ordinary_seed_and_none_is_not(self, three_bins):
        zero = three_bins.sample_radii(1000, 0).magnitude
        assert np.array_equal(three_bins.sample_radii(1000, 0).magnitude, zero)
        assert not np.array_equal(three_bins.sample_radii(1000, 1).magnitude, zero)
        # Two random-device seeds coincide with probability 2**-32.
        assert not np.array_equal(three_bins.sample_radii(1000).magnitude, three_bins.sample_radii(1000).magnitude)

    @pytest.mark.parametrize(
        "count, seed, error, message",
        [
            (5, -1, OverflowError, None),
            (5, 2**64, OverflowError, None),
            (5, "abc", ValueError, None),
            (0, 1, ValueError, "number_of_samples must be > 0."),
            (-4, 1, ValueError, "number_of_samples must be > 0."),
            (2.5, 1, TypeError, None),
        ],
        ids=["seed-negative", "seed-too-large", "seed-not-a-number", "count-zero", "count-negative", "count-float"],
    )
    def test_bad_arguments(self, three_bins, count, seed, error, message):
        with pytest.raises(error) as raised:
            three_bins.sample_radii(count, seed)
        if message is not None:
            assert str(raised.value) == message

    def test_largest_seed_accepted(self, three_bins):
        assert three_bins.sample_radii(3, 2**64 - 1).magnitude.shape == (3,)

    def test_frequencies_follow_the_fractions(self, ureg):
        domain = PercusYevickDomain(10 * ureg.meter, [1.0, 2.0, 3.0] * ureg.meter, 0.1, [1, 2, 5])
        samples = domain.sample_radii(80_000, 2024).magnitude
        frequencies = [np.mean(samples == radius) for radius in (1.0, 2.0, 3.0)]
        # About six standard deviations of a binomial frequency at this size.
        assert frequencies == pytest.approx([0.125, 0.25, 0.625], abs=0.01)

    def test_single_bin(self, single_bin):
        assert single_bin.sample_radii(4, 9).magnitude.tolist() == [1.0] * 4


class TestDocstrings:
    def test_module(self):
        assert domain_module.__doc__ == framed(
            "Polydisperse cubic domain (analytical) with unit handling performed in the pybind11 wrapper.\n"
            "\n"
            "This module exposes a C++ implementation of a cubic simulation domain containing a\n"
            "polydisperse population of spherical particles. The numerical core operates in\n"
            "base SI units (meters), while the Python interface accepts and returns Pint quantities.\n"
            "\n"
            "Key conventions\n"
            "---------------\n"
            "- All lengths are stored internally in meters.\n"
            "- Radii arrays are returned as Pint quantities in meters.\n"
            "- Volumes are returned as Pint quantities in meter**3.\n"
            "- Number densities are returned as Pint quantities in 1/meter**3.\n"
            "- Fractions (number fractions and volume fractions) are dimensionless NumPy arrays.\n"
            "\n"
            "The domain is specified by:\n"
            "- size: cubic side length\n"
            "- radii: per bin particle radii\n"
            "- volume_fraction: total occupied volume fraction\n"
            "- number_fractions: per bin number fractions (normalized to sum to 1)\n"
            "\n"
            "The class provides deterministic conversion from fractional counts to integer\n"
            "particle counts using the configured rounding mode.",
            12,
            8,
        )

    def test_rounding_mode_with_members(self):
        assert (
            RoundingMode.__doc__
            == framed(
                "Rounding mode used when converting expected (non integer) particle counts to integers.\n"
                "\n"
                "``floor`` always rounds down. ``round`` rounds to the nearest\n"
                "integer. The selected mode affects particle counts and densities\n"
                "derived from the supplied number fractions.",
                16,
                12,
            )
            + "\n\nMembers:\n\n  floor\n\n  round"
        )

    def test_property_with_pi(self):
        text = (
            "Per bin particle volumes.\n\nReturns\n-------\npint.Quantity[ndarray]\n"
            "    One dimensional array of per particle volumes in meter**3 computed as (4/3)\u03c0 r^3."
        )
        assert PercusYevickDomain.particle_volumes.__doc__ == framed(text, 16, 12)
        assert "(4/3)\u03c0 r^3".encode() == b"(4/3)\xcf\x80 r^3"

    def test_method(self):
        assert user_docstring(PercusYevickDomain.bins_table) == framed(
            "Return the per bin table as a string.\n"
            "\n"
            "Parameters\n"
            "----------\n"
            "precision : int, default=6\n"
            "    Significant digits used for numeric formatting.\n"
            "\n"
            "Returns\n"
            "-------\n"
            "str\n"
            "    Formatted table in base units.",
            16,
            12,
        )

    def test_class_framing_and_repr_without_docstring(self):
        doc = PercusYevickDomain.__doc__
        assert doc.startswith(
            "\n            Cubic simulation domain containing a polydisperse population of spherical particles.\n\n"
        )
        assert "\n            size : pint.Quantity\n                Side length of the cubic domain." in doc
        assert doc.endswith("\n            use SI units (meter, meter**3, 1/meter**3).\n            ")
        # Only pybind11's signature line, no text of our own.
        assert PercusYevickDomain.__repr__.__doc__.endswith(") -> str\n")
        assert PercusYevickDomain.__repr__.__doc__.count("\n") == 1
