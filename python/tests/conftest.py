"""The built Linux provider and the simulated adapter's built-in bench: one
adapter, ports 1 and 2 on one bus, a UDS ECU at 0x7E0/0x7E8 and 0x18DA10F1/0x18DAF110.

The provider's settings, lock files and log folder go to a fresh temporary
folder, never the user's own; python-can's own configuration is ignored."""

import ctypes
import os
import shutil
import subprocess
import tempfile
import warnings
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
BIN = Path(os.environ.get("QVJ2534_BIN", REPOSITORY / "build" / "linux-release" / "bin"))
PROVIDER = BIN / "QVJ2534.so"
SIMULATOR = BIN / "QVAPI.so"

_ISOLATED = Path(tempfile.mkdtemp(prefix="qvj-python-test-"))
for _name, _sub in (("QVJ2534_SETTINGS_DIR", "settings"), ("QVJ2534_LOCK_DIR", "locks"),
                    ("LOCALAPPDATA", "localappdata")):
    (_ISOLATED / _sub).mkdir()
    os.environ[_name] = str(_ISOLATED / _sub)
for _name in ("J2534_PROVIDER", "CAN_INTERFACE", "CAN_CHANNEL", "CAN_BITRATE", "CAN_CONFIG"):
    os.environ.pop(_name, None)


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_ISOLATED, ignore_errors=True)


def pytest_configure(config):
    with warnings.catch_warnings():  # python-can 4.1 reads its entry points in a deprecated way
        warnings.simplefilter("ignore", DeprecationWarning)
        import can  # pylint: disable=import-outside-toplevel
    can.rc = {}  # a ~/.canrc must not change what the tests open
    missing = [str(p) for p in (PROVIDER, SIMULATOR, BIN / "j2534", BIN / "QVJ2534Config") if not p.is_file()]
    if missing:
        raise pytest.UsageError(f"build the Linux provider first (cmake --preset linux-release ...): "
                                f"missing {', '.join(missing)}")


@pytest.fixture(scope="session")
def provider() -> str:
    return str(PROVIDER)


@pytest.fixture(scope="session")
def ports(provider):
    """The channel UIDs of the bench's two ports, as ``j2534 ports`` prints them."""
    out = subprocess.run([str(BIN / "j2534"), "ports"], capture_output=True, text=True, check=True).stdout
    uids = [line.split()[1] for line in out.splitlines() if line.strip()]
    assert len(uids) == 2, out
    return uids


@pytest.fixture(scope="session")
def simulator():
    """The simulated adapter's control functions, in the library the provider loaded."""
    sim = ctypes.CDLL(str(SIMULATOR))
    sim.QVSIM_SetConfirmationDelay.argtypes = (ctypes.c_int32, ctypes.c_uint32, ctypes.c_int64)
    sim.QVSIM_SetPlugged.argtypes = (ctypes.c_int32, ctypes.c_int32)
    sim.QVSIM_SetBusTiming.argtypes = (ctypes.c_char_p, ctypes.c_int32)
    return sim


@pytest.fixture
def bus_pair(provider, ports):
    """Two python-can buses, one on each port; both shut down afterwards."""
    import can  # pylint: disable=import-outside-toplevel
    opened = []

    def make(first_options=None, second_options=None):
        for uid, options in ((ports[0], first_options), (ports[1], second_options)):
            opened.append(can.Bus(interface="j2534", provider=provider, channel=uid, **(options or {})))
        return opened[-2], opened[-1]

    yield make
    for bus in opened:
        bus.shutdown()
