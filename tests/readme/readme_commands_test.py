#!/usr/bin/env python3
"""README.md's commands, run as written against the built programs.

Which blocks run: every fenced code block tagged `sh` holds commands for this
machine. They run in README's order, each block in one shell (so a `cd` holds
for the lines after it), each line as written; every line must exit 0.
Blocks tagged otherwise (`bat` for Windows, `json`, `text`, ...) are not run.
A block without a tag fails the test, so each block's author decides. Lines
of `sh` blocks that cannot run here are listed in SKIPPED with the reason; an
entry that matches no line fails too, so the list follows README.

The programs see private folders only: settings store and lock files through
QVJ2534_SETTINGS_DIR and QVJ2534_LOCK_DIR, and HOME (with LOCALAPPDATA and
XDG_STATE_HOME unset, so the provider's logs land in the ~/.local/state
folder README names; it exists, as on a desktop, since the provider creates
only the folders below it). The scratch folder the commands start in holds
`j2534` and `QVJ2534Config` (links to the built ones), `build/linux/bin` (a
link to the build's bin folder, for the quick start's `cd`) and `bench.json`
(the bench a reader of "Describing a bench" writes).

usage: readme_commands_test.py README.md BIN_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# (start of the command, why it cannot run here)
SKIPPED = [
    ("./setup.sh demo", "the set-up script builds and tests the whole tree; this test runs inside it"),
    ("./setup.sh test", "the set-up script builds and tests the whole tree; this test runs inside it"),
    ("./setup.sh installer", "builds the Windows setup (tests/installer/installer_test.sh covers it)"),
    ("sudo apt-get install", "installs system packages; setup.sh installs the same ones"),
    ("build/linux/bin/j2534 --device 51560A1C000000000000000B:1 dump",
     "two terminals at once: tests/sim/posix/shared_bench_client_test.cpp runs these programs side by side"),
    ("build/linux/bin/j2534 --device 51560A1C000000000000000A:1 send",
     "two terminals at once: tests/sim/posix/shared_bench_client_test.cpp runs these programs side by side"),
    ("build/linux/bin/j2534 --device 51560A1C000000000000000C:1 uds",
     "two terminals at once: tests/sim/posix/shared_bench_client_test.cpp runs these programs side by side"),
    ("python3 -m venv", "the Python install: ./setup.sh test runs these lines in its Python step"),
    ("~/can-venv/bin/pip install", "the Python install: ./setup.sh test runs these lines in its Python step"),
]

BENCH = """{"adapters":[{"uid":"51560A1C000123456789ABCD","model":"Bench with one classic port",
  "serial":"S1","vid":"0x5156","pid":"0x0002","ports":[{"number":1,"capabilities":"0x0002"}]}]}
"""

FENCE = re.compile(r"^```\s*(\S*)\s*$")
COMMENT = re.compile(r"\s+#(\s.*)?$")  # a '#' after a blank ends the command; 7DF#02 stays


def blocks(readme):
    """(tag, [(line number, command)]) for every fenced block."""
    found, current, tag = [], None, None
    with open(readme, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            m = FENCE.match(text.rstrip("\n"))
            if m and current is None:
                current, tag, start = [], m.group(1), number
            elif m:
                found.append((tag, start, current))
                current = None
            elif current is not None:
                command = COMMENT.sub("", text.rstrip("\n")).strip()
                if command:
                    current.append((number, command))
    return found


def main():
    readme, bin_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    scratch = tempfile.mkdtemp(prefix="readme-commands-")
    try:
        for name in ("j2534", "QVJ2534Config"):
            os.symlink(os.path.join(bin_dir, name), os.path.join(scratch, name))
        os.makedirs(os.path.join(scratch, "build", "linux"))
        os.symlink(bin_dir, os.path.join(scratch, "build", "linux", "bin"))
        with open(os.path.join(scratch, "bench.json"), "w") as f:
            f.write(BENCH)
        env = dict(os.environ)
        for name in ("LOCALAPPDATA", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "QVAPI_SIM_CONFIG"):
            env.pop(name, None)
        for name, folder in (("HOME", "home"), ("QVJ2534_SETTINGS_DIR", "settings"), ("QVJ2534_LOCK_DIR", "locks")):
            env[name] = os.path.join(scratch, folder)
            os.makedirs(env[name])
        os.makedirs(os.path.join(env["HOME"], ".local", "state"))
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")

        passed, failed, used = 0, 0, set()
        for tag, start, lines in blocks(readme):
            if tag == "":
                print(f"FAIL {readme}:{start}: a code block without a language tag: tag it sh to have its "
                      "commands run here, or bat, text, json ... for anything else")
                failed += 1
                continue
            if tag != "sh":
                continue
            script = ["cd " + shquote(scratch)]
            for number, command in lines:
                skip = next((s for s in SKIPPED if command.startswith(s[0])), None)
                if skip:
                    used.add(skip[0])
                    print(f"skip {readme}:{number}: {command}  ({skip[1]})")
                    continue
                script.append(command)
                script.append(f'__rc=$?; if [ $__rc -eq 0 ]; then echo "@@ok {number}"; '
                              f'else echo "@@failed {number} $__rc"; fi')
            run = subprocess.run(["bash", "-c", "\n".join(script)], env=env, capture_output=True, text=True,
                                 timeout=600)
            outcome = dict()
            for line in run.stdout.splitlines():
                if line.startswith("@@ok "):
                    outcome[int(line.split()[1])] = 0
                elif line.startswith("@@failed "):
                    outcome[int(line.split()[1])] = int(line.split()[2])
            for number, command in lines:
                if any(command.startswith(s[0]) for s in SKIPPED):
                    continue
                status = outcome.get(number)
                if status == 0:
                    passed += 1
                    print(f"ok   {readme}:{number}: {command}")
                else:
                    failed += 1
                    print(f"FAIL {readme}:{number}: {command}: "
                          + ("exit status %d" % status if status is not None else "did not run"))
            if any(s != 0 for s in outcome.values()) or len(outcome) < len(script) // 2:
                sys.stdout.write("---- output of the block at line %d\n%s%s----\n" % (start, run.stdout, run.stderr))
        for prefix, reason in SKIPPED:
            if prefix not in used:
                print(f"FAIL SKIPPED names \"{prefix}\", which no sh block of {readme} holds: remove the entry")
                failed += 1
        print(f"{passed} passed, {failed} failed")
        return 0 if failed == 0 and passed > 0 else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def shquote(text):
    return "'" + text.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    sys.exit(main())
