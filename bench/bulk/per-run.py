#!/usr/bin/env python3
"""The per-run loop the benchmark compares with: one run of moodle per CSV row, JOBS at a time.

Usage: per-run.py MOODLE JOBS ACCOUNTS.csv   (MOODLE_SITE and MOODLE_TOKEN in the environment)

Each row's values reach moodle as arguments of their own (no shell); the password, when the row has
one, through MOODLE_PASSWORD. Prints how many runs ended with status 0.
"""

import concurrent.futures
import csv
import os
import subprocess
import sys


def run(moodle, row):
    command = [moodle, "--username", row["username"], "--email", row["email"], "--first-name", row["firstname"],
               "--last-name", row["lastname"]]
    env = dict(os.environ, MOODLE_PASSWORD=row.get("password", ""))
    return subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def main():
    moodle, jobs, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(path, newline="", encoding="utf-8-sig") as f:
        rows = list(csv.DictReader(f))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        created = sum(pool.map(lambda row: run(moodle, row), rows))
    print(created)


if __name__ == "__main__":
    main()
