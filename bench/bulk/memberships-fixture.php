<?php
// The courses, groups and cohorts of the membership benchmark (bench/bulk/memberships.sh), made and
// removed as an administrator would through the site's CLI. Run as the web server user:
//   php memberships-fixture.php --moodle=DIR --setup=N   N courses benchm_c0 ... (idnumber benchm-...),
//                                                        each with the group "Group A" and a manual
//                                                        enrolment method, and N cohorts benchm_coh0 ...;
//                                                        prints the student role's id
//   php memberships-fixture.php --moodle=DIR --clear     the memberships of the accounts bench...
//                                                        (enrolments, role assignments, group and cohort
//                                                        members), so that they can go as bare rows
//   php memberships-fixture.php --moodle=DIR --teardown  the same, then the courses and cohorts
//   php memberships-fixture.php --moodle=DIR --count     the memberships of the accounts bench...:
//                                                        "enrolments course-roles groups cohorts"
define('CLI_SCRIPT', true);

$moodledir = null;
foreach ($argv as $arg) {
    if (strpos($arg, '--moodle=') === 0) {
        $moodledir = substr($arg, 9);
    }
}
require($moodledir . '/config.php');
require_once($CFG->libdir . '/clilib.php');
require_once($CFG->dirroot . '/course/lib.php');
require_once($CFG->dirroot . '/group/lib.php');
require_once($CFG->dirroot . '/cohort/lib.php');

[$o, $unrecognized] = cli_get_params(['moodle' => '', 'setup' => 0, 'clear' => false, 'teardown' => false,
    'count' => false]);
\core\session\manager::set_user(get_admin());
$sys = context_system::instance();

function bench_users(): array {
    global $DB;
    return $DB->get_fieldset_select('user', 'id', $DB->sql_like('username', '?'), ['bench%']);
}

if ((int)$o['setup'] > 0) {
    $category = (int)$DB->get_field_sql('SELECT MIN(id) FROM {course_categories}');
    $manual = enrol_get_plugin('manual');
    for ($i = 0; $i < (int)$o['setup']; $i++) {
        $shortname = "benchm_c$i";
        $course = $DB->get_record('course', ['shortname' => $shortname]);
        if (!$course) {
            $course = create_course((object)['fullname' => "Bench $shortname", 'shortname' => $shortname,
                'category' => $category, 'idnumber' => "benchm-$shortname"]);
        }
        if (!$DB->record_exists('enrol', ['courseid' => $course->id, 'enrol' => 'manual'])) {
            $manual->add_instance($course, ['status' => ENROL_INSTANCE_ENABLED]);
        }
        if (!$DB->record_exists('groups', ['courseid' => $course->id, 'name' => 'Group A'])) {
            groups_create_group((object)['courseid' => $course->id, 'name' => 'Group A']);
        }
        if (!$DB->record_exists('cohort', ['idnumber' => "benchm_coh$i"])) {
            cohort_add_cohort((object)['contextid' => $sys->id, 'name' => "benchm cohort $i",
                'idnumber' => "benchm_coh$i", 'description' => '', 'descriptionformat' => FORMAT_HTML]);
        }
    }
    echo $DB->get_field('role', 'id', ['shortname' => 'student'], MUST_EXIST) . "\n";
    exit(0);
}

$tables = ['user_enrolments', 'role_assignments', 'groups_members', 'cohort_members'];
if ($o['count']) {
    $counts = array_fill_keys($tables, 0);
    foreach (array_chunk(bench_users(), 1000) as $chunk) {
        [$in, $p] = $DB->get_in_or_equal($chunk);
        foreach ($tables as $table) {
            $counts[$table] += $DB->count_records_select($table, "userid $in", $p);
        }
    }
    echo implode(' ', $counts) . "\n";
    exit(0);
}

if ($o['clear'] || $o['teardown']) {
    foreach (array_chunk(bench_users(), 1000) as $chunk) {
        [$in, $p] = $DB->get_in_or_equal($chunk);
        foreach ($tables as $table) {
            $DB->delete_records_select($table, "userid $in", $p);
        }
    }
    if ($o['teardown']) {
        foreach ($DB->get_records_select('course', $DB->sql_like('idnumber', '?'), ['benchm-%']) as $course) {
            delete_course($course, false);
        }
        foreach ($DB->get_records_select('cohort', $DB->sql_like('idnumber', '?'), ['benchm\_coh%']) as $cohort) {
            cohort_delete_cohort($cohort);
        }
    }
    purge_caches(['muc' => false, 'theme' => false, 'lang' => false, 'js' => false, 'template' => false,
        'filter' => false, 'other' => false]);
    exit(0);
}
cli_error('say --setup=N, --clear, --teardown or --count');
