"""python-can filters as J2534 pass filters.

A python-can filter matches when ``(can_id ^ id) & can_mask == 0``, for the
identifier format given by ``extended`` or, without it, for both. A J2534 pass
filter compares the four identifier bytes under a mask for one format, which is
the same test; a filter without ``extended`` becomes one pass filter per format.
"""

from collections.abc import Iterable as IterableType, Mapping as MappingType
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


ONE = "{'can_id': int, 'can_mask': int, 'extended': bool (optional)}"


def _whole(f: Mapping, key: str) -> int:
    if key not in f:
        raise ValueError(f"can_filters: {dict(f)!r} has no {key!r}; each filter is {ONE}")
    value = f[key]
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"can_filters: {key} must be a non-negative int, not {value!r} in {dict(f)!r}")
    return value


def check(filters) -> List[Mapping]:
    """The filters as a list when they have python-can's form, else ValueError
    saying what is wrong: before anything on the channel changes."""
    if filters is None:
        return []
    if isinstance(filters, (str, bytes, MappingType)) or not isinstance(filters, IterableType):
        raise ValueError(f"can_filters must be a list of {ONE} or None, not {filters!r}")
    checked = list(filters)
    for f in checked:
        if not isinstance(f, MappingType):
            raise ValueError(f"can_filters: each filter is {ONE}, not {f!r}")
        _whole(f, "can_id")
        _whole(f, "can_mask")
        if "extended" in f and not isinstance(f["extended"], int):
            raise ValueError(f"can_filters: extended must be True or False, not {f['extended']!r} in {dict(f)!r}")
    return checked


def plan(filters: Optional[Iterable[Mapping]], limit: int = PASS_FILTER_LIMIT) -> Optional[List[PassFilter]]:
    """The pass filters that select exactly what ``filters`` select, or None
    when they need more than ``limit`` (then the bus filters in software)."""
    filters = check(filters)
    if not filters:
        return list(PASS_ALL)
    planned: List[PassFilter] = []
    for f in filters:
        can_id, can_mask = f["can_id"], f["can_mask"]
        formats = (bool(f["extended"]),) if "extended" in f else (False, True)
        for extended in formats:
            width = EXTENDED_BITS if extended else STANDARD_BITS
            if can_id & can_mask & ~width:
                continue  # wants identifier bits this format does not have: matches nothing
            mask = can_mask & width
            entry = PassFilter(bool(extended), mask, can_id & mask)
            if entry not in planned:
                planned.append(entry)
    return planned if len(planned) <= limit else None
