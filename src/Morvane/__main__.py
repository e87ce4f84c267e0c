"""``python -m Morvane``: the same as the ``morvane`` command."""

from .cli import run

# Worker processes of a local Dask cluster import the main module again.
if __name__ == "__main__":
    run()
