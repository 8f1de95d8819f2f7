#!/usr/bin/env python3
"""Writes an accounts CSV for the benchmarks and the real-site checks.

Usage: make-csv.py COUNT PREFIX [--faulty N] [--fixed] [--site-refused N] [--only N] [--memberships N]
       > accounts.csv

COUNT accounts named PREFIX0, PREFIX1, ..., each with a password that meets the sites' default
policy. --faulty N spreads N faulty rows evenly through the file, in turn: a user name the site
already has (PREFIXtakenI: make those accounts first), an uninstalled lang, a password that breaks the policy and an unknown sign-in
method; --fixed writes the same rows mended (a fresh user name, lang en, a good password, auth
manual), as an operator would after the first run.

--site-refused N spreads N rows through the file that the program's own check passes and only the
site refuses, in turn: an uninstalled lang, a password that breaks the policy and an unknown
sign-in method (no taken user name: no account to make first). --only N writes only N of the COUNT
rows, spread evenly through the file and each the same as in the whole file: the accounts to put
on the site before the whole file runs, so that those rows find their account already there.
--memberships N adds the columns course1, group1 and cohort1 of the site's "Upload users": row i
is enrolled in the course benchm_c(i mod N), in its group "Group A", and in the cohort
benchm_coh(i mod N) (bench/bulk/memberships-fixture.php makes them).
"""

import argparse
import csv
import sys

FAULTS = ("taken", "lang", "password", "auth")
SITE_FAULTS = ("lang", "password", "auth")


def spread(count, n, i):
    """Whether row i is one of n rows spread evenly through count rows (the middle of each step)."""
    step = count // n if n else 0
    return bool(step) and i % step == step // 2 and i // step < n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("count", type=int)
    parser.add_argument("prefix")
    parser.add_argument("--faulty", type=int, default=0)
    parser.add_argument("--fixed", action="store_true")
    parser.add_argument("--site-refused", type=int, default=0)
    parser.add_argument("--only", type=int, default=0)
    parser.add_argument("--memberships", type=int, default=0)
    args = parser.parse_args()
    step = args.count // args.faulty if args.faulty else 0
    refused_step = args.count // args.site_refused if args.site_refused else 0
    out = csv.writer(sys.stdout, lineterminator="\n")
    out.writerow(["username", "email", "firstname", "lastname", "password", "lang", "auth"] +
                 (["course1", "group1", "cohort1"] if args.memberships else []))
    for i in range(args.count):
        name = f"{args.prefix}{i}"
        row = [name, f"{name}@example.org", f"Stu{i}", f"Dent, {i}", "Bulk-Pa55word", "", ""]
        if args.memberships:
            row += [f"benchm_c{i % args.memberships}", "Group A", f"benchm_coh{i % args.memberships}"]
        if args.only and not spread(args.count, args.only, i):
            continue
        if spread(args.count, args.site_refused, i):
            fault = SITE_FAULTS[(i // refused_step) % len(SITE_FAULTS)]
            if fault == "lang":
                row[5] = "xx"
            elif fault == "password":
                row[4] = "weak"
            else:
                row[6] = "saml2"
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
