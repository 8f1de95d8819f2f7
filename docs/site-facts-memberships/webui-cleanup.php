<?php
// Undoes what webui.py's visit as the administrator leaves behind (PHP CLI, as www-data):
//   php webui-cleanup.php --moodle=DIR --since=UNIXTIME [--firstvisit]
// the dashboard the first visit of /my/ gives the administrator (its page and blocks, made since --since), the
// "new sign-in" notification task queued by the login, the administrator's sessions opened since --since, and,
// with --firstvisit (the administrator had never logged in on the web before: lastlogin was 0), the
// administrator's first/last access and login times and last address set back to their never-logged-in values,
// and the preferences that first login wrote.
define('CLI_SCRIPT', true);
$moodledir = null;
foreach ($argv as $arg) {
    if (strpos($arg, '--moodle=') === 0) { $moodledir = substr($arg, 9); }
}
require($moodledir . '/config.php');
require_once($CFG->libdir . '/clilib.php');
require_once($CFG->dirroot . '/my/lib.php');
[$o, $unrec] = cli_get_params(['moodle' => '', 'since' => 0, 'firstvisit' => false]);
$since = (int)$o['since'];
if ($since <= 0) { cli_error('--since=UNIXTIME is needed'); }
$admin = get_admin();
$done = [];
$page = $DB->get_record('my_pages', ['userid' => $admin->id, 'private' => MY_PAGE_PRIVATE, 'name' => '__default']);
$usercontext = context_user::instance($admin->id);
$blocks = $DB->get_records_select('block_instances', 'parentcontextid = ? AND timecreated >= ?', [$usercontext->id, $since]);
$older = $DB->count_records_select('block_instances', 'parentcontextid = ? AND timecreated < ?', [$usercontext->id, $since]);
if ($blocks && !$older) {
    foreach ($blocks as $b) { blocks_delete_instance($b); }
    $done[] = count($blocks) . ' dashboard blocks';
    if ($page) {
        $DB->delete_records('my_pages', ['id' => $page->id]);
        $done[] = 'the dashboard page ' . $page->id;
    }
} else if ($blocks) {
    $done[] = 'dashboard left alone: it holds blocks older than --since';
}
$n = $DB->count_records_select('task_adhoc', "classname = ? AND userid = ? AND timecreated >= ?",
    ['\\core\\task\\send_login_notifications', $admin->id, $since]);
$DB->delete_records_select('task_adhoc', "classname = ? AND userid = ? AND timecreated >= ?",
    ['\\core\\task\\send_login_notifications', $admin->id, $since]);
$done[] = "$n login notification tasks";
$n = $DB->count_records_select('sessions', 'userid = ? AND timecreated >= ?', [$admin->id, $since]);
$DB->delete_records_select('sessions', 'userid = ? AND timecreated >= ?', [$admin->id, $since]);
$done[] = "$n sessions";
if ($o['firstvisit'] && (int)$admin->lastlogin === 0 && (int)$admin->firstaccess >= $since) {
    $DB->update_record('user', (object)['id' => $admin->id, 'firstaccess' => 0, 'lastaccess' => 0, 'currentlogin' => 0,
        'lastip' => '']);
    $done[] = 'access times set back to never';
    // The preferences a login writes (the welcome one only on the dashboard): never logged in before, so they
    // are this visit's.
    [$in, $p] = $DB->get_in_or_equal(['core_message_migrate_data', 'core_user_welcome',
        'last_time_enrolments_synced', 'login_failed_count_since_success']);
    $n = $DB->count_records_select('user_preferences', "userid = ? AND name $in", array_merge([$admin->id], $p));
    $DB->delete_records_select('user_preferences', "userid = ? AND name $in", array_merge([$admin->id], $p));
    $done[] = "$n preferences of the login";
}
$prefs = $DB->get_records_menu('user_preferences', ['userid' => $admin->id], 'name', 'name, value');
echo 'removed: ' . implode(', ', $done) . '; admin preferences now: ' . implode(',', array_keys($prefs)) . "\n";
