#!/usr/bin/env python3
"""The `records` report of a large record file: time and peak memory of each form.

    bench/records_report.py TAMBERLOW_CLI [--attempts N] [--keep FILE]

Writes a record file of N attempts (default 1,000,000: 16 named slots, 60 days, three
images, about 3 % failed, one slot far worse than the others), then runs
`tamberlow-cli records` on it as text, JSON, --html and --csv under /usr/bin/time -v and
prints the wall time, the CPU time (user + system) and the peak resident memory of each. Goal: each under 10 s and under
200 MB. --keep FILE keeps the record file (and uses it when it exists already)."""
import argparse
import datetime
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import uuid

DAY_MS = 86_400_000
START_MS = 1_781_049_600_000  # 2026-06-10T00:00:00Z
MESSAGES = [
    ("no_reply", 1, "오류 : 보드에 문제가 있을 수 있습니다", "no reply within 8 s"),
    ("rejected", 6, "오류 : 파일을 전송할 수 없습니다", "block rejected four times"),
    ("read_failed", 1, "오류 : 통신에 문제가 있습니다", "read error"),
]


def iso(ms):
    seconds, millis = divmod(ms, 1000)
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S") + ".%03dZ" % millis


def record(rng, n, attempts, days, slots, bad_slot, fail_rate, bad_rate):
    slot = n % slots
    start = START_MS + (n * days * DAY_MS) // attempts + rng.randrange(1000)
    failed = rng.random() < (bad_rate if slot == bad_slot else fail_rate)
    duration = int(rng.gauss(21_000, 1_500)) if not failed else rng.randrange(500, 9_000)
    duration = max(duration, 300)
    image = n % 3
    outcome, code, message, detail = (MESSAGES[n % len(MESSAGES)] if failed
                                      else ("written", 0, "Flash Writing이 완료되었습니다.",
                                            "30380 bytes in 118 blocks, 0.4 s"))
    return {
        "v": 1,
        "id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
        "station": "line-%d" % (slot // 8),
        "operator": "김민수",
        "slot": "1-1.%d" % (slot + 1),
        "port": "/dev/ttyUSB%d" % slot,
        "serial": "FT%05d" % (slot * 7 + 11),
        "image": "/srv/images/board-%d.hex" % image,
        "image_size": 30380 + image,
        "image_sha256": ("%x" % (image + 10)) * 64,
        "start": iso(start),
        "end": iso(start + duration),
        "outcome": outcome,
        "exit_code": code,
        "message": message,
        "detail": detail,
        "blocks": 118,
        "bytes_accepted": 30380 if not failed else 512,
        "resends": n % 2,
        "failed_offset": None if not failed else 512,
        "late_reply_ms": None,
        "duration_ms": duration,
        "version": "1.0.0.1",
        "slot_name": str(slot + 1),
        "label": None,
    }


def write_records(path, attempts, days=60, slots=16, bad_slot=5, fail_rate=0.03,
                  bad_rate=0.12, seed=7):
    """Writes `attempts` records to `path`; the slot named str(bad_slot + 1) is the bad one."""
    rng = random.Random(seed)
    with open(path, "w", encoding="utf-8") as out:
        for n in range(attempts):
            out.write(json.dumps(record(rng, n, attempts, days, slots, bad_slot, fail_rate, bad_rate),
                                 ensure_ascii=False, separators=(",", ":")) + "\n")


def measure(command):
    result = subprocess.run(["/usr/bin/time", "-v"] + command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), result.stderr))
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+(?:\.\d+)?)", result.stderr)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr)
    seconds = float(wall.group(2)) + 60 * int(wall.group(1) or 0)
    cpu = sum(float(re.search(r"%s time \(seconds\): ([\d.]+)" % kind, result.stderr).group(1))
              for kind in ("User", "System"))
    return seconds, cpu, int(rss.group(1)) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("--attempts", type=int, default=1_000_000)
    parser.add_argument("--keep", help="the record file to write (and keep)")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tamberlow_records_bench_")
    path = args.keep or os.path.join(folder, "records.jsonl")
    if not os.path.exists(path):
        write_records(path, args.attempts)
    print("%s: %d attempts, %.0f MB" % (path, args.attempts, os.path.getsize(path) / 1e6))
    worst = 0
    forms = [("text", []), ("json", ["--json"]),
             ("html", ["--html", os.path.join(folder, "records.html")]),
             ("csv", ["--csv", os.path.join(folder, "records.csv")])]
    for name, extra in forms:
        seconds, cpu, mb = measure([args.cli, "records"] + extra + [path])
        ok = seconds < 10 and mb < 200
        worst = worst or (0 if ok else 1)
        print("%-5s %6.2f s wall  %6.2f s CPU  %6.1f MB peak  %s"
              % (name, seconds, cpu, mb, "ok" if ok else "MISSED"))
    for name in os.listdir(folder):
        if os.path.join(folder, name) != path or not args.keep:
            os.remove(os.path.join(folder, name))
    if not os.listdir(folder):
        os.rmdir(folder)
    return worst


if __name__ == "__main__":
    sys.exit(main())
