"""Turns the measurements of bench/run.sh into Markdown tables, with the targets checked."""
import glob
import json
import os
import statistics
import sys

out = sys.argv[1]


def load(name):
    with open(os.path.join(out, name)) as f:
        return json.load(f)["results"]


def cpu_ms(result):
    # This hyperfine keeps only the mean user and system time of the runs.
    return (result["user"] + result["system"]) * 1000


def column(name):
    """The second column of a tab-separated file, listed per first column."""
    values = {}
    with open(os.path.join(out, name)) as f:
        for line in f:
            key, value = line.rstrip("\n").split("\t")
            values.setdefault(key, []).append(int(value or 0))
    return values


# The rounds of bench/run.sh merged: every run's wall time, and the CPU time weighted by runs.
times, cpu_total = {}, {}
for round_file in sorted(glob.glob(os.path.join(out, "startup-*.json"))):
    for result in load(os.path.basename(round_file)):
        name = result["command"]
        times.setdefault(name, []).extend(result["times"])
        cpu_total[name] = cpu_total.get(name, 0) + cpu_ms(result) * len(result["times"])
peaks = column("peaks.tsv")
instructions = column("instructions.tsv")

rows = []
for name, wall in times.items():
    rss = statistics.median(peaks.get(name, [0]))
    ir = instructions.get(name, [0])[0]
    rows.append((name, statistics.median(wall) * 1000, cpu_total[name] / len(wall), rss / 1024, ir / 1e6))
by_name = {r[0]: r for r in rows}
curl, floor = by_name["curl-cacert"], by_name["s_client"]

print("| command | median wall ms | mean CPU ms | peak MiB | instructions (M) |")
print("|---|---|---|---|---|")
for name, wall, cpu, rss, ir in rows:
    print(f"| {name} | {wall:.1f} | {cpu:.1f} | {rss:.2f} | {ir:.1f} |")
print()
print("Each figure as a ratio to curl --cacert, then to the s_client floor:")
print()
print("| command | wall | CPU | peak RSS | instructions |")
print("|---|---|---|---|---|")
for row in rows:
    cells = [f"{row[k] / curl[k]:.2f} / {row[k] / floor[k]:.2f}" if curl[k] and floor[k] else "" for k in (1, 2, 3, 4)]
    print(f"| {row[0]} | " + " | ".join(cells) + " |")

# Judged on instructions, which repeat exactly; CPU time, which moves with the machine's load, beside them.
moodle_sys, moodle_ca = by_name["moodle-system"], by_name["moodle-cafile"]
targets = [
    ("system store: moodle <= 0.30 x curl's default", moodle_sys, by_name["curl-system"], 0.30),
    ("CA file: moodle <= 1.0 x curl --cacert", moodle_ca, curl, 1.0),
    ("moodle <= 1.35 x the s_client floor", moodle_ca, floor, 1.35),
]
runs = len(times["moodle-cafile"])
print()
print("| target | instructions ratio | CPU ratio | limit | met (instructions) |")
print("|---|---|---|---|---|")
for label, ours, theirs, limit in targets:
    ratio = ours[4] / theirs[4] if theirs[4] else float("inf")
    print(f"| {label} | {ratio:.3f} | {ours[2] / theirs[2]:.3f} | {limit:.2f} | {'yes' if ratio <= limit else 'no'} |")
print()
print("| also | ratio | limit | met |")
print("|---|---|---|---|")
for label, ratio, limit in [("wall: moodle <= curl", moodle_ca[1] / curl[1], 1.0),
                            ("peak RSS: moodle <= curl", moodle_ca[3] / curl[3], 1.0)]:
    print(f"| {label} | {ratio:.3f} | {limit:.2f} | {'yes' if ratio <= limit else 'no'} |")
print()
print(f"{runs} runs per command; peak RSS is the median of {len(peaks['moodle-cafile'])} runs.")

print()
print("| reply bytes | median wall ms | mean CPU ms | peak MiB | peak limit (2 x reply + 16 MiB; 160 MiB at most) | CPU ns per byte over the smallest |")
print("|---|---|---|---|---|---|")
base = None
with open(os.path.join(out, "scaling.tsv")) as f:
    for line in f:
        size, rss = (int(v) for v in line.split())
        result = load(f"scale-{size}.json")[0]
        cpu = cpu_ms(result)
        limit = min(2 * size + 16 * 2**20, 160 * 2**20) / 2**20
        # The smallest reply's run is nearly all start-up; above it, the cost of each further byte.
        per_byte = "" if base is None else f"{(cpu - base[1]) * 1e6 / (size - base[0]):.1f}"
        base = base or (size, cpu)
        print(f"| {size:,} | {result['median'] * 1000:.0f} | {cpu:.0f} | {rss / 1024:.1f} | {limit:.0f} | {per_byte} |")
