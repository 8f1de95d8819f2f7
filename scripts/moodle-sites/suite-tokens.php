<?php
// Makes the tokens the real-site suite needs beside the kit's two, through the site's own API, and
// writes each one to a file of its own (never to standard output). Run as the web server user:
//   php suite-tokens.php --moodle=DIR --outdir=DIR
// Re-running keeps what exists, except the expired token: the site deletes an expired token when it
// is next used, so a fresh one is made on every run.
//
//   token-iprestricted  wsuser on ws_provisioning, usable only from 192.0.2.1 (an address no test uses)
//   token-expired       wsuser on ws_provisioning, valid until a day ago
//   token-unauthorised  wsunauth (the same role as wsuser) on ws_provisioning, but not among its
//                       authorised users
//   token-otherservice  wsuser on ws_other, a service that does not hold core_user_create_users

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

[$options, $unrecognized] = cli_get_params(['moodle' => $moodledir, 'outdir' => '', 'help' => false], ['h' => 'help']);
if ($options['help'] || $options['outdir'] === '') {
    echo "php suite-tokens.php --moodle=DIR --outdir=DIR\n";
    exit($options['help'] ? 0 : 2);
}

umask(0077);
\core\session\manager::set_user(get_admin());
$sys = context_system::instance();
$ws = new webservice();

$provisioning = $DB->get_record('external_services', ['shortname' => 'ws_provisioning'], '*', MUST_EXIST);
$other = $DB->get_record('external_services', ['shortname' => 'ws_other']);
if (!$other) {
    $other = (object)['name' => 'other', 'shortname' => 'ws_other', 'enabled' => 1, 'restrictedusers' => 1,
        'requiredcapability' => '', 'downloadfiles' => 0, 'uploadfiles' => 0];
    $other->id = $ws->add_external_service($other);
    $other = $DB->get_record('external_services', ['id' => $other->id], '*', MUST_EXIST);
}
if (!$ws->service_function_exists('core_webservice_get_site_info', $other->id)) {
    $ws->add_external_function_to_service('core_webservice_get_site_info', $other->id);
}

$wsuser = $DB->get_record('user', ['username' => 'wsuser', 'deleted' => 0], '*', MUST_EXIST);
if (!$ws->get_ws_authorised_user($other->id, $wsuser->id)) {
    $ws->add_ws_authorised_user((object)['externalserviceid' => $other->id, 'userid' => $wsuser->id]);
}

$unauth = $DB->get_record('user', ['username' => 'wsunauth', 'mnethostid' => $CFG->mnet_localhost_id, 'deleted' => 0]);
if (!$unauth) {
    $id = user_create_user((object)['username' => 'wsunauth', 'auth' => 'manual',
        'password' => 'Ws!' . bin2hex(random_bytes(12)) . 'Aa1', 'firstname' => 'WS', 'lastname' => 'wsunauth',
        'email' => 'wsunauth@example.com', 'confirmed' => 1, 'mnethostid' => $CFG->mnet_localhost_id], true, false);
    $unauth = $DB->get_record('user', ['id' => $id], '*', MUST_EXIST);
}
$role = $DB->get_record('role', ['shortname' => 'ws_provisioner'], '*', MUST_EXIST);
role_assign($role->id, $unauth->id, $sys->id);
$authorised = $ws->get_ws_authorised_user($provisioning->id, $unauth->id);
if ($authorised) {
    $DB->delete_records('external_services_users', ['externalserviceid' => $provisioning->id, 'userid' => $unauth->id]);
}

// name => [service, user, valid until, IP restriction, made again on every run]
$wanted = [
    'token-iprestricted' => [$provisioning, $wsuser, 0, '192.0.2.1', false],
    'token-expired' => [$provisioning, $wsuser, time() - 86400, '', true],
    'token-unauthorised' => [$provisioning, $unauth, 0, '', false],
    'token-otherservice' => [$other, $wsuser, 0, '', false],
];
foreach ($wanted as $file => [$service, $user, $validuntil, $iprestriction, $fresh]) {
    $name = 'suite ' . $file;
    if ($fresh) {
        $DB->delete_records('external_tokens', ['name' => $name]);
    }
    $token = $DB->get_field('external_tokens', 'token', ['name' => $name], IGNORE_MULTIPLE);
    if (!$token) {
        $token = \core_external\util::generate_token(EXTERNAL_TOKEN_PERMANENT, $service, $user->id, $sys, $validuntil,
            $iprestriction, $name);
    }
    $path = rtrim($options['outdir'], '/') . '/' . $file;
    if (file_put_contents($path, $token . "\n") === false) {
        cli_error("cannot write $path");
    }
}
purge_caches(['muc' => false, 'theme' => false, 'lang' => false, 'js' => false, 'template' => false, 'filter' => false,
    'other' => false]);
accesslib_clear_all_caches(true);
echo "suite tokens written to {$options['outdir']}\n";
