"""python-can filters as J2534 pass filters.

A python-can filter matches when ``(can_id ^ id) & can_mask == 0``, for the
identifier format given by ``extended`` or, without it, for both. A J2534 pass
filter compares the four identifier bytes under a mask for one format, which is
the same test; a filter without ``extended`` becomes one pass filter per format.
"""

from typing import Iterable, List, Mapping, NamedTuple, Optional

STANDARD_BITS = 0x7FF
EXTENDED_BITS = 0x1FFFFFFF

# Pass filters a provider keeps per channel at the least.
PASS_FILTER_LIMIT = 10


class PassFilter(NamedTuple):
    extended: bool
    mask: int
    pattern: int


PASS_ALL = (PassFilter(False, 0, 0), PassFilter(True, 0, 0))


def plan(filters: Optional[Iterable[Mapping]], limit: int = PASS_FILTER_LIMIT) -> Optional[List[PassFilter]]:
    """The pass filters that select exactly what ``filters`` select, or None
    when they need more than ``limit`` (then the bus filters in software)."""
    if not filters:
        return list(PASS_ALL)
    planned: List[PassFilter] = []
    for f in filters:
        can_id, can_mask = int(f["can_id"]), int(f["can_mask"])
        formats = (f["extended"],) if "extended" in f else (False, True)
        for extended in formats:
            width = EXTENDED_BITS if extended else STANDARD_BITS
            if can_id & can_mask & ~width:
                continue  # wants identifier bits this format does not have: matches nothing
            mask = can_mask & width
            entry = PassFilter(bool(extended), mask, can_id & mask)
            if entry not in planned:
                planned.append(entry)
    return planned if len(planned) <= limit else None
