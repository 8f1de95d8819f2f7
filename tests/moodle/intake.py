"""The suite's intake part: enrolments, groups, cohorts and roles, on a real site and on the stand-in.

  - The courses, groups and cohorts come from scripts/moodle-sites/intake-fixture.php (the site's
    sample course math102 with "Section 1" and "Section 3", the cohort cohort1, a second course, a
    hidden one and one without manual enrolment), made before and removed after; the stand-in is
    seeded with the same ids.
  - Raw calls, the same on both: each writing function (first time, again, a faulty entry among good
    ones, each refusal measured), the look-ups, the creating functions, the token of a user without
    the capabilities, and the token of a user that lacks one capability at a time; then what both
    hold, read back (mdl_user_enrolments, mdl_role_assignments, mdl_groups_members,
    mdl_cohort_members against the stand-in's --holdings).
  - The program's --accounts with the membership columns: files in the shape of the site's sample
    files, a file naming a missing course, group, cohort or role (nothing sent), a token without each
    capability (each step's outcome as the site then holds it), and kill -9 at a random moment then a
    second run (every step held once, none sent again after it was done). These are skipped, saying
    why, while the program does not take the columns.
"""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

# Context levels as the site stores them.
LEVELS = {"10": "system", "40": "coursecat", "50": "course"}
# The levels each role may be assigned at, as the stock roles and setup-ws.php's have them.
ROLE_LEVELS = {"manager": ["system", "coursecat", "course"], "coursecreator": ["system", "coursecat"],
               "editingteacher": ["course"], "teacher": ["course"], "student": ["course"],
               "ws_intake_sysrole": ["system", "coursecat"]}
ASSIGNABLE = ["student", "teacher", "ws_intake_sysrole"]  # the token's role's "Allow role assignments"
# The capabilities of the token's role for the memberships (setup-ws.php's ws_intake), each taken away
# in turn from the lacking token's role; the cohort members need both of the pair gone.
LACKS = ["enrol/manual:enrol", "moodle/role:assign", "moodle/course:view", "moodle/course:managegroups",
         "moodle/cohort:assign", "moodle/cohort:assign,moodle/cohort:manage", "moodle/cohort:manage",
         "moodle/cohort:view", "moodle/cohort:view,moodle/cohort:manage",
         "moodle/course:viewparticipants,moodle/site:viewparticipants,moodle/course:enrolreview"]
NOSUCH = 99999999
KILLS = 3  # runs killed at a random moment, each then run again


def like(prefix):
    return prefix.replace("\\", "\\\\").replace("_", "\\_").replace("%", "\\%")


class IntakePart:
    """The intake part on one site. `suite` is the suite's module (its results, stand-in and runs)."""

    def __init__(self, site_pass, suite):
        self.p, self.site, self.suite = site_pass, site_pass.site, suite
        self.results = suite.RESULTS
        self.prefix = f"{site_pass.prefix}i"
        self.outdir = os.path.join(self.site.dir, "suite-tokens")

    def label(self, text):
        return self.p.label(f"intake: {text}")

    def check(self, text, ok, detail=""):
        return self.results.check(self.label(text), ok, detail)

    # The fixture, as an administrator makes it with the site's CLI.
    def fixture(self, *args):
        script = os.path.join(self.site.dir, "intake-fixture.php")
        shutil.copyfile(os.path.join(self.suite.ROOT, "scripts", "moodle-sites", "intake-fixture.php"), script)
        os.chmod(script, 0o644)
        result = self.site.php(script, f"--moodle={self.site.dir}/moodle", f"--outdir={self.outdir}", *args)
        if result.returncode != 0:
            raise RuntimeError(f"intake-fixture.php {' '.join(args)} on {self.site.name}: {result.stdout.strip()}")
        return result.stdout

    def tear_down(self):
        """What the fixture and the suite's runs left: run before the suite's bare clean-up of accounts."""
        return self.fixture("--teardown")

    def run(self):
        try:
            self.fixture("--setup")
            with open(os.path.join(self.outdir, "intake.json")) as f:
                self.fx = json.load(f)
            self.lacking = self.site.token("token-intake-lacking")
        except (RuntimeError, OSError, ValueError) as e:
            self.check("set-up", False, str(e))
            self.safe_tear_down()
            return
        with self.results.lock:
            self.results.secrets[f"<{self.site.name} token intake-lacking>"] = self.lacking
        self.folder = tempfile.mkdtemp(prefix="suite-intake-")
        self.seed_path = os.path.join(self.folder, "intake-seed.json")
        with open(self.seed_path, "w") as f:
            json.dump(self.seed(), f)
        try:
            self.raw_calls()
            reason = self.program_refuses_columns()
            if reason:
                print(f"skip {self.label('the program with the membership columns')}: {reason}", flush=True)
            else:
                self.sample_files()
                self.missing_names()
                self.lacking_capabilities()
                self.killed_runs()
        finally:
            self.safe_tear_down()
            shutil.rmtree(self.folder, ignore_errors=True)

    def safe_tear_down(self):
        try:
            self.tear_down()
        except RuntimeError as e:
            self.check("tear-down", False, str(e))

    def seed(self):
        fx = self.fx
        courses = [{"id": cid, "shortname": name, "fullname": f"Suite intake {name}", "idnumber": f"suiteix-{name}",
                    "categoryid": fx["category"], "visible": name != "suiteix_hidden",
                    "manual": "none" if name == "suiteix_nomanual" else "enabled"}
                   for name, cid in fx["courses"].items()]
        groups = [{"id": gid, "courseid": fx["courses"][key.split("/", 1)[0]], "name": key.split("/", 1)[1]}
                  for key, gid in fx["groups"].items()]
        cohorts = [{"id": cid, "idnumber": idnumber, "name": f"suiteix {idnumber}"}
                   for idnumber, cid in fx["cohorts"].items()]
        roles = {name: {"id": rid, "levels": ROLE_LEVELS.get(name, [])} for name, rid in fx["roles"].items()}
        category = {"id": fx["category"], "idnumber": fx["categoryidnumber"], "name": fx["categoryname"]}
        return {"categories": [category], "courses": courses,
                "groups": groups, "cohorts": cohorts, "roles": roles, "assignable": ASSIGNABLE}

    def standin(self, holdings):
        return self.suite.Standin(self.site, self.p.tokens, debug=False,
                                  extra=["--memberships", self.seed_path, "--holdings", holdings])

    # What each side holds, as (user name, ...) tuples.
    def real_holdings(self, prefix):
        pattern = like(prefix)
        site = self.site
        enrolments = site.sql(
            "SELECT u.username, c.shortname, ue.status, ue.timestart, ue.timeend FROM mdl_user_enrolments ue "
            "JOIN mdl_enrol e ON e.id = ue.enrolid JOIN mdl_course c ON c.id = e.courseid "
            f"JOIN mdl_user u ON u.id = ue.userid WHERE u.username LIKE '{pattern}%'")
        roles = site.sql(
            "SELECT u.username, r.shortname, x.contextlevel, x.instanceid FROM mdl_role_assignments ra "
            "JOIN mdl_user u ON u.id = ra.userid JOIN mdl_role r ON r.id = ra.roleid "
            f"JOIN mdl_context x ON x.id = ra.contextid WHERE u.username LIKE '{pattern}%'")
        groups = site.sql(
            "SELECT u.username, c.shortname, g.name FROM mdl_groups_members m JOIN mdl_groups g ON g.id = m.groupid "
            "JOIN mdl_course c ON c.id = g.courseid JOIN mdl_user u ON u.id = m.userid "
            f"WHERE u.username LIKE '{pattern}%'")
        cohorts = site.sql(
            "SELECT u.username, h.idnumber FROM mdl_cohort_members m JOIN mdl_cohort h ON h.id = m.cohortid "
            f"JOIN mdl_user u ON u.id = m.userid WHERE u.username LIKE '{pattern}%'")
        courses = {str(cid): name for name, cid in self.fx["courses"].items()}
        place = lambda level, instance: courses.get(instance, instance) if level == "50" else (  # noqa: E731
            "category" if level == "40" else "")
        return {"enrolments": sorted((u, c, int(s), int(a), int(b)) for u, c, s, a, b in enrolments),
                "roles": sorted((u, r, LEVELS.get(level, level), place(level, i)) for u, r, level, i in roles),
                "groups": sorted(tuple(row) for row in groups), "cohorts": sorted(tuple(row) for row in cohorts)}

    def standin_holdings(self, path, prefix):
        with open(path) as f:
            held = json.load(f)
        names = {uid: name for name, uid in held["accounts"].items() if name.startswith(prefix)}
        courses = {cid: name for name, cid in self.fx["courses"].items()}
        groups = {g["id"]: (courses.get(g["courseid"], str(g["courseid"])), g["name"]) for g in held["groups"]}
        cohorts = {c["id"]: c["idnumber"] for c in held["cohorts"]}
        roles = {rid: name for name, rid in self.fx["roles"].items()}
        place = {"course": lambda i: courses.get(i, str(i)), "coursecat": lambda i: "category", "system": lambda i: ""}
        return {"enrolments": sorted((names[e["userid"]], courses[e["courseid"]], e["status"], e["timestart"],
                                      e["timeend"]) for e in held["enrolments"] if e["userid"] in names),
                "roles": sorted((names[r["userid"]], roles.get(r["roleid"], str(r["roleid"])), r["contextlevel"],
                                 place[r["contextlevel"]](r["instanceid"]))
                                for r in held["role_assignments"] if r["userid"] in names),
                "groups": sorted((names[m["userid"]], *groups[m["groupid"]]) for m in held["group_members"]
                                 if m["userid"] in names),
                "cohorts": sorted((names[m["userid"]], cohorts[m["cohortid"]]) for m in held["cohort_members"]
                                  if m["userid"] in names)}

    # Raw calls on both.
    def post(self, base, token, function, params):
        form = [("wstoken", token), ("wsfunction", function), ("moodlewsrestformat", "json")] + list(params)
        return self.p.raw(base, form)

    def raw_calls(self):
        holdings = os.path.join(self.folder, "intake-raw-holdings.json")
        standin = self.standin(holdings)
        try:
            self.raw_battery(standin, holdings)
        finally:
            standin.stop()

    def raw_battery(self, standin, holdings):
        fx, tokens = self.fx, self.p.tokens
        prefix = f"{self.prefix}r"
        names = [f"{prefix}{n}" for n in range(6)]
        ids = {}  # side -> user name -> id
        for side, base in (("real", self.site.base), ("standin", standin.base)):
            reply = self.p.raw(base, self.suite.wire.accounts_form(tokens["good"], [self.p.account(n) for n in names]))
            try:
                ids[side] = {a["username"]: a["id"] for a in json.loads(reply.body)}
            except (ValueError, TypeError, KeyError):
                self.check("raw calls: the accounts made", False, f"{side}: {reply}")
                return
        course, second = fx["courses"]["math102"], fx["courses"]["suiteix_second"]
        hidden, nomanual = fx["courses"]["suiteix_hidden"], fx["courses"]["suiteix_nomanual"]
        section1, section3 = fx["groups"]["math102/Section 1"], fx["groups"]["math102/Section 3"]
        role = fx["roles"]
        student, teacher, sysrole = role["student"], role["teacher"], role["ws_intake_sysrole"]

        def enrol(*entries):
            out = []
            for n, (user, course_id, role_id, *more) in enumerate(entries):
                out += [(f"enrolments[{n}][roleid]", str(role_id)), (f"enrolments[{n}][userid]", user),
                        (f"enrolments[{n}][courseid]", str(course_id))]
                out += [(f"enrolments[{n}][{k}]", str(v)) for k, v in (more[0] if more else {}).items()]
            return "enrol_manual_enrol_users", out

        def group(*entries):
            return "core_group_add_group_members", [p for n, (user, gid) in enumerate(entries) for p in (
                (f"members[{n}][groupid]", str(gid)), (f"members[{n}][userid]", user))]

        def cohort(*entries):
            return "core_cohort_add_cohort_members", [p for n, (ct, cv, ut, uv) in enumerate(entries) for p in (
                (f"members[{n}][cohorttype][type]", ct), (f"members[{n}][cohorttype][value]", str(cv)),
                (f"members[{n}][usertype][type]", ut), (f"members[{n}][usertype][value]", uv))]

        def assign(*entries):
            return "core_role_assign_roles", [p for n, (user, rid, level, instance) in enumerate(entries) for p in (
                (f"assignments[{n}][roleid]", str(rid)), (f"assignments[{n}][userid]", user),
                (f"assignments[{n}][contextlevel]", level), (f"assignments[{n}][instanceid]", str(instance)))]

        # User names in a call stand for their ids ("#NAME"), or for themselves.
        u = {n: f"#{name}" for n, name in enumerate(names)}
        cases = [
            ("enrol", enrol((u[0], course, student))),
            ("enrol again", enrol((u[0], course, student))),
            ("enrol: an unknown course between two good entries", enrol((u[1], course, student),
                                                                        (u[1], NOSUCH, student),
                                                                        (u[2], course, student))),
            ("enrol: a role the token's role may not assign", enrol((u[1], course, role["editingteacher"]))),
            ("enrol: an unknown role", enrol((u[1], course, NOSUCH))),
            ("enrol: a role not for courses", enrol((u[1], course, sysrole))),
            ("enrol: a course without manual enrolment", enrol((u[1], nomanual, student))),
            ("enrol: a hidden course", enrol((u[1], hidden, student))),
            ("enrol: an unknown user", enrol((str(NOSUCH), course, student))),
            ("enrol: suspended, with dates", enrol((u[1], course, student, {"timestart": 1893456000,
                                                                              "timeend": 1924992000, "suspend": 1}))),
            ("enrol: two courses, another role", enrol((u[2], course, teacher), (u[2], second, student))),
            ("group", group((u[0], section1))),
            ("group again", group((u[0], section1))),
            ("group: a user not enrolled between two good ones", group((u[1], section3), (u[3], section1),
                                                                       (u[2], section3))),
            ("group: an unknown group", group((u[1], NOSUCH))),
            ("group: an unknown user", group((str(NOSUCH), section1))),
            ("group: a user enrolled suspended", group((u[1], section3))),
            ("enrol again without dates", enrol((u[1], course, student))),
            ("cohort: by idnumber and user name, again, and each fault",
             cohort(("idnumber", "cohort1", "username", names[0]), ("idnumber", "cohort1", "username", names[0]),
                    ("idnumber", "suiteix_nosuch", "username", names[1]), ("id", fx["cohorts"]["cohort1"],
                                                                          "username", f"{prefix}nosuch"),
                    ("name", "x", "username", names[1]), ("id", fx["cohorts"]["cohort1"], "idnumber", "x"),
                    ("idnumber", "COHORT1", "username", names[1]), ("id", fx["cohorts"]["cohort1"], "id", u[1]))),
            ("role in the system", assign((u[0], sysrole, "system", 0))),
            ("role in the system again", assign((u[0], sysrole, "system", 0))),
            ("role in the category", assign((u[1], sysrole, "coursecat", fx["category"]))),
            ("role: student in the system between two good ones", assign((u[2], sysrole, "system", 0),
                                                                          (u[2], student, "system", 0),
                                                                          (u[3], sysrole, "system", 0))),
            ("role: manager (not assignable by the token's role)", assign((u[2], role["manager"], "system", 0))),
            ("role: an unknown category", assign((u[2], sysrole, "coursecat", NOSUCH))),
            ("role: an unknown user", assign((str(NOSUCH), sysrole, "system", 0))),
            ("nocap: enrol", enrol((u[4], course, student)), "nocap"),
            ("nocap: group", group((u[0], section3)), "nocap"),
            ("nocap: cohort", cohort(("idnumber", "cohort1", "username", names[4])), "nocap"),
            ("nocap: role", assign((u[4], sysrole, "system", 0)), "nocap"),
        ]
        looks = [
            ("courses by short name", "core_course_get_courses_by_field", [("field", "shortname"), ("value", "math102")]),
            ("courses by short name, hidden", "core_course_get_courses_by_field",
             [("field", "shortname"), ("value", "suiteix_hidden")]),
            ("courses by short name, unknown", "core_course_get_courses_by_field",
             [("field", "shortname"), ("value", "suiteix_nosuch")]),
            ("courses by short name, another case", "core_course_get_courses_by_field",
             [("field", "shortname"), ("value", "MATH102")]),
            ("courses by ids", "core_course_get_courses_by_field", [("field", "ids"), ("value", f"{course},{second}")]),
            ("courses by ids, one unknown", "core_course_get_courses_by_field",
             [("field", "ids"), ("value", f"{course},{NOSUCH}")]),
            ("a course's groups", "core_group_get_course_groups", [("courseid", str(course))]),
            ("a hidden course's groups", "core_group_get_course_groups", [("courseid", str(hidden))]),
            ("an unknown course's groups", "core_group_get_course_groups", [("courseid", str(NOSUCH))]),
            ("cohorts by id", "core_cohort_get_cohorts", [("cohortids[0]", str(fx["cohorts"]["cohort1"]))]),
            ("cohorts, an unknown id", "core_cohort_get_cohorts", [("cohortids[0]", str(NOSUCH))]),
            ("cohorts searched", "core_cohort_search_cohorts",
             [("query", "cohort1"), ("context[contextid]", "1"), ("includes", "all")]),
            ("cohort members", "core_cohort_get_cohort_members", [("cohortids[0]", str(fx["cohorts"]["cohort1"]))]),
            ("cohort members, an unknown cohort", "core_cohort_get_cohort_members", [("cohortids[0]", str(NOSUCH))]),
            ("group members", "core_group_get_group_members", [("groupids[0]", str(section1)),
                                                              ("groupids[1]", str(section3))]),
            ("group members, an unknown group", "core_group_get_group_members", [("groupids[0]", str(NOSUCH))]),
            ("enrolled users", "core_enrol_get_enrolled_users",
             [("courseid", str(course)), ("options[0][name]", "userfields"), ("options[0][value]", "id"),
              ("options[1][name]", "userfields"), ("options[1][value]", "username"),
              ("options[2][name]", "userfields"), ("options[2][value]", "roles")]),
            ("enrolled users, active only", "core_enrol_get_enrolled_users",
             [("courseid", str(course)), ("options[0][name]", "onlyactive"), ("options[0][value]", "1"),
              ("options[1][name]", "userfields"), ("options[1][value]", "id")]),
            ("a hidden course's enrolled users", "core_enrol_get_enrolled_users", [("courseid", str(hidden))]),
            ("a category by id", "core_course_get_categories",
             [("criteria[0][key]", "id"), ("criteria[0][value]", str(fx["category"]))]),
            ("a category by name", "core_course_get_categories",
             [("criteria[0][key]", "name"), ("criteria[0][value]", fx["categoryname"])]),
            ("a category by idnumber (the token may not manage categories)", "core_course_get_categories",
             [("criteria[0][key]", "idnumber"), ("criteria[0][value]", "suiteix_nosuch")]),
            ("an unknown category", "core_course_get_categories",
             [("criteria[0][key]", "id"), ("criteria[0][value]", str(NOSUCH))]),
            ("create a group", "core_group_create_groups",
             [("groups[0][courseid]", str(course)), ("groups[0][name]", f" {prefix} group "),
              ("groups[0][description]", "")]),
            ("create the group again", "core_group_create_groups",
             [("groups[0][courseid]", str(course)), ("groups[0][name]", f"{prefix} group"),
              ("groups[0][description]", "")]),
            ("create a group in the hidden course", "core_group_create_groups",
             [("groups[0][courseid]", str(hidden)), ("groups[0][name]", f"{prefix} group"),
              ("groups[0][description]", "")]),
            ("create a group without a description", "core_group_create_groups",
             [("groups[0][courseid]", str(second)), ("groups[0][name]", f"{prefix} group")]),
            ("create a cohort", "core_cohort_create_cohorts",
             [("cohorts[0][categorytype][type]", "system"), ("cohorts[0][categorytype][value]", ""),
              ("cohorts[0][name]", f"{prefix} cohort"), ("cohorts[0][idnumber]", f"{prefix}c"),
              ("cohorts[0][description]", "")]),
            ("create the cohort again", "core_cohort_create_cohorts",
             [("cohorts[0][categorytype][type]", "system"), ("cohorts[0][categorytype][value]", ""),
              ("cohorts[0][name]", f"{prefix} cohort"), ("cohorts[0][idnumber]", f"{prefix}c"),
              ("cohorts[0][description]", "")]),
            ("create a cohort in an unknown category", "core_cohort_create_cohorts",
             [("cohorts[0][categorytype][type]", "idnumber"), ("cohorts[0][categorytype][value]", "suiteix_nosuch"),
              ("cohorts[0][name]", f"{prefix} cohort 2"), ("cohorts[0][idnumber]", f"{prefix}c2")]),
        ]
        for name, (function, params), *token in cases:
            self.compare(name, standin, ids, tokens[token[0] if token else "good"], function, params)
        for name, function, params in looks:
            self.compare(name, standin, ids, tokens["good"], function, params)
        # The token whose role lacks one capability (or a pair) at a time, on every function.
        battery = [("enrol", *enrol((u[5], course, student))), ("group", *group((u[5], section1))),
                   ("cohort", *cohort(("idnumber", "suiteix_cohort2", "username", names[5]))),
                   ("role", *assign((u[5], sysrole, "system", 0)))] + \
                  [(name, function, params) for name, function, params in looks if not name.startswith("create")]
        for lack in LACKS:
            self.fixture(f"--lack={lack}")
            for name, function, params in battery:
                self.compare(f"without {lack}: {name}", standin, ids, self.lacking, function, params,
                             standin_path="lacks/" + urllib_quote(lack) + "/", standin_token=tokens["good"])
        self.fixture("--lack=")
        real, fake = self.real_holdings(prefix), self.standin_holdings(holdings, prefix)
        self.check("raw calls: what both hold afterwards", real == fake and real["enrolments"],
                   f"\n  real site: {real}\n  stand-in:  {fake}")

    def compare(self, name, standin, ids, token, function, params, standin_path="", standin_token=None):
        """One call on both, user names (#NAME) put in as each side's ids; the replies compared with the
        ids of accounts as names, and by what a client reads of the look-ups."""
        replies = []
        for side, base, side_token in (("real", self.site.base, token),
                                       ("standin", standin.base + standin_path, standin_token or token)):
            sent = [(k, str(ids[side][v[1:]]) if v.startswith("#") else v) for k, v in params]
            reply = self.post(base, side_token, function, sent)
            replies.append((reply.status, self.view(function, reply.body, {v: k for k, v in ids[side].items()})))
        self.check(f"raw: {name}", replies[0] == replies[1],
                   "the stand-in's reply differs:" + self.suite.show(replies[0], replies[1]))

    def view(self, function, body, names):
        """What a client reads of a reply: ids of accounts as their names; of course and group records the
        members that matter; of an exception without errorcode its class alone (its message holds a path)."""
        try:
            value = json.loads(body)
        except ValueError:
            return body.decode("utf-8", "replace")
        user = lambda uid: names.get(uid, uid)  # noqa: E731
        if isinstance(value, dict) and "exception" in value:
            if "errorcode" not in value:
                return {"exception": value["exception"], "message": value["message"] if value["exception"] == "Error"
                        else "(a message of the site's own code)"}
            message = re.sub(r"user \((\d+)\)", lambda m: f"user ({user(int(m.group(1)))})", value["message"])
            return dict(value, message=message)
        if function == "core_course_get_courses_by_field":
            # Without moodle/course:view the site lists the short record, without "visible".
            return {"courses": [(c["id"], c["shortname"], c.get("visible")) for c in value["courses"]],
                    "warnings": value["warnings"]}
        if function in ("core_group_get_course_groups", "core_group_create_groups"):
            return [(g["courseid"], g["name"], g["idnumber"]) for g in value]
        if function in ("core_cohort_get_cohorts", "core_cohort_create_cohorts"):
            return [(c["name"], c["idnumber"], c["visible"]) for c in value]
        if function == "core_course_get_categories":
            return [(c["id"], c["name"], c.get("idnumber"), c["parent"], c["coursecount"]) for c in value]
        if function == "core_cohort_search_cohorts":
            return [(c["name"], c["idnumber"]) for c in value["cohorts"] if c["name"].startswith("suiteix ")]
        if function in ("core_cohort_get_cohort_members", "core_group_get_group_members"):
            return [{k: sorted(user(i) for i in v) if k == "userids" else v for k, v in m.items()} for m in value]
        if function == "core_enrol_get_enrolled_users":
            return sorted((user(e["id"]), sorted(r["shortname"] for r in e.get("roles", []))) for e in value)
        return value

    # The program.
    def program_refuses_columns(self):
        """Why the program does not take the membership columns yet (its --check of a file holding them
        refuses it), or None when it takes them."""
        path = os.path.join(self.folder, "intake-probe.csv")
        with open(path, "w") as f:
            f.write("username,password,firstname,lastname,email,course1,group1\n"
                    "probe,Probe!123aA,Probe,Probe,probe@example.com,math102,Section 1\n")
        argv = [self.p.binary, "--check", "--accounts", path, *self.role_options()]
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=60, env={"PATH": "/usr/bin:/bin"})
        if result.returncode == 0:
            return None
        first = (result.stderr.decode("utf-8", "replace").strip().splitlines() or ["(nothing)"])[0]
        return f"its --check of a file with course1 and group1 exits {result.returncode}: {first}"

    def role_options(self):
        roles = self.fx["roles"]
        return ["--role", f"student={roles['student']}", "--role", f"teacher={roles['teacher']}",
                "--role", f"ws_intake_sysrole={roles['ws_intake_sysrole']}", "--default-role", "student"]

    def rows(self, prefix, count, **cells):
        """`count` rows of the sample files' shape; a cell may be a function of the row's number."""
        out = []
        for n in range(count):
            name = f"{prefix}{n}"
            row = {"username": name, "password": self.p.passwords["good"], "firstname": "Ana", "lastname": "Pop",
                   "email": f"{name}@example.com"}
            row.update({k: v(n) if callable(v) else v for k, v in cells.items()})
            out.append(row)
        return out

    def run_file(self, base, token, rows, journal, extra=()):
        """A run of --accounts: exit status, the JSON lines by user name (the last one of each), stderr."""
        argv, env = self.suite.accounts_run(self.p.binary, self.site.ca, base, token, rows, journal,
                                            [*self.role_options(), *extra])
        try:
            result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=4 * self.suite.RUN_LIMIT)
        except subprocess.TimeoutExpired:
            return -1, {}, "(the program did not end in time)"
        return result.returncode, json_lines(result.stdout), result.stderr.decode("utf-8", "replace")

    def both(self, name, rows, token_real=None, standin_path="", extra=(), expect=None):
        """The same file run on the site and on the stand-in: exit status, each account's steps and what
        each side then holds must agree, and (with `expect`) be what the file asks for."""
        prefix = rows[0]["username"][:-1]
        holdings = os.path.join(self.folder, f"intake-{prefix}-holdings.json")
        standin = self.standin(holdings)
        try:
            real = self.run_file(self.site.base, token_real or self.p.tokens["good"], rows,
                                 os.path.join(self.folder, f"{prefix}-real.journal"), extra)
            fake = self.run_file(standin.base + standin_path, self.p.tokens["good"], rows,
                                 os.path.join(self.folder, f"{prefix}-standin.journal"), extra)
        finally:
            standin.stop()
        held_real, held_fake = self.real_holdings(prefix), self.standin_holdings(holdings, prefix)
        steps = lambda lines: {u: [(s.get("step"), s.get("outcome")) for s in line.get("steps", [])]  # noqa: E731
                               for u, line in lines.items()}
        problems = []
        if (real[0], steps(real[1])) != (fake[0], steps(fake[1])):
            problems.append("the runs differ:" + self.suite.show((real[0], steps(real[1])), (fake[0], steps(fake[1]))))
        if held_real != held_fake:
            problems.append("what they hold differs:" + self.suite.show([held_real], [held_fake]))
        problems += steps_against_holdings(real[1], held_real)
        if expect is not None:
            status, wanted = expect
            if real[0] != status:
                problems.append(f"exit status {real[0]}, not {status}")
            for key, tuples in wanted.items():
                if held_real[key] != sorted(tuples):
                    problems.append(f"{key}: {held_real[key]}, not {sorted(tuples)}")
        self.check(name, not problems, "; ".join(problems) + f"\n      stderr: {real[2].strip()[-1500:]}")
        return real, held_real

    def sample_files(self):
        prefix = f"{self.prefix}s"
        groups = ["Section 1", "Section 3"]
        rows = self.rows(prefix, 4, course1="math102", group1=lambda n: groups[n % 2])
        self.both("the sample file's shape (course1, group1): enrolled as students, in their groups", rows,
                  expect=(0, {"enrolments": [(r["username"], "math102", 0, 0, 0) for r in rows],
                              "roles": [(r["username"], "student", "course", "math102") for r in rows],
                              "groups": [(r["username"], "math102", r["group1"]) for r in rows], "cohorts": []}))
        prefix = f"{self.prefix}c"
        rows = self.rows(prefix, 3, cohort1="cohort1")
        self.both("the sample cohorts file's shape (cohort1): in the cohort", rows,
                  expect=(0, {"enrolments": [], "roles": [], "groups": [],
                              "cohorts": [(r["username"], "cohort1") for r in rows]}))
        prefix = f"{self.prefix}a"
        rows = self.rows(prefix, 3, course1="math102", role1="teacher", enroltimestart1="1893456000",
                         enrolperiod1="30", course2="suiteix_second", type2="1",
                         enrolstatus2="1", group2="Section 1", cohort1=str(self.fx["cohorts"]["suiteix_cohort2"]),
                         sysrole1="ws_intake_sysrole", category1=str(self.fx["category"]),
                         categoryrole1="ws_intake_sysrole")
        start, end = 1893456000, 1893456000 + 30 * 86400
        self.both("every column: a role by name with a start and a period, a legacy type, a suspended enrolment, "
                  "a cohort by id, a system role, a category role", rows, expect=(0, {
                      "enrolments": [(r["username"], *e) for r in rows
                                     for e in (("math102", 0, start, end), ("suiteix_second", 1, 0, 0))],
                      "roles": [(r["username"], *x) for r in rows for x in (
                          ("teacher", "course", "math102"), ("student", "course", "suiteix_second"),
                          ("ws_intake_sysrole", "system", ""), ("ws_intake_sysrole", "coursecat", "category"))],
                      "groups": [(r["username"], "suiteix_second", "Section 1") for r in rows],
                      "cohorts": [(r["username"], "suiteix_cohort2") for r in rows]}))

    def missing_names(self):
        faults = {"course": dict(course1="suiteix_nosuch"), "group": dict(course1="math102", group1="Section 9"),
                  "cohort": dict(cohort1="suiteix_nosuchcohort"), "role": dict(course1="math102", role1="nosuchrole"),
                  "system role": dict(sysrole1="nosuchrole")}
        for n, (what, cells) in enumerate(faults.items()):
            prefix = f"{self.prefix}m{n}"
            rows = self.rows(prefix, 3, course1="math102", group1="Section 1")
            rows[1].update(cells)
            for row in rows:
                for key in {k for r in rows for k in r}:
                    row.setdefault(key, "")
            self.both(f"a {what} that does not exist: refused, nothing of the file sent", rows,
                      expect=(2, {"enrolments": [], "roles": [], "groups": [], "cohorts": []}))
            held = self.site.accounts(prefix)
            self.check(f"a {what} that does not exist: no account made", not held, f"mdl_user holds {sorted(held)}")

    def lacking_capabilities(self):
        for n, lack in enumerate(LACKS):
            self.fixture(f"--lack={lack}")
            prefix = f"{self.prefix}k{n}"
            rows = self.rows(prefix, 2, course1="math102", group1="Section 1", cohort1="cohort1",
                             sysrole1="ws_intake_sysrole")
            (status, _, _), _ = self.both(f"a token without {lack}: each step as the site holds it", rows,
                                          token_real=self.lacking, standin_path="lacks/" + urllib_quote(lack) + "/")
            if lack not in ("moodle/course:viewparticipants,moodle/site:viewparticipants,moodle/course:enrolreview",
                            "moodle/cohort:assign", "moodle/cohort:manage", "moodle/cohort:view"):
                self.check(f"a token without {lack}: the run does not end well", status != 0, f"exit {status}")
        self.fixture("--lack=")

    def killed_runs(self):
        groups = ["Section 1", "Section 3"]
        for n in range(KILLS):
            prefix = f"{self.prefix}x{n}"
            rows = self.rows(prefix, 60, course1="math102", group1=lambda i: groups[i % 2], cohort1="cohort1",
                             sysrole1="ws_intake_sysrole")
            journal = os.path.join(self.folder, f"{prefix}.journal")
            argv, env = self.suite.accounts_run(self.p.binary, self.site.ca, self.site.base, self.p.tokens["good"],
                                                rows, journal, [*self.role_options(), "--jobs", "4", "--batch", "5"])
            lines = random.randint(2, 40)
            process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + self.suite.RUN_LIMIT
            while process.poll() is None and time.monotonic() < deadline and journal_length(journal) < lines:
                time.sleep(0.005)
            killed = process.poll() is None
            if killed:
                process.send_signal(signal.SIGKILL)
            process.wait()
            status, out, err = self.run_file(self.site.base, self.p.tokens["good"], rows, journal,
                                             ["--jobs", "4", "--batch", "5"])
            held = self.real_holdings(prefix)
            wanted = {"enrolments": [(r["username"], "math102", 0, 0, 0) for r in rows],
                      "roles": sorted([(r["username"], "student", "course", "math102") for r in rows] +
                                      [(r["username"], "ws_intake_sysrole", "system", "") for r in rows]),
                      "groups": [(r["username"], "math102", r["group1"]) for r in rows],
                      "cohorts": [(r["username"], "cohort1") for r in rows]}
            problems = [f"{key}: {len(held[key])} rows, not {len(v)}; missing {sorted(set(v) - set(held[key]))[:5]}, "
                        f"extra {sorted(set(held[key]) - set(v))[:5]}" for key, v in wanted.items()
                        if held[key] != sorted(v)]
            if status != 0:
                problems.append(f"the second run exits {status}")
            problems += resent_after_done(journal)
            self.check(f"kill -9 after {lines} journal lines{'' if killed else ' (the run had ended)'}, then a "
                       "second run: every step held once, none sent again once done", not problems,
                       "; ".join(problems) + f"\n      stderr: {err.strip()[-1500:]}")


def urllib_quote(text):
    """Capabilities as a path segment of the stand-in's /lacks/: their slashes percent-encoded."""
    return urllib.parse.quote(text, safe=",:")


def json_lines(out):
    """The JSON lines of a run by user name: the last line of each account (its steps, once settled)."""
    lines = {}
    for line in out.decode("utf-8", "replace").splitlines():
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict) and "username" in value:
            if "steps" in value or value["username"] not in lines:
                lines[value["username"]] = value
    return lines


def steps_against_holdings(lines, held):
    """What the site holds against what each account's steps say: a step done must be held, a step
    refused must not."""
    problems = []
    for username, line in lines.items():
        for step in line.get("steps", []):
            kind, outcome = step.get("step"), step.get("outcome")
            if outcome not in ("done", "refused"):
                continue
            if kind == "enrol":
                present = any(e[:2] == (username, step.get("course")) for e in held["enrolments"])
            elif kind == "group":
                present = (username, step.get("course"), step.get("group")) in held["groups"]
            elif kind == "cohort":
                present = any(c[0] == username for c in held["cohorts"])
            elif kind == "role":
                present = any(r[:2] == (username, step.get("role")) and r[2] != "course" for r in held["roles"])
            else:
                problems.append(f"{username}: a step of an unknown kind {step}")
                continue
            if present != (outcome == "done"):
                problems.append(f"{username}: step {step} but the site {'holds' if present else 'lacks'} it")
    return problems


def journal_length(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def resent_after_done(path):
    """Step keys the journal records as sent again after their outcome was done."""
    done, problems = set(), []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                value = json.loads(line)
            except ValueError:
                continue  # a line cut short by kill -9
            if not isinstance(value, dict) or "step" not in value:
                continue
            key = (value.get("username"), value["step"])
            if value.get("sending") and key in done:
                problems.append(f"{key} sent again after it was done")
            elif value.get("outcome") == "done":
                done.add(key)
    return problems[:10]


