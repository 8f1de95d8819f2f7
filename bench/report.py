"""Turns the measurements of bench/run.sh into Markdown tables, with the targets checked."""
import json
import os
import sys

out = sys.argv[1]


def load(name):
    with open(os.path.join(out, name)) as f:
        return json.load(f)["results"]


def cpu_ms(result):
    # This hyperfine keeps only the mean user and system time of the runs.
    return (result["user"] + result["system"]) * 1000


startup = {r["command"]: r for r in load("startup.json")}
extra = {}
with open(os.path.join(out, "startup.tsv")) as f:
    for line in f:
        name, rss, ir = line.rstrip("\n").split("\t")
        extra[name] = (int(rss or 0), int(ir or 0))

rows = []
for name, result in startup.items():
    rss, ir = extra.get(name, (0, 0))
    rows.append((name, result["median"] * 1000, cpu_ms(result), rss / 1024, ir / 1e6))
by_name = {r[0]: r for r in rows}
curl, floor = by_name["curl-cacert"], by_name["s_client"]

print("| command | median wall ms | mean CPU ms | peak MiB | instructions (M) | CPU / curl --cacert | CPU / s_client |")
print("|---|---|---|---|---|---|---|")
for name, wall, cpu, rss, ir in rows:
    print(f"| {name} | {wall:.1f} | {cpu:.1f} | {rss:.1f} | {ir:.1f} | {cpu / curl[2]:.2f} | {cpu / floor[2]:.2f} |")

targets = [
    ("CPU, system store: moodle <= 0.30 x curl's default", by_name["moodle-system"][2] / by_name["curl-system"][2], 0.30),
    ("CPU, CA file: moodle <= 1.0 x curl --cacert", by_name["moodle-cafile"][2] / curl[2], 1.0),
    ("CPU: moodle <= 1.35 x the s_client floor", by_name["moodle-cafile"][2] / floor[2], 1.35),
    ("wall: moodle <= curl", by_name["moodle-cafile"][1] / curl[1], 1.0),
    ("peak RSS: moodle <= curl", by_name["moodle-cafile"][3] / curl[3], 1.0),
]
print()
print("| target | ratio | limit | met |")
print("|---|---|---|---|")
for label, ratio, limit in targets:
    print(f"| {label} | {ratio:.2f} | {limit:.2f} | {'yes' if ratio <= limit else 'no'} |")

print()
print("| reply bytes | median wall ms | mean CPU ms | peak MiB | peak limit (2 x reply + 16 MiB) | ns per byte (CPU) |")
print("|---|---|---|---|---|---|")
with open(os.path.join(out, "scaling.tsv")) as f:
    for line in f:
        size, rss = line.split()
        result = load(f"scale-{size}.json")[0]
        cpu = cpu_ms(result)
        limit = (2 * int(size) + 16 * 2**20) / 2**20
        print(f"| {int(size):,} | {result['median'] * 1000:.0f} | {cpu:.0f} | {int(rss) / 1024:.1f} | {limit:.0f} "
              f"| {cpu * 1e6 / int(size):.1f} |")
