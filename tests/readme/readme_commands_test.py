#!/usr/bin/env python3
"""The commands of README.md and docs/*.md, run as written in a fresh clone of the repository.

The reader's view: the repository is cloned into CLONE_DIR (committed files,
plus the uncommitted changes to tracked files, so an edit is tested before it
is committed; nothing untracked, no build), and every fenced code block tagged
`sh` runs there, README's first and then those of docs/*.md by file name,
each file in its order, line by line, in ONE shell, as in the reader's one
terminal (an `export` or `cd` holds for the blocks after it).
Every line must exit 0. Blocks tagged otherwise (`bat` for Windows, `json`,
`text`, `python`, ...) are not run. A block without a tag fails the test, so
each block's author decides. Lines of `sh` blocks that cannot run here are
listed in SKIPPED with the reason; an entry that matches no line of any of
those files fails too, so the list follows them.

`./setup.sh demo` runs for real: it builds the demo's programs in the clone
and runs the demo. To keep that affordable the build goes through ccache when
it is installed (with the clone's root as CCACHE_BASEDIR and the caller's
cache, so a second run, or a tree built before, compiles little); a cold cache
costs the demo build's time once (README gives it).

The programs see private folders only: HOME (with LOCALAPPDATA, XDG_STATE_HOME
and XDG_CONFIG_HOME unset, so the provider's logs land below ~/.local/state as
README says, a folder the provider has to create on such a fresh account),
and the lock folder through QVJ2534_LOCK_DIR.

usage: readme_commands_test.py README.md CLONE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# (start of the command, why it cannot run here)
SKIPPED = [
    ("./setup.sh test", "the set-up script builds and tests the whole tree; this test runs inside it"),
    ("./setup.sh installer", "builds the Windows setup (tests/installer/installer_test.sh covers it)"),
    ("apt-get install python3-can", "installs system packages; setup.sh installs the same ones"),
    ("j2534 --device 0 dump --seconds 60", "two terminals at once: tests/cli/posix/two_terminals_test.cpp runs "
     "these commands side by side on the built-in bench"),
    ("-m venv", "the Python install: ./setup.sh test runs these lines in its Python step"),
    ("~/can-venv/bin/pip install", "the Python install: ./setup.sh test runs these lines in its Python step"),
]

FENCE = re.compile(r"^```\s*(\S*)\s*$")
COMMENT = re.compile(r"\s+#(\s.*)?$")  # a '#' after a blank ends the command; 7DF#02 stays
# A Python program started by a bare "python3" or "python" gets whichever
# interpreter comes first on PATH, which may have no python-can or not this
# package: README's commands name the virtual environment's interpreter (or
# /usr/bin/python3, which makes it).
BARE_PYTHON = re.compile(r"(?:^|[\s;&|(])python3?\s+\S")
INLINE_CODE = re.compile(r"`([^`\n]+)`")


def pages(readme):
    """README and the guides of docs/ beside it, in the order they run."""
    folder = os.path.join(os.path.dirname(readme), "docs")
    guides = sorted(os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".md")) \
        if os.path.isdir(folder) else []
    return [readme] + guides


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
                if command and not command.startswith("#"):
                    current.append((number, command))
    return found


def bare_python_commands(readme):
    """(line number, command) of each sh line and inline code span that starts a bare python."""
    found, fence = [], None
    with open(readme, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            m = FENCE.match(text.rstrip("\n"))
            if m:
                fence = m.group(1) if fence is None else None
                continue
            if fence is None:
                pieces = INLINE_CODE.findall(text)
            elif fence == "sh":
                pieces = [COMMENT.sub("", text.rstrip("\n"))]
            else:
                continue
            found += [(number, piece) for piece in pieces if BARE_PYTHON.search(piece)]
    return found


def skipped(command):
    return next((s for s in SKIPPED if s[0] in command), None)


def fresh_clone(readme, clone):
    """Clones README's repository into `clone` with its uncommitted changes to tracked files."""
    source = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(readme)), "rev-parse", "--show-toplevel"],
                            capture_output=True, text=True, check=True).stdout.strip()
    shutil.rmtree(clone, ignore_errors=True)
    subprocess.run(["git", "clone", "-q", source, clone], check=True)
    diff = subprocess.run(["git", "-C", source, "diff", "HEAD", "--binary"], capture_output=True, check=True).stdout
    if diff:
        subprocess.run(["git", "-C", clone, "apply", "--whitespace=nowarn"], input=diff, check=True)
    return os.path.join(clone, os.path.relpath(os.path.abspath(readme), source))


def reader_environment(clone, private):
    env = dict(os.environ)
    for name in ("LOCALAPPDATA", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "QVAPI_SIM_CONFIG", "QVJ2534_SETTINGS_DIR",
                 "J2534_PROVIDER"):
        env.pop(name, None)
    if shutil.which("ccache"):
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
        env.setdefault("CMAKE_C_COMPILER_LAUNCHER", "ccache")
        env.setdefault("CCACHE_DIR", os.path.join(os.path.expanduser("~"), ".cache", "ccache"))
        env["CCACHE_BASEDIR"] = clone
    env.setdefault("JOBS", "2")
    for name, folder in (("HOME", "home"), ("QVJ2534_LOCK_DIR", "locks")):
        env[name] = os.path.join(private, folder)
        os.makedirs(env[name])
    return env


def main():
    clone = os.path.abspath(sys.argv[2])
    readme = fresh_clone(sys.argv[1], clone)
    private = tempfile.mkdtemp(prefix="readme-reader-")
    try:
        env = reader_environment(clone, private)
        script, runnable, used, failed = ["cd " + shquote(clone)], [], set(), 0
        for page in pages(readme):
            name = os.path.relpath(page, clone)
            for tag, start, lines in blocks(page):
                if tag == "":
                    print(f"FAIL {name}:{start}: a code block without a language tag: tag it sh to have its "
                          "commands run here, or bat, text, json ... for anything else")
                    failed += 1
                    continue
                if tag != "sh":
                    continue
                for number, command in lines:
                    skip = skipped(command)
                    if skip:
                        used.add(skip[0])
                        print(f"skip {name}:{number}: {command}  ({skip[1]})")
                        continue
                    place = f"{name}:{number}"
                    runnable.append((place, command))
                    script.append(command)
                    script.append(f'__rc=$?; if [ $__rc -eq 0 ]; then echo "@@ok {place}"; '
                                  f'else echo "@@failed {place} $__rc"; fi')
            for number, command in bare_python_commands(page):
                print(f"FAIL {name}:{number}: {command}: a bare python runs whichever interpreter PATH finds first; "
                      "name the virtual environment's (~/can-venv/bin/python)")
                failed += 1
        run = subprocess.run(["bash", "-c", "\n".join(script)], env=env, capture_output=True, text=True,
                             timeout=1100)
        outcome = dict()
        for line in run.stdout.splitlines():
            if line.startswith("@@ok "):
                outcome[line.split()[1]] = 0
            elif line.startswith("@@failed "):
                outcome[line.split()[1]] = int(line.split()[2])
        passed = 0
        for place, command in runnable:
            status = outcome.get(place)
            if status == 0:
                passed += 1
                print(f"ok   {place}: {command}")
            else:
                failed += 1
                print(f"FAIL {place}: {command}: "
                      + ("exit status %d" % status if status is not None else "did not run"))
        if failed or len(outcome) < len(runnable):
            sys.stdout.write("---- the reader's terminal\n%s%s----\n" % (run.stdout, run.stderr))
        for prefix, reason in SKIPPED:
            if prefix not in used:
                print(f"FAIL SKIPPED names \"{prefix}\", which no sh block of README.md or docs/ holds: remove the entry")
                failed += 1
        print(f"{passed} passed, {failed} failed")
        return 0 if failed == 0 and passed > 0 else 1
    finally:
        shutil.rmtree(private, ignore_errors=True)


def shquote(text):
    return "'" + text.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    sys.exit(main())
