#!/usr/bin/env python3
"""The report of scripts/classroom-sim.sh: reads each student's once-a-second picture statistics
("影像統計 key=value ...") from its diagnostic log and the CPU and byte counters taken around the
stream, prints a table, and as its last line one JSON object with the same figures."""

import argparse
import json
import math
import os
import re
import sys
from datetime import datetime

STATISTICS_LINE = re.compile(r"^\[[^\]]*\] \[([^\]]+)\] 影像統計 (.*)$")
# After a burst, the fps is measured again only once the link has had this long to recover.
RECOVERY_ALLOWANCE_S = 2.0
# A student is back at full rate once a whole second has passed without a stall.
FULL_RATE_PROOF_S = 1.0
LATENCY_FIELDS = ("arrivalToShownP50Ms", "arrivalToShownP99Ms", "sendToShownP50Ms", "sendToShownP99Ms")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    for name in ("mode", "size", "netem", "load-average", "before", "after", "homes"):
        parser.add_argument("--" + name, required=True)
    for name in ("students", "relays", "seconds", "delay"):
        parser.add_argument("--" + name, type=int, required=True)
    for name in ("loss", "fps", "burst-start", "burst-end"):
        parser.add_argument("--" + name, type=float, required=True)
    parser.add_argument("names", nargs="+")
    return parser.parse_args()


def statistics_lines(log_path):
    """(epoch seconds, {key: value}) for every statistics line of one student's log."""
    samples = []
    try:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            for line in log:
                match = STATISTICS_LINE.match(line.rstrip("\n"))
                if not match:
                    continue
                fields = dict(pair.split("=", 1) for pair in match.group(2).split() if "=" in pair)
                time = datetime.fromisoformat(match.group(1).replace("Z", "+00:00")).timestamp()
                samples.append((time, fields))
    except FileNotFoundError:
        pass
    return samples


def number(fields, key):
    value = fields.get(key, "-")
    return None if value == "-" else float(value)


def undamaged(fields):
    """Pictures shown and not found damaged (all shown, from a student that judges none)."""
    return number(fields, "shown") - (number(fields, "damagedPictures") or 0)


def shown_at(samples, time):
    """Undamaged pictures shown by `time`, interpolated between the once-a-second lines."""
    points = [(t, undamaged(f)) for t, f in samples]
    if time <= points[0][0]:
        return points[0][1]
    for (t0, v0), (t1, v1) in zip(points, points[1:]):
        if t0 <= time <= t1:
            return v0 + (v1 - v0) * (time - t0) / (t1 - t0) if t1 > t0 else v1
    return points[-1][1]


def student_figures(samples, stream_stop, burst):
    """The figures of one student, or None for a student that logged no statistics at all."""
    if not samples:
        return None
    last = samples[-1][1]
    # The statistics timer starts with the stream: its first line comes one second after.
    started = samples[0][0] - 1.0
    first_picture_ms = number(last, "firstPictureMs")
    # The fps of the steady stream: from a second after the first picture to the stop, leaving
    # out the burst and the time allowed to recover from it.
    windows = []
    if first_picture_ms is not None:
        steady_from = started + first_picture_ms / 1000 + 1.0
        steady_to = min(stream_stop, samples[-1][0])
        if burst:
            windows = [(steady_from, burst[0]), (burst[1] + RECOVERY_ALLOWANCE_S, steady_to)]
        else:
            windows = [(steady_from, steady_to)]
        windows = [(a, b) for a, b in windows if b - a >= 0.5]
    duration = sum(b - a for a, b in windows)
    fps = sum(shown_at(samples, b) - shown_at(samples, a) for a, b in windows) / duration if duration else 0.0
    minutes = max(samples[-1][0] - started, 1.0) / 60
    figures = {
        "fps": fps,
        "firstPictureMs": first_picture_ms,
        "keyframeRequestsPerMinute": number(last, "keyframeRequests") / minutes,
        "decodeErrors": number(last, "decodeErrors"),
        "stalls": number(last, "stalls"),
        "damagedPictures": number(last, "damagedPictures"),
        "matchedPictures": number(last, "matchedPictures"),
    }
    # The student's own p50/p99 over its last pictures (absent without samples; send to display
    # only when the teacher's send times read plausibly on the student's clock, as they do here).
    for name in LATENCY_FIELDS:
        figures[name] = number(last, name)
    if burst:
        figures["recoveryMs"] = recovery_ms(samples, burst)
    return figures


def recovery_ms(samples, burst):
    """From the burst's end to the first picture after which a whole second passes without a
    stall, i.e. the end of the last stall that began before that second was over (0 when none
    reached past the burst); None when no picture came after the burst at all."""
    start, end = burst
    after = [f for t, f in samples if t > end]
    shown_during = [number(f, "shown") for t, f in samples if t <= end]
    if not after or not shown_during or number(after[-1], "shown") <= shown_during[-1]:
        return None
    stalls = set()
    for time, fields in samples:
        ago = number(fields, "lastStallEndedMsAgo")
        if ago is None:
            continue
        # The same stall shows in every line until the next one; rounded to tell it apart.
        stall_end = round(time - ago / 1000, 2)
        stalls.add((round(stall_end - number(fields, "lastStallMs") / 1000, 2), stall_end))
    recovered_at = end
    for stall_start, stall_end in sorted(stalls):
        if stall_end > start and stall_start < recovered_at + FULL_RATE_PROOF_S:
            recovered_at = max(recovered_at, stall_end)
    return (recovered_at - end) * 1000


def total_of(figures, name):
    values = [f[name] for f in figures if f.get(name) is not None]
    judged = any(f.get("matchedPictures") or f.get("damagedPictures") for f in figures)
    return int(sum(values)) if values and judged else None


def percentile(values, p):
    """Nearest rank; None counts as worse than any figure (a student that never got there)."""
    if not values:
        return None
    ordered = sorted(values, key=lambda v: math.inf if v is None else v)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


def low_percentile(values, p):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)] if ordered else None


def read_counters(path):
    counters = {}
    with open(path) as snapshot:
        for line in snapshot:
            key, _, rest = line.strip().partition(" ")
            counters[key] = rest
    return counters


def machine_idle_percent(before, after):
    # /proc/stat "cpu user nice system idle iowait irq softirq steal ..."
    first = [int(v) for v in before["stat"].split()[1:9]]
    second = [int(v) for v in after["stat"].split()[1:9]]
    spent = [b - a for a, b in zip(first, second)]
    total = sum(spent)
    return 100.0 * (spent[3] + spent[4]) / total if total else 0.0


def rounded(value, digits=1):
    return None if value is None else round(value, digits)


def shown(value, unit=""):
    return "—" if value is None else f"{value:g}{unit}"


def main():
    args = parse_arguments()
    before, after = read_counters(args.before), read_counters(args.after)
    elapsed = float(after["time"]) - float(before["time"])
    stream_stop = float(after["time"])
    burst = (args.burst_start, args.burst_end) if args.burst_end > args.burst_start else None

    per_student = [student_figures(statistics_lines(os.path.join(args.homes, name, "state", "orvessa",
                                                                 "Orvessa-diag.log")), stream_stop, burst)
                   for name in args.names]
    silent = sum(1 for f in per_student if f is None or f["firstPictureMs"] is None)
    figures = [f for f in per_student if f is not None]
    fps_values = [f["fps"] for f in figures] + [0.0] * (len(per_student) - len(figures))
    first_pictures = [f["firstPictureMs"] for f in figures] + [None] * (len(per_student) - len(figures))
    ticks = os.sysconf("SC_CLK_TCK")

    def cpu_percent(key):
        return 100.0 * (int(after[key]) - int(before[key])) / ticks / elapsed

    def across_students(name, p):
        # The students' own percentiles, a percentile across the class: p50 of their p50s, p99 of
        # their p99s; students without samples are left out (they count as without a picture).
        return rounded(low_percentile([f[name] for f in figures if f.get(name) is not None], p))

    relay_cpu = [cpu_percent(f"relay{r}") for r in range(1, args.relays + 1)]
    recoveries = [f.get("recoveryMs") for f in figures] + [None] * (len(per_student) - len(figures))

    result = {
        "mode": args.mode,
        "students": args.students,
        "lossPercent": args.loss,
        "fpsP5": rounded(low_percentile(fps_values, 5)),
        "fpsP50": rounded(low_percentile(fps_values, 50)),
        "fpsP95": rounded(low_percentile(fps_values, 95)),
        "firstPictureP95Ms": rounded(percentile(first_pictures, 95), 0),
        "recoveryP95Ms": rounded(percentile(recoveries, 95), 0) if burst else None,
        "arrivalToShownP50Ms": across_students("arrivalToShownP50Ms", 50),
        "arrivalToShownP99Ms": across_students("arrivalToShownP99Ms", 99),
        "sendToShownP50Ms": across_students("sendToShownP50Ms", 50),
        "sendToShownP99Ms": across_students("sendToShownP99Ms", 99),
        "keyframeRequestsPerStudentPerMinute":
            rounded(sum(f["keyframeRequestsPerMinute"] for f in figures) / len(per_student), 2),
        "teacherMbps": rounded((int(after["teacher_tx"]) - int(before["teacher_tx"])) * 8 / elapsed / 1e6, 2),
        "teacherCpuPercent": rounded(cpu_percent("teacher")),
        "relayCpuPercent": [rounded(c) for c in relay_cpu],
        "studentsCpuPercent": rounded(cpu_percent("students")),
        "idleCpuPercent": rounded(machine_idle_percent(before, after)),
        "studentsWithoutPicture": silent,
        # Pictures shown that differ from the teacher's own picture of their frame, and those
        # that equal it, over all students; None when the teacher sent no checksums.
        "damagedPictures": total_of(figures, "damagedPictures"),
        "matchedPictures": total_of(figures, "matchedPictures"),
        "studentsShowingDamage": sum(1 for f in figures if (f.get("damagedPictures") or 0) > 0),
        "studentsNotRecovered": sum(1 for r in recoveries if r is None) if burst else 0,
        "size": args.size,
        "fps": args.fps,
        "seconds": args.seconds,
        "burstSeconds": round(args.burst_end - args.burst_start) if burst else 0,
        "delayMs": args.delay if args.netem == "present" else 0,
        "loadAverage": args.load_average,
    }

    delay = ("none asked" if args.delay == 0 else
             f"{args.delay} ms (netem)" if args.netem == "present" else
             f"not injected: {args.delay} ms asked, this kernel has no netem")
    rows = [
        ("students", f"{args.students}" + (f" ({args.relays} relays)" if args.relays else "")),
        ("mode", args.mode),
        ("loss on each student link", f"{args.loss:g} %"),
        ("delay on each student link", delay),
        ("clip", f"{args.size} at {args.fps:g} fps, streamed {args.seconds} s"),
        ("undamaged pictures/s p5 / p50 / p95",
         f"{shown(result['fpsP5'])} / {shown(result['fpsP50'])} / {shown(result['fpsP95'])}"),
        ("first picture p95", shown(result["firstPictureP95Ms"], " ms")),
        ("damaged pictures shown",
         "not judged (the teacher sent no checksums)" if result["damagedPictures"] is None else
         f"{result['damagedPictures']} by {result['studentsShowingDamage']} students"
         f" ({result['matchedPictures']} matched the teacher's)"),
        ("recovery after burst p95",
         "no burst" if not burst else
         shown(result["recoveryP95Ms"], " ms") + f" (burst {result['burstSeconds']} s at 30 %"
         + (f", {result['studentsNotRecovered']} students never recovered)" if result["studentsNotRecovered"] else ")")),
        ("latency send → shown p50 / p99",
         f"{shown(result['sendToShownP50Ms'], ' ms')} / {shown(result['sendToShownP99Ms'], ' ms')}"),
        ("latency arrival → shown p50 / p99",
         f"{shown(result['arrivalToShownP50Ms'], ' ms')} / {shown(result['arrivalToShownP99Ms'], ' ms')}"),
        ("keyframe requests / student / min", shown(result["keyframeRequestsPerStudentPerMinute"])),
        ("teacher sent", shown(result["teacherMbps"], " Mbit/s")),
        ("teacher CPU", shown(result["teacherCpuPercent"], " %")),
        ("relay CPU", ", ".join(f"{c:g} %" for c in result["relayCpuPercent"]) or "no relays"),
        ("all students' CPU", shown(result["studentsCpuPercent"], " %")
         + f" ({result['studentsCpuPercent'] / args.students:.2f} % each; 100 % is one core)"),
        ("machine idle CPU", shown(result["idleCpuPercent"], " %")
         + f" (load average before: {args.load_average})"),
        ("students without a picture", str(silent)),
    ]
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"{label:<{width}}  {value}")
    print(json.dumps(result, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
