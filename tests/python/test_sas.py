"""The polydisperse hard-sphere model as sasmodels loads it, data files, fits and their commands."""

import json
import pathlib

import numpy as np
import pytest

from Morvane import cli
from Morvane.analytical import (
    lognormal_distribution,
    polydisperse_scattering_intensity,
    scattering_intensity,
    schulz_distribution,
)
from Morvane.sas import MODEL_PATH, PARAMETERS, SasData, fit_polydisperse_hardsphere, read_sas_data

TRUTH = {
    "scale": 1.0,
    "background": 0.0,
    "sld": 2.0,
    "sld_solvent": 1.0,
    "radius": 50.0,
    "width": 0.15,
    "volfraction": 0.3,
}
Q = np.geomspace(3e-3, 0.25, 120)


def kernel(name, q):
    core = pytest.importorskip("sasmodels.core")
    direct = pytest.importorskip("sasmodels.direct_model")
    compiled = core.load_model(str(name)).make_kernel([np.asarray(q, dtype=float)])
    return lambda **parameters: direct.call_kernel(compiled, parameters)


def synthetic(seed, kind="schulz", truth=TRUTH, noise=0.02):
    """Data drawn from the model smeared by 5% pinhole resolution, with Gaussian noise of known dI."""
    pytest.importorskip("bumps")
    from Morvane.sas.fit import _experiment

    dq = 0.05 * Q
    ideal = _experiment(SasData(Q, np.ones_like(Q), np.ones_like(Q), dq), truth, kind)[1].theory()
    error = noise * ideal
    return SasData(Q, ideal + np.random.default_rng(seed).normal(0.0, error), error, dq)


class TestPluginModel:
    @pytest.mark.parametrize(
        "kind, make", [(0, schulz_distribution), (1, lognormal_distribution)], ids=["schulz", "lognormal"]
    )
    def test_sasmodels_loads_it_and_its_intensity_is_the_mixtures(self, ureg, kind, make):
        q = np.linspace(1e-3, 0.04, 80)  # 1/Å, q <R> up to 2
        model = kernel(MODEL_PATH, q)
        parameters = {
            "radius": 50.0,
            "width": 0.25,
            "volfraction": 0.35,
            "sld": 3.5,
            "sld_solvent": 1.0,
            "distribution": kind,
        }
        classes = make(50.0 * ureg.angstrom, 0.25, 20)
        mixture = (
            scattering_intensity(classes.densities(0.35), classes.radii, 2.5e-6 / ureg.angstrom**2, q / ureg.angstrom)
            .to("1/cm")
            .magnitude
        )
        np.testing.assert_allclose(model(**parameters, classes=20, scale=1.0, background=0.0), mixture, rtol=1e-8)
        # Up to q <R> = 2 those twenty classes are the continuous distribution, the model's default.
        np.testing.assert_allclose(model(**parameters, scale=1.0, background=0.0), mixture, rtol=1e-8)
        # Scale and background act as in every sasmodels model, over any q range.
        q_wide = np.linspace(1e-3, 0.3, 200)
        automatic = (
            polydisperse_scattering_intensity(
                ["schulz", "lognormal"][kind],
                50.0 * ureg.angstrom,
                0.25,
                0.35,
                2.5e-6 / ureg.angstrom**2,
                q_wide / ureg.angstrom,
            )
            .to("1/cm")
            .magnitude
        )
        np.testing.assert_allclose(
            kernel(MODEL_PATH, q_wide)(**parameters, scale=0.5, background=0.1), 0.5 * automatic + 0.1, rtol=1e-12
        )

    @pytest.mark.parametrize("radius, phi", [(20.0, 0.1), (50.0, 0.35)])
    def test_monodisperse_limit_is_sphere_at_hardsphere(self, radius, phi):
        q = np.geomspace(1e-3, 0.6, 300)
        common = {"radius": radius, "volfraction": phi, "sld": 4.0, "sld_solvent": 1.5, "background": 0.0}
        theirs = kernel("sphere@hardsphere", q)(radius_effective_mode=1, **common)
        # One size, and the continuous route's limit of a vanishing width.
        for width in (0.0, 1e-7):
            np.testing.assert_allclose(kernel(MODEL_PATH, q)(width=width, **common), theirs, rtol=1e-6)

    def test_sasview_loads_it_as_a_plugin(self, ureg):
        # SasView builds its plugin models with this loader.
        sasview_model = pytest.importorskip("sasmodels.sasview_model")
        model = sasview_model.load_custom_model(str(MODEL_PATH))()
        assert model.getParamList() == [*PARAMETERS, "distribution", "classes"]
        for name, value in {**TRUTH, "background": 0.01}.items():
            model.setParam(name, value)
        q = np.array([1e-3, 0.05, 0.2])
        expected = polydisperse_scattering_intensity(
            "schulz", 50.0 * ureg.angstrom, 0.15, 0.3, 1e-6 / ureg.angstrom**2, q / ureg.angstrom
        )
        np.testing.assert_allclose(model.evalDistribution(q), expected.magnitude + 0.01, rtol=1e-12)

    def test_command_locates_and_installs_it(self, tmp_path, capsys):
        assert cli.main(["sas-model", "--path"]) == 0
        located = pathlib.Path(capsys.readouterr().out.strip())
        assert located == MODEL_PATH and located.is_file()
        assert cli.main(["sas-model", "--install", str(tmp_path / "plugins")]) == 0
        assert (tmp_path / "plugins" / MODEL_PATH.name).read_bytes() == MODEL_PATH.read_bytes()
        (tmp_path / "file").write_text("")
        assert cli.main(["sas-model", "--install", str(tmp_path / "file")]) == 2


class TestReadData:
    def test_text_columns(self, tmp_path):
        text = tmp_path / "data.txt"
        text.write_text("q I dI dq\n# nm\n0.1, 5.0, 0.5, 0.01\n0.2, 4.0, 0.4, 0.02\n")
        data = read_sas_data(text, q_unit="1/nm")
        np.testing.assert_allclose(data.q, [0.01, 0.02])
        np.testing.assert_allclose(data.resolution, [0.001, 0.002])
        np.testing.assert_array_equal(data.error, [0.5, 0.4])
        three = tmp_path / "three.dat"
        three.write_text("0.01 5 0.5\n0.02 4 0.4\n")
        assert read_sas_data(three).resolution is None

    def test_cansas_xml_and_nxcansas_through_sasdata(self):
        sasdata = pytest.importorskip("sasdata")
        folder = pathlib.Path(sasdata.__file__).parent / "example_data" / "1d_data"
        xml = read_sas_data(folder / "33837rear_1D_1.75_16.5_CanSAS1D.xml")
        nexus = read_sas_data(folder / "33837rear_1D_1.75_16.5_NXcanSAS.h5")
        assert xml.q.size > 50
        np.testing.assert_allclose(nexus.q, xml.q, rtol=1e-5)
        np.testing.assert_allclose(nexus.intensity, xml.intensity, rtol=1e-5)

    @pytest.mark.parametrize(
        "text, message",
        [
            ("0.1 5\n0.2 4\n", "expected three or four columns"),
            ("0.1 5 0.5\n0.2 4 0.4 0.01\n", "expected three or four columns"),
            ("0.1 5 0.5\n0.2 4 0\n", "every intensity error dI must be positive"),
            ("0.1 5 0.5\n", "the data hold fewer than two points"),
            ("0.1 5 0.5\nend\n", "a line of text among the numbers"),
        ],
        ids=["two-columns", "ragged", "zero-error", "one-point", "trailing-text"],
    )
    def test_bad_files(self, tmp_path, text, message):
        path = tmp_path / "bad.txt"
        path.write_text(text)
        with pytest.raises(ValueError, match=message):
            read_sas_data(path)


class TestFit:
    def test_round_trip_and_command(self, tmp_path, capsys):
        data = synthetic(seed=0)
        path = tmp_path / "data.txt"
        np.savetxt(path, np.column_stack([data.q, data.intensity, data.error, data.resolution]))
        out = tmp_path / "fit"
        arguments = ["--radius", "42", "--width", "0.1", "--volfraction", "0.25", "--sld", "2", "--sld-solvent", "1"]
        assert cli.main(["fit", str(path), "--out", str(out), *arguments]) == 0
        printed = capsys.readouterr().out
        assert "radius       = " in printed and "± " in printed and "(fixed)" in printed
        summary = json.loads((out / "fit.json").read_text())
        assert summary["free"] == ["radius", "volfraction", "width"]
        for name in summary["free"]:
            assert abs(summary["values"][name] - TRUTH[name]) < 2.0 * summary["uncertainties"][name]
        assert 0.7 < summary["reduced_chi_squared"] < 1.3
        table = np.loadtxt(out / "fit.csv", delimiter=",", skiprows=1)
        np.testing.assert_allclose(table[:, 4], (table[:, 1] - table[:, 3]) / table[:, 2], rtol=1e-9, atol=1e-12)
        assert (out / "fit.png").stat().st_size > 0 and (out / "fit_residuals.png").stat().st_size > 0

    def test_bad_requests(self, tmp_path):
        data = SasData(Q, np.ones_like(Q), np.ones_like(Q))
        with pytest.raises(ValueError, match="unknown model parameter 'diameter'"):
            fit_polydisperse_hardsphere(data, {}, free=["diameter"])
        with pytest.raises(ValueError, match="unknown fit method 'newtonian'"):
            fit_polydisperse_hardsphere(data, {}, method="newtonian")
        assert cli.main(["fit", str(tmp_path / "missing.txt"), "--out", str(tmp_path)]) == 2

    @pytest.mark.slow
    @pytest.mark.parametrize("kind, width", [("schulz", 0.15), ("lognormal", 0.25)])
    def test_ten_round_trips_recover_radius_width_and_volume_fraction(self, kind, width):
        truth = {**TRUTH, "width": width}
        within = {"radius": 0, "width": 0, "volfraction": 0}
        for seed in range(10):
            data = synthetic(seed, kind, truth)
            rng = np.random.default_rng(100 + seed)
            start = {
                **truth,
                "radius": 50.0 * rng.uniform(0.85, 1.15),
                "width": width * rng.uniform(0.7, 1.3),
                "volfraction": 0.3 * rng.uniform(0.8, 1.2),
            }
            outcome = fit_polydisperse_hardsphere(data, start, distribution=kind)
            for name in within:
                within[name] += abs(outcome.values[name] - truth[name]) < 2.0 * outcome.uncertainties[name]
        assert all(count >= 9 for count in within.values()), within
