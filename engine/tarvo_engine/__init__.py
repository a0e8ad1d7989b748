"""A small stand-in for the document engine.

Only what the data coder relies on is here: documents hold display data, are
true, accept ``_runtime``, hand out their display data with
``get_display_data(show_hidden=...)`` and are rebuilt with the class method
``from_display(**display_data)``.
"""

from __future__ import annotations

from typing import Any

__all__ = ["Document"]


class Document:
    """A document whose state is its display data.

    Keys starting with an underscore are hidden: they are part of the display
    data only when ``show_hidden`` is true.
    """

    def __init__(self, **display_data: Any) -> None:
        self._display = dict(display_data)
        self._runtime: dict[str, Any] = {}

    def __bool__(self) -> bool:
        return True

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._display!r})"

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._display == other._display  # type: ignore[attr-defined]

    __hash__ = None  # type: ignore[assignment]

    def get_display_data(self, show_hidden: bool = False) -> dict[str, Any]:
        if show_hidden:
            return dict(self._display)
        return {k: v for k, v in self._display.items() if not k.startswith("_")}

    @classmethod
    def from_display(cls, **display_data: Any) -> "Document":
        # The keyword arguments already are a fresh dict: it becomes the
        # document's state as it is, without another copy.
        document = cls.__new__(cls)
        document._display = display_data
        document._runtime = {}
        return document
