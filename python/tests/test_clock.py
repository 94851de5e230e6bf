"""Adapter time stamps across the 32-bit wrap of the microsecond clock."""

import pytest

from can_j2534.clock import AdapterClock

WRAP = 1 << 32

# (adapter stamp in microseconds, host seconds when read) after a first
# message at stamp 1000 read at host time 0, and the seconds expected after it.
CASES = {
    "steady": ([(2000, 0.001), (3000, 0.002)], [0.001, 0.002]),
    "across the wrap": ([(WRAP - 500, 4294.9), (500, 4294.9)], [(WRAP - 1500) / 1e6, (WRAP - 500) / 1e6]),
    "a copy stamped a little earlier, read later": ([(5000, 0.01), (4000, 0.011)], [0.004, 0.003]),
    "earlier across the wrap": ([(WRAP - 200, 4300.0), (WRAP - 300, 4300.0)],
                                [(WRAP - 1200) / 1e6, (WRAP - 1300) / 1e6]),
    "three hours of silence": ([(1000 + 3 * 3600 * 10**6 - 2 * WRAP, 3 * 3600.0)], [3 * 3600.0]),
    "read late in a batch": ([(2000, 0.5), (3000, 0.5)], [0.001, 0.002]),
    # Left the wire a second after the first, read 40 minutes later: no wrap.
    "read 40 minutes late": ([(1000 + 10**6, 2400.0)], [1.0]),
    "read an hour late, then a frame after the wrap": ([(1000 + 10**6, 3600.0), (5000, 4300.0)],
                                                      [1.0, (WRAP + 4000) / 1e6]),
}


@pytest.mark.parametrize("stamps,expected", CASES.values(), ids=CASES.keys())
def test_intervals_follow_the_adapter_clock(stamps, expected):
    host = [0.0]
    clock = AdapterClock(wall=lambda: 1_700_000_000.0, monotonic=lambda: host[0])
    first = clock.seconds(1000)
    assert first == 1_700_000_000.0
    for (stamp, read_at), seconds in zip(stamps, expected):
        host[0] = read_at
        assert clock.seconds(stamp) - first == pytest.approx(seconds, abs=1e-6)
