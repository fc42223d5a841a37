#!/usr/bin/env python3
"""What a run of tamberlow-cli costs before it does any work: memory and start time.

  flash    `tamberlow-cli flash --quiet --port P IMAGE` of a 128 KiB image (512 blocks of
           256 bytes) to a paced virtual board (tamberlow-board --pace): the flasher's peak
           resident memory (its VmHWM in /proc/PID/status, read every 10 ms until it ends:
           wait4's ru_maxrss would count this Python process, which the child was forked
           from) and the shared libraries it has mapped midway (/proc/PID/maps). Goal: peak
           under 5 MB.
  inspect  `tamberlow-cli inspect SAMPLE` started again and again: the wall time of each run
           from fork to exit, and its CPU time (user + system, from wait4), which a loaded
           machine disturbs less. Goal, given a --baseline program (e.g. one built from before
           the records database came): a median CPU time no higher than the baseline's
           (within 5 %, the spread of repeated runs on a shared machine); the runs of both
           alternate.

    bench/footprint.py [--cli PATH] [--board PATH] [--baseline PATH] [--runs N] [--starts N]

Defaults: build/default's programs, 3 flashes and 200 starts of each program. Exit code 0
when every goal is met, 1 when one is missed, 2 when a run failed.
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
GOAL_PEAK_MB = 5.0
START_TOLERANCE = 1.05


def make_image(folder):
    image = pathlib.Path(folder) / "image-128k.hex"
    subprocess.run([sys.executable, str(ROOT / "scripts/make-sample"), str(image), "131072"],
                   check=True, stdout=subprocess.DEVNULL)
    return image


def libraries(pid):
    """The shared objects mapped into `pid` now."""
    found = set()
    try:
        with open(f"/proc/{pid}/maps") as maps:
            for line in maps:
                path = line.split()[-1]
                if ".so" in pathlib.Path(path).name:
                    found.add(pathlib.Path(path).name)
    except OSError:
        pass
    return found


def high_water_kib(pid):
    """The peak resident memory of `pid` so far (VmHWM), in KiB; 0 once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def flash(cli, board, image):
    """One flash to a fresh paced board: (peak MB, libraries mapped, seconds)."""
    board_process = subprocess.Popen([board, "--pace", "--quiet"], stdout=subprocess.PIPE,
                                     text=True)
    try:
        port = board_process.stdout.readline().strip()
        started = time.monotonic()
        flasher = subprocess.Popen([cli, "flash", "--quiet", "--port", port, str(image)])
        peak_kib = 0
        mapped = set()
        while flasher.poll() is None:
            peak_kib = max(peak_kib, high_water_kib(flasher.pid))
            if not mapped and time.monotonic() - started > 2.0:
                mapped = libraries(flasher.pid)  # midway: port open, reset done, blocks going
            time.sleep(0.01)
        seconds = time.monotonic() - started
        if flasher.returncode != 0:
            raise RuntimeError(f"{cli} flash ended with exit code {flasher.returncode}")
        return peak_kib / 1024.0, mapped, seconds
    finally:
        board_process.terminate()
        board_process.wait()


def start_times(programs, sample, starts):
    """Wall and CPU time of each `inspect` run, in ms, per program; the programs take turns."""
    wall = {program: [] for program in programs}
    cpu = {program: [] for program in programs}
    for _ in range(starts):
        for program in programs:
            began = time.perf_counter()
            child = subprocess.Popen([program, "inspect", str(sample)],
                                     stdout=subprocess.DEVNULL)
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = os.waitstatus_to_exitcode(status)
            wall[program].append((time.perf_counter() - began) * 1000.0)
            cpu[program].append((usage.ru_utime + usage.ru_stime) * 1000.0)
            if child.returncode != 0:
                raise RuntimeError(f"{program} inspect ended with exit code {child.returncode}")
    return wall, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=str(ROOT / "build/default/src/cli/tamberlow-cli"))
    parser.add_argument("--board", default=str(ROOT / "build/default/src/board/tamberlow-board"))
    parser.add_argument("--baseline", help="another tamberlow-cli to compare with")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--starts", type=int, default=200)
    options = parser.parse_args()
    programs = [options.cli] + ([options.baseline] if options.baseline else [])
    sample = ROOT / "res/sample/sample.hex"

    print(f"=== {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores,"
          f" load {os.getloadavg()[0]:.1f}")
    ok = True
    with tempfile.TemporaryDirectory() as folder:
        image = make_image(folder)
        print("flash of 128 KiB to a paced virtual board: peak resident memory, libraries")
        for program in programs:
            figures = [flash(program, options.board, image) for _ in range(options.runs)]
            peaks = [peak for peak, _, _ in figures]
            mapped = figures[-1][1]
            seconds = statistics.median(s for _, _, s in figures)
            peak = max(peaks)
            met = peak < GOAL_PEAK_MB
            if program == options.cli:
                ok = ok and met
            print(f"  {program}")
            print(f"    peak {peak:.1f} MB (runs: {', '.join(f'{p:.1f}' for p in peaks)}),"
                  f" {len(mapped)} shared libraries, {seconds:.1f} s;"
                  f" goal peak < {GOAL_PEAK_MB:.0f} MB: {'met' if met else 'MISSED'}")
            print(f"    {' '.join(sorted(mapped))}")

    print(f"start of `tamberlow-cli inspect` ({options.starts} runs each, alternating): ms")
    wall, cpu = start_times(programs, sample, options.starts)
    for program in programs:
        print(f"  {program}")
        for name, times in (("wall", wall), ("CPU", cpu)):
            t = sorted(times[program])
            print(f"    {name:4} median {statistics.median(t):6.2f}, mean {statistics.mean(t):6.2f},"
                  f" 10 % {t[len(t) // 10]:6.2f}, 90 % {t[len(t) * 9 // 10]:6.2f}")
    if options.baseline:
        for name, times in (("wall", wall), ("CPU", cpu)):
            ratio = statistics.median(times[options.cli]) / statistics.median(
                times[options.baseline])
            print(f"  median {name} vs baseline: {ratio:.3f} x", end="")
            if name == "CPU":
                met = ratio <= START_TOLERANCE
                ok = ok and met
                print(f"; goal <= {START_TOLERANCE:.2f} x: {'met' if met else 'MISSED'}", end="")
            print()
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, subprocess.CalledProcessError, OSError) as error:
        print(f"footprint: {error}", file=sys.stderr)
        sys.exit(2)
