#!/usr/bin/env python3
"""The three files' runs of run.sh as Markdown tables: medians, each round, and the ratios.

Usage: files-table.py ROWS RUNS.tsv LOAD_BEFORE LOAD_AFTER

ROWS is the rows of each file; RUNS.tsv has one line per run: round, who (program or importer), file
(a, b or c), wall s, site PHP CPU s, exit status, created, exists, refused, unknown, create calls,
lookup calls, other calls, HTTP requests, load average, site database CPU s (absent in older files). Accounts per second are the file's rows per
second of wall time, and the PHP CPU is per row of the file, whatever became of the row.
"""

import statistics
import sys

FILES = {"a": "(a) clean", "b": "(b) 1 % refused by the site", "c": "(c) 10 % already on the site"}
WHO = {"program": "moodle --accounts --jobs 16", "importer": "uploaduser.php"}
# Ratios of accounts/s: (what, numerator, denominator, the least that meets the target).
TARGETS = [
    ("program (b) / (a)", ("program", "b"), ("program", "a"), 0.80),
    ("program (c) / (a)", ("program", "c"), ("program", "a"), 0.80),
    ("program / importer, file (a)", ("program", "a"), ("importer", "a"), 3.0),
    ("program / importer, file (b)", ("program", "b"), ("importer", "b"), 3.0),
    ("program / importer, file (c)", ("program", "c"), ("importer", "c"), 3.0),
]


def read(path):
    runs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            cells = line.rstrip("\n").split("\t")
            runs.append({
                "round": int(cells[0]), "who": cells[1], "file": cells[2], "wall": float(cells[3]),
                "php": float(cells[4]), "status": cells[5], "counts": " / ".join(cells[6:10]),
                "calls": f"{cells[10]} / {cells[11]}" + (f" (+{cells[12]})" if cells[12] not in ("0", "") else ""),
                "requests": cells[13], "load": cells[14].split(" ")[0],
                "db": float(cells[15]) if len(cells) > 15 and cells[15] else None,
            })
            if cells[1] == "importer":  # it makes no web-service call
                runs[-1].update(calls="-", requests="-")
    return runs


def ms(seconds, rows):
    return "-" if seconds is None else f"{1000 * seconds / rows:.1f}"


def same_or_each(values):
    return values[0] if len(set(values)) == 1 else "; ".join(values)


def main():
    rows, path, before, after = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    runs = read(path)
    rounds = sorted({r["round"] for r in runs})
    print(f"{rows} rows per file, {len(rounds)} rounds, medians; load average (1, 5, 15 min) {before} before, "
          f"{after} after")
    print()
    print("| who | file | wall s | accounts/s | site PHP CPU ms/account | site DB CPU ms/account | exit "
          "| created / exists / refused / unknown | calls: create / lookup | HTTP requests |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    rate = {}
    for who in WHO:
        for file in FILES:
            these = [r for r in runs if r["who"] == who and r["file"] == file]
            if not these:
                continue
            wall = statistics.median(r["wall"] for r in these)
            php = statistics.median(r["php"] for r in these)
            dbs = [r["db"] for r in these if r["db"] is not None]
            db = statistics.median(dbs) if dbs else None
            rate[(who, file)] = rows / wall
            print(f"| {WHO[who]} | {FILES[file]} | {wall:.1f} | {rows / wall:.0f} | {1000 * php / rows:.1f} "
                  f"| {ms(db, rows)} | {same_or_each([r['status'] for r in these])} | {same_or_each([r['counts'] for r in these])} "
                  f"| {same_or_each([r['calls'] for r in these])} | {same_or_each([r['requests'] for r in these])} |")
    print()
    print("| round | who | file | wall s | accounts/s | site PHP CPU ms/account | site DB CPU ms/account | exit "
          "| created / exists / refused / unknown | calls: create / lookup | HTTP requests | load (1 min) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in runs:
        print(f"| {r['round']} | {WHO[r['who']]} | {r['file']} | {r['wall']:.1f} | {rows / r['wall']:.0f} "
              f"| {1000 * r['php'] / rows:.1f} | {ms(r['db'], rows)} | {r['status']} | {r['counts']} | {r['calls']} | {r['requests']} "
              f"| {r['load']} |")
    print()
    print("| ratio of accounts/s | medians | each round | target | met |")
    print("|---|---|---|---|---|")
    for name, top, bottom, least in TARGETS:
        if top not in rate or bottom not in rate:
            continue
        ratio = rate[top] / rate[bottom]
        each = []
        for n in rounds:
            walls = {(r["who"], r["file"]): r["wall"] for r in runs if r["round"] == n}
            if top in walls and bottom in walls:
                each.append(f"{walls[bottom] / walls[top]:.2f}")
        print(f"| {name} | {ratio:.2f} | {', '.join(each)} | >= {least:g} | {'yes' if ratio >= least else 'no'} |")


if __name__ == "__main__":
    main()
