"""The benchmark's wire model is the port of include/can/wire_time.h: both
give the same bit counts for every frame shape."""

import itertools
import shutil
import subprocess
import sys

import pytest

from conftest import REPOSITORY

sys.path.insert(0, str(REPOSITORY / "python" / "bench"))
import wire_time  # noqa: E402  pylint: disable=wrong-import-position

PAYLOADS = list(range(9)) + [12, 16, 20, 24, 32, 48, 64]
SHAPES = [(p, ext, fd, brs) for p, ext, fd, brs in itertools.product(PAYLOADS, (False, True), (False, True),
                                                                     (False, True))
          if (fd or (p <= 8 and not brs))]


def test_the_port_counts_the_bits_of_the_c_model(tmp_path):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ is not installed")
    lines = [f"print({p}, {str(e).lower()}, {str(f).lower()}, {str(b).lower()});" for p, e, f, b in SHAPES]
    source = tmp_path / "bits.cpp"
    source.write_text('#include <cstdio>\n#include "can/wire_time.h"\n'
                      "static void print(unsigned p, bool e, bool f, bool b) {\n"
                      "    const auto bits = can::frameBits({p, e, f, b});\n"
                      '    std::printf("%u %u\\n", bits.nominal, bits.data);\n}\n'
                      "int main() {\n" + "\n".join(lines) + "\n}\n")
    program = tmp_path / "bits"
    subprocess.run([compiler, "-std=c++20", f"-I{REPOSITORY / 'include'}", str(source), "-o", str(program)],
                   check=True)
    expected = [tuple(map(int, line.split())) for line in subprocess.run(
        [str(program)], capture_output=True, text=True, check=True).stdout.splitlines()]
    assert [wire_time.frame_bits(p, e, f, b) for p, e, f, b in SHAPES] == expected


def test_the_figures_of_the_provider_are_the_same_ideal():
    assert wire_time.frame_bits(8) == (115, 0)  # 230 us at 500 kbit/s
    assert round(wire_time.frames_per_second(8, 500000)) == 4348
    assert round(wire_time.frames_per_second(64, 500000, 2000000, fd=True)) == 2907
    assert round(wire_time.isotp_exchange_wire_s(4095, 2, 8, 500000, 2000000, False) * 1000, 1) == 135.2
    assert round(wire_time.isotp_exchange_wire_s(3, 4095, 64, 500000, 2000000, True) * 1000, 1) == 22.7
