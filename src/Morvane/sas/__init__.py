"""Small-angle scattering users' side: the polydisperse hard-sphere model as a
sasmodels/SasView plugin file, and fits of it to measured data."""

from .fit import (
    MODEL_PATH,
    PARAMETERS,
    FitOutcome,
    SasData,
    fit_polydisperse_hardsphere,
    format_outcome,
    read_sas_data,
    write_fit,
)

__all__ = [
    "MODEL_PATH",
    "PARAMETERS",
    "FitOutcome",
    "SasData",
    "fit_polydisperse_hardsphere",
    "format_outcome",
    "read_sas_data",
    "write_fit",
]
