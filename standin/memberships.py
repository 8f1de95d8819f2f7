"""The stand-in site's courses, groups, cohorts and roles, and the web-service functions over them.

What each function takes and answers is what the real 4.5 and 5.0 sites did when measured
(docs/site-facts-memberships.md):
  - enrol_manual_enrol_users, core_group_add_group_members, core_role_assign_roles,
    core_group_create_groups and core_cohort_create_cohorts are one transaction a call: the first
    faulty entry refuses the whole call with its exception, and nothing of the call is written;
  - core_cohort_add_cohort_members writes every good member and gives each bad one a warning
    (codes "1" a member type it does not take, "2" no such cohort or user, "3" already a member),
    without index or item id;
  - an enrolment sent again is rewritten from the entry (status from suspend, dates from timestart
    and timeend, each 0 when absent); another role adds a role assignment;
  - every writing call answers null (cohort members: the warnings), the same when sent again;
  - a capability is checked where the sites check it: course-level functions first let the token's
    user into the course (requireloginerror for an enrolment, errorcoursecontextnotvalid otherwise),
    cohort functions check in each cohort found (an unknown cohort needs no capability, a member
    already there gets its warning), and a course the token's user may not enter is listed with its
    short record;
  - core_course_get_categories finds a category by idnumber only for a user who may manage
    categories (criteriaerror otherwise), which the token's user may not, as on the test sites.

The state comes from a JSON file (--memberships FILE) or, without one, from SAMPLE below: the site's
own sample upload files name the course math102, its groups "Section 1" and "Section 3", and the cohort
cohort1. The file's shape is SAMPLE's: "courses" (id, shortname, fullname, idnumber, categoryid,
"visible" false for a course the token's user may not see, "manual" "enabled" / "disabled" / "none"),
"groups" (id, courseid, name, idnumber), "cohorts" (id, idnumber, name, categoryid or none for the
system), "categories" (id, idnumber, name), "roles" (short name -> id and the context levels it may be
assigned at) and "assignable" (the short names the token's role may hand out).
With --holdings FILE the stand-in writes everything it holds (accounts by user name and id,
enrolments, role assignments, group and cohort members, groups and cohorts) to FILE after each
change, as JSON, for tests to read back as they read mdl_user_enrolments and the like on a real site.
"""

import copy
import json
import os
import re
import threading

WRITING = {"enrol_manual_enrol_users", "core_group_add_group_members", "core_cohort_add_cohort_members",
           "core_role_assign_roles", "core_group_create_groups", "core_cohort_create_cohorts"}
READING = {"core_course_get_courses_by_field", "core_group_get_course_groups", "core_cohort_get_cohorts",
           "core_cohort_search_cohorts", "core_cohort_get_cohort_members", "core_group_get_group_members",
           "core_enrol_get_enrolled_users", "core_course_get_categories"}
FUNCTIONS = WRITING | READING

SAMPLE = {
    "categories": [{"id": 1, "idnumber": "", "name": "Category 1"}],
    "courses": [
        {"id": 2, "shortname": "math102", "fullname": "Mathematics 102", "idnumber": "", "categoryid": 1},
        {"id": 3, "shortname": "hidden101", "fullname": "Hidden 101", "categoryid": 1, "visible": False},
        {"id": 4, "shortname": "nomanual101", "fullname": "No manual 101", "categoryid": 1, "manual": "none"},
    ],
    "groups": [
        {"id": 1, "courseid": 2, "name": "Section 1", "idnumber": ""},
        {"id": 2, "courseid": 2, "name": "Section 3", "idnumber": ""},
    ],
    "cohorts": [{"id": 1, "idnumber": "cohort1", "name": "Cohort 1"}],
    # The stock roles, with the ids both test sites gave them, and the levels each may be assigned at.
    "roles": {
        "manager": {"id": 1, "levels": ["system", "coursecat", "course"]},
        "coursecreator": {"id": 2, "levels": ["system", "coursecat"]},
        "editingteacher": {"id": 3, "levels": ["course", "module"]},
        "teacher": {"id": 4, "levels": ["course", "module"]},
        "student": {"id": 5, "levels": ["course", "module"]},
        "guest": {"id": 6, "levels": []},
        "user": {"id": 7, "levels": []},
        "frontpage": {"id": 8, "levels": []},
        "intake_sysrole": {"id": 9, "levels": ["system", "coursecat"]},
    },
    "assignable": ["student", "teacher", "editingteacher", "intake_sysrole"],
}

# The capabilities each refusal names when the token's role lacks it, with the words the site uses.
CAPABILITY_NAMES = {
    "enrol/manual:enrol": "Enrol users",
    "moodle/course:managegroups": "Manage groups",
    "moodle/cohort:assign": "Add and remove cohort members",
    "moodle/cohort:manage": "Create, delete and move cohorts",
    "moodle/cohort:view": "View site-wide cohorts",
    "moodle/role:assign": "Assign roles to users",
    "moodle/course:enrolreview": "View participants",
    "moodle/category:manage": "Manage course categories",
}
# Capabilities the stand-in knows of (--lacks takes these), those above and the ones that let the
# token's user into a course or that only widen what it may read.
CAPABILITIES = set(CAPABILITY_NAMES) | {"moodle/course:view", "moodle/course:viewhiddencourses",
                                        "moodle/course:viewparticipants", "moodle/site:viewparticipants"}

# What the token's role lacks on the test sites too: it may not see hidden courses, nor manage
# categories (without which the site finds no category by idnumber).
NOT_HELD = {"moodle/course:viewhiddencourses", "moodle/category:manage"}

INVALID_PARAMETER = ("core\\exception\\invalid_parameter_exception", "invalidparameter",
                     "Invalid parameter value detected")
INT = re.compile(r"-?[0-9]+")


class Refusal(Exception):
    """A refusal of the whole call: the site's exception, and what its debugging adds to the message."""

    def __init__(self, exception, errorcode, message, detail=None):
        super().__init__(errorcode)
        self.body = {"exception": exception, "message": message} if errorcode is None else \
            {"exception": exception, "errorcode": errorcode, "message": message}
        self.detail = detail


def invalid(detail=None):
    return Refusal(*INVALID_PARAMETER, detail)


def nopermissions(capability):
    return Refusal("core\\exception\\required_capability_exception", "nopermissions",
                   f"Sorry, but you do not currently have permissions to do that ({CAPABILITY_NAMES[capability]}).",
                   f"{capability}")


def entries(params, name, required, optional=(), nested=()):
    """The entries NAME[i][KEY] (or NAME[i][KEY][SUB] for KEY in `nested`) of a call, in order, or a
    refusal as the site's parameter check words it."""
    found = {}
    pattern = re.compile(re.escape(name) + r"\[(\d+)\]\[(\w+)\](?:\[(\w+)\])?")
    for key, value in params:
        match = pattern.fullmatch(key)
        if not match:
            if key.startswith(name + "[") or key == name:
                raise invalid(f"{name} => Only arrays accepted.")
            continue
        index, field, sub = int(match.group(1)), match.group(2), match.group(3)
        entry = found.setdefault(index, {})
        if field in nested:
            if sub is None:
                raise invalid(f"{name} => Only arrays accepted.")
            entry.setdefault(field, {})[sub] = value
        elif sub is not None or field not in set(required) | set(optional):
            raise invalid(f"{name} => Invalid parameter value detected (Unexpected keys ({field}) detected in "
                          "parameter array.)")
        else:
            entry[field] = value
    if sorted(found) != list(range(len(found))) or not found:
        raise invalid(f"Missing required key in single structure: {name}")
    for entry in found.values():
        for key in required:
            if key not in entry:
                raise invalid(f"{name} => Invalid parameter value detected (Missing required key in single "
                              f"structure: {key})")
    return [found[i] for i in range(len(found))]


def number(entry, key, default=None):
    value = entry.get(key)
    if value is None:
        if default is None:
            raise invalid(f"Missing required key in single structure: {key}")
        return default
    if not INT.fullmatch(value):
        raise invalid(f'{key} => Invalid parameter value detected (Invalid external api parameter: the value is '
                      f'"{value}", the server was expecting "int" type)')
    return int(value)


def listed(params, name):
    """The values NAME[0], NAME[1] ... of a call, in order."""
    pattern = re.compile(re.escape(name) + r"\[(\d+)\]")
    return [value for key, value in params if pattern.fullmatch(key)]


class Memberships:
    """Courses, groups, cohorts and roles, with what the accounts hold in them. `accounts` gives the
    site's accounts (user name -> id) under the site's lock, which every call here runs under."""

    def __init__(self, seed, version, debug, lacks, holdings=None):
        seed = copy.deepcopy(seed)
        self.version, self.debug, self.holdings = version, debug, holdings
        self.lacks = set(lacks) | NOT_HELD
        self.categories = {c["id"]: c for c in seed.get("categories", [])}
        self.courses = {c["id"]: dict({"idnumber": "", "categoryid": 1, "visible": True, "manual": "enabled",
                                       "fullname": c["shortname"]}, **c) for c in seed.get("courses", [])}
        self.groups = {g["id"]: dict({"idnumber": "", "description": "", "descriptionformat": 0,
                                      "enrolmentkey": None, "visibility": 0, "participation": True}, **g)
                       for g in seed.get("groups", [])}
        self.cohorts = {c["id"]: dict({"idnumber": "", "description": "", "descriptionformat": 1, "visible": True,
                                       "theme": "", "categoryid": None}, **c) for c in seed.get("cohorts", [])}
        self.roles = {name: {"id": r["id"], "levels": set(r.get("levels", []))}
                      for name, r in seed.get("roles", {}).items()}
        self.assignable = {self.roles[name]["id"] for name in seed.get("assignable", []) if name in self.roles}
        self.enrolments = {}  # (userid, courseid) -> {"status", "timestart", "timeend"}
        self.role_assignments = set()  # (userid, roleid, contextlevel, instanceid)
        self.group_members = set()  # (groupid, userid)
        self.cohort_members = set()  # (cohortid, userid)
        self.next_group = max(self.groups, default=0) + 1
        self.next_cohort = max(self.cohorts, default=0) + 1
        self.write_lock = threading.Lock()

    # What the token's user may do.
    def may(self, capability, nocap):
        return not nocap and capability not in self.lacks

    def require(self, capability, nocap):
        if not self.may(capability, nocap):
            raise nopermissions(capability)

    def enters(self, course, nocap):
        """Whether the token's user may work in the course: it may view courses (and hidden ones)."""
        return self.may("moodle/course:view", nocap) and (
            course["visible"] or self.may("moodle/course:viewhiddencourses", nocap))

    def course_context(self, course_id, nocap):
        """The course a group or read call works in, or the site's refusal to enter it."""
        course = self.courses.get(course_id)
        why = "Invalid parameter value detected" if course is None else "Course or activity not accessible."
        if course is None or not self.enters(course, nocap):
            raise Refusal("core\\exception\\moodle_exception", "errorcoursecontextnotvalid",
                          f"You cannot execute functions in the course context (course id:{course_id}). The context "
                          f"error message was: {why}")
        return course

    def missing_record(self, table):
        if self.version == "4.5" or self.debug:
            return Refusal("dml_missing_record_exception", "invalidrecord",
                           f"Can't find data record in database table {table}.")
        return Refusal("dml_missing_record_exception", "invalidrecordunknown", "Can't find data record in database.")

    def missing_user(self):
        if self.version == "4.5" or self.debug:
            return Refusal("dml_missing_record_exception", "invaliduser", "Invalid user")
        return Refusal("dml_missing_record_exception", "invalidrecordunknown", "Can't find data record in database.")

    # The calls.
    def answer(self, function, params, accounts, nocap, lacks=frozenset()):
        """The reply body (a JSON value) of a call, or a Refusal. `lacks`: capabilities the token's role
        lacks for this call alone."""
        values = dict(params)
        handler = getattr(self, function)
        held, self.lacks = self.lacks, self.lacks | set(lacks)
        try:
            result = handler(params, values, accounts, nocap)
        finally:
            self.lacks = held
        if function in WRITING:
            self.write_holdings(accounts)
        return result

    def enrol_manual_enrol_users(self, params, values, accounts, nocap):
        wanted = entries(params, "enrolments", ("roleid", "userid", "courseid"), ("timestart", "timeend", "suspend"))
        user_ids = set(accounts.values())
        planned = []
        for entry in wanted:
            role_id, user_id, course_id = (number(entry, k) for k in ("roleid", "userid", "courseid"))
            timestart, timeend = number(entry, "timestart", 0), number(entry, "timeend", 0)
            suspend = number(entry, "suspend", 0)
            course = self.courses.get(course_id)
            if course is None:
                raise invalid("Context does not exist")
            if not self.enters(course, nocap):
                raise Refusal("core\\exception\\require_login_exception", "requireloginerror",
                              "Course or activity not accessible.",
                              "Course is hidden" if course["visible"] else "Not enrolled")
            self.require("enrol/manual:enrol", nocap)
            if not self.may("moodle/role:assign", nocap) or not self.assigns(role_id, "course"):
                raise Refusal("core\\exception\\moodle_exception", "wsusercannotassign",
                              f"You don't have the permission to assign this role ({role_id}) to this user "
                              f"({user_id}) in this course ({course_id}).")
            if course["manual"] != "enabled":
                raise Refusal("core\\exception\\moodle_exception", "wsnoinstance",
                              "Manual enrolment plugin instance doesn't exist or is disabled for the course "
                              f"(id = {course_id})")
            if user_id not in user_ids:
                if self.version == "4.5":
                    # The 4.5 site fails inside its own code: no errorcode, and a server path in the message.
                    raise Refusal("TypeError", None, "core\\user::get_name_placeholders(): Argument #1 ($user) "
                                  "must be of type stdClass, bool given, called in <site root>/moodle/lib/enrollib.php "
                                  "on line 3674")
                raise self.missing_user()
            planned.append((user_id, course_id, role_id, suspend, timestart, timeend))
        for user_id, course_id, role_id, suspend, timestart, timeend in planned:
            self.enrolments[(user_id, course_id)] = {"status": 1 if suspend else 0, "timestart": timestart,
                                                     "timeend": timeend}
            self.role_assignments.add((user_id, role_id, "course", course_id))
        return None

    def assigns(self, role_id, level):
        """Whether the token's role may hand out the role at that context level."""
        levels = next((r["levels"] for r in self.roles.values() if r["id"] == role_id), None)
        return levels is not None and role_id in self.assignable and level in levels

    def core_group_add_group_members(self, params, values, accounts, nocap):
        wanted = entries(params, "members", ("groupid", "userid"))
        user_ids = set(accounts.values())
        planned = []
        for entry in wanted:
            group_id, user_id = number(entry, "groupid"), number(entry, "userid")
            group = self.groups.get(group_id)
            if group is None:
                raise self.missing_record("groups")
            self.course_context(group["courseid"], nocap)
            self.require("moodle/course:managegroups", nocap)
            if user_id not in user_ids:
                raise self.missing_user()
            if (user_id, group["courseid"]) not in self.enrolments:
                raise invalid("Only enrolled users may be members of groups")
            planned.append((group_id, user_id))
        self.group_members.update(planned)
        return None

    def core_cohort_add_cohort_members(self, params, values, accounts, nocap):
        wanted = entries(params, "members", (), (), nested=("cohorttype", "usertype"))
        # The site checks the capability in each member's cohort once the member would be written: a
        # member it warns about is warned of without it, and the members before are written.
        may_add = self.may("moodle/cohort:assign", nocap) or self.may("moodle/cohort:manage", nocap)
        warnings = []
        for entry in wanted:
            cohorttype, usertype = entry.get("cohorttype", {}), entry.get("usertype", {})
            if set(cohorttype) != {"type", "value"} or set(usertype) != {"type", "value"}:
                raise invalid("Missing required key in single structure: type")
            ctype, cvalue, utype, uvalue = cohorttype["type"], cohorttype["value"], usertype["type"], usertype["value"]

            def warn(code, message):
                warnings.append({"warningcode": code, "message": message})

            if ctype not in ("id", "idnumber"):
                warn("1", f"invalid parameter: cohortype={ctype}")
                continue
            if utype not in ("id", "username"):
                warn("1", f"invalid parameter: usertype={utype}")
                continue
            cohort = next((c for c in self.cohorts.values() if str(c[ctype]) == cvalue and cvalue != ""), None)
            if cohort is None:
                warn("2", f"cohort {ctype}={cvalue} not exists")
                continue
            user_id = accounts.get(uvalue) if utype == "username" else (
                int(uvalue) if INT.fullmatch(uvalue) and int(uvalue) in set(accounts.values()) else None)
            if user_id is None:
                warn("2", f"user {utype}={uvalue} not exists")
                continue
            if (cohort["id"], user_id) in self.cohort_members:
                warn("3", f"record already exists: cohort({ctype}={cvalue} {utype}={uvalue})")
                continue
            if not may_add:
                self.write_holdings(accounts)
                raise nopermissions("moodle/cohort:assign")
            self.cohort_members.add((cohort["id"], user_id))
        return {"warnings": warnings}

    def core_role_assign_roles(self, params, values, accounts, nocap):
        wanted = entries(params, "assignments", ("roleid", "userid"), ("contextid", "contextlevel", "instanceid"))
        self.require("moodle/role:assign", nocap)
        user_ids = set(accounts.values())
        planned = []
        for entry in wanted:
            role_id, user_id = number(entry, "roleid"), number(entry, "userid")
            if "contextid" in entry:
                if number(entry, "contextid") != 1:
                    raise invalid("Context does not exist")
                level, instance = "system", 0
            else:
                level, instance = entry.get("contextlevel", ""), number(entry, "instanceid", 0)
                known = {"system": {0}, "coursecat": set(self.categories), "course": set(self.courses)}
                if level not in known or instance not in known[level] and level != "system":
                    raise invalid("Context does not exist")
                instance = 0 if level == "system" else instance
            if not self.assigns(role_id, level):
                raise invalid(f"Can not assign roleid={role_id} in contextid=")
            if user_id not in user_ids:
                raise Refusal("core\\exception\\coding_exception", "codingerror",
                              "Coding error detected, it must be fixed by a programmer: User ID does not exist or is "
                              "deleted!", f"userid:{user_id}")
            planned.append((user_id, role_id, level, instance))
        self.role_assignments.update(planned)
        return None

    def core_group_create_groups(self, params, values, accounts, nocap):
        wanted = entries(params, "groups", ("courseid", "name", "description"),
                         ("descriptionformat", "enrolmentkey", "idnumber", "visibility",
                          "participation", "customfields"))
        made, taken = [], {(g["courseid"], g["name"]) for g in self.groups.values()}
        numbers = {(g["courseid"], g["idnumber"]) for g in self.groups.values() if g["idnumber"]}
        for entry in wanted:
            course_id = number(entry, "courseid")
            self.course_context(course_id, nocap)
            self.require("moodle/course:managegroups", nocap)
            name, idnumber = entry["name"].strip(), entry.get("idnumber", "")
            if (course_id, name) in taken:
                raise invalid("Group with the same name already exists in the course")
            if idnumber and (course_id, idnumber) in numbers:
                raise Refusal("core\\exception\\moodle_exception", "idnumbertaken", "This ID number is already in use")
            taken.add((course_id, name))
            if idnumber:
                numbers.add((course_id, idnumber))
            made.append({"id": self.next_group + len(made), "courseid": course_id, "name": name,
                         "description": entry.get("description", ""),
                         "descriptionformat": number(entry, "descriptionformat", 1),
                         "enrolmentkey": entry.get("enrolmentkey", ""), "idnumber": idnumber,
                         "visibility": number(entry, "visibility", 0), "participation": True})
        for group in made:
            self.groups[group["id"]] = group
        self.next_group += len(made)
        return made

    def core_cohort_create_cohorts(self, params, values, accounts, nocap):
        wanted = entries(params, "cohorts", ("categorytype", "name"),
                         ("idnumber", "description", "descriptionformat", "visible", "theme", "customfields"),
                         nested=("categorytype",))
        self.require("moodle/cohort:manage", nocap)
        made, taken = [], {c["idnumber"] for c in self.cohorts.values() if c["idnumber"]}
        for entry in wanted:
            kind, value = entry["categorytype"].get("type", ""), entry["categorytype"].get("value", "")
            if kind == "system":
                category = None
            elif kind in ("id", "idnumber"):
                found = [c for c in self.categories.values() if str(c[kind]) == value and value != ""]
                if not found:
                    raise invalid(f"category not exists: category {kind} = {value}")
                category = found[0]["id"]
            else:
                raise invalid(f"categorytype => Invalid parameter value detected (type={kind})")
            idnumber = entry.get("idnumber", "")
            if idnumber and idnumber in taken:
                raise invalid(f"record already exists: idnumber={idnumber}")
            if idnumber:
                taken.add(idnumber)
            made.append({"id": self.next_cohort + len(made), "name": entry["name"], "idnumber": idnumber,
                         "description": entry.get("description", ""),
                         "descriptionformat": number(entry, "descriptionformat", 1),
                         "visible": entry.get("visible", "1") not in ("0", "false", ""), "theme": "",
                         "categoryid": category})
        for cohort in made:
            self.cohorts[cohort["id"]] = cohort
        self.next_cohort += len(made)
        return [{k: v for k, v in cohort.items() if k != "categoryid"} for cohort in made]

    # The look-ups.
    def core_course_get_categories(self, params, values, accounts, nocap):
        """Categories by criteria (criteria[i][key], [value]): by idnumber only for a user who may manage
        categories, whose records also carry the idnumber."""
        pattern = re.compile(r"criteria\[(\d+)\]\[(key|value)\]")
        criteria = {}
        for key, value in params:
            match = pattern.fullmatch(key)
            if match:
                criteria.setdefault(int(match.group(1)), {})[match.group(2)] = value
        manages = self.may("moodle/category:manage", nocap)
        found = list(self.categories.values())
        for criterion in criteria.values():
            key, value = criterion.get("key", ""), criterion.get("value", "")
            if key == "idnumber" and not manages:
                raise Refusal("core\\exception\\moodle_exception", "criteriaerror",
                              "Missing permissions to search on a criterion.")
            if key in ("id", "idnumber", "name"):
                found = [c for c in found if str(c.get(key, "")) == value]
            elif key == "ids":
                found = [c for c in found if str(c["id"]) in value.split(",")]
            else:
                raise invalid(f"criteria => Invalid parameter value detected (key={key})")
        out = []
        for category in sorted(found, key=lambda c: c["id"]):
            count = sum(1 for c in self.courses.values() if c["categoryid"] == category["id"])
            record = {"id": category["id"], "name": category["name"], "description": "", "descriptionformat": 0,
                      "parent": 0, "sortorder": 10000 * category["id"], "coursecount": count, "depth": 1,
                      "path": f"/{category['id']}"}
            if manages:
                record = {"id": category["id"], "name": category["name"], "idnumber": category.get("idnumber", ""),
                          **{k: v for k, v in record.items() if k not in ("id", "name")}, "visible": 1,
                          "visibleold": 1, "timemodified": 0, "theme": ""}
            out.append(record)
        return out

    def course_record(self, course, full=True):
        category = self.categories.get(course["categoryid"], {})
        record = {"id": course["id"], "fullname": course["fullname"], "displayname": course["fullname"],
                  "shortname": course["shortname"], "courseimage": "", "categoryid": course["categoryid"],
                  "categoryname": category.get("name", ""), "sortorder": 10000 + course["id"], "summary": "",
                  "summaryformat": 1, "summaryfiles": [], "overviewfiles": [],
                  "showactivitydates": self.version != "4.5", "showcompletionconditions": None, "contacts": [],
                  "enrollmentmethods": ["manual"] if course["manual"] == "enabled" else [],
                  "idnumber": course["idnumber"], "format": "topics", "visible": 1 if course["visible"] else 0}
        if not full:
            # A course the token's user may not enter is listed with its short record.
            for key in ("format", "visible", "showactivitydates", "showcompletionconditions"):
                del record[key]
        return record

    def core_course_get_courses_by_field(self, params, values, accounts, nocap):
        field, value = values.get("field", ""), values.get("value", "")
        seen = [c for c in self.courses.values()
                if c["visible"] or self.may("moodle/course:viewhiddencourses", nocap)]
        if field == "":
            found = seen
        elif field == "id":
            found = [c for c in seen if INT.fullmatch(value) and c["id"] == int(value)]
        elif field == "ids":
            ids = value.split(",")
            if any(not INT.fullmatch(i) or int(i) not in self.courses for i in ids):
                raise Refusal("Error", None, "Attempt to assign property \"contextvalidated\" on null")
            found = [c for c in seen if str(c["id"]) in ids]
        elif field in ("shortname", "idnumber"):
            # One value a call: a comma is part of the name, and the letter case must match.
            found = [c for c in seen if value != "" and c[field] == value]
        elif field == "category":
            found = [c for c in seen if INT.fullmatch(value) and c["categoryid"] == int(value)]
        else:
            raise invalid("field => Invalid parameter value detected")
        found = sorted(found, key=lambda c: c["id"])
        enters = self.may("moodle/course:view", nocap)
        # By ids, the site warns of each course the token's user may not enter; by a name it does not.
        warnings = [] if enters or field != "ids" else [
            {"item": "course", "itemid": c["id"], "warningcode": "1", "message": "No access rights in course context"}
            for c in found]
        return {"courses": [self.course_record(c, enters) for c in found], "warnings": warnings}

    def group_record(self, group):
        return {key: group[key] for key in ("id", "courseid", "name", "description", "descriptionformat",
                                            "enrolmentkey", "idnumber", "visibility", "participation")}

    def core_group_get_course_groups(self, params, values, accounts, nocap):
        course_id = number(values, "courseid")
        self.course_context(course_id, nocap)
        self.require("moodle/course:managegroups", nocap)
        return [self.group_record(g) for g in sorted(self.groups.values(), key=lambda g: g["name"])
                if g["courseid"] == course_id]

    def core_group_get_group_members(self, params, values, accounts, nocap):
        out = []
        for value in listed(params, "groupids"):
            group = self.groups.get(int(value)) if INT.fullmatch(value) else None
            if group is None:
                raise self.missing_record("groups")
            self.course_context(group["courseid"], nocap)
            self.require("moodle/course:managegroups", nocap)
            out.append({"groupid": group["id"],
                        "userids": sorted(u for g, u in self.group_members if g == group["id"])})
        return out

    def cohort_record(self, cohort):
        return {"id": cohort["id"], "name": cohort["name"], "idnumber": cohort["idnumber"],
                "description": cohort["description"], "descriptionformat": cohort["descriptionformat"],
                "visible": cohort["visible"], "theme": cohort["theme"], "customfields": []}

    def may_read_cohorts(self, nocap):
        if not (self.may("moodle/cohort:view", nocap) or self.may("moodle/cohort:manage", nocap)):
            raise nopermissions("moodle/cohort:view")

    def core_cohort_get_cohorts(self, params, values, accounts, nocap):
        ids = listed(params, "cohortids")
        chosen = list(self.cohorts.values()) if not ids else [self.cohorts[int(i)] for i in ids
                                                              if INT.fullmatch(i) and int(i) in self.cohorts]
        if chosen:  # checked in each cohort's context: an unknown id alone needs no capability
            self.may_read_cohorts(nocap)
        return [self.cohort_record(c) for c in chosen]

    def core_cohort_search_cohorts(self, params, values, accounts, nocap):
        self.may_read_cohorts(nocap)
        query = values.get("query", "").lower()
        includes = values.get("includes", "parents")
        found = [c for c in self.cohorts.values() if query in c["name"].lower() or query in c["idnumber"].lower()]
        if includes == "self":
            found = [c for c in found if c["categoryid"] is None]
        return {"cohorts": [{k: v for k, v in self.cohort_record(c).items() if k != "customfields"} for c in found]}

    def core_cohort_get_cohort_members(self, params, values, accounts, nocap):
        out = []
        for value in listed(params, "cohortids"):
            if not INT.fullmatch(value) or int(value) not in self.cohorts:
                raise self.missing_record("cohort")
            self.may_read_cohorts(nocap)
            out.append({"cohortid": int(value),
                        "userids": sorted(u for c, u in self.cohort_members if c == int(value))})
        return out

    def core_enrol_get_enrolled_users(self, params, values, accounts, nocap):
        course_id = number(values, "courseid")
        self.course_context(course_id, nocap)
        if not any(self.may(c, nocap) for c in ("moodle/course:viewparticipants", "moodle/site:viewparticipants",
                                                 "moodle/course:enrolreview")):
            raise nopermissions("moodle/course:enrolreview")
        options = {}
        pattern = re.compile(r"options\[(\d+)\]\[(name|value)\]")
        raw = {}
        for key, value in params:
            match = pattern.fullmatch(key)
            if match:
                raw.setdefault(int(match.group(1)), {})[match.group(2)] = value
        fields = None
        for option in raw.values():
            name, value = option.get("name", ""), option.get("value", "")
            if name == "userfields":
                fields = (fields or {"id"}) | {f.strip() for f in value.split(",")}
            else:
                options[name] = value
        names = {user_id: name for name, user_id in accounts.items()}
        course = self.courses[course_id]
        out = []
        for (user_id, enrolled_in), enrolment in sorted(self.enrolments.items()):
            if enrolled_in != course_id or user_id not in names:
                continue
            if options.get("onlyactive") == "1" and enrolment["status"] != 0:
                continue
            group = options.get("groupid")
            if group and (int(group), user_id) not in self.group_members:
                continue
            roles = sorted(r for u, r, level, i in self.role_assignments
                           if u == user_id and level == "course" and i == course_id)
            by_id = {r["id"]: name for name, r in self.roles.items()}
            record = {"id": user_id, "username": names[user_id], "fullname": names[user_id],
                      "roles": [{"roleid": r, "name": "", "shortname": by_id.get(r, ""), "sortorder": 0}
                                for r in roles],
                      "groups": [{"id": g, "name": self.groups[g]["name"], "description": "", "descriptionformat": 1}
                                 for g, u in sorted(self.group_members)
                                 if u == user_id and self.groups[g]["courseid"] == course_id],
                      "enrolledcourses": [{"id": course_id, "fullname": course["fullname"],
                                           "shortname": course["shortname"]}]}
            if not record["groups"]:
                del record["groups"]
            if fields is not None:
                record = {k: v for k, v in record.items() if k in fields}
            out.append(record)
        start = int(options.get("limitfrom", "0") or 0)
        limit = int(options.get("limitnumber", "0") or 0)
        return out[start:start + limit] if limit else out[start:]

    def write_holdings(self, accounts):
        if not self.holdings:
            return
        state = {
            "accounts": dict(sorted(accounts.items())),
            "enrolments": [dict(userid=u, courseid=c, **e) for (u, c), e in sorted(self.enrolments.items())],
            "role_assignments": [{"userid": u, "roleid": r, "contextlevel": level, "instanceid": i}
                                 for u, r, level, i in sorted(self.role_assignments)],
            "group_members": [{"groupid": g, "userid": u} for g, u in sorted(self.group_members)],
            "cohort_members": [{"cohortid": c, "userid": u} for c, u in sorted(self.cohort_members)],
            "groups": [self.group_record(g) for _, g in sorted(self.groups.items())],
            "cohorts": [self.cohort_record(c) for _, c in sorted(self.cohorts.items())],
        }
        with self.write_lock:
            partial = self.holdings + ".part"
            with open(partial, "w", encoding="utf-8") as f:
                json.dump(state, f)
            os.replace(partial, self.holdings)


def load_seed(path):
    if not path:
        return SAMPLE
    with open(path, encoding="utf-8") as f:
        return json.load(f)
