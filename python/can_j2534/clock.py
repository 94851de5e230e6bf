"""Adapter time stamps in seconds.

J2534 stamps messages with the adapter's 32-bit microsecond clock, which wraps
every 71.6 minutes. The counter is extended to 64 bits; how many wraps lie
before a message is decided from the time stamps and the host's clock
together: a message cannot have left the wire after it was read, so a late
read never adds a wrap, and messages come in about the order they left the
wire, so one stamped a little earlier than the one before (a loopback copy
read after a later frame) steps back, not forward. A quiet bus of any length
keeps the count right.
"""

import time
from typing import Callable, Optional

_WRAP = 1 << 32
# How far the host's estimate of when a message left the wire may run ahead of
# its read (an offset learnt from reads that all came late, drift between the
# clocks), and how far a message may be stamped before the one read before it.
_SLACK = _WRAP // 8  # 537 s


class AdapterClock:
    def __init__(self, wall: Callable[[], float] = time.time, monotonic: Callable[[], float] = time.monotonic):
        self._wall = wall
        self._monotonic = monotonic
        self._last: Optional[int] = None  # microseconds, extended
        self._offset = 0  # host less adapter microseconds, the smallest seen
        self._origin = 0.0

    def seconds(self, raw: int) -> float:
        """Seconds on the host's wall clock: the first message is placed at the
        moment it was read, later ones by the adapter's own intervals."""
        host_us = int(self._monotonic() * 1e6)
        if self._last is None:
            self._origin = self._wall() - raw / 1e6
            self._last = raw
            self._offset = host_us - raw
            return self._origin + raw / 1e6
        # The newest wrap that keeps the message no later than its read ...
        wraps = (host_us - self._offset + _SLACK - raw) // _WRAP
        # ... but none that makes it a wrap older than the message before it.
        fewest = (self._last - _SLACK - raw + _WRAP - 1) // _WRAP
        self._last = raw + max(wraps, fewest) * _WRAP
        self._offset = min(self._offset, host_us - self._last)
        return self._origin + self._last / 1e6
