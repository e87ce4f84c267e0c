"""Command-line arguments that keep a study small and short in the tests."""

SMALL = ["--spheres", "150", "--seed", "5", "--quiet"]
SHORT = ["--warmup-sweeps", "20", "--sweeps", "40", "--snapshots", "4"]
