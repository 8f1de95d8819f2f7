<?php
// The courses, groups and cohorts the real-site suite's intake part works with, made and removed as an
// administrator would through the site's CLI. Run as the web server user:
//   php intake-fixture.php --moodle=DIR --outdir=DIR --setup     make them (again: kept as they are)
//   php intake-fixture.php --moodle=DIR --outdir=DIR --lack=CAP[,CAP...]  the lacking token's role: every
//                                                                intake capability but those (none: all)
//   php intake-fixture.php --moodle=DIR --outdir=DIR --teardown  remove them, and every membership the
//                                                                suite's accounts (user names suite...) hold
// --setup writes OUTDIR/intake.json (the ids, for the suite and the stand-in it seeds) and
// OUTDIR/token-intake-lacking (0600, never printed): a token of the user wsintakelack, who holds
// wsuser's roles except ws_intake, and ws_intake_lacking instead, whose capabilities --lack sets.
//
// The data: the course math102 (the short name of the site's sample upload files) with the groups
// "Section 1" and "Section 3", and the cohort cohort1; besides, suiteix_second (a second course, with
// the group "Section 1" as well), suiteix_hidden (not visible: the token's role may not see hidden
// courses) and suiteix_nomanual (no manual enrolment instance). Every course made here has the idnumber
// suiteix-SHORTNAME, every cohort the name "suiteix ...", so that the tear-down takes nothing else.

define('CLI_SCRIPT', true);

$moodledir = getenv('MOODLE_DIR') ?: __DIR__ . '/moodle';
foreach ($argv as $arg) {
    if (strpos($arg, '--moodle=') === 0) {
        $moodledir = substr($arg, 9);
    }
}
require($moodledir . '/config.php');
require_once($CFG->libdir . '/clilib.php');
require_once($CFG->dirroot . '/user/lib.php');
require_once($CFG->dirroot . '/webservice/lib.php');
require_once($CFG->dirroot . '/course/lib.php');
require_once($CFG->dirroot . '/group/lib.php');
require_once($CFG->dirroot . '/cohort/lib.php');

[$o, $unrecognized] = cli_get_params(['moodle' => $moodledir, 'outdir' => '', 'setup' => false, 'teardown' => false,
    'lack' => null, 'help' => false], ['h' => 'help']);
if ($o['help'] || $o['outdir'] === '' || (!$o['setup'] && !$o['teardown'] && $o['lack'] === null)) {
    echo "php intake-fixture.php --moodle=DIR --outdir=DIR --setup | --lack=CAP | --teardown\n";
    exit($o['help'] ? 0 : 2);
}
umask(0077);
\core\session\manager::set_user(get_admin());
$sys = context_system::instance();
$ws = new webservice();
$outdir = rtrim($o['outdir'], '/');

// As setup-ws.php gives ws_intake.
const IX_CAPABILITIES = ['enrol/manual:enrol', 'moodle/role:assign', 'moodle/course:view',
    'moodle/course:managegroups', 'moodle/cohort:assign', 'moodle/cohort:manage', 'moodle/cohort:view',
    'moodle/course:viewparticipants', 'moodle/course:enrolreview', 'moodle/site:accessallgroups'];
const IX_COURSES = ['math102', 'suiteix_second', 'suiteix_hidden', 'suiteix_nomanual'];

function ix_purge(): void {
    purge_caches(['muc' => false, 'theme' => false, 'lang' => false, 'js' => false, 'template' => false,
        'filter' => false, 'other' => false]);
    accesslib_clear_all_caches(true);
}

function ix_lacking_role(): int {
    global $DB, $sys;
    $role = $DB->get_record('role', ['shortname' => 'ws_intake_lacking']);
    $id = $role ? (int)$role->id : create_role('WS intake lacking', 'ws_intake_lacking', 'real-site suite (temporary)');
    set_role_contextlevels($id, [CONTEXT_SYSTEM]);
    return $id;
}

if ($o['lack'] !== null) {
    $roleid = ix_lacking_role();
    $lacks = array_filter(explode(',', (string)$o['lack']));
    foreach (IX_CAPABILITIES as $cap) {
        if (in_array($cap, $lacks, true)) {
            unassign_capability($cap, $roleid, $sys->id);
        } else {
            assign_capability($cap, CAP_ALLOW, $roleid, $sys->id, true);
        }
    }
    ix_purge();
    echo "ws_intake_lacking: all but " . ($o['lack'] ?: 'nothing') . "\n";
    exit(0);
}

if ($o['setup']) {
    $category = (int)$DB->get_field_sql('SELECT MIN(id) FROM {course_categories}');
    $manual = enrol_get_plugin('manual');
    $courses = [];
    foreach (IX_COURSES as $shortname) {
        $course = $DB->get_record('course', ['shortname' => $shortname]);
        if (!$course) {
            $course = create_course((object)['fullname' => "Suite intake $shortname", 'shortname' => $shortname,
                'category' => $category, 'idnumber' => "suiteix-$shortname",
                'visible' => $shortname === 'suiteix_hidden' ? 0 : 1]);
        } else if ($course->idnumber !== "suiteix-$shortname") {
            cli_error("a course $shortname that this script did not make is on the site; the suite needs that name");
        }
        $instances = $DB->get_records('enrol', ['courseid' => $course->id, 'enrol' => 'manual']);
        if ($shortname === 'suiteix_nomanual') {
            foreach ($instances as $instance) {
                $manual->delete_instance($instance);
            }
        } else if (!$instances) {
            $manual->add_instance($course, ['status' => ENROL_INSTANCE_ENABLED]);
        } else {
            foreach ($instances as $instance) {
                if ((int)$instance->status !== ENROL_INSTANCE_ENABLED) {
                    $manual->update_status($instance, ENROL_INSTANCE_ENABLED);
                }
            }
        }
        $courses[$shortname] = (int)$course->id;
    }
    $groups = [];
    foreach ([['Section 1', 'math102'], ['Section 3', 'math102'], ['Section 1', 'suiteix_second']] as [$name, $course]) {
        $id = $DB->get_field('groups', 'id', ['courseid' => $courses[$course], 'name' => $name]);
        if (!$id) {
            $id = groups_create_group((object)['courseid' => $courses[$course], 'name' => $name]);
        }
        $groups["$course/$name"] = (int)$id;
    }
    $cohorts = [];
    foreach (['cohort1', 'suiteix_cohort2'] as $idnumber) {
        $id = $DB->get_field('cohort', 'id', ['idnumber' => $idnumber]);
        if (!$id) {
            $id = cohort_add_cohort((object)['contextid' => $sys->id, 'name' => "suiteix $idnumber",
                'idnumber' => $idnumber, 'description' => '', 'descriptionformat' => FORMAT_HTML, 'visible' => 1]);
        }
        $cohorts[$idnumber] = (int)$id;
    }
    $roles = [];
    foreach ($DB->get_records('role', null, 'id', 'id, shortname') as $role) {
        $roles[$role->shortname] = (int)$role->id;
    }
    // The token that lacks one capability at a time: a user of its own, with wsuser's other roles.
    $lacking = ix_lacking_role();
    foreach (['student', 'teacher', 'ws_intake_sysrole'] as $target) {
        if (!$DB->record_exists('role_allow_assign', ['roleid' => $lacking, 'allowassign' => $roles[$target]])) {
            core_role_set_assign_allowed($lacking, $roles[$target]);
        }
    }
    $user = $DB->get_record('user', ['username' => 'wsintakelack', 'mnethostid' => $CFG->mnet_localhost_id,
        'deleted' => 0]);
    if (!$user) {
        $id = user_create_user((object)['username' => 'wsintakelack', 'auth' => 'manual',
            'password' => 'Ws!' . bin2hex(random_bytes(12)) . 'Aa1', 'firstname' => 'WS', 'lastname' => 'wsintakelack',
            'email' => 'wsintakelack@example.com', 'confirmed' => 1, 'mnethostid' => $CFG->mnet_localhost_id],
            true, false);
        $user = $DB->get_record('user', ['id' => $id], '*', MUST_EXIST);
    }
    foreach (['ws_provisioner', 'ws_lookup'] as $shortname) {
        role_assign($roles[$shortname], $user->id, $sys->id);
    }
    role_assign($lacking, $user->id, $sys->id);
    $service = $DB->get_record('external_services', ['shortname' => 'ws_provisioning'], '*', MUST_EXIST);
    if (!$ws->get_ws_authorised_user($service->id, $user->id)) {
        $ws->add_ws_authorised_user((object)['externalserviceid' => $service->id, 'userid' => $user->id]);
    }
    $token = $DB->get_field('external_tokens', 'token', ['userid' => $user->id, 'externalserviceid' => $service->id],
        IGNORE_MULTIPLE);
    if (!$token) {
        $token = \core_external\util::generate_token(EXTERNAL_TOKEN_PERMANENT, $service, $user->id, $sys, 0, '',
            'real-site suite, intake');
    }
    file_put_contents("$outdir/token-intake-lacking", $token . "\n");
    chmod("$outdir/token-intake-lacking", 0600);
    $categoryrecord = $DB->get_record('course_categories', ['id' => $category], '*', MUST_EXIST);
    file_put_contents("$outdir/intake.json", json_encode(['category' => $category,
        'categoryname' => $categoryrecord->name, 'categoryidnumber' => (string)$categoryrecord->idnumber,
        'courses' => $courses,
        'groups' => $groups, 'cohorts' => $cohorts, 'roles' => $roles], JSON_PRETTY_PRINT));
    ix_purge();
    printf("intake fixture: %d courses, %d groups, %d cohorts\n", count($courses), count($groups), count($cohorts));
    exit(0);
}

// The tear-down: the memberships of the suite's accounts first (the accounts themselves go with the
// suite's clean-up, which removes bare rows), then what --setup made, and what the suite's runs made
// over the web service (cohorts whose idnumber starts with suite; groups go with their courses).
$t0 = microtime(true);
$ids = $DB->get_fieldset_select('user', 'id', $DB->sql_like('username', '?'), ['suite%']);
$left = [];
foreach (array_chunk($ids, 500) as $chunk) {
    [$in, $p] = $DB->get_in_or_equal($chunk);
    foreach (['role_assignments', 'user_enrolments', 'groups_members', 'cohort_members'] as $table) {
        $n = $DB->count_records_select($table, "userid $in", $p);
        if ($n) {
            $left[$table] = ($left[$table] ?? 0) + $n;
        }
        $DB->delete_records_select($table, "userid $in", $p);
    }
}
$courses = $DB->get_records_select('course', $DB->sql_like('idnumber', '?'), ['suiteix-%']);
foreach ($courses as $course) {
    delete_course($course, false);
}
$cohorts = $DB->get_records_select('cohort', $DB->sql_like('name', '?') . ' OR ' . $DB->sql_like('idnumber', '?'),
    ['suiteix %', 'suite%']);
foreach ($cohorts as $cohort) {
    cohort_delete_cohort($cohort);
}
if ($user = $DB->get_record('user', ['username' => 'wsintakelack', 'deleted' => 0])) {
    foreach (['role_assignments', 'external_tokens', 'external_services_users', 'user_preferences'] as $table) {
        $DB->delete_records($table, ['userid' => $user->id]);
    }
    $DB->delete_records('context', ['contextlevel' => CONTEXT_USER, 'instanceid' => $user->id]);
    $DB->delete_records('user', ['id' => $user->id]);
}
if ($role = $DB->get_record('role', ['shortname' => 'ws_intake_lacking'])) {
    delete_role($role->id);
}
@unlink("$outdir/token-intake-lacking");
@unlink("$outdir/intake.json");
ix_purge();
printf("intake fixture removed: %d courses, %d cohorts; memberships of the suite's accounts: %s; %.1f s\n",
    count($courses), count($cohorts), json_encode($left), microtime(true) - $t0);
