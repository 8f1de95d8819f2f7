<?php
// Set-up and tear-down for the membership measurements on a Moodle test site (PHP CLI, as www-data):
//   php mf.php --moodle=DIR --state=DIR --setup     role mfm_measure (system level) and the user mfws_measure
//                                                  holding it, service mf_measure with the functions measured,
//                                                  a permanent token written to STATE/token (0600, never printed);
//                                                  roles mfx_sysrole (system + category) and mfx_sysonly (system);
//                                                  the test data (below), its ids in STATE/data.json
//   php mf.php ... --cap=CAP[,CAP...]=allow|unset   change capabilities of mfm_measure (at system level)
//   --small with --setup: without the 805 accounts for the timings
//   php mf.php ... --config=NAME=VALUE              debug or debugdisplay
//   php mf.php ... --teardown                       deletes all of the above and puts the settings back
// Test data, all named mfx_: category mfx_cat (idnumber mfx_cat); courses mfx_c1, mfx_c2 (manual enrolment
// as a new course gets it), mfx_nomanual (its manual instance deleted), mfx_disabled (manual instance
// disabled), mfx_hidden (not visible; the role lacks moodle/course:viewhiddencourses), mfx_t (timings), all in
// mfx_cat; groups mfx_g1, mfx_g2 in mfx_c1, mfx_gh in mfx_hidden, mfx_tg in mfx_t, mfx_g3 in mfx_c2; cohorts mfx_coh1, mfx_coh2
// (system), mfx_cohcat (in mfx_cat), mfx_tcoh (timings); the announcements forum of mfx_c1; users mfx_u01..mfx_u40 (idnumber
// mfx_id01..) and mfx_t0001..mfx_t0805 for the timings.
define('CLI_SCRIPT', true);
$moodledir = null;
foreach ($argv as $arg) {
    if (strpos($arg, '--moodle=') === 0) { $moodledir = substr($arg, 9); }
}
require($moodledir . '/config.php');
require_once($CFG->libdir . '/clilib.php');
require_once($CFG->dirroot . '/user/lib.php');
require_once($CFG->dirroot . '/webservice/lib.php');
require_once($CFG->dirroot . '/course/lib.php');
require_once($CFG->dirroot . '/group/lib.php');
require_once($CFG->dirroot . '/cohort/lib.php');
[$o, $unrec] = cli_get_params(['moodle' => '', 'state' => '', 'setup' => false, 'teardown' => false, 'config' => '',
    'cap' => '', 'small' => false]);
umask(0077);
\core\session\manager::set_user(get_admin());
$sys = context_system::instance();
$ws = new webservice();
$state = rtrim($o['state'], '/');
$cfgnames = ['debug', 'debugdisplay'];

const MF_FUNCTIONS = ['enrol_manual_enrol_users', 'enrol_manual_unenrol_users', 'core_group_add_group_members',
    'core_cohort_add_cohort_members', 'core_role_assign_roles', 'core_role_unassign_roles',
    'core_course_get_courses_by_field', 'core_course_search_courses', 'core_course_get_courses',
    'core_course_get_categories', 'core_group_get_course_groups', 'core_group_get_groups',
    'core_cohort_get_cohorts', 'core_cohort_search_cohorts', 'core_enrol_get_enrolled_users',
    'core_enrol_get_users_courses', 'core_group_get_group_members', 'core_cohort_get_cohort_members',
    'core_enrol_get_course_enrolment_methods', 'core_user_get_course_user_profiles',
    'core_course_get_enrolled_users_by_cmid', 'core_enrol_get_enrolled_users_with_capability',
    'core_group_create_groups', 'core_cohort_create_cohorts', 'core_webservice_get_site_info',
    'core_user_get_users_by_field'];
const MF_CAPS = ['webservice/rest:use', 'enrol/manual:enrol', 'enrol/manual:unenrol', 'moodle/course:view',
    'moodle/course:managegroups', 'moodle/course:viewparticipants', 'moodle/course:enrolreview',
    'moodle/cohort:assign', 'moodle/cohort:manage', 'moodle/cohort:view', 'moodle/role:assign', 'moodle/role:review',
    'moodle/user:viewdetails', 'moodle/user:viewalldetails', 'moodle/user:viewhiddendetails',
    'moodle/site:accessallgroups', 'moodle/course:useremail', 'moodle/site:viewparticipants',
    'moodle/site:viewuseridentity', 'moodle/category:viewcourselist'];

function mf_purge(): void {
    purge_caches(['muc' => false, 'theme' => false, 'lang' => false, 'js' => false, 'template' => false,
        'filter' => false, 'other' => false]);
    accesslib_clear_all_caches(true);
}

function mf_user(string $username, array $extra = []): int {
    global $DB, $CFG;
    if ($id = $DB->get_field('user', 'id', ['username' => $username, 'mnethostid' => $CFG->mnet_localhost_id])) {
        return (int)$id;
    }
    return (int)user_create_user((object)(['username' => $username, 'auth' => 'manual',
        'password' => 'Mf!' . bin2hex(random_bytes(12)) . 'Aa1', 'firstname' => 'F' . $username,
        'lastname' => 'L' . $username, 'email' => $username . '@example.com', 'confirmed' => 1,
        'mnethostid' => $CFG->mnet_localhost_id] + $extra), true, false);
}

function mf_role(string $shortname, array $levels): int {
    global $DB;
    $role = $DB->get_record('role', ['shortname' => $shortname]);
    $id = $role ? (int)$role->id : create_role($shortname, $shortname, 'membership measurements (temporary)');
    set_role_contextlevels($id, $levels);
    return $id;
}

if ($o['config'] !== '') {
    [$n, $v] = explode('=', $o['config'], 2);
    if (!in_array($n, $cfgnames)) { cli_error("not a setting this script may change: $n"); }
    set_config($n, $v);
    echo "set $n=$v\n";
    exit(0);
}

if ($o['cap'] !== '') {
    [$caps, $how] = explode('=', $o['cap'], 2);
    $roleid = $DB->get_field('role', 'id', ['shortname' => 'mfm_measure'], MUST_EXIST);
    foreach (explode(',', $caps) as $cap) {
        if ($how === 'allow') {
            assign_capability($cap, CAP_ALLOW, $roleid, $sys->id, true);
        } else {
            unassign_capability($cap, $roleid, $sys->id);
        }
    }
    mf_purge();
    echo "cap $cap $how\n";
    exit(0);
}

if ($o['setup']) {
    if (!file_exists("$state/config.orig")) {
        $orig = [];
        foreach ($cfgnames as $n) { $orig[$n] = get_config('core', $n); }
        file_put_contents("$state/config.orig", json_encode($orig));
    }
    $t0 = microtime(true);
    // What the measurements may queue or send (welcome messages, say) is newer than these ids.
    if (!file_exists("$state/maxids.json")) {
        $max = [];
        foreach (['task_adhoc', 'notifications', 'messages'] as $t) {
            $max[$t] = (int)$DB->get_field_sql("SELECT COALESCE(MAX(id), 0) FROM {" . $t . "}");
        }
        file_put_contents("$state/maxids.json", json_encode($max));
    }
    $roleid = mf_role('mfm_measure', [CONTEXT_SYSTEM]);
    foreach (MF_CAPS as $cap) {
        assign_capability($cap, CAP_ALLOW, $roleid, $sys->id, true);
    }
    $sysrole = mf_role('mfx_sysrole', [CONTEXT_SYSTEM, CONTEXT_COURSECAT]);
    $sysonly = mf_role('mfx_sysonly', [CONTEXT_SYSTEM]);
    $student = (int)$DB->get_field('role', 'id', ['shortname' => 'student'], MUST_EXIST);
    $teacher = (int)$DB->get_field('role', 'id', ['shortname' => 'teacher'], MUST_EXIST);
    $editingteacher = (int)$DB->get_field('role', 'id', ['shortname' => 'editingteacher'], MUST_EXIST);
    $manager = (int)$DB->get_field('role', 'id', ['shortname' => 'manager'], MUST_EXIST);
    // What an administrator sets under Define roles > Allow role assignments: this role may hand out
    // student, teacher and the two test roles, not editingteacher or manager.
    foreach ([$student, $teacher, $sysrole, $sysonly] as $target) {
        if (!$DB->record_exists('role_allow_assign', ['roleid' => $roleid, 'allowassign' => $target])) {
            core_role_set_assign_allowed($roleid, $target);
        }
    }
    $wsuser = mf_user('mfws_measure');
    role_assign($roleid, $wsuser, $sys->id);
    $service = $DB->get_record('external_services', ['shortname' => 'mf_measure']);
    if (!$service) {
        $sid = $ws->add_external_service((object)['name' => 'mf measure', 'shortname' => 'mf_measure', 'enabled' => 1,
            'restrictedusers' => 1, 'requiredcapability' => '', 'downloadfiles' => 0, 'uploadfiles' => 0]);
        $service = $DB->get_record('external_services', ['id' => $sid], '*', MUST_EXIST);
    }
    $added = [];
    $missing = [];
    foreach (MF_FUNCTIONS as $f) {
        if (!$DB->record_exists('external_functions', ['name' => $f])) { $missing[] = $f; continue; }
        if (!$ws->service_function_exists($f, $service->id)) {
            $ws->add_external_function_to_service($f, $service->id);
        }
        $added[] = $f;
    }
    if (!$ws->get_ws_authorised_user($service->id, $wsuser)) {
        $ws->add_ws_authorised_user((object)['externalserviceid' => $service->id, 'userid' => $wsuser]);
    }
    $token = $DB->get_field('external_tokens', 'token', ['userid' => $wsuser, 'externalserviceid' => $service->id],
        IGNORE_MULTIPLE);
    if (!$token) {
        $token = \core_external\util::generate_token(EXTERNAL_TOKEN_PERMANENT, $service, $wsuser, $sys, 0, '',
            'mf measure');
    }
    file_put_contents("$state/token", $token . "\n");
    chmod("$state/token", 0600);

    // Test data.
    $cat = $DB->get_record('course_categories', ['idnumber' => 'mfx_cat']);
    if (!$cat) {
        $cat = core_course_category::create(['name' => 'mfx_cat', 'idnumber' => 'mfx_cat', 'parent' => 0]);
    }
    $catid = (int)$cat->id;
    $courses = [];
    foreach (['mfx_c1', 'mfx_c2', 'mfx_nomanual', 'mfx_disabled', 'mfx_hidden', 'mfx_t'] as $sn) {
        $c = $DB->get_record('course', ['shortname' => $sn]);
        if (!$c) {
            $c = create_course((object)['fullname' => "Full $sn", 'shortname' => $sn, 'category' => $catid,
                'idnumber' => "$sn-idn", 'visible' => $sn === 'mfx_hidden' ? 0 : 1]);
        }
        $courses[$sn] = (int)$c->id;
    }
    $manual = enrol_get_plugin('manual');
    foreach ($DB->get_records('enrol', ['courseid' => $courses['mfx_nomanual'], 'enrol' => 'manual']) as $inst) {
        $manual->delete_instance($inst);
    }
    foreach ($DB->get_records('enrol', ['courseid' => $courses['mfx_disabled'], 'enrol' => 'manual']) as $inst) {
        $manual->update_status($inst, ENROL_INSTANCE_DISABLED);
    }
    $groups = [];
    foreach ([['mfx_g1', 'mfx_c1'], ['mfx_g2', 'mfx_c1'], ['mfx_gh', 'mfx_hidden'], ['mfx_tg', 'mfx_t'],
              ['mfx_g3', 'mfx_c2']] as [$gn, $cn]) {
        $gid = $DB->get_field('groups', 'id', ['courseid' => $courses[$cn], 'name' => $gn]);
        if (!$gid) {
            $gid = groups_create_group((object)['courseid' => $courses[$cn], 'name' => $gn, 'idnumber' => "$gn-idn"]);
        }
        $groups[$gn] = (int)$gid;
    }
    $cohorts = [];
    $catctx = context_coursecat::instance($catid);
    foreach ([['mfx_coh1', $sys], ['mfx_coh2', $sys], ['mfx_cohcat', $catctx], ['mfx_tcoh', $sys]] as [$cn, $ctx]) {
        $cid = $DB->get_field('cohort', 'id', ['idnumber' => $cn]);
        if (!$cid) {
            $cid = cohort_add_cohort((object)['contextid' => $ctx->id, 'name' => "Name $cn", 'idnumber' => $cn,
                'description' => '', 'descriptionformat' => FORMAT_HTML, 'visible' => 1]);
        }
        $cohorts[$cn] = (int)$cid;
    }
    // A course module for core_course_get_enrolled_users_by_cmid: the course's announcements forum.
    require_once($CFG->dirroot . '/mod/forum/lib.php');
    $forum = forum_get_course_forum($courses['mfx_c1'], 'news');
    $cmid = $forum ? (int)get_coursemodule_from_instance('forum', $forum->id, $courses['mfx_c1'], false, MUST_EXIST)->id : 0;
    $users = [];
    for ($i = 1; $i <= 40; $i++) {
        $n = sprintf('mfx_u%02d', $i);
        $users[$n] = mf_user($n, ['idnumber' => sprintf('mfx_id%02d', $i)]);
    }
    $tusers = [];
    for ($i = 1; $i <= ($o['small'] ? 0 : 805); $i++) {
        $tusers[] = mf_user(sprintf('mfx_t%04d', $i));
    }
    file_put_contents("$state/data.json", json_encode(['category' => $catid, 'courses' => $courses,
        'groups' => $groups, 'cohorts' => $cohorts, 'users' => $users, 'tusers' => $tusers, 'cmid' => (int)$cmid,
        'wsuser' => $wsuser, 'syscontext' => $sys->id, 'catcontext' => $catctx->id,
        'roles' => ['mfm_measure' => $roleid, 'mfx_sysrole' => $sysrole, 'mfx_sysonly' => $sysonly,
            'student' => $student, 'teacher' => $teacher, 'editingteacher' => $editingteacher,
            'manager' => $manager]], JSON_PRETTY_PRINT));
    mf_purge();
    printf("setup: role %d, user %d, service %d (%d functions; not on this site: %s), %d courses, %d users, %.1f s\n",
        $roleid, $wsuser, $service->id, count($added), implode(',', $missing) ?: 'none', count($courses),
        count($users) + count($tusers), microtime(true) - $t0);
    exit(0);
}

if ($o['teardown']) {
    $t0 = microtime(true);
    if (file_exists("$state/config.orig")) {
        foreach (json_decode(file_get_contents("$state/config.orig"), true) as $n => $v) {
            if ($v === false) { unset_config($n); } else { set_config($n, $v); }
        }
        unlink("$state/config.orig");
    }
    // Courses first: that takes their enrolments, groups, role assignments and the label with them.
    $courses = $DB->get_records_select('course', $DB->sql_like('shortname', '?'), ['mfx\_%']);
    foreach ($courses as $c) {
        delete_course($c, false);
    }
    // Cohorts made here or over the web service (their names or idnumbers start with mfx_).
    $cohorts = $DB->get_records_select('cohort', $DB->sql_like('idnumber', '?') . ' OR ' . $DB->sql_like('name', '?'),
        ['mfx\_%', 'mfx\_%']);
    foreach ($cohorts as $c) {
        cohort_delete_cohort($c);
    }
    $cohorts2 = $DB->get_records_select('cohort', $DB->sql_like('name', '?'), ['Name mfx\_%']);
    foreach ($cohorts2 as $c) {
        cohort_delete_cohort($c);
    }
    if ($cat = $DB->get_record('course_categories', ['idnumber' => 'mfx_cat'])) {
        core_course_category::get($cat->id, MUST_EXIST, true)->delete_full(false);
    }
    if ($service = $DB->get_record('external_services', ['shortname' => 'mf_measure'])) {
        $ws->delete_service($service->id);
    }
    // The accounts: only created and then put in courses, groups, cohorts and roles, which are gone or go
    // here, so their rows go directly (delete_user() would leave the row and, as seen before, a context).
    $ids = $DB->get_fieldset_select('user', 'id', $DB->sql_like('username', '?') . ' OR ' . $DB->sql_like('username', '?'),
        ['mfx\_%', 'mfws\_%']);
    $left = [];
    foreach (array_chunk($ids, 500) as $chunk) {
        [$in, $p] = $DB->get_in_or_equal($chunk);
        foreach (['role_assignments', 'user_enrolments', 'groups_members', 'cohort_members', 'external_tokens',
                  'external_services_users', 'user_preferences', 'user_info_data', 'user_lastaccess',
                  'user_password_history', 'sessions'] as $t) {
            $n = $DB->count_records_select($t, "userid $in", $p);
            if ($n) { $left[$t] = ($left[$t] ?? 0) + $n; }
            $DB->delete_records_select($t, "userid $in", $p);
        }
        $DB->delete_records_select('context', 'contextlevel = ' . CONTEXT_USER . " AND instanceid $in", $p);
        $DB->delete_records_select('user', "id $in", $p);
    }
    foreach (['mfm_measure', 'mfx_sysrole', 'mfx_sysonly'] as $rn) {
        if ($role = $DB->get_record('role', ['shortname' => $rn])) {
            delete_role($role->id);
        }
    }
    // Queued tasks and messages made since the set-up, the tear-down's own included (nothing else uses the site meanwhile: the lock).
    $queued = [];
    if (file_exists("$state/maxids.json")) {
        foreach (json_decode(file_get_contents("$state/maxids.json"), true) as $t => $max) {
            $col = $t === 'task_adhoc' ? 'classname' : ($t === 'messages' ? 'useridfrom' : 'component');
            foreach ($DB->get_records_select($t, 'id > ?', [$max], 'id', "id, $col") as $r) {
                $queued[] = "$t:" . $r->$col;
            }
            $DB->delete_records_select($t, 'id > ?', [$max]);
        }
        unlink("$state/maxids.json");
    }
    @unlink("$state/token");
    @unlink("$state/data.json");
    mf_purge();
    printf("teardown: %d courses, %d cohorts, %d users; rows still held by them when deleted: %s; queued since set-up"
        . " and removed: %s; %.1f s\n", count($courses), count($cohorts) + count($cohorts2), count($ids), json_encode($left),
        json_encode(array_count_values($queued)), microtime(true) - $t0);
    exit(0);
}
cli_error('say --setup, --teardown, --cap=CAP=allow|unset or --config=NAME=VALUE');
