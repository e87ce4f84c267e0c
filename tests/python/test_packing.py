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


class TestFixedCountRadiusSampler:
    def rsa(self, ureg, sampler, spheres, seed=3):
        options = mc.RSAOptions()
        options.random_seed = seed
        options.maximum_spheres = spheres
        return mc.RSASimulator(mc.PackingDomain(30 * ureg.m), sampler, options).run()

    def test_packing_holds_exactly_the_counts_in_a_seeded_order(self, ureg):
        counts = [7, 0, 12, 5]
        runs = [self.rsa(ureg, mc.FixedCountRadiusSampler([1.0, 2.0, 1.5, 0.5] * ureg.m, counts), 24) for _ in range(2)]
        labels = np.asarray(runs[0].configuration.classes_index)
        assert np.bincount(labels, minlength=4).tolist() == counts
        assert runs[0].configuration.classes_index == runs[1].configuration.classes_index
        other = self.rsa(ureg, mc.FixedCountRadiusSampler([1.0, 2.0, 1.5, 0.5] * ureg.m, counts), 24, seed=4)
        assert other.configuration.classes_index != runs[0].configuration.classes_index

    def test_exhausted_deck_raises_and_refill_restores_it(self, ureg):
        sampler = mc.FixedCountRadiusSampler([1.0, 2.0] * ureg.m, [2, 1])
        with pytest.raises(RuntimeError, match="^the fixed-count radius sampler has dealt all its radii.$"):
            self.rsa(ureg, sampler, 4)
        assert sampler.remaining_counts == [0, 0]
        sampler.refill()
        assert sampler.remaining_counts == [2, 1] and sampler.counts == [2, 1]
        assert repr(sampler) == "<FixedCountRadiusSampler bins=2 remaining=3>"
        assert sampler.maximum_radius.to("m").magnitude == 2.0

    def test_largest_radius_counts_only_bins_that_hold_spheres(self, ureg):
        assert mc.FixedCountRadiusSampler([1.0, 9.0] * ureg.m, [3, 0]).maximum_radius.to("m").magnitude == 1.0

    @pytest.mark.parametrize(
        "radii, counts, error, message",
        [
            ([1.0, 2.0], [1.5, 2.0], TypeError, "counts must be a one-dimensional integer array."),
            ([1.0, 2.0], [True, False], TypeError, "counts must be a one-dimensional integer array."),
            ([1.0, 2.0], [3, -1], ValueError, "counts must be non-negative."),
            ([1.0, 2.0], [3], ValueError, "counts must have the same length as radii."),
            ([1.0, 2.0], [0, 0], ValueError, "counts must sum to a positive value."),
            ([1.0, -2.0], [1, 1], ValueError, "radius must be finite and positive."),
        ],
        ids=["float", "bool", "negative", "length", "empty", "radius"],
    )
    def test_bad_inputs(self, ureg, radii, counts, error, message):
        with pytest.raises(error, match=f"^{message}$"):
            mc.FixedCountRadiusSampler(np.asarray(radii) * ureg.m, counts)

    def test_sampler_from_domain_deals_the_domains_counts(self, ureg):
        from Morvane.analytical import PercusYevickDomain

        domain = PercusYevickDomain(40 * ureg.m, [1.0, 1.4] * ureg.m, 0.3, np.array([0.3, 0.7]))
        exact = mc.sampler_from_domain(domain, exact=True)
        assert exact.counts == [int(c) for c in domain.number_of_particles_per_radius]
        assert isinstance(mc.sampler_from_domain(domain), mc.DiscreteRadiusSampler)
