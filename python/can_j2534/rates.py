"""Bit rates: the one CAN FD data phase default, and what a refused rate means."""

from typing import Sequence, Tuple

from . import passthru as pt
from .library import Channel, J2534Error

# The CAN FD data phase when none is asked for: the same for the python-can bus,
# IsoTpChannel and the client.
DEFAULT_DATA_BITRATE = 2_000_000

# What a provider answers for a rate it cannot program: the value itself, or the
# adapter refusing the timing (the provider puts its settings back). A connect
# fails for other reasons too, so only these two name the rate there.
CONNECT_REFUSALS = (pt.ERR_INVALID_BAUDRATE, pt.ERR_INVALID_IOCTL_VALUE)
# A SET_CONFIG of the rate alone fails for the rate, unless the device is gone.
_SETTING_REFUSALS = CONNECT_REFUSALS + (pt.ERR_NOT_SUPPORTED, pt.ERR_FAILED)


def whole_rate(name: str, value: object) -> int:
    """A bit rate argument as an int, or ValueError naming it."""
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise ValueError(f"{name} must be a number of bit/s, not {value!r}")
    try:
        rate = int(value)
    except ValueError:
        raise ValueError(f"{name} must be a number of bit/s, not {value!r}") from None
    if rate != value and not isinstance(value, str) or rate <= 0:
        raise ValueError(f"{name} must be a positive whole number of bit/s, not {value!r}")
    return rate


def refused(e: J2534Error, what: str, rate: int, statuses=CONNECT_REFUSALS) -> J2534Error:
    """``e`` told as a rate the adapter cannot make, when that is what it is."""
    if e.status not in statuses:
        return e
    return e.because(f"the adapter cannot make {what} of {rate} bit/s")


def set_data_phase(channel: Channel, rate: int, more: Sequence[Tuple[int, int]] = ()) -> None:
    """The CAN FD data phase rate on its own ``SET_CONFIG``, so that a refusal
    is known to be the rate's; then ``more`` (the pins come after the rate)."""
    try:
        channel.set_config([(pt.FD_CAN_DATA_PHASE_RATE, rate)])
    except J2534Error as e:
        raise refused(e, "a CAN FD data phase", rate, _SETTING_REFUSALS) from None
    if more:
        channel.set_config(list(more))
