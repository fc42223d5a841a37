#!/usr/bin/env python3
"""`tamberlow-cli records --html` opened in a real browser, and `--csv` read back.

    records_page.py TAMBERLOW_CLI [--screenshot PNG]

Writes a record file (9 named slots over 12 days, slot "7" made bad, plus records whose texts
hold quotes, commas, line feeds, markup, formula starts and control characters), then:
- the page in headless Chromium: no message in its console (a bad SVG attribute, a blocked
  load, a script error would each log one), as many day bars and slot bars as the data has
  days and slots, and slot "7" alone marked low. The checker is first run on a page broken
  on purpose, which it must refuse;
- every text from a record on the page is escaped: no markup of its own, no control
  character, and each text shown as the escaping rule says;
- the CSV read back with Python's csv module equals the records field for field.
--screenshot writes the page as Chromium draws it (docs/station.md shows it)."""
import argparse
import csv
import datetime
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from html.parser import HTMLParser

KEYS = ["v", "id", "station", "operator", "slot", "port", "serial", "image", "image_size",
        "image_sha256", "start", "end", "outcome", "exit_code", "message", "detail", "blocks",
        "bytes_accepted", "resends", "failed_offset", "late_reply_ms", "duration_ms", "version",
        "slot_name", "label", "job_line", "job_revision"]
START_MS = 1_781_049_600_000  # 2026-06-10T00:00:00Z
DAYS, SLOTS, BAD_SLOT = 12, 9, "7"
NASTY = 'he said "no", then, <b>left</b> & \x1b[2J\x07\x7f\u0085 =SUM(A1)\r\nline 2'


def iso(ms):
    t = datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S") + ".%03dZ" % (ms % 1000)


def make_records():
    records = []
    n = 0
    for day in range(DAYS):
        for slot in range(1, SLOTS + 1):
            for k in range(6):
                bad = str(slot) == BAD_SLOT
                failed = (k < 3) if bad else (n % 23 == 0)
                start = START_MS + day * 86_400_000 + (slot * 6 + k) * 60_000
                duration = 19_000 + (n * 37) % 4_000
                records.append({
                    "v": 1, "id": "00000000-0000-4000-8000-%012d" % n,
                    "station": "line-%d" % (slot % 2), "operator": "김민수",
                    "slot": "1-1.%d" % slot, "port": "/dev/ttyUSB%d" % slot,
                    "serial": "FT%04d" % (1000 + slot), "image": "/srv/images/board.hex",
                    "image_size": 30380, "image_sha256": "9f44" + "0" * 60,
                    "start": iso(start), "end": iso(start + duration),
                    "outcome": "no_reply" if failed else "written",
                    "exit_code": 1 if failed else 0,
                    "message": "오류 : 보드에 문제가 있을 수 있습니다" if failed
                    else "Flash Writing이 완료되었습니다.",
                    "detail": "no reply within 8 s, block at offset 512" if failed else "",
                    "blocks": 118, "bytes_accepted": 512 if failed else 30380, "resends": 0,
                    "failed_offset": 512 if failed else None,
                    "late_reply_ms": 9 if n % 5 == 0 else None, "duration_ms": duration,
                    "version": "1.0.0.1", "slot_name": str(slot),
                    "label": "L-%d" % n if n % 4 == 0 else None,
                    # The first days' boards were written by no line's job, the rest by two
                    # revisions of one.
                    "job_line": "L3" if day >= 4 else None,
                    "job_revision": (1 if day < 8 else 2) if day >= 4 else None,
                })
                n += 1
    # A failed board whose every text is hostile; its slot is named as hostily, so it is one
    # slot more (in the last day, so no day more).
    nasty = dict(records[-1])
    nasty.update({"id": "00000000-0000-4000-8000-999999999999", "station": NASTY,
                  "operator": "-" + NASTY, "serial": "@" + NASTY, "message": NASTY,
                  "detail": "+" + NASTY, "outcome": "rejected", "exit_code": 6,
                  "failed_offset": 0, "slot_name": "<i>" + NASTY, "label": "=" + NASTY,
                  "job_line": "-" + NASTY})
    records.append(nasty)
    return records


class Marks(HTMLParser):
    """The page's bars and marked slots, and every text outside markup."""

    def __init__(self):
        super().__init__()
        self.days, self.slots, self.low, self.tags = 0, 0, [], []
        self.slot_names, self.in_svg, self.html_in_svg = [], 0, []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        classes = (dict(attrs).get("class") or "").split()
        if tag == "svg":
            self.in_svg += 1
        elif self.in_svg and tag not in ("g", "title", "rect", "line", "text"):
            self.html_in_svg.append(tag)
        if tag == "g" and "day-bar" in classes:
            self.days += 1
        if tag == "g" and "slot-bar" in classes:
            self.slots += 1
            self.slot_names.append(dict(attrs).get("data-slot"))
            if "low" in classes:
                self.low.append(dict(attrs).get("data-slot"))

    def handle_endtag(self, tag):
        if tag == "svg":
            self.in_svg -= 1


def plain(text):
    """A record's text as the page shows it in an attribute or a chart."""
    return "".join("\\u%04X" % ord(c) if 0x80 <= ord(c) <= 0x9F
                   else "\\x%02X" % ord(c) if ord(c) < 0x20 or ord(c) == 0x7F else c
                   for c in text)


def chromium(args, folder):
    browser = shutil.which("chromium")
    if browser is None:
        sys.exit("chromium is not installed (scripts/packages/records.txt)")
    profile = tempfile.mkdtemp(prefix="profile_", dir=folder)
    command = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--user-data-dir=" + profile, "--enable-logging=stderr",
               "--v=0"] + args
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    shutil.rmtree(profile, ignore_errors=True)
    return result


def open_page(path, folder):
    """The page as Chromium built it, and what its console said."""
    result = chromium(["--dump-dom", "file://" + path], folder)
    console = [line for line in result.stderr.splitlines() if ":CONSOLE" in line]
    if result.returncode != 0 or "<html" not in result.stdout:
        sys.exit("chromium did not open %s:\n%s" % (path, result.stderr[-2000:]))
    return result.stdout, console


def check(condition, what, failures):
    if not condition:
        failures.append(what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tamberlow_records_page_")
    failures = []
    try:
        # The checker itself: a page with a broken SVG attribute and a blocked load.
        broken = os.path.join(folder, "broken.html")
        with open(broken, "w") as out:
            out.write("<!DOCTYPE html><html><head><meta http-equiv=\"Content-Security-Policy\" "
                      "content=\"default-src 'none'\"></head><body><svg><rect height=\"NaN\"/>"
                      "</svg><img src=\"http://192.0.2.1/x.png\"></body></html>")
        _, console = open_page(broken, folder)
        check(len(console) >= 2, "the console check saw no error in a broken page", failures)

        records = make_records()
        source = os.path.join(folder, "records.jsonl")
        with open(source, "w", encoding="utf-8") as out:
            for r in records:
                out.write(json.dumps(r, ensure_ascii=False) + "\n")
        page, table = os.path.join(folder, "records.html"), os.path.join(folder, "records.csv")
        for option, path in (("--html", page), ("--csv", table)):
            result = subprocess.run([args.cli, "records", option, path, source],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                sys.exit("records %s failed (%d): %s" % (option, result.returncode,
                                                        result.stderr))

        dom, console = open_page(page, folder)
        check(console == [], "the console said: %s" % console, failures)
        marks = Marks()
        marks.feed(dom)
        check(marks.days == DAYS, "%d day bars for %d days" % (marks.days, DAYS), failures)
        check(marks.slots == SLOTS + 1, "%d slot bars for %d slots" % (marks.slots, SLOTS + 1),
              failures)
        check(marks.low == [BAD_SLOT], "slots marked low: %s" % marks.low, failures)
        check("script" not in marks.tags, "the page has a script", failures)
        check(marks.html_in_svg == [], "HTML inside a chart: %s" % marks.html_in_svg, failures)
        check("<i>" + plain(NASTY) in marks.slot_names,
              "the hostile slot's name is not its text: %s" % marks.slot_names[-1:], failures)

        # The escaping, on the bytes written: no control character (the line ends of the
        # page itself aside), no markup from a record, and the hostile text as the rule says.
        raw = open(page, encoding="utf-8").read()
        controls = [c for c in raw if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F]
        check(controls == [], "control characters in the page: %r" % controls[:5], failures)
        check("<b>" not in raw and "<i>" not in raw, "a record's markup is in the page",
              failures)
        shown = ("he said &quot;no&quot;, then, &lt;b&gt;left&lt;/b&gt; &amp; "
                 "<span class=\"ctl\">\\x1B</span>[2J<span class=\"ctl\">\\x07</span>"
                 "<span class=\"ctl\">\\x7F</span><span class=\"ctl\">\\u0085</span> "
                 "=SUM(A1)<span class=\"ctl\">\\x0D</span>")
        check(shown + "<br>line 2" in raw, "the message is not shown escaped", failures)

        # The CSV: a byte order mark, CR LF line ends, and every field back as written (none
        # as an empty field, a text a spreadsheet would run as a formula behind an
        # apostrophe).
        data = open(table, "rb").read()
        check(data.startswith(b"\xef\xbb\xbf"), "no byte order mark", failures)
        check(data.count(b"\r\n") >= len(records) + 1, "lines not ended by CR LF", failures)
        rows = list(csv.reader(io.StringIO(data[3:].decode("utf-8"), newline="")))
        check(rows[0] == KEYS, "header %s" % rows[0], failures)
        check(len(rows) == len(records) + 1, "%d rows for %d records" % (len(rows) - 1,
                                                                         len(records)), failures)
        for record, row in zip(records, rows[1:]):
            expected = []
            for key in KEYS:
                value = record[key]
                if value is None:
                    value = ""
                elif isinstance(value, int):
                    value = str(value)
                elif value[:1] in ("=", "+", "-", "@", "\t", "\r"):
                    value = "'" + value
                expected.append(value)
            if row != expected:
                failures.append("row of %s: %s != %s" % (record["id"], row, expected))
                break

        if args.screenshot:
            shot = chromium(["--hide-scrollbars", "--window-size=900,2200",
                             "--screenshot=" + os.path.abspath(args.screenshot),
                             "file://" + page], folder)
            check(shot.returncode == 0, "no screenshot: " + shot.stderr[-500:], failures)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    print("ok" if not failures else "%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
