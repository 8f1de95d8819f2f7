#!/usr/bin/env python3
"""Provisions the accounts of a CSV file, one run of moodle per row, a few runs at a time.

Usage: provision-many.py [--jobs N] [--journal FILE] [--moodle PROGRAM] ACCOUNTS.csv

The CSV has the header username,email,firstname,lastname (quoted fields, commas and any UTF-8 in
them are fine). The site and the token come from the environment, as for moodle itself
(MOODLE_SITE, MOODLE_TOKEN or MOODLE_TOKEN_FILE); the site generates each account's password.
Each row's values reach moodle as arguments of their own: no shell ever reads them.

One line per row, in the CSV's order:
  created USERNAME id N            the site confirmed the account
  refused USERNAME: REASON         the site (or moodle) said no; nothing was created
  unknown USERNAME: check the site: REASON
                                   the request reached the site but its answer was lost

Every outcome is also appended to the journal (ACCOUNTS.csv.journal unless --journal says
otherwise). A second run on the same CSV skips the rows the journal records as created, and the
unknown ones too: check those on the site, then delete their line from the journal to try again.
Refused rows are tried again. The exit status is 0 when every row is created, else 2.
"""

import argparse
import concurrent.futures
import csv
import json
import os
import subprocess
import sys
import threading

FIELDS = ("username", "email", "firstname", "lastname")
# moodle says so when the request left but its answer did not come back: the account may exist.
MAY_HAVE_CREATED = "the site may have created the account"
EXISTS_NOW = "It exists now"


def read_rows(path):
    with open(path, newline="", encoding="utf-8-sig") as f:
        reader = csv.DictReader(f)
        missing = [name for name in FIELDS if name not in (reader.fieldnames or [])]
        if missing:
            sys.exit(f"provision-many: {path} lacks the column(s) {', '.join(missing)}")
        return [{name: (row[name] or "").strip() for name in FIELDS} for row in reader]


def read_journal(path):
    """The last outcome recorded for each user name."""
    outcomes = {}
    if os.path.exists(path):
        with open(path, newline="", encoding="utf-8") as f:
            for record in csv.reader(f, delimiter="\t"):
                if len(record) == 3:
                    outcomes[record[0]] = (record[1], record[2])
    return outcomes


def provision(program, row, token_file):
    """One run of moodle for `row`: (outcome, detail)."""
    if not row["username"] or not row["email"]:
        return "refused", "the row has no user name or no e-mail address"
    args = [program, "--username", row["username"], "--email", row["email"], "--first-name", row["firstname"],
            "--last-name", row["lastname"]]
    if token_file:
        args += ["--token-file", token_file]
    try:
        run = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "unknown", f"moodle did not finish ({e})"
    err = run.stderr.decode("utf-8", "replace")
    panic = err.split("\n", 1)[0]
    if run.returncode == 0:
        try:
            return "created", str(json.loads(run.stdout)[0]["id"])
        except (ValueError, LookupError, TypeError):
            return "created", "?"
    if EXISTS_NOW in err:  # created, but its reply could not be written
        return "created", err.split("its id is ", 1)[1].split(".", 1)[0] if "its id is " in err else "?"
    if run.returncode == 2 and MAY_HAVE_CREATED not in err:
        return "refused", panic
    return "unknown", panic or f"moodle ended with status {run.returncode}"


def line(username, outcome, detail):
    if outcome == "created":
        return f"created {username} id {detail}"
    if outcome == "unknown":
        return f"unknown {username}: check the site: {detail}"
    return f"refused {username}: {detail}"


def main():
    parser = argparse.ArgumentParser(description="Provision the accounts of a CSV file with moodle.")
    parser.add_argument("csv", help="the accounts: username,email,firstname,lastname")
    parser.add_argument("--jobs", type=int, default=4, help="runs at a time (default 4)")
    parser.add_argument("--journal", help="the outcomes file (default: CSV.journal)")
    parser.add_argument("--moodle", default="moodle", help="the program to run (default: moodle on PATH)")
    args = parser.parse_args()
    journal = args.journal or args.csv + ".journal"
    rows = read_rows(args.csv)
    before = read_journal(journal)
    lock = threading.Lock()

    def handle(row):
        recorded = before.get(row["username"])
        if recorded and recorded[0] == "created":
            return line(row["username"], "created", recorded[1]) + " (in the journal)", True
        if recorded and recorded[0] == "unknown":
            return (f"unknown {row['username']}: not tried again: check the site, then delete its line from "
                    f"{journal}", False)
        outcome, detail = provision(args.moodle, row, os.environ.get("MOODLE_TOKEN_FILE", ""))
        with lock, open(journal, "a", newline="", encoding="utf-8") as f:
            csv.writer(f, delimiter="\t", lineterminator="\n").writerow([row["username"], outcome, detail])
        return line(row["username"], outcome, detail), outcome == "created"

    all_created = True
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for text, created in pool.map(handle, rows):
            print(text, flush=True)
            all_created = all_created and created
    sys.exit(0 if all_created else 2)


if __name__ == "__main__":
    main()
