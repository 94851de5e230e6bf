"""Channel names of the QUARVIS provider: what a channel UID looks like, what is
wrong with one that is not, and the ports the configuration program beside a
provider lists (``QVJ2534Config --enumerate-json``).

A J2534 04.04 provider has no call that lists its devices, so a provider of
another maker simply has no such program beside it: it gets no port list, and
any device name it takes is passed through unchanged."""

import json
import os
import re
import subprocess
import sys
from typing import List, Optional

OPEN_PREFIX = "J2534-2:"
EXAMPLE_UID = "51560A1C000123456789ABCD:1"
UID_DIGITS = 24
_UID = re.compile(r"[0-9A-F]{24}:[1-9][0-9]{0,4}")
_HEX = re.compile(r"[0-9A-Fa-f]{24}")
_LISTING_TIMEOUT = 15.0

LOOKS_LIKE = (f"a channel UID is the adapter's 24 upper-case hexadecimal digits, ':' and the port number, "
              f"such as '{EXAMPLE_UID}' (`j2534 ports` or can.detect_available_configs('j2534') lists them); "
              f"channel=None opens the saved selection")


def is_channel_uid(text: str) -> bool:
    return bool(_UID.fullmatch(text)) and int(text[UID_DIGITS + 1:]) <= 0xFFFF


def for_open(name: str) -> str:
    """The name as ``PassThruOpen`` takes it: a channel UID written in lower
    case is upper-cased, as the client does; anything else is unchanged."""
    prefix = OPEN_PREFIX if name.startswith(OPEN_PREFIX) else ""
    rest = name[len(prefix):]
    if not is_channel_uid(rest) and is_channel_uid(rest.upper()):
        return prefix + rest.upper()
    return name


def uid_problem(name: str) -> Optional[str]:
    """What keeps ``name`` from being a channel UID, or None when it is one (or
    the saved selection's "J2534-2:")."""
    rest = name[len(OPEN_PREFIX):] if name.startswith(OPEN_PREFIX) else name
    if rest == "" and name == OPEN_PREFIX:
        return None
    if is_channel_uid(rest):
        return None
    if rest == "":
        return "the device name is empty"
    adapter, colon, port = rest.partition(":")
    if not _HEX.fullmatch(adapter):
        return f"{rest!r} is not a channel UID"
    if not colon:
        return f"{rest!r} names an adapter but not its port: add ':' and the port number, such as '{rest}:1'"
    if not port.isdigit() or port.startswith("0") or int(port) > 0xFFFF:
        return f"{rest!r} has no valid port number after ':' (1 to 65535, without leading zeros)"
    return f"{rest!r} is not a channel UID"


def configuration_program(provider_path: str) -> Optional[str]:
    """The configuration program installed beside the provider, if any."""
    name = "QVJ2534Config.exe" if sys.platform == "win32" else "QVJ2534Config"
    path = os.path.join(os.path.dirname(os.path.abspath(provider_path)), name)
    return path if os.path.isfile(path) else None


def list_ports(provider_path: str) -> Optional[List[str]]:
    """The channel UIDs of the ports connected now, as the configuration program
    beside the provider lists them; None when there is no such program or it
    cannot list them."""
    program = configuration_program(provider_path)
    if program is None:
        return None
    try:
        # The program beside the provider is as trusted as the provider library
        # this process loads from the same folder; fixed arguments, no shell.
        run = subprocess.run([program, "--enumerate-json"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=_LISTING_TIMEOUT, check=False)
        document = json.loads(run.stdout.decode("utf-8"))
    except (OSError, subprocess.SubprocessError, ValueError):
        return None
    if run.returncode != 0 or not isinstance(document, dict) or document.get("status") != "ok":
        return None
    uids = []
    for channel in document.get("channels", []):
        try:
            uid = f"{channel['uid']}:{int(channel['port'])}"
        except (KeyError, TypeError, ValueError):
            return None
        if is_channel_uid(uid):
            uids.append(uid)
    return uids


def ports_hint(provider_path: str) -> str:
    """The ports to choose from, for an error message; empty when unknown."""
    uids = list_ports(provider_path)
    if uids is None:
        return ""
    return f"; connected now: {', '.join(uids)}" if uids else "; no port is connected now"
