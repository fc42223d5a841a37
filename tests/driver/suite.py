#!/usr/bin/env python3
"""The driver suite's runner: builds what the guests need, and runs one guest group's boot,
cases and halt as separate ctest tests.

    suite.py prepare --kernel-dir DIR --build DIR --out DIR   the initramfs, the ELF kernel,
                                                              the images, OUT/config.json
    suite.py list                        "GROUP CASE [AFTER]" for every case (CMake reads it)
    suite.py boot GROUP                  starts the group's guest (a fixture-setup test)
    suite.py case GROUP CASE             one case against the running guest
    suite.py halt GROUP                  stops it (a fixture-cleanup test)
    suite.py halt-all                    stops every guest (the suite's exit trap)
    suite.py measure-reset [--runs N]    the reset's timing over N downloads, on a guest of
                                         its own
All but prepare and list read OUT/config.json, named by TAMBERLOW_DRIVER_CONFIG.

A group is a guest with its boards; its cases share that guest, one after another, in the
order they are declared (`after` makes ctest keep that order). Cases live in the modules
cases_*.py beside this file:

    from suite import group, case, BoardSetup
    group("station", [BoardSetup("board1", "TBW00001")])

    @case("station", "plug-in")                # a test named driver.station.plug-in
    def plug_in(guest, images):                # images: the host's copies, by file name
        ...                                    # raise AssertionError (assert) to fail

A case starts from whatever the cases before it left, so each one puts the guest into the
state it needs (an adapter plugged in, say) rather than trusting the one before it.
"""

import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

import argparse
import dataclasses
import hashlib
import importlib
import json
import os
import pathlib
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# The case modules import this one as `suite`: run as a program, it must be that module too,
# or they would register into a second copy.
sys.modules.setdefault("suite", sys.modules[__name__])

from guest import (BoardSetup, Guest, GuestError, build_initramfs,  # noqa: E402
                   halt_state_dir, uncompressed_kernel)

__all__ = ["BoardSetup", "Guest", "GuestError", "group", "case", "image_blocks", "GROUPS"]


@dataclasses.dataclass
class Group:
    boards: list
    cases: list = dataclasses.field(default_factory=list)  # (name, function), in order


GROUPS = {}


def group(name, boards):
    GROUPS[name] = Group(boards)


def case(group_name, name):
    def register(function):
        GROUPS[group_name].cases.append((name, function))
        return function
    return register


# ---------------------------------------------------------------------------- images

PAGE = 256


def image_text(payload):
    """A flash update file: blocks of up to 256 payload bytes, each a 2-byte big-endian
    length and its bytes, as hexadecimal text, 16 values a line."""
    lines = []
    for start in range(0, len(payload), PAGE):
        page = payload[start:start + PAGE]
        lines.append("%02X %02X" % (len(page) >> 8, len(page) & 0xFF))
        for row in range(0, len(page), 16):
            lines.append(" ".join("%02X" % b for b in page[row:row + 16]))
    return "\n".join(lines) + "\n"


def image_blocks(path):
    """The blocks of a well-formed flash update file as the board's record writes them: one
    string of upper-case hex values a block, header included."""
    values = [int(v, 16) for v in pathlib.Path(path).read_text().split()]
    blocks, at = [], 0
    while at + 2 <= len(values):
        end = at + 2 + (values[at] << 8 | values[at + 1])
        blocks.append(" ".join("%02X" % v for v in values[at:end]))
        at = end
    return blocks


def pseudo_random(size, seed):
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%s %d" % (seed, counter)).digest()
        counter += 1
    return bytes(out[:size])


def make_images(directory, repo):
    """The files the cases flash, written to `directory` (the guest sees them in /images)."""
    directory.mkdir(parents=True, exist_ok=True)
    # 16 blocks: long enough to show every block arrives, short enough for several runs.
    (directory / "small.hex").write_text(image_text(pseudo_random(4000, b"driver small")))
    # The repository's sample (118 blocks, about 3.6 s at 115200): the download that is
    # cut short by an unplug.
    (directory / "sample.hex").write_bytes((repo / "res" / "sample" / "sample.hex").read_bytes())
    (directory / "empty.hex").write_text("")
    (directory / "damaged.hex").write_text("00 10 01 02 03\n")  # a block that runs past the end


# ---------------------------------------------------------------------------- commands

def load_cases():
    for path in sorted(HERE.glob("cases_*.py")):
        importlib.import_module(path.stem)


def config():
    path = os.environ.get("TAMBERLOW_DRIVER_CONFIG")
    if not path:
        sys.exit("TAMBERLOW_DRIVER_CONFIG is not set (the path of prepare's config.json)")
    return json.loads(pathlib.Path(path).read_text())


def state_dir(cfg, group_name):
    return pathlib.Path(cfg["state_root"]) / group_name


def prepare(args):
    out = pathlib.Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    kernel_dir = pathlib.Path(args.kernel_dir).resolve()
    build = pathlib.Path(args.build).resolve()
    repo = HERE.parent.parent
    started = time.monotonic()

    # The kernel package's image, and the ELF kernel inside it, made once beside it.
    images_found = sorted(kernel_dir.glob("boot/vmlinuz-*"))
    if not images_found:
        sys.exit("no boot/vmlinuz-* under %s" % kernel_dir)
    kernel = kernel_dir / "vmlinux"
    if not kernel.exists() and not uncompressed_kernel(images_found[0], kernel):
        kernel = images_found[0]
    images = out / "images"
    make_images(images, repo)
    cli = build / "src" / "cli" / "tamberlow-cli"
    build_initramfs(out / "initramfs.cpio", kernel_dir, [str(cli)],
                    {"/images/" + p.name: str(p) for p in images.iterdir()})
    cfg = {
        "kernel": str(kernel), "initramfs": str(out / "initramfs.cpio"),
        "board_program": str(build / "src" / "board" / "tamberlow-board"),
        "images": str(images), "state_root": str(out / "guests"),
    }
    (out / "config.json").write_text(json.dumps(cfg, indent=1) + "\n")
    print("prepared %s in %.1f s (kernel %s)" % (out, time.monotonic() - started, kernel.name))


def list_cases(_args):
    load_cases()
    for name, g in GROUPS.items():
        previous = None
        for case_name, _ in g.cases:
            print(name, case_name, *( [previous] if previous else []))
            previous = case_name


def boot(args):
    load_cases()
    cfg = config()
    g = GROUPS[args.group]
    started = time.monotonic()
    Guest.boot(state_dir(cfg, args.group), cfg["kernel"], cfg["initramfs"], g.boards,
               cfg["board_program"])
    print("guest %s up in %.1f s with %d board(s)" % (args.group, time.monotonic() - started,
                                                      len(g.boards)))


def run_case(args):
    load_cases()
    cfg = config()
    function = dict(GROUPS[args.group].cases)[args.case]
    guest = Guest.attach(state_dir(cfg, args.group))
    images = {p.name: p for p in pathlib.Path(cfg["images"]).iterdir()}
    started = time.monotonic()
    try:
        function(guest, images)
    except (AssertionError, GuestError) as error:
        traceback.print_exc()
        print("FAILED: %s" % error, file=sys.stderr)
        print("(guest files: %s)" % guest.dir, file=sys.stderr)
        sys.exit(1)
    print("passed in %.1f s" % (time.monotonic() - started))


def measure_reset(args):
    """Boots a guest of the group "one" on its own and flashes it `runs` times: how far
    the reset's line changes fall from 0, 0, 500 and 1000 ms under this machine's load."""
    load_cases()
    import cases_adapter
    cfg = config()
    directory = pathlib.Path(cfg["state_root"]) / "measure-reset"
    guest = Guest.boot(directory, cfg["kernel"], cfg["initramfs"], GROUPS["one"].boards,
                       cfg["board_program"])
    try:
        offsets = cases_adapter.reset_offsets(guest, args.runs)
    finally:
        guest.halt()
    planned = [ms for _, ms in cases_adapter.RESET_PLAN]
    for run in offsets:
        print(" ".join("%8.1f" % ms for ms in run))
    worst = max(abs(ms - plan) for run in offsets for ms, plan in zip(run, planned))
    print("%d runs, load %.1f: largest deviation %.1f ms (bound %d ms)" % (
        len(offsets), os.getloadavg()[0], worst, cases_adapter.RESET_BOUND_MS))


def halt(args):
    cfg = config()
    halt_state_dir(state_dir(cfg, args.group))


def halt_all(args):
    root = pathlib.Path(args.state_root) if args.state_root else pathlib.Path(config()["state_root"])
    if root.is_dir():
        for directory in root.iterdir():
            if directory.is_dir():
                halt_state_dir(directory)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("prepare")
    p.add_argument("--kernel-dir", required=True,
                   help="the unpacked kernel package: boot/vmlinuz-* and the modules below it")
    p.add_argument("--build", required=True)
    p.add_argument("--out", required=True)
    p.set_defaults(run=prepare)
    sub.add_parser("list").set_defaults(run=list_cases)
    for name, function in (("boot", boot), ("halt", halt)):
        p = sub.add_parser(name)
        p.add_argument("group")
        p.set_defaults(run=function)
    p = sub.add_parser("case")
    p.add_argument("group")
    p.add_argument("case")
    p.set_defaults(run=run_case)
    p = sub.add_parser("measure-reset")
    p.add_argument("--runs", type=int, default=20)
    p.set_defaults(run=measure_reset)
    p = sub.add_parser("halt-all")
    p.add_argument("--state-root")
    p.set_defaults(run=halt_all)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
