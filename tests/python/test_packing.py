"""The companion module: boxes, samplers and run records."""

import numpy as np
import pytest

import Morvane.monte_carlo as mc
from Morvane import _bridge_probe as bridge


class TestPackingDomain:
    def test_cube_and_three_lengths(self, ureg):
        cube = mc.PackingDomain(2 * ureg.cm)
        assert cube.periodic is True
        assert cube.volume.to("m**3").magnitude == pytest.approx(8e-6)
        box = mc.PackingDomain([1 * ureg.m, 2 * ureg.m, 3 * ureg.m], periodic=False)
        assert repr(box) == "<PackingDomain lengths=(1, 2, 3) m, periodic=False>"
        assert list(box.lengths.to("m").magnitude) == [1.0, 2.0, 3.0]
        assert mc.PackingDomain(np.array([1.0, 2.0, 3.0]) * ureg.m).volume.magnitude == 6.0

    @pytest.mark.parametrize(
        "make, error, message",
        [
            (lambda u: 0 * u.m, ValueError, "Box lengths must be positive and finite."),
            (lambda u: float("inf") * u.m, ValueError, "Box lengths must be positive and finite."),
            (lambda u: [1 * u.m, 2 * u.m], ValueError, "lengths must be one length or three lengths."),
            (lambda u: 3.0, TypeError, "length must be a pint.Quantity (numbers without units are not accepted)"),
            (lambda u: 1e-120 * u.m, ValueError, "Box volume must be positive and finite."),
            (lambda u: 1e120 * u.m, ValueError, "Box volume must be positive and finite."),
        ],
        ids=["zero", "infinite", "two-lengths", "plain-number", "volume-underflows", "volume-overflows"],
    )
    def test_rejects_bad_lengths(self, ureg, make, error, message):
        with pytest.raises(error) as raised:
            mc.PackingDomain(make(ureg))
        assert str(raised.value) == message

    def test_found_by_another_module(self, ureg):
        # The test-only module registers no box type of its own.
        assert bridge.domain_volume(mc.PackingDomain(3 * ureg.m)) == 27.0


class TestSamplers:
    def test_constant(self, ureg):
        sampler = mc.ConstantRadiusSampler(5 * ureg.mm)
        assert sampler.number_of_classes == 1
        assert sampler.maximum_radius.to("m").magnitude == 0.005
        assert repr(sampler) == "<ConstantRadiusSampler radius=0.005 m>"
        with pytest.raises(ValueError, match="radius must be finite and positive."):
            mc.ConstantRadiusSampler(-1 * ureg.m)

    def test_discrete(self, ureg):
        sampler = mc.DiscreteRadiusSampler([1.0, 1.4] * ureg.m, [1, 3])
        assert sampler.number_of_classes == 2
        assert list(sampler.number_fractions) == [0.25, 0.75]
        assert sampler.maximum_radius.magnitude == 1.4
        assert isinstance(sampler, mc.RadiusSampler)

    @pytest.mark.parametrize(
        "radii, fractions, message",
        [
            ([], [], "radii must not be empty."),
            ([1.0], [1, 2], "number_fractions must have the same length as radii."),
            ([1.0, 2.0], [1, -1], "number_fractions must be finite and non negative."),
            ([1.0, 2.0], [0, 0], "number_fractions must sum to a positive value."),
            ([1.0, 0.0], [1, 1], "radius must be finite and positive."),
        ],
    )
    def test_discrete_rejects(self, ureg, radii, fractions, message):
        with pytest.raises(ValueError) as raised:
            mc.DiscreteRadiusSampler(np.array(radii) * ureg.m, fractions)
        assert str(raised.value) == message

    def test_abstract_base_cannot_be_built(self):
        with pytest.raises(TypeError):
            mc.RadiusSampler()
