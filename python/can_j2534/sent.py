"""Which frames a python-can bus queued have gone out on the bus.

``send()`` queues a frame with a write that does not wait, and
``PassThruDisconnect`` ends a channel at once, dropping what is still queued:
a J2534 application that needs a frame on the bus writes it with a time-out.
So that ``shutdown()`` can let the queued frames go first, the bus keeps the
provider's ``LOOPBACK`` on while any are on their way and takes each loopback
copy as word that its frame went out; J2534 has no other way to tell a
sender. With ``receive_own_messages`` the copies come anyway.
"""

import collections
import ctypes
import logging
import threading
from typing import Deque, List, Tuple

from . import passthru as pt
from .library import Channel, J2534Error
from .passthru import PASSTHRU_MSG

log = logging.getLogger("can.j2534")

# Sends between two reads of the copies, so they never fill the provider's
# receive queue (256 in ours) while nobody calls recv().
READ_EVERY = 32
# The longest frames with every stuff bit, in bits: classic (29-bit, 8 bytes);
# CAN FD (29-bit, 64 bytes) at the nominal rate and in the data phase.
_LONGEST_CLASSIC_BITS = 160
_LONGEST_FD_BITS = (60, 700)

_DATA_OFFSET = PASSTHRU_MSG.Data.offset

Key = Tuple[bytes, int]


def copy_key(address: int, size: int, flags: int) -> Key:
    """What a record at ``address`` (sent, or its loopback copy) and its
    counterpart have in common: identifier, data and format."""
    return ctypes.string_at(address + _DATA_OFFSET, size), flags & pt.CAN_29BIT_ID


def is_copy(record: PASSTHRU_MSG) -> bool:
    return record.RxStatus & (pt.TX_MSG_TYPE | pt.TX_DONE) == pt.TX_MSG_TYPE and record.DataSize >= 4


class SentFrames:
    """The frames a bus queued whose loopback copies have not come back, oldest
    first. ``lock`` guards them and the provider's ``LOOPBACK``; a bus that
    holds its read lock as well takes that one first."""

    def __init__(self, path: str, own: bool, bitrate: int, data_bitrate: int):
        self.lock = threading.Lock()
        self._path = path
        self._own = own
        self._loopback = own
        self._copies_tell = True  # False once a provider refused LOOPBACK
        self._unsent: Deque[Tuple[Key, float]] = collections.deque()
        self._since_read = 0
        self._bit_seconds = (1.0 / bitrate, 1.0 / data_bitrate)

    def watch(self, channel: Channel) -> None:
        """Before a frame is queued: LOOPBACK on, unless it is. With ``lock`` held."""
        if self._loopback or not self._copies_tell:
            return
        try:
            channel.set_config([(pt.LOOPBACK, 1)])
            self._loopback = True
        except J2534Error as e:
            self._copies_tell = False
            log.info("%s keeps no loopback (%s): shutdown() cannot wait for queued frames", self._path, e.text)

    def queued(self, record: PASSTHRU_MSG) -> bool:
        """A frame was queued; True when the copies are due to be read. With ``lock`` held."""
        if self._loopback:
            self._unsent.append((copy_key(ctypes.addressof(record), record.DataSize, record.TxFlags),
                                 self._wire_seconds(record.TxFlags)))
            self._since_read += 1
        return self._since_read >= READ_EVERY

    def read(self) -> None:
        """The copies are being read."""
        with self.lock:
            self._since_read = 0

    def went_out(self, channel: Channel, keys: List[Key]) -> None:
        """Takes the frames whose copies came back off the unsent ones, with
        those queued before them that ended without one (cleared, failed). A
        copy that matches none is a periodic message's."""
        with self.lock:
            unsent = self._unsent
            for key in keys:
                index = next((i for i, (waiting, _) in enumerate(unsent) if waiting == key), None)
                for _ in range(0 if index is None else index + 1):
                    unsent.popleft()
            if not unsent:
                self._stop_watching(channel)

    def cleared(self, channel: Channel) -> None:
        """The provider dropped what was queued. With ``lock`` held."""
        self._unsent.clear()
        self._stop_watching(channel)

    def waiting(self) -> Tuple[int, float]:
        """How many frames are on their way, and the longest they can take on the wire."""
        with self.lock:
            return len(self._unsent), sum(s for _, s in self._unsent)

    def __bool__(self) -> bool:
        return bool(self._unsent)

    def _stop_watching(self, channel: Channel) -> None:
        self._since_read = 0
        if self._loopback and not self._own:
            try:
                channel.set_config([(pt.LOOPBACK, 0)])
                self._loopback = False
            except J2534Error:
                pass  # the copies keep coming and are dropped by the bus

    def _wire_seconds(self, flags: int) -> float:
        nominal, data = self._bit_seconds
        if not flags & pt.FD_FRAME:
            return _LONGEST_CLASSIC_BITS * nominal
        arbitration, data_phase = _LONGEST_FD_BITS
        return arbitration * nominal + data_phase * (data if flags & pt.FD_BRS else nominal)
