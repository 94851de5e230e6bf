"""How long CAN and CAN FD frames occupy the wire, from their bit counts: the
model of include/can/wire_time.h (the simulated bus times its frames with it),
so the Python figures are stated against the same ideal as the provider's."""

from typing import List

_STUFFABLE_BITS_PER_STUFF_BIT = 30  # random payloads' average

_CLASSIC_HEAD_STANDARD = 1 + 11 + 1 + 1 + 1 + 4
_CLASSIC_HEAD_EXTENDED = 1 + 11 + 1 + 1 + 18 + 1 + 1 + 1 + 4
_CLASSIC_CRC = 15
_CLASSIC_TAIL = 1 + 2 + 7 + 3  # CRC delimiter, ACK slot and delimiter, end of frame, intermission

_FD_ARBITRATION_STANDARD = 1 + 11 + 1 + 1 + 1 + 1 + 1  # up to and including BRS
_FD_ARBITRATION_EXTENDED = 1 + 11 + 1 + 1 + 18 + 1 + 1 + 1 + 1
_FD_ESI_DLC = 1 + 4
_FD_STUFF_COUNT = 4
_FD_CRC_DELIMITER = 1
_FD_TAIL = 1 + 1 + 7 + 3

FD_LENGTHS = (12, 16, 20, 24, 32, 48, 64)


def _stuffed(bits: int) -> int:
    return bits + (bits + _STUFFABLE_BITS_PER_STUFF_BIT - 1) // _STUFFABLE_BITS_PER_STUFF_BIT


def _fd_crc_with_fixed_stuff(payload: int) -> int:
    field = _FD_STUFF_COUNT + (17 if payload <= 16 else 21)
    return field + (field + 3) // 4  # a fixed stuff bit opens the stuff count and follows every fourth bit


def frame_bits(payload: int, extended: bool = False, fd: bool = False, brs: bool = False):
    """(bits at the nominal rate, bits at the data rate)."""
    if not fd:
        head = _CLASSIC_HEAD_EXTENDED if extended else _CLASSIC_HEAD_STANDARD
        return _stuffed(head + 8 * payload + _CLASSIC_CRC) + _CLASSIC_TAIL, 0
    arbitration = _stuffed(_FD_ARBITRATION_EXTENDED if extended else _FD_ARBITRATION_STANDARD) + _FD_TAIL
    data_phase = _stuffed(_FD_ESI_DLC + 8 * payload) + _fd_crc_with_fixed_stuff(payload) + _FD_CRC_DELIMITER
    return (arbitration, data_phase) if brs else (arbitration + data_phase, 0)


def _phase_ns(bits: int, rate: int) -> int:
    return 0 if bits == 0 or rate == 0 else (bits * 1_000_000_000 + rate - 1) // rate


def frame_wire_ns(payload: int, nominal: int, data: int = 0, extended: bool = False, fd: bool = False,
                  brs: bool = False) -> int:
    nominal_bits, data_bits = frame_bits(payload, extended, fd, brs)
    return _phase_ns(nominal_bits, nominal) + _phase_ns(data_bits, data or nominal)


def dlc_padded_length(size: int, fd: bool) -> int:
    if not fd or size <= 8:
        return size
    return next((step for step in FD_LENGTHS if size <= step), 64)


def isotp_frame_lengths(size: int, tx_dl: int) -> List[int]:
    """Payload lengths of the padded frames that carry an ISO 15765 message of
    ``size`` bytes with normal addressing (TX_DL 8: classic frames)."""
    fd = tx_dl > 8
    if size <= 7:
        return [8]
    if fd and size <= tx_dl - 2:
        return [dlc_padded_length(size + 2, True)]
    lengths = [tx_dl]
    left = size - (tx_dl - (6 if size > 4095 else 2))
    per_consecutive = tx_dl - 1
    while left > per_consecutive:
        lengths.append(tx_dl)
        left -= per_consecutive
    lengths.append(max(8, dlc_padded_length(left + 1, True)) if fd else 8)
    return lengths


def isotp_exchange_wire_s(request: int, answer: int, tx_dl: int, nominal: int, data: int, fd: bool,
                          extended: bool = False) -> float:
    """A request and its answer on the wire: both messages, and a flow control
    for each that is segmented."""
    ns = 0
    for size in (request, answer):
        frames = isotp_frame_lengths(size, tx_dl)
        ns += sum(frame_wire_ns(n, nominal, data, extended, fd, fd) for n in frames)
        if len(frames) > 1:
            ns += frame_wire_ns(8, nominal, data, extended, fd, fd)
    return ns / 1e9


def frames_per_second(payload: int, nominal: int, data: int = 0, fd: bool = False) -> float:
    return 1e9 / frame_wire_ns(payload, nominal, data, fd=fd, brs=fd)

