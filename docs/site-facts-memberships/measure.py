#!/usr/bin/env python3
"""Measures the membership functions (enrolments, groups, cohorts, roles) and their look-ups on one site.
   measure.py SITE_DIR STATE_DIR OUT_FILE [--timings | --extras]
The token is read from STATE_DIR/token (0600) and only ever sent first in a POST body; the log masks it.
After each writing call the rows it could have touched are read back from the database."""
import json, os, ssl, statistics, subprocess, sys, time, urllib.error, urllib.parse, urllib.request

site, state, out = sys.argv[1], sys.argv[2], sys.argv[3]
timings = '--timings' in sys.argv
HERE = os.path.dirname(os.path.abspath(__file__))
env = dict(l.strip().split('=', 1) for l in open(f'{site}/site.env') if '=' in l)
DB, PORT = env['DB'], env['HTTPS_PORT']
URL = f'https://127.0.0.1:{PORT}/webservice/rest/server.php'
CTX = ssl.create_default_context(cafile=f'{env["TLS_DIR"]}/ca.pem')
TOKEN = open(f'{state}/token').read().strip()
D = json.load(open(f'{state}/data.json'))
C, G, H, U, R = D['courses'], D['groups'], D['cohorts'], D['users'], D['roles']
T = D['tusers']
CAT = D['category']
log = open(out, 'w')


def w(s=''):
    log.write(s + '\n'); log.flush()


def flat(prefix, v, acc):
    if isinstance(v, dict):
        for k, x in v.items(): flat(f'{prefix}[{k}]', x, acc)
    elif isinstance(v, list):
        for i, x in enumerate(v): flat(f'{prefix}[{i}]', x, acc)
    else:
        acc.append((prefix, str(v)))
    return acc


def post(fn, params):
    pairs = [('wstoken', TOKEN), ('wsfunction', fn), ('moodlewsrestformat', 'json')]
    for k, v in params.items(): flat(k, v, pairs)
    body = urllib.parse.urlencode(pairs).encode()
    t0 = time.perf_counter()
    try:
        with urllib.request.urlopen(urllib.request.Request(URL, data=body), context=CTX, timeout=300) as r:
            data, status, ctype = r.read(), r.status, r.headers.get('Content-Type')
    except urllib.error.HTTPError as e:
        data, status, ctype = e.read(), e.code, e.headers.get('Content-Type')
    return pairs, data, status, ctype, time.perf_counter() - t0


def call(fn, params, label, maxshow=1500):
    pairs, data, status, ctype, dt = post(fn, params)
    text = data.decode('utf-8', 'replace').replace(TOKEN, '<token>')
    w(f'### {label}')
    shown = '&'.join(f'{k}={v}' for k, v in pairs[1:])
    w(f'request (POST, wstoken=<token> first): {shown[:maxshow]}{" ..." if len(shown) > maxshow else ""}')
    w(f'reply: HTTP {status} {ctype} {len(data)} bytes {dt*1000:.0f} ms')
    w(f'    {text[:maxshow]}{" ...(cut)" if len(text) > maxshow else ""}')
    try: return json.loads(text)
    except ValueError: return text


def sql(q):
    return subprocess.run(['runuser', '-u', 'postgres', '--', 'psql', '-d', DB, '-At', '-F', '|', '-c', q],
                          capture_output=True, text=True, check=True).stdout.rstrip('\n')


def php(*args):
    r = subprocess.run(['runuser', '-u', 'www-data', '--', 'php', f'{HERE}/mf.php', f'--moodle={site}/moodle',
                        f'--state={state}', *args], capture_output=True, text=True)
    w(f'(php mf.php {" ".join(args)}: {r.stdout.strip()} {r.stderr.strip()})')


def ctx(level, inst):
    return int(sql(f'select id from mdl_context where contextlevel={level} and instanceid={inst}'))


def ids(xs): return ','.join(str(x) for x in xs) or '0'


def db_enrol(course, users, label='db'):
    w(f'  {label} mdl_user_enrolments in {course} (user|enrol|instance status|ue status|timestart|timeend|timecreated=timemodified):')
    for l in sql(f"select u.username, e.enrol, e.status, ue.status, ue.timestart, ue.timeend, "
                 f"ue.timecreated=ue.timemodified from mdl_user_enrolments ue join mdl_enrol e on e.id=ue.enrolid "
                 f"join mdl_user u on u.id=ue.userid where e.courseid={C[course]} and ue.userid in ({ids(users)}) "
                 f"order by u.username").splitlines() or ['(none)']:
        w(f'      {l}')
    ra = sql(f"select u.username||':'||r.shortname||':'||ra.component||':'||ra.itemid from mdl_role_assignments ra "
             f"join mdl_role r on r.id=ra.roleid join mdl_user u on u.id=ra.userid where ra.contextid={ctx(50, C[course])} "
             f"and ra.userid in ({ids(users)}) order by u.username, r.shortname")
    w(f'  {label} mdl_role_assignments in the course (user:role:component:itemid): ' + (' '.join(ra.splitlines()) or '(none)'))


def db_ra(contextid, users, label='db'):
    ra = sql(f"select u.username||':'||r.shortname from mdl_role_assignments ra join mdl_role r on r.id=ra.roleid "
             f"join mdl_user u on u.id=ra.userid where ra.contextid={contextid} and ra.userid in ({ids(users)}) "
             f"order by u.username, r.shortname")
    w(f'  {label} mdl_role_assignments in context {contextid} (user:role): ' + (' '.join(ra.splitlines()) or '(none)'))


def db_group(groups, users, label='db'):
    gm = sql(f"select g.name||':'||u.username from mdl_groups_members m join mdl_groups g on g.id=m.groupid "
             f"join mdl_user u on u.id=m.userid where m.groupid in ({ids(groups)}) and m.userid in ({ids(users)}) "
             f"order by g.name, u.username")
    w(f'  {label} mdl_groups_members (group:user): ' + (' '.join(gm.splitlines()) or '(none)'))


def db_cohort(cohorts, users, label='db'):
    cm = sql(f"select c.idnumber||':'||u.username from mdl_cohort_members m join mdl_cohort c on c.id=m.cohortid "
             f"join mdl_user u on u.id=m.userid where m.cohortid in ({ids(cohorts)}) and m.userid in ({ids(users)}) "
             f"order by c.idnumber, u.username")
    w(f'  {label} mdl_cohort_members (cohort:user): ' + (' '.join(cm.splitlines()) or '(none)'))


def u(*nums): return [U[f'mfx_u{n:02d}'] for n in nums]


def enrol(course, user, role='student', **kw):
    e = {'roleid': R[role] if isinstance(role, str) else role, 'userid': user,
         'courseid': C[course] if isinstance(course, str) else course}
    e.update(kw); return e


def section(s): w(f'\n## {s}')


def enrolments():
    section('1. enrol_manual_enrol_users')
    u1, = u(1)
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', u1)]}, '1a enrol u01 in c1 as student')
    db_enrol('mfx_c1', [u1])
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', u1)]}, '1b the same again')
    db_enrol('mfx_c1', [u1])
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', u1, 'teacher')]}, '1c u01 again as teacher')
    db_enrol('mfx_c1', [u1])
    t1, t2 = 1893456000, 1924992000  # 2030-01-01, 2031-01-01
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', u1, timestart=t1, timeend=t2)]},
         '1d u01 again as student with timestart/timeend')
    db_enrol('mfx_c1', [u1])
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', u1, suspend=1)]}, '1e u01 again with suspend=1')
    db_enrol('mfx_c1', [u1])
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', u1)]}, '1f u01 again without suspend')
    db_enrol('mfx_c1', [u1])
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', u1, suspend=0)]}, '1g u01 again with suspend=0')
    db_enrol('mfx_c1', [u1])
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', u1, timestart=0, timeend=0)]},
         '1h u01 again with timestart=0, timeend=0')
    db_enrol('mfx_c1', [u1])
    u2, = u(2)
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', u2, suspend=1, timestart=t1)]},
         '1i new enrolment u02 with suspend=1 and timestart only')
    db_enrol('mfx_c1', [u2])
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', u(3)[0], timestart=t2, timeend=t1)]},
         '1j u03 with timeend before timestart')
    db_enrol('mfx_c1', u(3))
    many = u(4, 5, 6, 7, 8)
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', x) for x in many]}, '1k five in one call (u04..u08)')
    db_enrol('mfx_c1', many)
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', u(4)[0]), enrol('mfx_c2', u(4)[0]),
                                                      enrol('mfx_c2', u(5)[0], 'teacher')]},
         '1l two courses in one call (u04 c1 again, u04 c2, u05 c2 teacher)')
    db_enrol('mfx_c2', u(4, 5))
    bad = [('unknown user id 99999999', enrol('mfx_c2', 99999999)),
           ('role the token may not assign (editingteacher)', enrol('mfx_c2', u(11)[0], 'editingteacher')),
           ('unknown course id 99999999', enrol(99999999, u(11)[0])),
           ('course without a manual instance', enrol('mfx_nomanual', u(11)[0])),
           ('unknown role id 99999999', enrol('mfx_c2', u(11)[0], 99999999)),
           ('hidden course the token cannot see', enrol('mfx_hidden', u(11)[0])),
           ('course whose manual instance is disabled', enrol('mfx_disabled', u(11)[0])),
           ('role not meant for courses (mfx_sysrole)', enrol('mfx_c2', u(11)[0], 'mfx_sysrole'))]
    for i, (what, e) in enumerate(bad):
        call('enrol_manual_enrol_users', {'enrolments': [e]}, f'1m{i} alone: {what}')
        for c in ('mfx_c2', 'mfx_nomanual', 'mfx_hidden', 'mfx_disabled'):
            if e['courseid'] == C[c]: db_enrol(c, u(11))
    for i, (what, e) in enumerate(bad):
        a, b, c = u(12 + 2 * i % 20, 13 + 2 * i % 20, 30 + i % 10)
        call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c2', a), e, enrol('mfx_c2', b)]},
             f'1n{i} three: a good one, {what}, a good one')
        db_enrol('mfx_c2', [a, b, c])
        for cn in ('mfx_nomanual', 'mfx_hidden', 'mfx_disabled'):
            if e['courseid'] == C[cn]: db_enrol(cn, [u(11)[0]])
        # Undo the good ones so that the next case starts from nothing.
        call('enrol_manual_unenrol_users', {'enrolments': [{'userid': a, 'courseid': C['mfx_c2']},
                                                           {'userid': b, 'courseid': C['mfx_c2']}]}, '  (undo)')


def groups():
    section('2. core_group_add_group_members')
    g1, g2 = G['mfx_g1'], G['mfx_g2']
    u4, u5, u6, u7, u8 = u(4, 5, 6, 7, 8)
    call('core_group_add_group_members', {'members': [{'groupid': g1, 'userid': u4}]}, '2a u04 to g1')
    db_group([g1], [u4])
    call('core_group_add_group_members', {'members': [{'groupid': g1, 'userid': u4}]}, '2b the same again')
    db_group([g1], [u4])
    call('core_group_add_group_members', {'members': [{'groupid': g1, 'userid': u(20)[0]}]}, '2c u20 (not enrolled) to g1')
    db_group([g1], u(20))
    call('core_group_add_group_members', {'members': [{'groupid': 99999999, 'userid': u4}]}, '2d unknown group id')
    call('core_group_add_group_members', {'members': [{'groupid': g1, 'userid': 99999999}]}, '2e unknown user id')
    call('core_group_add_group_members', {'members': [{'groupid': g1, 'userid': u(2)[0]}]},
         '2f u02 (enrolment suspended, starts in 2030) to g1')
    db_group([g1], u(2))
    call('core_group_add_group_members', {'members': [{'groupid': g2, 'userid': x} for x in (u5, u6, u7)]},
         '2g three in one call to g2')
    db_group([g2], [u5, u6, u7])
    call('core_group_add_group_members', {'members': [{'groupid': g1, 'userid': u5}, {'groupid': G['mfx_g3'], 'userid': u5}]},
         '2h groups of two courses in one call (u05 g1, u05 g3 in c2 where u05 is teacher)')
    db_group([g1, G['mfx_g3']], [u5])
    for i, (what, m) in enumerate([('u20 not enrolled', {'groupid': g2, 'userid': u(20)[0]}),
                                   ('unknown group', {'groupid': 99999999, 'userid': u8}),
                                   ('unknown user', {'groupid': g2, 'userid': 99999999}),
                                   ('group in the hidden course', {'groupid': G['mfx_gh'], 'userid': u8})]):
        call('core_group_add_group_members', {'members': [{'groupid': g2, 'userid': u4}, m, {'groupid': g2, 'userid': u8}]},
             f'2i{i} three to g2: u04, {what}, u08')
        db_group([g2, G['mfx_gh']], [u4, u8, u(20)[0]])
    call('core_group_add_group_members', {'members': [{'groupid': G['mfx_gh'], 'userid': u8}]}, '2j alone: group in the hidden course')


def cohorts():
    section('3. core_cohort_add_cohort_members')
    c1, c2, cc = H['mfx_coh1'], H['mfx_coh2'], H['mfx_cohcat']

    def m(ct, cv, ut, uv): return {'cohorttype': {'type': ct, 'value': cv}, 'usertype': {'type': ut, 'value': uv}}
    call('core_cohort_add_cohort_members', {'members': [m('idnumber', 'mfx_coh1', 'username', 'mfx_u04')]},
         '3a u04 to coh1 (cohort by idnumber, user by username)')
    db_cohort([c1], u(4))
    call('core_cohort_add_cohort_members', {'members': [m('idnumber', 'mfx_coh1', 'username', 'mfx_u04')]}, '3b the same again')
    db_cohort([c1], u(4))
    call('core_cohort_add_cohort_members', {'members': [m('id', c1, 'id', u(5)[0])]}, '3c u05 to coh1 (cohort by id, user by id)')
    call('core_cohort_add_cohort_members', {'members': [m('id', c1, 'idnumber', 'mfx_id06')]}, '3d u06 to coh1 (user by idnumber)')
    call('core_cohort_add_cohort_members', {'members': [m('idnumber', 'mfx_cohcat', 'username', 'mfx_u06')]},
         '3e u06 to the category cohort by idnumber')
    db_cohort([c1, cc], u(5, 6))
    call('core_cohort_add_cohort_members', {'members': [m('idnumber', 'mfx_nosuch', 'username', 'mfx_u06')]}, '3f unknown cohort idnumber')
    call('core_cohort_add_cohort_members', {'members': [m('id', 99999999, 'username', 'mfx_u06')]}, '3g unknown cohort id')
    call('core_cohort_add_cohort_members', {'members': [m('idnumber', 'mfx_coh1', 'username', 'mfx_nosuch')]}, '3h unknown user name')
    call('core_cohort_add_cohort_members', {'members': [m('idnumber', 'mfx_coh1', 'id', 99999999)]}, '3i unknown user id')
    call('core_cohort_add_cohort_members', {'members': [m('name', 'Name mfx_coh1', 'username', 'mfx_u06')]}, '3j cohort type name')
    call('core_cohort_add_cohort_members', {'members': [m('idnumber', 'mfx_coh1', 'email', 'mfx_u06@example.com')]}, '3k user type email')
    call('core_cohort_add_cohort_members', {'members': [m('idnumber', 'MFX_COH1', 'username', 'mfx_u07')]}, '3l cohort idnumber in upper case')
    call('core_cohort_add_cohort_members', {'members': [m('idnumber', 'mfx_coh1', 'username', 'MFX_U07')]}, '3m user name in upper case')
    db_cohort([c1], u(7))
    call('core_cohort_add_cohort_members', {'members': [
        m('idnumber', 'mfx_coh2', 'username', 'mfx_u07'), m('idnumber', 'mfx_coh1', 'username', 'mfx_u04'),
        m('idnumber', 'mfx_coh2', 'username', 'mfx_nosuch'), m('idnumber', 'mfx_nosuch', 'username', 'mfx_u08'),
        m('id', c2, 'id', u(8)[0]), m('idnumber', 'mfx_coh2', 'username', 'mfx_u07')]},
        '3n six: u07 coh2 (new), u04 coh1 (already), unknown user, unknown cohort, u08 coh2 by id (new), u07 coh2 (twice in the call)')
    db_cohort([c1, c2], u(4, 7, 8))


def roles():
    section('4. core_role_assign_roles')
    sysctx, catctx = D['syscontext'], D['catcontext']

    def a(role, user, **where):
        x = {'roleid': R[role] if isinstance(role, str) else role, 'userid': user}
        x.update(where or {'contextlevel': 'system', 'instanceid': 0}); return x
    u9, u10 = u(9, 10)
    call('core_role_assign_roles', {'assignments': [a('mfx_sysrole', u9)]}, '4a mfx_sysrole to u09, system (contextlevel=system, instanceid=0)')
    db_ra(sysctx, [u9])
    call('core_role_assign_roles', {'assignments': [a('mfx_sysrole', u9)]}, '4b the same again')
    db_ra(sysctx, [u9])
    call('core_role_assign_roles', {'assignments': [a('mfx_sysrole', u9, contextid=sysctx)]}, '4c the same again by contextid')
    db_ra(sysctx, [u9])
    call('core_role_assign_roles', {'assignments': [a('mfx_sysrole', u10, contextlevel='coursecat', instanceid=CAT)]},
         '4d mfx_sysrole to u10 in the category (contextlevel=coursecat, instanceid)')
    call('core_role_assign_roles', {'assignments': [a('mfx_sysrole', u10, contextlevel='coursecat', instanceid=CAT)]}, '4e the same again')
    db_ra(catctx, [u10])
    bad = [('unknown role id', a(99999999, u10)),
           ('student in the system context', a('student', u10)),
           ('mfx_sysonly (system level only) in the category', a('mfx_sysonly', u10, contextlevel='coursecat', instanceid=CAT)),
           ('manager (the token may not assign it) in the system context', a('manager', u10)),
           ('unknown user id', a('mfx_sysrole', 99999999)),
           ('unknown category', a('mfx_sysrole', u10, contextlevel='coursecat', instanceid=99999999)),
           ('student in a course context', a('student', u10, contextlevel='course', instanceid=C['mfx_c1']))]
    for i, (what, x) in enumerate(bad):
        call('core_role_assign_roles', {'assignments': [x]}, f'4f{i} alone: {what}')
    for i, (what, x) in enumerate(bad):
        p, q = u(21 + 2 * i, 22 + 2 * i)
        call('core_role_assign_roles', {'assignments': [a('mfx_sysrole', p), x, a('mfx_sysrole', q)]},
             f'4g{i} three: good, {what}, good')
        db_ra(sysctx, [p, q, u10])
    db_ra(catctx, [u10])
    db_enrol('mfx_c1', [u10])


def lookups():
    section('5. look-ups')
    call('core_course_get_courses_by_field', {'field': 'shortname', 'value': 'mfx_c1'}, '5a course by shortname', 4000)
    call('core_course_get_courses_by_field', {'field': 'shortname', 'value': 'mfx_hidden'}, '5b hidden course by shortname')
    call('core_course_get_courses_by_field', {'field': 'shortname', 'value': 'mfx_nosuch'}, '5c unknown shortname')
    call('core_course_get_courses_by_field', {'field': 'shortname', 'value': 'MFX_C1'}, '5d shortname in upper case', 300)
    call('core_course_get_courses_by_field', {'field': 'shortname', 'value': 'mfx_c1,mfx_c2'}, '5e two shortnames with a comma', 300)
    call('core_course_get_courses_by_field', {'field': 'ids', 'value': f"{C['mfx_c1']},{C['mfx_c2']},{C['mfx_hidden']},99999999"},
         '5f field=ids, four ids', 300)
    r = call('core_course_get_courses_by_field', {}, '5g no field: every course', 300)
    if isinstance(r, dict): w(f"  -> {len(r.get('courses', []))} courses: {[x.get('shortname') for x in r.get('courses', [])]}")
    call('core_course_get_courses_by_field', {'field': 'idnumber', 'value': 'mfx_c2-idn'}, '5h by course idnumber', 300)
    r = call('core_course_search_courses', {'criterianame': 'search', 'criteriavalue': 'mfx_'}, '5i search courses "mfx_"', 600)
    if isinstance(r, dict): w(f"  -> total {r.get('total')}: {[x.get('shortname') for x in r.get('courses', [])]}")
    call('core_group_get_course_groups', {'courseid': C['mfx_c1']}, '5j groups of c1')
    call('core_group_get_course_groups', {'courseid': C['mfx_hidden']}, '5k groups of the hidden course')
    call('core_group_get_course_groups', {'courseid': 99999999}, '5l groups of an unknown course')
    call('core_cohort_get_cohorts', {'cohortids': [H['mfx_coh1'], H['mfx_cohcat']]}, '5m cohorts by id')
    r = call('core_cohort_get_cohorts', {}, '5n cohorts, no ids', 600)
    if isinstance(r, list): w(f"  -> {len(r)} cohorts")
    call('core_cohort_get_cohorts', {'cohortids': [99999999]}, '5o unknown cohort id')
    call('core_cohort_search_cohorts', {'query': 'mfx_coh1', 'context': {'contextid': D['syscontext']}, 'includes': 'all'},
         '5p search cohorts "mfx_coh1" (system, includes=all)')
    call('core_cohort_search_cohorts', {'query': 'mfx_', 'context': {'contextlevel': 'system', 'instanceid': 0}, 'includes': 'all',
                                        'limitnum': 50}, '5q search cohorts "mfx_" (includes=all)')
    call('core_cohort_search_cohorts', {'query': 'mfx_', 'context': {'contextid': D['syscontext']}, 'includes': 'self'},
         '5r search cohorts "mfx_" (includes=self)')
    call('core_enrol_get_enrolled_users', {'courseid': C['mfx_c1']}, '5s enrolled users of c1', 3000)
    call('core_enrol_get_enrolled_users', {'courseid': C['mfx_c1'], 'options': [{'name': 'userfields', 'value': 'id'},
                                           {'name': 'userfields', 'value': 'username'}, {'name': 'userfields', 'value': 'roles'}]},
         '5t enrolled users of c1, userfields id, username, roles', 3000)
    call('core_enrol_get_enrolled_users', {'courseid': C['mfx_c1'], 'options': [{'name': 'onlyactive', 'value': 1},
                                           {'name': 'userfields', 'value': 'id'}]}, '5u enrolled users of c1, onlyactive')
    call('core_enrol_get_enrolled_users', {'courseid': C['mfx_hidden']}, '5v enrolled users of the hidden course')
    call('core_enrol_get_users_courses', {'userid': u(4)[0]}, '5w courses of u04', 3000)
    call('core_enrol_get_users_courses', {'userid': u(4)[0], 'returnusercount': 0}, '5x courses of u04, returnusercount=0', 3000)
    call('core_enrol_get_users_courses', {'userid': u(2)[0], 'returnusercount': 0}, '5y courses of u02 (suspended enrolment)', 3000)
    call('core_group_get_group_members', {'groupids': [G['mfx_g1'], G['mfx_g2']]}, '5z members of g1 and g2')
    call('core_group_get_group_members', {'groupids': [99999999]}, '5za members of an unknown group')
    call('core_cohort_get_cohort_members', {'cohortids': [H['mfx_coh1'], H['mfx_coh2']]}, '5zb members of coh1 and coh2')
    call('core_cohort_get_cohort_members', {'cohortids': [99999999]}, '5zc members of an unknown cohort')
    call('core_enrol_get_course_enrolment_methods', {'courseid': C['mfx_c1']}, '5zd enrolment methods of c1')
    call('core_enrol_get_course_enrolment_methods', {'courseid': C['mfx_nomanual']}, '5ze enrolment methods of nomanual')
    call('core_user_get_course_user_profiles', {'userlist': [{'userid': u(1)[0], 'courseid': C['mfx_c1']}]},
         '5zf course profile of u01 in c1', 3000)
    call('core_course_get_enrolled_users_by_cmid', {'cmid': D['cmid']}, '5zg enrolled users by cmid (the label in c1)', 3000)
    call('core_enrol_get_enrolled_users_with_capability', {'coursecapabilities': [{'courseid': C['mfx_c1'],
         'capabilities': ['moodle/course:view']}]}, '5zh enrolled users with capability', 3000)
    call('core_group_get_groups', {'groupids': [G['mfx_g1']]}, '5zi core_group_get_groups g1')
    call('core_course_get_categories', {'criteria': [{'key': 'idnumber', 'value': 'mfx_cat'}]}, '5zj category by idnumber')
    call('core_course_get_categories', {'criteria': [{'key': 'name', 'value': 'mfx_cat'}], 'addsubcategories': 0}, '5zk category by name')
    w('\n-- role names the site holds (id|shortname|name), for comparison:')
    w('   ' + ' '.join(sql("select id||'|'||shortname||'|'||name from mdl_role order by id").splitlines()))


def creates():
    section('6. core_group_create_groups, core_cohort_create_cohorts')
    c1 = C['mfx_c1']
    r = call('core_group_create_groups', {'groups': [{'courseid': c1, 'name': 'mfx_gw1', 'description': ''}]}, '6a group mfx_gw1 in c1')
    call('core_group_create_groups', {'groups': [{'courseid': c1, 'name': 'mfx_gw1', 'description': ''}]}, '6b the same name again')
    call('core_group_create_groups', {'groups': [{'courseid': c1, 'name': 'MFX_GW1', 'description': ''}]}, '6c the same name in upper case')
    call('core_group_create_groups', {'groups': [{'courseid': c1, 'name': 'mfx_gw2', 'description': '', 'idnumber': 'mfx_g1-idn'}]},
         '6d a new name with the idnumber of g1')
    call('core_group_create_groups', {'groups': [{'courseid': c1, 'name': 'mfx_gw3', 'description': ''},
                                                 {'courseid': c1, 'name': 'mfx_g1', 'description': ''},
                                                 {'courseid': c1, 'name': 'mfx_gw4', 'description': ''}]},
         '6e three: new, taken (mfx_g1), new')
    call('core_group_create_groups', {'groups': [{'courseid': c1, 'name': 'mfx_gw5', 'description': ''},
                                                 {'courseid': c1, 'name': 'mfx_gw5', 'description': ''}]}, '6f the same new name twice in one call')
    call('core_group_create_groups', {'groups': [{'courseid': C['mfx_hidden'], 'name': 'mfx_gw6', 'description': ''}]}, '6g in the hidden course')
    call('core_group_create_groups', {'groups': [{'courseid': c1, 'name': ' mfx_gw7 ', 'description': ''}]}, '6h name with blanks around')
    w('  db mdl_groups of c1 (name|idnumber): ' + ' '.join(sql(f"select '['||name||']|'||idnumber from mdl_groups where courseid={c1} order by id").splitlines()))

    def coh(name, idn, ct='system', cv=''):
        return {'categorytype': {'type': ct, 'value': cv}, 'name': name, 'idnumber': idn, 'description': ''}
    call('core_cohort_create_cohorts', {'cohorts': [coh('mfx_cw1', 'mfx_cw1')]}, '6i cohort mfx_cw1 (system)')
    call('core_cohort_create_cohorts', {'cohorts': [coh('mfx_cw1', 'mfx_cw1')]}, '6j the same again')
    call('core_cohort_create_cohorts', {'cohorts': [coh('mfx_cw1', 'mfx_cw1b')]}, '6k the same name, a new idnumber')
    call('core_cohort_create_cohorts', {'cohorts': [coh('mfx_cw2', 'MFX_CW1')]}, '6l the idnumber in upper case')
    call('core_cohort_create_cohorts', {'cohorts': [coh('mfx_cw3', 'mfx_cw3', 'idnumber', 'mfx_cat')]}, '6m in the category by its idnumber')
    call('core_cohort_create_cohorts', {'cohorts': [coh('mfx_cw4', 'mfx_cw4', 'id', CAT)]}, '6n in the category by its id')
    call('core_cohort_create_cohorts', {'cohorts': [coh('mfx_cw5', 'mfx_cw5'), coh('mfx_cw6', 'mfx_coh1'), coh('mfx_cw7', 'mfx_cw7')]},
         '6o three: new, taken idnumber, new')
    call('core_cohort_create_cohorts', {'cohorts': [coh('mfx_cw8', '')]}, '6p empty idnumber')
    call('core_cohort_create_cohorts', {'cohorts': [coh('mfx_cw9', 'mfx_cw9', 'idnumber', 'mfx_nosuch')]}, '6q unknown category idnumber')
    w('  db mdl_cohort (name|idnumber|contextid): ' + ' '.join(sql("select name||'|'||coalesce(idnumber,'')||'|'||contextid from mdl_cohort where name like 'mfx%' or name like 'Name mfx%' order by id").splitlines()))


def capabilities():
    section('7. without a capability (one removed from the role at a time, then put back)')
    c2 = C['mfx_c2']
    u31, u32 = u(31, 32)

    def m(ct, cv, ut, uv): return {'cohorttype': {'type': ct, 'value': cv}, 'usertype': {'type': ut, 'value': uv}}
    cases = [
        ('enrol/manual:enrol', 'enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c2', u31)]}),
        ('moodle/course:managegroups', 'core_group_add_group_members', {'members': [{'groupid': G['mfx_g3'], 'userid': u(5)[0]}]}),
        ('moodle/course:managegroups', 'core_group_get_course_groups', {'courseid': c2}),
        ('moodle/course:managegroups', 'core_group_get_group_members', {'groupids': [G['mfx_g3']]}),
        ('moodle/course:managegroups', 'core_group_create_groups', {'groups': [{'courseid': c2, 'name': 'mfx_gcap', 'description': ''}]}),
        ('moodle/cohort:assign', 'core_cohort_add_cohort_members', {'members': [m('idnumber', 'mfx_coh2', 'username', 'mfx_u31')]}),
        ('moodle/cohort:manage', 'core_cohort_create_cohorts', {'cohorts': [{'categorytype': {'type': 'system', 'value': ''}, 'name': 'mfx_cwcap', 'idnumber': 'mfx_cwcap'}]}),
        ('moodle/cohort:view', 'core_cohort_get_cohorts', {'cohortids': [H['mfx_coh1']]}),
        ('moodle/cohort:view', 'core_cohort_get_cohort_members', {'cohortids': [H['mfx_coh1']]}),
        ('moodle/cohort:view', 'core_cohort_search_cohorts', {'query': 'mfx_', 'context': {'contextid': D['syscontext']}, 'includes': 'all'}),
        ('moodle/role:assign', 'core_role_assign_roles', {'assignments': [{'roleid': R['mfx_sysrole'], 'userid': u32, 'contextlevel': 'system', 'instanceid': 0}]}),
        ('moodle/course:viewparticipants', 'core_enrol_get_enrolled_users', {'courseid': C['mfx_c1'], 'options': [{'name': 'userfields', 'value': 'id'}]}),
        ('moodle/course:viewparticipants', 'core_enrol_get_users_courses', {'userid': u(4)[0], 'returnusercount': 0}),
        ('moodle/user:viewdetails', 'core_enrol_get_users_courses', {'userid': u(4)[0], 'returnusercount': 0}),
        ('moodle/course:enrolreview', 'core_enrol_get_course_enrolment_methods', {'courseid': C['mfx_c1']}),
    ]
    for cap, fn, params in cases:
        php(f'--cap={cap}=unset')
        call(fn, params, f'7 {fn} without {cap}', 600)
        php(f'--cap={cap}=allow')
    db_enrol('mfx_c2', [u31]); db_cohort([H['mfx_coh2']], [u31]); db_ra(D['syscontext'], [u32])
    section('7b. without moodle/course:view (the token user is not enrolled in the course)')
    php('--cap=moodle/course:view=unset')
    for fn, params in [('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c2', u31)]}),
                       ('core_group_add_group_members', {'members': [{'groupid': G['mfx_g3'], 'userid': u(5)[0]}]}),
                       ('core_group_get_course_groups', {'courseid': c2}),
                       ('core_group_create_groups', {'groups': [{'courseid': c2, 'name': 'mfx_gcap', 'description': ''}]}),
                       ('core_enrol_get_enrolled_users', {'courseid': c2, 'options': [{'name': 'userfields', 'value': 'id'}]}),
                       ('core_course_get_courses_by_field', {'field': 'shortname', 'value': 'mfx_c2'}),
                       ('core_enrol_get_course_enrolment_methods', {'courseid': c2})]:
        call(fn, params, f'7b {fn} without moodle/course:view', 600)
    php('--cap=moodle/course:view=allow')
    db_enrol('mfx_c2', [u31])


def extras():
    section('9. more: the same entry twice in one call, field=ids, categories, capabilities in pairs, by cmid')
    c1, c2 = C['mfx_c1'], C['mfx_c2']
    a, b, c, d = u(1, 2, 3, 4)
    call('enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c1', a), enrol('mfx_c1', a, 'teacher', suspend=1), enrol('mfx_c1', b)]},
         '9a enrol: u01 c1 student, u01 c1 teacher suspended, u02 c1 (one user twice in one call)')
    db_enrol('mfx_c1', [a, b])
    call('core_group_add_group_members', {'members': [{'groupid': G['mfx_g1'], 'userid': a}, {'groupid': G['mfx_g1'], 'userid': a}]},
         '9b group: u01 to g1 twice in one call')
    db_group([G['mfx_g1']], [a])
    call('core_role_assign_roles', {'assignments': [{'roleid': R['mfx_sysrole'], 'userid': c, 'contextlevel': 'system', 'instanceid': 0}] * 2},
         '9c role: u03 mfx_sysrole in system twice in one call')
    db_ra(D['syscontext'], [c])
    call('core_role_assign_roles', {'assignments': [{'roleid': R['mfx_sysrole'], 'userid': d, 'contextlevel': 'coursecat', 'instanceid': CAT}]},
         '9d role: u04 mfx_sysrole in the category')
    call('core_role_assign_roles', {'assignments': [{'roleid': R['mfx_sysrole'], 'userid': d, 'contextid': D['catcontext']}]},
         '9e the same by contextid')
    db_ra(D['catcontext'], [d])
    call('core_course_get_courses_by_field', {'field': 'ids', 'value': f'{c1},{c2}'}, '9f field=ids, two known ids', 400)
    r = call('core_course_get_courses_by_field', {'field': 'ids', 'value': f'{c1},{C["mfx_hidden"]}'}, '9g field=ids, c1 and the hidden course', 400)
    if isinstance(r, dict): w(f"  -> {[x.get('shortname') for x in r.get('courses', [])]}")
    call('core_course_get_courses_by_field', {'field': 'ids', 'value': '99999999'}, '9h field=ids, one unknown id', 400)
    call('core_course_get_courses_by_field', {'field': 'id', 'value': '99999999'}, '9i field=id, unknown', 400)
    call('core_course_get_courses_by_field', {'field': 'shortname', 'value': ''}, '9j field=shortname, empty value', 400)
    call('core_course_get_courses_by_field', {'field': 'category', 'value': str(CAT)}, '9k field=category', 200)
    r = call('core_course_get_courses_by_field', {'field': 'category', 'value': str(CAT)}, '9k2 field=category (shortnames)', 0)
    if isinstance(r, dict): w(f"  -> {[(x.get('id'), x.get('shortname')) for x in r.get('courses', [])]}")
    call('core_enrol_get_enrolled_users', {'courseid': c1, 'options': [{'name': 'userfields', 'value': 'id'}, {'name': 'limitnumber', 'value': 2},
         {'name': 'limitfrom', 'value': 0}]}, '9l enrolled users of c1, userfields=id, limitnumber 2')
    call('core_enrol_get_enrolled_users', {'courseid': c1, 'options': [{'name': 'userfields', 'value': 'id'}, {'name': 'groupid', 'value': G['mfx_g1']}]},
         '9m enrolled users of c1 in group g1')
    call('core_course_get_enrolled_users_by_cmid', {'cmid': D['cmid']}, '9n enrolled users by cmid (the announcements forum of c1)', 3000)
    call('core_course_get_categories', {'criteria': [{'key': 'idnumber', 'value': 'mfx_cat'}]}, '9o category by idnumber')
    php('--cap=moodle/category:manage=allow')
    call('core_course_get_categories', {'criteria': [{'key': 'idnumber', 'value': 'mfx_cat'}]}, '9p category by idnumber with moodle/category:manage')
    php('--cap=moodle/category:manage=unset')
    php('--cap=moodle/category:viewhiddencategories=allow')
    call('core_course_get_categories', {'criteria': [{'key': 'idnumber', 'value': 'mfx_cat'}]}, '9q category by idnumber with moodle/category:viewhiddencategories')
    php('--cap=moodle/category:viewhiddencategories=unset')

    def m(ct, cv, ut, uv): return {'cohorttype': {'type': ct, 'value': cv}, 'usertype': {'type': ut, 'value': uv}}
    for caps, fn, params in [
        ('moodle/cohort:assign,moodle/cohort:manage', 'core_cohort_add_cohort_members', {'members': [m('idnumber', 'mfx_coh2', 'username', 'mfx_u33')]}),
        ('moodle/cohort:assign', 'core_cohort_add_cohort_members', {'members': [m('idnumber', 'mfx_coh2', 'username', 'mfx_u34')]}),
        ('moodle/cohort:view,moodle/cohort:manage', 'core_cohort_get_cohorts', {'cohortids': [H['mfx_coh1']]}),
        ('moodle/cohort:view,moodle/cohort:manage', 'core_cohort_get_cohort_members', {'cohortids': [H['mfx_coh1']]}),
        ('moodle/cohort:view,moodle/cohort:manage', 'core_cohort_search_cohorts', {'query': 'mfx_', 'context': {'contextid': D['syscontext']}, 'includes': 'all'}),
        ('moodle/cohort:view,moodle/cohort:manage,moodle/cohort:assign', 'core_cohort_search_cohorts', {'query': 'mfx_', 'context': {'contextid': D['syscontext']}, 'includes': 'all'}),
        ('moodle/course:viewparticipants,moodle/site:viewparticipants', 'core_enrol_get_enrolled_users', {'courseid': c1, 'options': [{'name': 'userfields', 'value': 'id'}]}),
        ('moodle/course:viewparticipants,moodle/site:viewparticipants,moodle/course:enrolreview', 'core_enrol_get_enrolled_users', {'courseid': c1, 'options': [{'name': 'userfields', 'value': 'id'}]}),
        ('moodle/course:viewparticipants,moodle/user:viewdetails,moodle/site:viewparticipants', 'core_enrol_get_users_courses', {'userid': a, 'returnusercount': 0}),
        ('moodle/course:viewparticipants,moodle/user:viewdetails,moodle/site:viewparticipants,moodle/user:viewalldetails', 'core_enrol_get_users_courses', {'userid': a, 'returnusercount': 0}),
        ('moodle/course:managegroups,moodle/site:accessallgroups', 'core_group_get_group_members', {'groupids': [G['mfx_g1']]}),
        ('enrol/manual:enrol', 'enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c2', u(35)[0])]}),
        ('moodle/role:assign', 'enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c2', u(36)[0])]}),
        ('moodle/user:viewdetails,moodle/user:viewalldetails', 'core_user_get_course_user_profiles', {'userlist': [{'userid': a, 'courseid': c1}]}),
        ('moodle/user:viewdetails,moodle/user:viewalldetails,moodle/course:viewparticipants,moodle/site:viewparticipants', 'core_user_get_course_user_profiles', {'userlist': [{'userid': a, 'courseid': c1}]}),
        ('webservice/rest:use', 'core_webservice_get_site_info', {})]:
        php(f'--cap={caps}=unset')
        r = call(fn, params, f'9r {fn} without {caps}', 500)
        php(f'--cap={caps}=allow')
    db_cohort([H['mfx_coh2']], u(33, 34)); db_enrol('mfx_c2', u(35, 36))


def debugpass():
    section('10. the refusals again with debug on (debug=32767, debugdisplay=1)')
    php('--config=debug=32767'); php('--config=debugdisplay=1')
    try:
        a, b = u(37, 38)
        for label, fn, params in [
            ('enrol: unknown user', 'enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c2', 99999999)]}),
            ('enrol: unknown course', 'enrol_manual_enrol_users', {'enrolments': [enrol(99999999, a)]}),
            ('enrol: editingteacher', 'enrol_manual_enrol_users', {'enrolments': [enrol('mfx_c2', a, 'editingteacher')]}),
            ('enrol: hidden course', 'enrol_manual_enrol_users', {'enrolments': [enrol('mfx_hidden', a)]}),
            ('group: not enrolled', 'core_group_add_group_members', {'members': [{'groupid': G['mfx_g1'], 'userid': b}]}),
            ('group: unknown group', 'core_group_add_group_members', {'members': [{'groupid': 99999999, 'userid': b}]}),
            ('role: unknown role', 'core_role_assign_roles', {'assignments': [{'roleid': 99999999, 'userid': a, 'contextlevel': 'system', 'instanceid': 0}]}),
            ('role: student in system', 'core_role_assign_roles', {'assignments': [{'roleid': R['student'], 'userid': a, 'contextlevel': 'system', 'instanceid': 0}]}),
            ('role: mfx_sysonly in the category', 'core_role_assign_roles', {'assignments': [{'roleid': R['mfx_sysonly'], 'userid': a, 'contextlevel': 'coursecat', 'instanceid': CAT}]}),
            ('role: manager (not allowed to assign)', 'core_role_assign_roles', {'assignments': [{'roleid': R['manager'], 'userid': a, 'contextlevel': 'system', 'instanceid': 0}]}),
            ('role: unknown category', 'core_role_assign_roles', {'assignments': [{'roleid': R['mfx_sysrole'], 'userid': a, 'contextlevel': 'coursecat', 'instanceid': 99999999}]}),
            ('role: unknown user', 'core_role_assign_roles', {'assignments': [{'roleid': R['mfx_sysrole'], 'userid': 99999999, 'contextlevel': 'system', 'instanceid': 0}]}),
            ('group create: taken name', 'core_group_create_groups', {'groups': [{'courseid': C['mfx_c1'], 'name': 'mfx_g1', 'description': ''}]}),
            ('cohort create: taken idnumber', 'core_cohort_create_cohorts', {'cohorts': [{'categorytype': {'type': 'system', 'value': ''}, 'name': 'x', 'idnumber': 'mfx_coh1'}]}),
            ('cohort create: unknown category', 'core_cohort_create_cohorts', {'cohorts': [{'categorytype': {'type': 'idnumber', 'value': 'mfx_nosuch'}, 'name': 'mfx_x', 'idnumber': 'mfx_x'}]}),
            ('courses by field: ids with an unknown id', 'core_course_get_courses_by_field', {'field': 'ids', 'value': f"{C['mfx_c1']},99999999"})]:
            call(fn, params, f'10 {label}', 2500)
    finally:
        php('--config=debug=0'); php('--config=debugdisplay=0')


def timing():
    section('8. timings (median of 5; each call on a fresh TLS connection; fresh accounts each time)')
    w(f'load average before: {open("/proc/loadavg").read().strip()}')

    def med(xs): return f'median {statistics.median(xs)*1000:.0f} ms (runs: {", ".join(f"{x*1000:.0f}" for x in xs)})'
    blocks = {}
    pos = 0
    for n in (1, 10, 50, 100):
        blocks[n] = []
        for _ in range(5):
            blocks[n].append(T[pos:pos + n]); pos += n

    def run(fn, make, label):
        for n in (1, 10, 50, 100):
            ts = []
            for users in blocks[n]:
                pairs, data, status, _, dt = post(fn, make(users))
                if status != 200 or data.strip() not in (b'null', b'{"warnings":[]}'):
                    w(f'  unexpected reply ({fn}, {n}): {status} {data[:300]!r}')
                ts.append(dt)
            w(f'{label}, {n:3d} entries: {med(ts)}')
        ts = []
        for users in blocks[100]:
            pairs, data, status, _, dt = post(fn, make(users)); ts.append(dt)
        w(f'{label}, the 100 sent again: {med(ts)}  (reply {data[:80]!r})')
    tc = C['mfx_t']
    run('enrol_manual_enrol_users', lambda us: {'enrolments': [{'roleid': R['student'], 'userid': x, 'courseid': tc} for x in us]},
        'enrol_manual_enrol_users')
    w(f'  db: {sql(f"select count(*) from mdl_user_enrolments ue join mdl_enrol e on e.id=ue.enrolid where e.courseid={tc}")} enrolments in mfx_t')
    run('core_group_add_group_members', lambda us: {'members': [{'groupid': G['mfx_tg'], 'userid': x} for x in us]},
        'core_group_add_group_members')
    w(f'  db: {sql("select count(*) from mdl_groups_members where groupid=" + str(G["mfx_tg"]))} members of mfx_tg')
    run('core_cohort_add_cohort_members', lambda us: {'members': [{'cohorttype': {'type': 'id', 'value': H['mfx_tcoh']},
        'usertype': {'type': 'id', 'value': x}} for x in us]}, 'core_cohort_add_cohort_members (ids)')
    w(f'  db: {sql("select count(*) from mdl_cohort_members where cohortid=" + str(H["mfx_tcoh"]))} members of mfx_tcoh')
    run('core_role_assign_roles', lambda us: {'assignments': [{'roleid': R['mfx_sysrole'], 'userid': x, 'contextlevel': 'coursecat',
        'instanceid': CAT} for x in us]}, 'core_role_assign_roles (category)')
    w(f'  db: {sql("select count(*) from mdl_role_assignments where contextid=" + str(D["catcontext"]))} role assignments in mfx_cat')
    w('read-backs of the 805 (one call each, 5 times):')
    for label, fn, params in [
        ('core_enrol_get_enrolled_users mfx_t, userfields=id', 'core_enrol_get_enrolled_users',
         {'courseid': tc, 'options': [{'name': 'userfields', 'value': 'id'}]}),
        ('core_enrol_get_enrolled_users mfx_t, all fields', 'core_enrol_get_enrolled_users', {'courseid': tc}),
        ('core_enrol_get_users_courses of one user (returnusercount=0)', 'core_enrol_get_users_courses',
         {'userid': T[0], 'returnusercount': 0}),
        ('core_group_get_group_members mfx_tg', 'core_group_get_group_members', {'groupids': [G['mfx_tg']]}),
        ('core_cohort_get_cohort_members mfx_tcoh', 'core_cohort_get_cohort_members', {'cohortids': [H['mfx_tcoh']]}),
        ('core_course_get_courses_by_field shortname', 'core_course_get_courses_by_field', {'field': 'shortname', 'value': 'mfx_t'}),
        ('core_group_get_course_groups mfx_t', 'core_group_get_course_groups', {'courseid': tc}),
        ('core_webservice_get_site_info (for scale)', 'core_webservice_get_site_info', {})]:
        ts, size = [], 0
        for _ in range(5):
            _, data, status, _, dt = post(fn, params); ts.append(dt); size = len(data)
        w(f'{label}: {med(ts)}, {size} bytes')
    w(f'load average after: {open("/proc/loadavg").read().strip()}')


w(f'site {DB} ({env["VERSION"]}), {time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())}; load {open("/proc/loadavg").read().strip()}')
w('data: ' + json.dumps({k: D[k] for k in ('category', 'courses', 'groups', 'cohorts', 'roles', 'cmid', 'wsuser')}))
w(f'users: mfx_u01={U["mfx_u01"]} .. mfx_u40={U["mfx_u40"]}')
steps = (extras, debugpass) if '--extras' in sys.argv else (enrolments, groups, cohorts, roles, lookups, creates, capabilities)
for step in steps:
    try:
        step()
    except Exception as e:  # a step that fails still lets the others run
        w(f'!! {step.__name__} failed: {e!r}')
if timings:
    timing()
w('\ndone')
