#!/usr/bin/env python3
"""Sums up one bench/wan run from its time-stamped logs (each line: epoch seconds, a blank, the
line as the program wrote it). Reports of the load test that fall inside the measured span count;
the server's lines give the sessions that ended; the record files give what was stored."""
import argparse
import glob
import json
import os
import re

ONLINE = re.compile(r"\[Yük\] çevrimiçi (\d+)/(\d+) .*düzeltme (\d+) \| FPS (\d+)(.*)$")
WALK = re.compile(r"yürüyen oyuncudan snapshot ([\d.]+)/s \(en düşük bot ([\d.]+|-)(?:/s)?\) \| en uzun ara (\d+) ms \| \d+ ms ve üstü ara (\d+)")
BACK = re.compile(r"bağlantısı kopan (\d+) \| geri dönen (\d+) \| son dönüş (\S+)")
LOGIN = re.compile(r"\[Yük\]   giriş (\d+) \| ort\. ([\d.]+) s \| en uzun ([\d.]+) s")


def stamped(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            stamp, _, text = line.rstrip("\n").partition(" ")
            try:
                yield float(stamp), text
            except ValueError:
                continue


def half(path, t0, t1, bots, heal):
    online_min, online_last, corrections, fails = None, None, 0, ""
    gaps, longest, lowest, rate_sum, rate_n = 0, 0, None, 0.0, 0
    back = None
    logins = []
    for t, text in stamped(path):
        m = LOGIN.search(text)
        if m:
            logins.append((int(m.group(1)), float(m.group(2)), float(m.group(3))))
        if t <= t0 or t > t1 + 0.5:
            continue
        m = ONLINE.search(text)
        if m:
            n = int(m.group(1))
            online_min = n if online_min is None else min(online_min, n)
            online_last = n
            corrections += int(m.group(3))
            fails = m.group(5).strip(" |")
        m = WALK.search(text)
        if m:
            rate_sum += float(m.group(1))
            rate_n += 1
            if m.group(2) != "-":
                low = float(m.group(2))
                lowest = low if lowest is None else min(lowest, low)
            longest = max(longest, int(m.group(3)))
            gaps += int(m.group(4))
        m = BACK.search(text)
        if m:
            back = (int(m.group(1)), int(m.group(2)), m.group(3))
    out = [f"online: lowest {online_min}/{bots}, at the end {online_last}/{bots}; corrections {corrections}"]
    if fails:
        out.append(f"failures at the end: {fails}")
    if rate_n:
        out.append(f"walkers' snapshots {rate_sum / rate_n:.1f}/s, slowest bot {lowest}/s; "
                   f"longest gap {longest} ms; gaps of 150 ms or more {gaps}")
    if back:
        line = f"links lost {back[0]}, back {back[1]}, latest return {back[2]}"
        if heal and back[2] != "-":
            import datetime
            when = datetime.datetime.strptime(back[2].rstrip("Z"), "%Y-%m-%dT%H:%M:%S.%f")
            when = when.replace(tzinfo=datetime.timezone.utc).timestamp()
            line += f" ({when - heal:.1f} s after the heal)"
        out.append(line)
    if logins:
        n = sum(l[0] for l in logins)
        avg = sum(l[0] * l[1] for l in logins) / n
        out.append(f"logins {n}: mean {avg:.2f} s, longest {max(l[2] for l in logins):.2f} s")
    return out


def stored(data, bots, cut_start, heal):
    """Half A's characters (Yuk001 ...) and those whose record was last written during the cut
    (bots that come back are stored again later, so this counts only without them)."""
    names = {f"Yuk{i:03d}" for i in range(1, bots + 1)}
    during, total = 0, 0
    for path in glob.glob(os.path.join(data, "**", "*.json"), recursive=True):
        try:
            with open(path, encoding="utf-8") as f:
                record = json.load(f)
        except (OSError, ValueError):
            continue
        if not isinstance(record, dict) or record.get("name") not in names or "x" not in record:
            continue
        total += 1
        if cut_start <= os.path.getmtime(path) <= heal:
            during += 1
    return f"half A's characters stored: {total} of {bots}, {during} of them last written during the cut"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--t0", type=float, required=True)
    p.add_argument("--t1", type=float, required=True)
    p.add_argument("--bots", type=int, required=True)
    p.add_argument("--cut-start", type=float)
    p.add_argument("--heal", type=float)
    p.add_argument("--data")
    p.add_argument("bots_a")
    p.add_argument("bots_b")
    p.add_argument("server")
    a = p.parse_args()
    for name, path in (("half A", a.bots_a), ("half B", a.bots_b)):
        for line in half(path, a.t0, a.t1, a.bots, a.heal):
            print(f"{name}: {line}")
    ended = [t for t, text in stamped(a.server) if a.t0 < t <= a.t1 and re.search(r"\] \S+ ayrıldı \(", text)]
    print(f"server: {len(ended)} sessions ended during the span", end="")
    if ended and a.cut_start:
        print(f", {min(ended) - a.cut_start:.1f} to {max(ended) - a.cut_start:.1f} s after the cut began", end="")
    print()
    if a.cut_start and a.heal and a.data:
        print(stored(a.data, a.bots, a.cut_start, a.heal))


if __name__ == "__main__":
    main()
