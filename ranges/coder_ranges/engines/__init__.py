"""Thin adapters from planned parts to the engines users scale on: each reads
every part with read_part (so what is proven, and only that, is given) and
returns damage as data, never as a silent drop. Each needs its engine
installed (the extras of ranges/pyproject.toml)."""

from .frames import read_dataframe, scan_polars
from .ray import read_ray

__all__ = ["read_dataframe", "read_ray", "scan_polars"]
