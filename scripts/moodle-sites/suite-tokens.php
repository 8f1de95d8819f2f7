<?php
// Makes the tokens the real-site suite needs beside the kit's two, through the site's own API, and
// writes each one to a file of its own (never to standard output). Run as the web server user:
//   php suite-tokens.php --moodle=DIR --outdir=DIR
// Re-running keeps what exists, except the expired token: the site deletes an expired token when it
// is next used, so a fresh one is made on every run.
//
//   token-iprestricted  wslimited (wsuser's role, authorised on ws_provisioning), usable only from
//                       192.0.2.1 (an address no test uses)
//   token-expired       wslimited on ws_provisioning, valid until a day ago
//   token-unauthorised  wsunauth (wsuser's role) on ws_provisioning, but not among its authorised users
//   token-useriprestricted  wsuserip (wsuser's role), authorised on ws_provisioning from 192.0.2.1 only
//                       (the authorised user's own IP restriction, not the token's)
//   token-otherservice  wsuser on ws_other, a service that does not hold core_user_create_users
//   token-nolookup      wsnolookup (wsuser's role, authorised on ws_provisioning) without the capabilities
//                       that let core_user_get_users_by_field find accounts: its lookups find none
// None of them is wsuser's on ws_provisioning: the kit's setup-ws.php takes the first such token it
// finds as the site's working token.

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

// A user with wsuser's role, authorised on ws_provisioning or not.
function suite_user(string $username, stdClass $service, bool $authorised): stdClass {
    global $DB, $CFG, $ws, $sys;
    $user = $DB->get_record('user', ['username' => $username, 'mnethostid' => $CFG->mnet_localhost_id, 'deleted' => 0]);
    if (!$user) {
        $id = user_create_user((object)['username' => $username, 'auth' => 'manual',
            'password' => 'Ws!' . bin2hex(random_bytes(12)) . 'Aa1', 'firstname' => 'WS', 'lastname' => $username,
            'email' => $username . '@example.com', 'confirmed' => 1, 'mnethostid' => $CFG->mnet_localhost_id],
            true, false);
        $user = $DB->get_record('user', ['id' => $id], '*', MUST_EXIST);
    }
    $role = $DB->get_record('role', ['shortname' => 'ws_provisioner'], '*', MUST_EXIST);
    role_assign($role->id, $user->id, $sys->id);
    $listed = $ws->get_ws_authorised_user($service->id, $user->id);
    if ($authorised && !$listed) {
        $ws->add_ws_authorised_user((object)['externalserviceid' => $service->id, 'userid' => $user->id]);
    } else if (!$authorised && $listed) {
        $DB->delete_records('external_services_users', ['externalserviceid' => $service->id, 'userid' => $user->id]);
    }
    return $user;
}
$limited = suite_user('wslimited', $provisioning, true);
$unauth = suite_user('wsunauth', $provisioning, false);
$nolookup = suite_user('wsnolookup', $provisioning, true);
$userip = suite_user('wsuserip', $provisioning, true);
$DB->set_field('external_services_users', 'iprestriction', '192.0.2.1',
    ['externalserviceid' => $provisioning->id, 'userid' => $userip->id]);

// name => [service, user, valid until, IP restriction, made again on every run]
$wanted = [
    'token-iprestricted' => [$provisioning, $limited, 0, '192.0.2.1', false],
    'token-expired' => [$provisioning, $limited, time() - 86400, '', true],
    'token-unauthorised' => [$provisioning, $unauth, 0, '', false],
    'token-useriprestricted' => [$provisioning, $userip, 0, '', false],
    'token-otherservice' => [$other, $wsuser, 0, '', false],
    'token-nolookup' => [$provisioning, $nolookup, 0, '', false],
];
foreach ($wanted as $file => [$service, $user, $validuntil, $iprestriction, $fresh]) {
    $name = 'suite ' . $file;
    $mine = ['name' => $name, 'userid' => $user->id, 'externalserviceid' => $service->id];
    // Tokens of that name made for another user or service are left from an older layout.
    $DB->delete_records_select('external_tokens', 'name = ? AND (userid <> ? OR externalserviceid <> ?)',
        [$name, $user->id, $service->id]);
    if ($fresh) {
        $DB->delete_records('external_tokens', $mine);
    }
    $token = $DB->get_field('external_tokens', 'token', $mine, IGNORE_MULTIPLE);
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
