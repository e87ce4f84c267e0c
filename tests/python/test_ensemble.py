"""Ensembles of study replicas: where and how often a replica ran never changes the aggregate."""

import dataclasses
import json
import os
import signal

import numpy as np
import pytest

from Morvane import cli, ensemble, study

MIXTURE = study.StudyParameters(spheres=150)
SHORT = study.StudySettings(warmup_sweeps=20, production_sweeps=40, snapshots=4, bins=40)
SEEDS = [1, 2, 3, 4]
SHORT_ARGS = ["--spheres", "150", "--warmup-sweeps", "20", "--sweeps", "40", "--snapshots", "4", "--bins", "40"]


@pytest.fixture(scope="module")
def serial(tmp_path_factory):
    out = tmp_path_factory.mktemp("serial")
    return out, ensemble.run_ensemble(MIXTURE, SEEDS, SHORT, out, workers=0, figures=False)


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def read(path):
    return path.read_bytes()


class TestAggregate:
    def test_mean_is_over_the_replica_files(self, serial):
        out, result = serial
        (point,) = result.points
        assert result.computed == 4 and result.reused == 0
        tables = [study.read_gr_csv(out / "replicas" / r.key / "gr_simulation.csv")[1] for r in point.replicas]
        np.testing.assert_allclose(point.g_mean, np.mean(tables, axis=0), rtol=0, atol=1e-15)
        fractions = [r.summary["packing_fraction_final"] for r in point.replicas]
        estimate = point.values["packing_fraction_final"]
        assert estimate.mean == pytest.approx(np.mean(fractions), rel=1e-15)
        assert estimate.standard_error == pytest.approx(np.std(fractions, ddof=1) / 2, rel=1e-12)
        record = json.loads(read(out / "ensemble.json"))
        assert [r["seed"] for r in record["points"][0]["per_replica"]] == SEEDS
        # Runs this short quote no error, so the replicas' consistency cannot be judged, and says so.
        z = record["points"][0]["consistency"]["compressibility_factor.simulation"]
        assert z == {"reduced_chi_square": None, "degrees_of_freedom": 3, "own_error": None, "combined_error": None}

    def test_structure_factor_shells_are_averaged(self, serial):
        out, result = serial
        (point,) = result.points
        assert point.k_per_m.size > 0
        S = np.stack([r.S for r in point.replicas])
        np.testing.assert_array_equal(point.S_mean, S.mean(axis=0))
        np.testing.assert_allclose(point.S_standard_error, S.std(axis=0, ddof=1) / 2, rtol=1e-12)
        np.testing.assert_array_equal(point.S_ab_mean, np.stack([r.S_ab for r in point.replicas]).mean(axis=0))
        header = (out / "sk_phi0.3.csv").read_text().splitlines()[0]
        assert header.startswith("k_per_m,S_0_0_mean,S_0_0_standard_error,") and header.endswith("S_standard_error")

    def test_table_shows_each_values_agreement_beside_it(self, serial):
        from Morvane.cli.ensemble import format_ensemble
        from Morvane.ensemble.consistency import Consistency

        _, result = serial
        (point,) = result.points
        judged = dataclasses.replace(
            point,
            consistency={
                **point.consistency,
                "compressibility_factor.simulation": Consistency(2.25, 3, 0.004, 0.006),
                "contact_simulation.01": Consistency(0.5, 3, 0.02, 0.02),
            },
        )
        table = format_ensemble(dataclasses.replace(result, points=[judged]))
        rows = dict(tuple(cell.strip() for cell in line.split("|")[1:3]) for line in table.splitlines()[1:-1])

        def row(label):
            return rows[f"phi0.3: {label}"]

        assert row("Z (MC, virial)").endswith(" / combined error, chi2 per dof 0.006, 2.250")
        assert row("g_01(contact)").endswith(" / 0.020, 0.500")
        # Runs too short for errors of their own: no agreement to judge.
        assert row("g_00(contact)").endswith(" / n/a, n/a")
        assert row("contact values").endswith("/ BMCSL / PY / combined error, chi2 per dof")

    def test_rerun_runs_only_what_is_missing(self, serial, tmp_path, monkeypatch):
        out, _ = serial
        before = read(out / "ensemble.json")

        def result_file(seed):
            return out / "replicas" / ensemble.Replica(MIXTURE, SHORT, seed).key / ensemble.REPLICA_FILE

        result_file(3).unlink()
        result_file(4).write_bytes(result_file(4).read_bytes()[:100])  # cut short by a full disk
        ran = []
        original = study.run_study

        def counting(parameters, seed, *args, **kwargs):
            ran.append(seed)
            return original(parameters, seed, *args, **kwargs)

        monkeypatch.setattr(ensemble.replicas, "run_study", counting)
        result = ensemble.run_ensemble(MIXTURE, SEEDS, SHORT, out, workers=0, figures=False)
        assert ran == [3, 4]
        assert (result.computed, result.reused) == (2, 2)
        assert read(out / "ensemble.json") == before


class TestOnDask:
    def test_cluster_equals_serial_bit_for_bit(self, serial, client, tmp_path):
        out, reference = serial
        result = ensemble.run_ensemble(MIXTURE, SEEDS, SHORT, tmp_path, client=client, figures=False)
        assert result.computed == 4
        for name in ("ensemble.json", "ensemble.csv", "gr_phi0.3.csv", "sk_phi0.3.csv"):
            assert read(tmp_path / name) == read(out / name), name
        np.testing.assert_array_equal(result.points[0].g_standard_error, reference.points[0].g_standard_error)

    def test_killed_worker_costs_only_its_replica(self, serial, client, tmp_path):
        out, _ = serial
        killed = []

        class KillBusyWorker(study.StudyProgress):
            def __call__(self, done, name):
                if killed:
                    return
                pids = client.run(os.getpid)
                # A busy worker loses a running replica; an idle one, at worst, results not yet gathered.
                busy = [worker for worker, keys in client.processing().items() if keys]
                killed.append(pids[busy[0] if busy else next(iter(pids))])
                os.kill(killed[0], signal.SIGKILL)

        result = ensemble.run_ensemble(
            MIXTURE, SEEDS, SHORT, tmp_path, client=client, progress=KillBusyWorker(), figures=False
        )
        assert killed and result.computed == 4
        assert read(tmp_path / "ensemble.json") == read(out / "ensemble.json")

    def test_command_on_a_scheduler_scans_volume_fractions(self, serial, client, tmp_path, capsys):
        out, _ = serial
        argv = ["ensemble", "--out", str(tmp_path), "--quiet", "--scheduler", client.scheduler.address]
        argv += [*SHORT_ARGS, "--seeds", "4", "--volume-fractions", "0.2", "0.3"]
        assert cli.main(argv) == 0
        assert "8 (8 run, 0 found on disk)" in capsys.readouterr().out
        scan = json.loads(read(tmp_path / "ensemble.json"))
        alone = json.loads(read(out / "ensemble.json"))
        assert [p["label"] for p in scan["points"]] == ["phi0.2", "phi0.3"]
        assert scan["points"][1] == alone["points"][0]
        for name in (
            "gr_00.png",
            "gr_01.png",
            "gr_11.png",
            "contact_vs_volume_fraction.png",
            "z_vs_volume_fraction.png",
        ):
            assert read(tmp_path / name)[:8] == b"\x89PNG\r\n\x1a\n", name
        assert len((tmp_path / "ensemble.csv").read_text().splitlines()) == 3


class TestCommandMistakes:
    @pytest.mark.parametrize(
        "extra, fragment",
        [
            (["--seeds", "0"], "give between 1 and"),
            (["--seeds", "2,0"], "seeds must be positive"),
            (["--seed", "0"], "seeds must be positive"),
            (["--seeds", "1", "1"], "seeds must be distinct"),
            (["--seeds", "two"], "--seeds takes a count or a list of integers"),
            (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "not both"),
            (["--volume-fractions", "0.3", "0.7"], "where random close packing ends a fluid"),
            (["--seeds", f"1,{2**64}"], "a seed is at most"),
        ],
        ids=[
            "no-replica",
            "seed-zero",
            "fresh-first-seed",
            "repeated-seed",
            "not-a-number",
            "workers-and-scheduler",
            "bad-scan",
            "huge-seed",
        ],
    )
    def test_one_line_and_status_two(self, extra, fragment, tmp_path, capsys):
        assert cli.main(["ensemble", "--out", str(tmp_path), "--workers", "0", *SHORT_ARGS, *extra]) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and fragment in err

    def test_without_dask_says_how_to_install_it(self, tmp_path, capsys, monkeypatch):
        from Morvane.cli import ensemble as command

        monkeypatch.setattr(command.importlib.util, "find_spec", lambda name: None)
        assert cli.main(["ensemble", "--out", str(tmp_path), *SHORT_ARGS]) == 2
        assert "pip install 'morvane[ensemble]'" in capsys.readouterr().err


def serve_forever(server, answer):
    """Accepts connections on a socket; answers each with ``answer`` (bytes), or never when None."""
    held = []
    while True:
        try:
            connection, _ = server.accept()
        except OSError:
            return
        held.append(connection)
        if answer is not None:
            connection.sendall(answer)


class TestSchedulerAddress:
    @pytest.mark.parametrize(
        "answer, fragment",
        [(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" * 20, "speaks another protocol"), (None, "no answer")],
        ids=["web-server", "silent-server"],
    )
    def test_another_server_is_refused_in_one_line(self, answer, fragment, tmp_path, capsys, monkeypatch):
        import socket
        import threading

        from Morvane.cli import ensemble as command

        pytest.importorskip("distributed")
        monkeypatch.setattr(command, "SCHEDULER_TIMEOUT_SECONDS", 2)
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen()
            threading.Thread(target=serve_forever, args=(server, answer), daemon=True).start()
            address = f"tcp://127.0.0.1:{server.getsockname()[1]}"
            assert cli.main(["ensemble", "--out", str(tmp_path), "--scheduler", address, *SHORT_ARGS]) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and f"no Dask scheduler at {address}" in err and fragment in err


def test_ctrl_c_on_a_local_cluster_ends_in_one_line(tmp_path):
    """As a terminal sends it: SIGINT to the command and its worker processes alike."""
    import subprocess
    import sys
    import time

    pytest.importorskip("distributed")
    argv = [sys.executable, "-m", "Morvane", "ensemble", "--out", str(tmp_path), "--spheres", "1500",
            "--seeds", "2", "--workers", "2", "--quiet"]
    # A runner started in the background ignores SIGINT, and Python keeps an ignored SIGINT ignored: the
    # command must start as a terminal would start it.
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 120
    # Interrupted once the replicas are running: their folders have a domain.
    while not list(tmp_path.glob("replicas/*/domain.json")) and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(1.0)
    os.killpg(process.pid, signal.SIGINT)
    _, err = process.communicate(timeout=120)
    assert process.returncode == 130
    assert err == "morvane: interrupted; what was done is saved.\n"
