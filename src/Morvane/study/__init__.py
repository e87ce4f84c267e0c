"""The scientific workflow of a study, one module per stage, and ``run_study`` that chains them.

==================  ==============================================================
module              stage
==================  ==============================================================
``domain``          the polydisperse cubic box of the mixture
``rsa``             RSA packing with the domain's exact counts at a safe fraction
``compression``     compression to the domain's volume fraction
``equilibration``   warm-up and production, contact shells sampled
``engines``         Metropolis or event chains behind one face for that loop
``relaxation``      the observables' time series; when the warm-up may end
``demixing``        the errors a mixture's composition mode adds
``equilibrium``     glass, crystal or spent budget; errors from the series
``pair_correlation``  partial g_ab(r) of the equilibrated fluid, block errors
``theory``          Percus-Yevick g_ij(r), closed-form contact values and Z
``contact``         contact values and Z of the fluid beside PY and BMCSL
``reciprocal``      S_ab(k) and I(q), simulation beside PY
``figures``         the figures of every stage
``summary``         the record of ``summary.json``
``pipeline``        ``run_study``: the stages one after the other
==================  ==============================================================

Shared by the stages: ``parameters`` (what a study is asked to do, and the
defaults), ``progress`` (how stages report), ``files`` (the tables they
write), ``checkpoints`` and ``chain_checkpoint`` (interrupted stages
continued). ``saturation`` grows
saturated RSA packings (``morvane rsa --saturate``).

``morvane study``, ``morvane ensemble`` and Python callers all run
``run_study``; it writes files only when given a folder.

Every stage that runs long works in chunks and reports after each chunk
through a ``progress`` callable, so the caller can show progress and stop
cleanly between chunks; a chunked run gives exactly the result of one
uninterrupted run with the same seed.
"""

from .compression import compress_packing, run_compression
from .domain import (
    class_radii,
    composition,
    cube_side_for,
    domain_from_record,
    domain_record,
    make_domain,
    write_domain,
)
from .engines import ENGINE_CHOICES, ENGINES
from .equilibration import Equilibration, configurations_of, equilibrate, run_equilibration, write_trajectory
from .figures import draw_figures, plot_pair, plot_total
from .files import read_gr_csv, species_pairs, write_gr_csv, write_json
from .pair_correlation import (
    PairCorrelation,
    average_pair_correlation,
    default_gr_range,
    gr_range,
    run_pair_correlation,
    total_pair_correlation,
)
from .parameters import (
    COMPRESSION_SWEEPS,
    SAFE_RSA_FRACTION,
    StudyFiles,
    StudyParameters,
    StudySettings,
    default_production_sweeps,
    default_warmup_sweeps,
    warmup_budget_sweeps,
)
from .equilibrium import NotEquilibrated, judge_equilibration
from .pipeline import run_study
from .relaxation import RelaxationMonitor
from .progress import Progress, StageShortfall, StudyProgress
from .rsa import grow_packing, rsa_box_side, rsa_finished, rsa_stopping_criterion, run_rsa
from .summary import StudyResult
from .theory import (
    default_radial_resolution,
    equation_of_state_theory,
    exact_percus_yevick,
    percus_yevick,
    percus_yevick_contact_values,
    run_percus_yevick,
    run_rational_function,
)

__all__ = [
    "COMPRESSION_SWEEPS",
    "ENGINE_CHOICES",
    "ENGINES",
    "Equilibration",
    "NotEquilibrated",
    "PairCorrelation",
    "Progress",
    "RelaxationMonitor",
    "SAFE_RSA_FRACTION",
    "StageShortfall",
    "StudyFiles",
    "StudyParameters",
    "StudyProgress",
    "StudyResult",
    "StudySettings",
    "average_pair_correlation",
    "class_radii",
    "composition",
    "compress_packing",
    "configurations_of",
    "cube_side_for",
    "default_gr_range",
    "default_production_sweeps",
    "default_radial_resolution",
    "default_warmup_sweeps",
    "domain_from_record",
    "domain_record",
    "draw_figures",
    "equation_of_state_theory",
    "equilibrate",
    "exact_percus_yevick",
    "gr_range",
    "grow_packing",
    "judge_equilibration",
    "make_domain",
    "percus_yevick",
    "percus_yevick_contact_values",
    "plot_pair",
    "plot_total",
    "read_gr_csv",
    "rsa_box_side",
    "rsa_finished",
    "rsa_stopping_criterion",
    "run_compression",
    "run_equilibration",
    "run_pair_correlation",
    "run_percus_yevick",
    "run_rational_function",
    "run_rsa",
    "run_study",
    "species_pairs",
    "total_pair_correlation",
    "write_domain",
    "write_gr_csv",
    "write_json",
    "write_trajectory",
    "warmup_budget_sweeps",
]
