"""PackingResult: the read-only view of a run, its files and its XYZ export."""

import numpy as np
import pytest

import Morvane.monte_carlo as mc
from Morvane.monte_carlo import packing
from Morvane.monte_carlo.results import PackingResult


@pytest.fixture
def two_sphere_result(ureg):
    domain = mc.PackingDomain([10 * ureg.m, 11 * ureg.m, 12.5 * ureg.m], periodic=False)
    configuration = mc.PackingConfiguration.from_arrays(
        np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.1]]) * ureg.m, np.array([0.5, 0.7]) * ureg.m, [0, 1]
    )
    statistics = packing.PackingStatistics._cpp_from_state(
        (7, 2, 5, 0, 2, 0.5, 0.7, 0.6, 0.6, 0.1, 0.0013, 0.0013, 1.5, 1e9, 1e9 + 1.5)
    )
    binding = packing.Result(domain, configuration, 2, statistics)
    return PackingResult(binding=binding, source="rsa", run_metadata={"random_seed": 3, "target_packing_fraction": 0.1})


class TestPackingResult:
    def test_read_only_views(self, two_sphere_result):
        result = two_sphere_result
        assert result.source == "rsa"
        assert list(result.run_metadata) == ["random_seed", "target_packing_fraction"]
        with pytest.raises(TypeError):
            result.run_metadata["random_seed"] = 4
        with pytest.raises(AttributeError):
            result.source = "other"
        assert result.number_of_classes == 2
        assert result.configuration.count == 2
        assert result.packing_fraction == pytest.approx(result.partial_volume_fractions.sum())
        assert repr(result).startswith("<PackingResult source='rsa' spheres=2 classes=2")

    def test_save_load_is_lossless(self, two_sphere_result, tmp_path):
        path = tmp_path / "run.npz"
        two_sphere_result.save(path)
        loaded = PackingResult.load(path)
        original = two_sphere_result
        assert loaded.source == original.source
        assert dict(loaded.run_metadata) == dict(original.run_metadata)
        assert loaded.statistics.__getstate__() == original.statistics.__getstate__()
        assert loaded.domain.periodic is False
        np.testing.assert_array_equal(loaded.domain.lengths.magnitude, original.domain.lengths.magnitude)
        assert loaded.domain.volume.magnitude == original.domain.volume.magnitude
        np.testing.assert_array_equal(
            loaded.configuration.positions.magnitude, original.configuration.positions.magnitude
        )
        np.testing.assert_array_equal(loaded.configuration.radii.magnitude, original.configuration.radii.magnitude)
        assert loaded.configuration.classes_index == original.configuration.classes_index
        np.testing.assert_array_equal(loaded.partial_volume_fractions, original.partial_volume_fractions)

    def test_load_rejects_other_files(self, tmp_path):
        path = tmp_path / "other.npz"
        np.savez(path, values=np.arange(3))
        with pytest.raises(ValueError, match="is not a saved Morvane packing run"):
            PackingResult.load(path)

    def test_statistics_pickle_and_zero_record(self, two_sphere_result):
        import pickle

        statistics = two_sphere_result.statistics
        assert pickle.loads(pickle.dumps(statistics)).__getstate__() == statistics.__getstate__()
        assert packing.PackingStatistics().__getstate__() == (0,) * 5 + (0.0,) * 10
        with pytest.raises(ValueError, match="fifteen values"):
            packing.PackingStatistics._cpp_from_state((1, 2))

    def test_xyz(self, two_sphere_result, tmp_path):
        path = tmp_path / "run.xyz"
        two_sphere_result.to_xyz(path)
        lines = path.read_text().splitlines()
        assert lines[0] == "2"
        assert 'Lattice="10.0 0.0 0.0 0.0 11.0 0.0 0.0 0.0 12.5"' in lines[1]
        assert 'pbc="F F F"' in lines[1]
        assert lines[3] == "B 4.0 5.0 6.1 0.7 1"
