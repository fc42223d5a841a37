#!/usr/bin/env python3
"""What a run of tamberlow-cli costs before it does any work: memory and start time.

  flash    `tamberlow-cli flash --quiet --port P IMAGE` of a 128 KiB image (512 blocks of
           256 bytes) to a paced virtual board (tamberlow-board --pace): the flasher's peak
           resident memory (wait4's ru_maxrss) and the shared libraries it has mapped midway
           (/proc/PID/maps). Goal: peak under 5 MB.
  inspect  `tamberlow-cli inspect SAMPLE` started again and again, the wall time of each run
           from fork to exit. Goal, given a --baseline program (e.g. one built from before
           the records database came): a median no slower than the baseline's (within 5 %,
           the spread of repeated runs on a shared machine); the runs of both alternate.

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


def flash(cli, board, image):
    """One flash to a fresh paced board: (peak MB, libraries mapped, seconds)."""
    board_process = subprocess.Popen([board, "--pace", "--quiet"], stdout=subprocess.PIPE,
                                     text=True)
    try:
        port = board_process.stdout.readline().strip()
        started = time.monotonic()
        flasher = subprocess.Popen([cli, "flash", "--quiet", "--port", port, str(image)])
        time.sleep(2.0)  # midway: the port open, the reset done, blocks going out
        mapped = libraries(flasher.pid)
        _, status, usage = os.wait4(flasher.pid, 0)
        flasher.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - started
        if flasher.returncode != 0:
            raise RuntimeError(f"{cli} flash ended with exit code {flasher.returncode}")
        return usage.ru_maxrss / 1024.0, mapped, seconds
    finally:
        board_process.terminate()
        board_process.wait()


def start_times(programs, sample, starts):
    """Wall time of each `inspect` run, in ms, per program; the programs take turns."""
    times = {program: [] for program in programs}
    for _ in range(starts):
        for program in programs:
            began = time.perf_counter()
            subprocess.run([program, "inspect", str(sample)], check=True,
                           stdout=subprocess.DEVNULL)
            times[program].append((time.perf_counter() - began) * 1000.0)
    return times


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
    times = start_times(programs, sample, options.starts)
    for program in programs:
        t = sorted(times[program])
        print(f"  {program}")
        print(f"    median {statistics.median(t):.2f}, mean {statistics.mean(t):.2f},"
              f" 10 % {t[len(t) // 10]:.2f}, 90 % {t[len(t) * 9 // 10]:.2f}")
    if options.baseline:
        ratio = statistics.median(times[options.cli]) / statistics.median(times[options.baseline])
        met = ratio <= START_TOLERANCE
        ok = ok and met
        print(f"  median vs baseline: {ratio:.3f} x; goal <= {START_TOLERANCE:.2f} x:"
              f" {'met' if met else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, subprocess.CalledProcessError, OSError) as error:
        print(f"footprint: {error}", file=sys.stderr)
        sys.exit(2)
