"""Adapter time stamps in seconds.

J2534 stamps messages with the adapter's 32-bit microsecond clock, which wraps
every 71.6 minutes. The counter is extended to 64 bits; how many wraps lie
between two messages is taken from the host's clock, so a quiet bus of any
length keeps the count right, and a message stamped a little earlier than the
one before (a loopback copy read after a later frame) steps back, not forward.
"""

import time
from typing import Callable, Optional

_WRAP = 1 << 32


class AdapterClock:
    def __init__(self, wall: Callable[[], float] = time.time, monotonic: Callable[[], float] = time.monotonic):
        self._wall = wall
        self._monotonic = monotonic
        self._last_raw: Optional[int] = None
        self._last_host = 0.0
        self._ticks = 0
        self._origin = 0.0

    def seconds(self, raw: int) -> float:
        """Seconds on the host's wall clock: the first message is placed at the
        moment it was read, later ones by the adapter's own intervals."""
        now = self._monotonic()
        if self._last_raw is None:
            self._origin = self._wall() - raw / 1e6
            self._ticks = raw
        else:
            delta = (raw - self._last_raw) % _WRAP
            elapsed_us = (now - self._last_host) * 1e6
            delta += round((elapsed_us - delta) / _WRAP) * _WRAP
            self._ticks += delta
        self._last_raw = raw
        self._last_host = now
        return self._origin + self._ticks / 1e6
