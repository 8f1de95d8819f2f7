#!/usr/bin/env python3
"""Writes an accounts CSV for the benchmarks and the real-site checks.

Usage: make-csv.py COUNT PREFIX [--faulty N] [--fixed] > accounts.csv

COUNT accounts named PREFIX0, PREFIX1, ..., each with a password that meets the sites' default
policy. --faulty N spreads N faulty rows evenly through the file, in turn: a user name the site
already has (PREFIXtakenI: make those accounts first), an uninstalled lang, a password that breaks the policy and an unknown sign-in
method; --fixed writes the same rows mended (a fresh user name, lang en, a good password, auth
manual), as an operator would after the first run.
"""

import argparse
import csv
import sys

FAULTS = ("taken", "lang", "password", "auth")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("count", type=int)
    parser.add_argument("prefix")
    parser.add_argument("--faulty", type=int, default=0)
    parser.add_argument("--fixed", action="store_true")
    args = parser.parse_args()
    step = args.count // args.faulty if args.faulty else 0
    out = csv.writer(sys.stdout, lineterminator="\n")
    out.writerow(["username", "email", "firstname", "lastname", "password", "lang", "auth"])
    for i in range(args.count):
        name = f"{args.prefix}{i}"
        row = [name, f"{name}@example.org", f"Stu{i}", f"Dent, {i}", "Bulk-Pa55word", "", ""]
        if step and i % step == step // 2 and i // step < args.faulty:
            fault = FAULTS[(i // step) % len(FAULTS)]
            if fault == "taken":
                row[0] = name if args.fixed else f"{args.prefix}taken{i}"
            elif fault == "lang":
                row[5] = "en" if args.fixed else "xx"
            elif fault == "password":
                row[4] = "Bulk-Pa55word" if args.fixed else "weak"
            else:
                row[6] = "manual" if args.fixed else "saml2"
        out.writerow(row)


if __name__ == "__main__":
    main()
