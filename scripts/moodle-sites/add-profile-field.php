<?php
// Creates a text custom profile field as an administrator would (Site administration > Users >
// User profile fields): php add-profile-field.php --moodle=DIR --shortname=costcentre --name="Cost centre"
define('CLI_SCRIPT', true);
$moodledir = null;
foreach ($argv as $arg) {
    if (strpos($arg, '--moodle=') === 0) { $moodledir = substr($arg, 9); }
}
require($moodledir . '/config.php');
require_once($CFG->libdir . '/clilib.php');
require_once($CFG->dirroot . '/user/profile/lib.php');
require_once($CFG->dirroot . '/user/profile/definelib.php');
require_once($CFG->dirroot . '/user/profile/field/text/define.class.php');
[$options, $unrecognized] = cli_get_params(['moodle' => '', 'shortname' => 'costcentre', 'name' => 'Cost centre']);
\core\session\manager::set_user(get_admin());
if ($DB->record_exists('user_info_field', ['shortname' => $options['shortname']])) {
    echo "exists\n"; exit(0);
}
$categoryid = $DB->get_field_sql('SELECT MIN(id) FROM {user_info_category}');
if (!$categoryid) {
    $categoryid = $DB->insert_record('user_info_category', (object)['name' => 'Other fields', 'sortorder' => 1]);
}
$data = (object)[
    'shortname' => $options['shortname'], 'name' => $options['name'], 'datatype' => 'text',
    'description' => '', 'descriptionformat' => FORMAT_HTML, 'categoryid' => $categoryid,
    'required' => 0, 'locked' => 0, 'visible' => PROFILE_VISIBLE_ALL, 'forceunique' => 0, 'signup' => 0,
    'defaultdata' => '', 'defaultdataformat' => FORMAT_MOODLE, 'param1' => 30, 'param2' => 2048, 'param3' => 0,
    'param4' => '', 'param5' => '',
];
(new profile_define_text())->define_save($data);
echo "created " . $DB->get_field('user_info_field', 'id', ['shortname' => $options['shortname']]) . "\n";
