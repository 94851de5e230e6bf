"""python-can's own tools and discovery with the installed interface."""

import subprocess
import sys
from pathlib import Path

import can
import pytest

from can_j2534.bus import J2534Bus

HELPER = Path(__file__).with_name("logger_with_traffic.py")
sys.path.insert(0, str(HELPER.parent))
from logger_with_traffic import TRAFFIC  # noqa: E402  pylint: disable=wrong-import-position


def test_the_interface_is_registered_with_python_can():
    assert can.interfaces.BACKENDS["j2534"] == ("can_j2534.bus", "J2534Bus")
    assert can.interface._get_class_for_interface("j2534") is J2534Bus  # pylint: disable=protected-access


@pytest.mark.parametrize("suffix", [".log", ".asc", ".blf"])
def test_a_can_logger_run_is_read_back_by_log_reader(tmp_path, provider, ports, suffix):
    out = tmp_path / f"bus{suffix}"
    run = subprocess.run(
        [sys.executable, str(HELPER), provider, ports[0], "--",
         "-i", "j2534", "-c", ports[1], "--fd", "--data_bitrate", "2000000", "-f", str(out),
         f"--provider={provider}"],
        capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Connected to J2534Bus: J2534 CAN FD on " + ports[1] in run.stdout
    logged = list(can.LogReader(str(out)))
    assert len(logged) == len(TRAFFIC), logged
    for sent, got in zip(TRAFFIC, logged):
        assert (got.arbitration_id, got.is_extended_id, bytes(got.data), got.is_fd, got.bitrate_switch) == \
            (sent.arbitration_id, sent.is_extended_id, bytes(sent.data), sent.is_fd, sent.bitrate_switch)
    stamps = [m.timestamp for m in logged]
    assert stamps == sorted(stamps)


def test_a_can_logger_run_against_a_missing_provider_fails_with_its_path(tmp_path):
    missing = tmp_path / "QVJ2534.so"
    run = subprocess.run([sys.executable, "-m", "can.logger", "-i", "j2534", f"--provider={missing}"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode != 0 and str(missing) in run.stderr


def test_detection_lists_each_port_of_the_provider_the_environment_names(monkeypatch, provider, ports):
    monkeypatch.delenv("J2534_PROVIDER", raising=False)
    assert can.detect_available_configs("j2534") == []
    monkeypatch.setenv("J2534_PROVIDER", provider)
    configs = can.detect_available_configs("j2534")
    assert configs == [{"interface": "j2534", "provider": provider, "channel": uid} for uid in ports]
    # Each detected configuration opens a bus as it is.
    for config in configs:
        with can.Bus(**config) as bus:
            assert bus.provider_path == provider and config["channel"] in bus.channel_info


def test_a_provider_whose_ports_cannot_be_listed_is_detected_with_its_default_device(monkeypatch, tmp_path,
                                                                                      provider):
    other = tmp_path / "provider.so"  # no configuration program beside it
    other.write_bytes(Path(provider).read_bytes())
    monkeypatch.setenv("J2534_PROVIDER", str(other))
    assert can.detect_available_configs("j2534") == [{"interface": "j2534", "provider": str(other), "channel": None}]
