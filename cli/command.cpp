/*
 * Turns the command line, the environment and the files they name into one checked `Command`: a
 * printed help or version text, a run for one account, or a run over an accounts file.
 * `readCommand` binds the options to local structs, parses, turns away leftover arguments and then
 * branches on whether `--accounts` was given. The many-accounts branch goes through `readFormat`,
 * `readIntake` and `readBulk`; the other fills the single account itself. Both share `readSecret`,
 * `readFields` and `unusableTrustStore`. A fault travels back as a failed `Result`, and the first
 * one found ends the reading.
 */
#include "cli/command.h"

#include "bulk/accounts.h"
#include "cli/field_flags.h"
#include "cli/input_names.h"
#include "cli/secret_file.h"
#include "site/fields.h"
#include "util/charset.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// The account made when the command line names only its e-mail address.
const AccountDetails kDefaultAccount{
    .firstName = "Dedu", .lastName = "Viziva", .email = "", .username = "dedu", .password = ""};

// An unset variable and one set to nothing both come back as an empty string, so callers test only
// for empty. The text is copied because a later change of the environment may overwrite what
// getenv points to.
std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A secret comes from its file when one is named, else from its environment variable.
Result<std::string> readSecret(const std::string& path, std::string_view flag, const char* variable,
                               const ReadBounds& bounds) {
  // A named file decides alone: when it cannot be read, the failure is returned and the variable
  // is not tried instead. An unset variable is no failure here but an empty string, which callers
  // refuse for the token and accept for the password.
  if (path.empty()) return envValue(variable);
  return readSecretFile(path, flag, bounds);
}

// The TLS library reads the trust store whole, with no limit in time or size, so what the variables
// name is looked at first: a bundle must be a regular file small enough to read at once (the
// system's holds a few hundred kilobytes), a hashed store a directory. Only the variable is named.
std::optional<std::string> unusableTrustStore(const TrustStore& store) {
  // 2 shifted left by 20 bits is 2 * 1,048,576 = 2,097,152 bytes. The comparison below is strict,
  // so a bundle of exactly that size still passes.
  constexpr off_t kLargestBundle = off_t{2} << 20;
  struct stat info {};
  if (!store.file.empty()) {
    // stat follows symbolic links, so a link to a regular file is judged by its target and passes.
    if (stat(store.file.c_str(), &info) != 0)
      return "SSL_CERT_FILE names no file that can be read: " + std::string(std::strerror(errno));
    // The kind is tested before the size because st_size says how much there is to read only for a
    // regular file. A pipe could keep the reader waiting for a writer, and a device may have no
    // end.
    if (!S_ISREG(info.st_mode))
      return std::string("SSL_CERT_FILE names something other than a file (a pipe or a device?)");
    if (info.st_size > kLargestBundle)
      return std::string("SSL_CERT_FILE names a file over 2 MiB: no certificate bundle is that large");
  }
  // The two variables are judged independently: with both set, both must pass, and with both empty
  // there is nothing to look at and the store is accepted.
  if (!store.dir.empty()) {
    if (stat(store.dir.c_str(), &info) != 0)
      return "SSL_CERT_DIR names no directory that can be read: " + std::string(std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return std::string("SSL_CERT_DIR names something other than a directory");
  }
  return std::nullopt;
}

// Where the accounts file gives what a flag gives the one account.
constexpr std::string_view kPasswordColumn = "the accounts file's password column";

// Secrets on a command line are visible to every user of the machine, so they are refused by name,
// and nothing that was typed after them is repeated. `bulk`: the run is of an accounts file.
std::optional<std::string> refusedArgument(const std::vector<std::string>& extras, bool bulk) {
  // The refused secrets get a pass of their own over all the arguments before the general one. For
  // `--foo --token=abc` the answer is therefore about `--token`, not about the unknown `--foo`
  // that stands before it.
  for (const std::string& arg : extras) {
    // Cutting at the first '=' turns `--token=abc` into `--token`, so the value cannot reach the
    // message. Without an '=' find gives npos and substr keeps the whole argument, which matches
    // the spelling `--token abc` as well.
    const std::string name = arg.substr(0, arg.find('='));
    if (name == "--token" || name == "--password") {
      // Only the advice for the password depends on `bulk`: with an accounts file each row carries
      // its own, while the token comes from the same places in both kinds of run.
      const std::string_view instead = name == "--token" ? kCommandLineNames.token
                                       : bulk            ? kPasswordColumn
                                                         : kCommandLineNames.password;
      return name + " is not accepted: a command line is visible to every user of the machine; use " +
             std::string(instead);
    }
  }
  // Here too only the part before '=' is repeated, since a mistyped option may carry a private
  // value behind it.
  for (const std::string& arg : extras) {
    if (arg.starts_with('-')) return "unknown option " + arg.substr(0, arg.find('=')) + "; see --help";
  }
  // A bare word may be a value that was meant for some option, so the message does not quote it.
  if (!extras.empty()) return "unexpected argument: this program takes options only; see --help";
  return std::nullopt;
}

// What the command line says of the account's fields beyond the five.
struct FieldOptions {
  std::string auth, idnumber;
  std::vector<std::string> fields, profileFields, preferences;
  bool forcePasswordChange = false, createPassword = false, noPassword = false;
};

// Appends in the order typed and stops at the first text that does not parse. Entries before it
// are already in `into` by then, so after a failure the caller must drop the list, as `readFields`
// does by returning at once. Repeated names are appended like the others.
Result<void> appendNamed(const std::vector<std::string>& texts, std::string_view flag, std::vector<NamedValue>& into) {
  for (const std::string& text : texts) {
    Result<NamedValue> named = parseNamedValue(text, flag);
    if (!named) return std::unexpected(named.error());
    into.push_back(std::move(*named));
  }
  return {};
}

// The account's further fields and password choice, checked before anything is sent. `authGiven`:
// --auth was on the command line, perhaps empty.
Result<void> readFields(const FieldOptions& options, bool authGiven, AccountDetails& account) {
  // All sources are gathered into `extra` first and `checkFieldFlags` runs once at the end, so
  // that it sees the options with a flag of their own together with those given through `--field`,
  // `--profile-field` and `--preference`. Anything added after that call would go unchecked.
  AccountFields& extra = account.extra;
  // An `--auth ""` is passed on as an empty value for the check to judge, whereas an empty
  // `--idnumber` on the next line counts as not given and adds nothing.
  if (authGiven || !options.auth.empty()) extra.fields.push_back({"auth", options.auth});
  if (!options.idnumber.empty()) extra.fields.push_back({"idnumber", options.idnumber});
  // The tuples hold pointers, so `appendNamed` writes into the account's own lists and not into
  // copies. The flag travels along so that a text can be parsed under the name of the option it
  // came from.
  for (const auto& [texts, flag, into] : {std::tuple{&options.fields, "--field", &extra.fields},
                                          std::tuple{&options.profileFields, "--profile-field", &extra.customFields},
                                          std::tuple{&options.preferences, "--preference", &extra.preferences}}) {
    if (Result<void> added = appendNamed(*texts, flag, *into); !added) return added;
  }
  // The flag is only a short way of writing a preference with the value 1, so it has to join the
  // list before the check below.
  if (options.forcePasswordChange) extra.preferences.push_back({std::string(kForcePasswordChange), "1"});
  if (Result<void> checked = checkFieldFlags(extra); !checked) return checked;
  const Result<PasswordChoice> choice = passwordChoice(options.createPassword, options.noPassword);
  if (!choice) return std::unexpected(choice.error());
  account.passwordChoice = *choice;
  // Only whether a password exists is passed on, not its text. The caller must therefore have
  // filled `account.password` before calling `readFields`; set later, the password would be
  // missing from this check.
  return checkPasswordChoice(!account.password.empty(), *choice);
}

// The options that give the one account a value of its own, which each row of an accounts file gives
// instead, with the column that does.
struct OneAccountOption {
  // Must be spelled as the option is registered, since CLI11 throws when asked to count an option
  // it does not know.
  std::string_view flag;
  std::string_view variable;  // empty: none
  // Serves twice: as the column named in the message, and as the field name that `--field` may not
  // set beside `--accounts`.
  std::string_view column;
};
// An option that sets a value for one account has to be listed here to be refused beside
// `--accounts`. The variables appear only in the message text. MOODLE_PASSWORD is left out because
// no option is bound to it; `oneAccountValue` looks at it separately.
constexpr OneAccountOption kOneAccountOptions[] = {
    {"--username", "MOODLE_USERNAME", "username"},      {"--email", "MOODLE_EMAIL", "email"},
    {"--first-name", "MOODLE_FIRST_NAME", "firstname"}, {"--last-name", "MOODLE_LAST_NAME", "lastname"},
    {"--idnumber", "MOODLE_IDNUMBER", "idnumber"},      {"--password-file", "", "password"},
};

// `given` is the subject of the sentence and may hold more than a flag: "--email (or
// MOODLE_EMAIL)" with the column "email" begins "--email (or MOODLE_EMAIL) gives one account its
// email".
std::string oneAccountText(std::string_view given, std::string_view column) {
  return std::string(given) + " gives one account its " + std::string(column) +
         ", and --accounts takes each account's from its row: give them in the file's " + std::string(column) +
         " column";
}

// Refuses, beside --accounts, what would set every row's own value (or be dropped in silence): the
// one-account options and their variables, MOODLE_PASSWORD, and --field with a row's own value.
std::optional<std::string> oneAccountValue(const CLI::App& app, const FieldOptions& options) {
  // CLI11 counts a value taken from an option's variable like one typed, so this also catches an
  // exported MOODLE_USERNAME. That is why the message names the variable next to the flag: the
  // user may have typed nothing.
  for (const OneAccountOption& option : kOneAccountOptions) {
    if (app.count(std::string(option.flag)) == 0) continue;
    const std::string given = option.variable.empty()
                                  ? std::string(option.flag)
                                  : std::string(option.flag) + " (or " + std::string(option.variable) + ")";
    return oneAccountText(given, option.column);
  }
  // No option is bound to this variable, so the count above cannot see it. Set to nothing, it
  // passes as unset.
  if (!envValue("MOODLE_PASSWORD").empty()) {
    return "MOODLE_PASSWORD is set, and --accounts takes each account's password from its row (an empty cell: "
           "see --create-password and --no-password): unset it";
  }
  // `--field email=x` gives the name `email`, which is a column of the table and is refused.
  // `--field` with a name outside the table passes and becomes a default for the rows.
  for (const std::string& text : options.fields) {
    const std::string name = text.substr(0, text.find('='));
    // The table holds `password` too, so this test must come before the loop over it; otherwise
    // the answer would speak of rows and columns and leave out that command lines are visible to
    // others.
    if (name == "password") {
      return "--field password is not accepted: a command line is visible to every user of the machine; use " +
             std::string(kPasswordColumn);
    }
    for (const OneAccountOption& option : kOneAccountOptions) {
      if (name == option.column) return oneAccountText("--field " + name, option.column);
    }
  }
  return std::nullopt;
}

// The field options beside --accounts: defaults for every row that leaves them out, checked here once
// as a cell would be.
Result<AccountDefaults> readDefaults(const FieldOptions& options, bool authGiven) {
  // The defaults go through the same `readFields` as a single account, using an account that
  // exists only for this. Its password stays empty, so the password choice is checked as for an
  // account without one; the fields and the choice are then moved out.
  AccountDetails scratch;
  if (Result<void> read = readFields(options, authGiven, scratch); !read) return std::unexpected(read.error());
  std::expected<AccountDefaults, AccountDefaults::Fault> defaults =
      AccountDefaults::make(std::move(scratch.extra), scratch.passwordChoice);
  if (!defaults) return fail(defaultFaultText(defaults.error().list, defaults.error().name, defaults.error().reason));
  return std::move(*defaults);
}

// The words of --existing.
struct ExistingChoice {
  std::string_view word;
  ExistingAccounts choice;
};
constexpr ExistingChoice kExistingChoices[] = {
    {"skip", ExistingAccounts::skip},
    {"refuse", ExistingAccounts::refuse},
    {"update", ExistingAccounts::update},
    {"update-only", ExistingAccounts::updateOnly},
};

// The word must match exactly, so `Skip` or an empty word is refused with the list of those known.
Result<ExistingAccounts> readExisting(const std::string& word) {
  for (const ExistingChoice& known : kExistingChoices) {
    if (word == known.word) return known.choice;
  }
  return fail("--existing takes skip, refuse, update or update-only, not " + word);
}

// What the command line says of the memberships an intake file gives.
struct IntakeFlags {
  std::vector<std::string> roles;  // NAME=ID
  std::string rolesFile;
  // A number or a name; a name can be resolved only through the mapping that `roles` and
  // `rolesFile` build.
  std::string defaultRole;
  bool createGroups = false, createCohorts = false;
};

// The role mapping of --role and --roles, and the default role, checked before the file is read.
Result<IntakeRules> readIntake(const IntakeFlags& flags, const ReadBounds& bounds) {
  // The order matters: `--role` entries and then the file's lines fill the same mapping, and the
  // default role is looked up last because its name may come from either.
  IntakeRules rules;
  rules.createGroups = flags.createGroups;
  rules.createCohorts = flags.createCohorts;
  // The clock is read once, so everything that uses these rules works with the same moment,
  // however long the run takes.
  rules.now = static_cast<std::int64_t>(std::time(nullptr));
  for (const std::string& entry : flags.roles) {
    if (std::optional<std::string> fault = addRoleMapping(entry, rules.roles)) {
      return fail("--role " + entry + ": " + *fault);
    }
  }
  if (!flags.rolesFile.empty()) {
    // The mapping is no secret, but this reader applies `bounds` to it as to the other files named
    // on the command line.
    Result<std::string> text = readSecretFile(flags.rolesFile, "--roles", bounds);
    if (!text) return std::unexpected(text.error());
    const std::vector<MappingFault> faults = readRoleMapping(*text, rules.roles);
    if (!faults.empty()) {
      // The first fault makes the message and the explanation of the line format is the first
      // hint.
      Failure failure{
          "--roles " + flags.rolesFile + ": line " + std::to_string(faults.front().line) + ": " + faults.front().text,
          {"Each line of the file is NAME=ID: a role's short name and its id on the site (Site "
           "administration > Users > Permissions > Define roles: the id is in each role's link); "
           "lines starting with # are comments."}};
      // Up to nine more faults follow as hints, so ten are told at most. With 14 bad lines, the
      // first is in the message, the second to tenth are hints, and the last four show up on the
      // next try.
      for (std::size_t i = 1; i < faults.size() && i < 10; ++i) {
        failure.hints.push_back("line " + std::to_string(faults[i].line) + ": " + faults[i].text);
      }
      return std::unexpected(std::move(failure));
    }
  }
  if (!flags.defaultRole.empty()) {
    const std::optional<std::int64_t> id = roleId(flags.defaultRole, rules.roles);
    if (!id) {
      return fail("--default-role " + flags.defaultRole +
                  " is no role id and no role name of --role or --roles: the site lists no roles, so a name needs "
                  "its id from --role NAME=ID");
    }
    // Keeps the text as typed beside the id it was resolved to.
    rules.defaultRole = std::pair{flags.defaultRole, *id};
  }
  return rules;
}

// A run of the accounts of a file: the site and the token, unless the file is only checked, and the
// field options as defaults for its rows.
Result<Command> readBulk(const CLI::App& app, const FieldOptions& fields, RunValues run, BulkOptions bulk,
                         const std::string& tokenFile, const ReadBounds& bounds) {
  // Comes first, so that a value meant for one account is reported before any other fault of the
  // run.
  if (std::optional<std::string> refused = oneAccountValue(app, fields)) return fail(std::move(*refused));
  // `--existing` is bound to no variable, so its word is fetched from the parsed option. The
  // `skip` here is the default that takes effect; the one in `addBulkOptions` is for the help
  // text, and the two must agree.
  const std::string existingWord =
      app.count("--existing") > 0 ? app.get_option("--existing")->as<std::string>() : "skip";
  Result<ExistingAccounts> existing = readExisting(existingWord);
  if (!existing) return std::unexpected(existing.error());
  bulk.existing = *existing;
  if (bulk.updatePasswords && *existing != ExistingAccounts::update && *existing != ExistingAccounts::updateOnly) {
    return fail(
        "--update-passwords goes with --existing update or update-only: only an update of an account the "
        "site holds leaves its password out without it");
  }
  Result<AccountDefaults> defaults = readDefaults(fields, app.count("--auth") > 0);
  if (!defaults) return std::unexpected(defaults.error());
  bulk.defaults = std::move(*defaults);
  if (bulk.accounts.empty()) return fail("--accounts needs a file, or - for standard input");
  // `batch` is unsigned, so the lower bound catches only 0. Both ends are allowed: 1 and 500 pass,
  // 501 is refused.
  if (bulk.batch < 1 || bulk.batch > kMostBatch) {
    return fail("--batch takes 1 to " + std::to_string(kMostBatch) + " accounts per call");
  }
  if (bulk.jobs < 1 || bulk.jobs > kMostJobs) return fail("--jobs takes 1 to " + std::to_string(kMostJobs) + " calls");
  // The default journal is named after the accounts file, and standard input has no name to build
  // on. With `--check` nothing is sent, so no journal is asked for.
  if (bulk.accounts == "-" && bulk.journal.empty() && !bulk.checkOnly) {
    return fail("--accounts - needs --journal PATH: the journal is what lets a second run skip the accounts created");
  }
  // Standard input can be read through only once, so whichever of the two were read first would
  // leave nothing for the other.
  if (bulk.accounts == "-" && (tokenFile == "/dev/stdin" || tokenFile == "-")) {
    return fail("--accounts - and --token-file /dev/stdin both read standard input: give the token another way");
  }
  // From here on the options live in `run.bulk`; `bulk` has been moved from and must not be read
  // again.
  run.bulk = std::move(bulk);
  run.trustStore = TrustStore{envValue("SSL_CERT_FILE"), envValue("SSL_CERT_DIR")};
  // A check of the file returns before the site, the token and the trust store are looked at, so
  // it works on a machine that has none of them.
  if (run.bulk->checkOnly) return run;
  if (run.site.baseUrl.empty()) return fail("no site given: set " + std::string(kCommandLineNames.site));
  // The token is read after the options have passed, so a wrong option is reported without opening
  // the secret's file.
  Result<std::string> token = readSecret(tokenFile, "--token-file", "MOODLE_TOKEN", bounds);
  if (!token) return std::unexpected(token.error());
  if (token->empty()) return fail("no web-service token given: set " + std::string(kCommandLineNames.token));
  run.site.token = std::move(*token);
  if (std::optional<std::string> unusable = unusableTrustStore(run.trustStore)) return fail(std::move(*unusable));
  return run;
}

// How the accounts file is written, as the command line names it.
struct FormatOptions {
  // CLI11 leaves a bound variable alone when its option is absent, so these initial values are the
  // defaults in effect; the help text repeats them.
  std::string delimiter = "comma";
  std::string encoding = "UTF-8";
};
// The option takes the words, not the characters: `tab` gives '\t', while a literal `;` is
// refused.
constexpr std::pair<std::string_view, char> kDelimiters[] = {
    {"comma", ','}, {"semicolon", ';'}, {"colon", ':'}, {"tab", '\t'}};

// The format, refused at once when the delimiter is none of the words or iconv knows no character set
// of the name: standard input cannot be read a second time with another one.
Result<CsvFormat> readFormat(const FormatOptions& options) {
  const auto* named = std::find_if(std::begin(kDelimiters), std::end(kDelimiters),
                                   [&](const auto& delimiter) { return delimiter.first == options.delimiter; });
  if (named == std::end(kDelimiters)) {
    return fail("--delimiter takes comma, semicolon, colon or tab, the character between the cells of the file");
  }
  // UTF-8 is recognised by name and needs no iconv. For other names a converter is opened only to
  // see whether that works, and is dropped at once; the format carries the name on.
  if (!namesUtf8(options.encoding) && !ToUtf8::open(options.encoding)) {
    return fail("--encoding " + options.encoding + ": iconv knows no character set of that name",
                {"`iconv -l` lists the names it knows, such as ISO-8859-1 and WINDOWS-1252 (names with //, "
                 "iconv's options, are not taken)."});
  }
  return CsvFormat{.delimiter = named->second, .charset = options.encoding};
}

// The options of the memberships of an intake file.
void addIntakeOptions(CLI::App& app, IntakeFlags& intake) {
  // CLI11 lets an option bound to a vector take several words after one flag. Limited to one,
  // `--role a=5 b=6` leaves `b=6` over, to be refused as an unexpected argument; a second mapping
  // needs its own `--role`.
  app.add_option("--role", intake.roles,
                 "NAME=ID with --accounts: the id on the site of a role's short name, as the file's roleN, typeN, "
                 "sysroleN and categoryroleN cells and --default-role name it; repeatable")
      ->allow_extra_args(false);
  app.add_option("--roles", intake.rolesFile, "with --accounts: a file of lines NAME=ID, as --role gives them");
  app.add_option("--default-role", intake.defaultRole,
                 "with --accounts: the role (an id, or a name of --role or --roles) of an enrolment whose roleN "
                 "and typeN are empty (without it such a row is refused)");
  app.add_flag("--create-groups", intake.createGroups,
               "with --accounts: make the groups the file names that its courses lack");
  app.add_flag("--create-cohorts", intake.createCohorts,
               "with --accounts: make the cohorts the file names by an idnumber that the site lacks");
}

// The options of a run of many accounts.
void addBulkOptions(CLI::App& app, BulkOptions& bulk, FormatOptions& format) {
  // The ranges and the combinations of these options are checked in `readBulk`, not by the parser,
  // so a value is in its variable before anything has judged it.
  app.add_option("--accounts", bulk.accounts,
                 "create the accounts of this CSV file (- for standard input) instead of one");
  app.add_option("--delimiter", format.delimiter,
                 "with --accounts: comma, semicolon, colon or tab between the cells (default comma)");
  app.add_option("--encoding", format.encoding,
                 "with --accounts: the file's character set, as iconv names it, e.g. ISO-8859-1, WINDOWS-1252 "
                 "(default UTF-8)");
  app.add_option("--batch", bulk.batch,
                 "accounts per call with --accounts (default " + std::to_string(kDefaultBatch) + ")");
  app.add_option("--jobs", bulk.jobs,
                 "calls in flight at once with --accounts (default " + std::to_string(kDefaultJobs) + ")");
  app.add_option("--journal", bulk.journal,
                 "the journal of --accounts (default: FILE.HOST-PORT.journal, after the file and the site)");
  app.add_flag("--check", bulk.checkOnly, "with --accounts: check the file and send nothing");
  // Bound to no variable: default_str only shows `skip` in the help, and `readBulk` fetches the
  // word.
  app.add_option("--existing",
                 "with --accounts, an account the site already holds under a row's user name and "
                 "e-mail address: skip (the default: told as exists), refuse, update (with the row's values "
                 "that are not empty) or update-only (update, and create none)")
      ->default_str("skip");
  app.add_flag("--update-passwords", bulk.updatePasswords,
               "with --existing update or update-only: an update sends the row's password too");
}

// The options listed as refused with `--accounts` repeat `kOneAccountOptions` and the
// MOODLE_PASSWORD test of `oneAccountValue`, so a change there needs one here.
std::string usageFooter() {
  return "\nEnvironment:\n"
         "  MOODLE_TOKEN     the web-service token (or --token-file); required\n"
         "  MOODLE_PASSWORD  the account's password (or --password-file); empty: the site generates one\n"
         "                   when the account's sign-in method keeps passwords\n"
         "  SSL_CERT_FILE, SSL_CERT_DIR  trust this certificate store instead of the system's\n"
         "\nWith --accounts: --auth, --field, --profile-field, --preference, --force-password-change,\n"
         "--create-password and --no-password are defaults for every row that leaves the value out (a cell\n"
         "of the file wins); --username, --email, --first-name, --last-name, --idnumber, --password-file\n"
         "and MOODLE_PASSWORD are refused: each row gives its own.\n"
         "\nExit status: 0 when the site confirms the account (with --accounts: when every account of the file\n"
         "exists on the site), 2 on any failure.\n";
}

// The options of an account's fields beyond its names, which a run of many takes as every row's defaults.
void addFieldOptions(CLI::App& app, FieldOptions& fields) {
  // A variable bound with envname is used only when the option itself is absent from the command
  // line. It then counts as given, which is how MOODLE_AUTH reaches the `authGiven` of
  // `readFields`.
  app.add_option("--auth", fields.auth, "sign-in method of the account (auth), e.g. manual, ldap, saml2")
      ->envname("MOODLE_AUTH");
  app.add_option("--idnumber", fields.idnumber, "ID number of the account (idnumber), e.g. a student number")
      ->envname("MOODLE_IDNUMBER");
  // One value for each flag, here and for the two options below, so that a stray word after it is
  // not swallowed as another field.
  app.add_option("--field", fields.fields, "NAME=VALUE: another field of the account; repeatable")
      ->allow_extra_args(false);
  app.add_option("--profile-field", fields.profileFields, "SHORTNAME=VALUE: a custom profile field; repeatable")
      ->allow_extra_args(false);
  app.add_option("--preference", fields.preferences, "NAME=VALUE: a user preference; repeatable")
      ->allow_extra_args(false);
  app.add_flag("--force-password-change", fields.forcePasswordChange,
               "make the account change its password at its first sign-in");
  app.add_flag("--create-password", fields.createPassword, "have the site generate the password, whatever the auth");
  app.add_flag("--no-password", fields.noPassword, "send no password and have none generated");
}

}  // namespace

// The options hold references to the locals declared here, so those must stay in place until
// parsing is over; `run` and `bulk` are moved only afterwards.
Result<Command> readCommand(int argc, char** argv, const ReadBounds& bounds) {
  CLI::App app(
      "Creates one user account on a Moodle site through its REST web service, or with --accounts those of a CSV "
      "file.",
      "moodle");
  // Unknown arguments are collected instead of making the parse fail. The library's own error
  // would quote them, a token typed by mistake included; `refusedArgument` words the refusal
  // without the value.
  app.allow_extras();
  app.footer(usageFooter());
  // The libraries' versions go with the program's, so that a bug report carries them.
  app.set_version_flag("--version", [] { return std::string("moodle ") + MOODLE_VERSION + " " + clientVersions(); });
  // Starts from the default account, and the options overwrite what is given. It must be filled
  // before the options are added, because capture_default_str copies the current values into the
  // help text.
  RunValues run{.site = {.baseUrl = {}, .token = {}, .names = kCommandLineNames},
                .account = kDefaultAccount,
                .trustStore = {},
                .bulk = std::nullopt};
  std::string tokenFile, passwordFile;
  app.add_option("--site", run.site.baseUrl, "base URL of the site, e.g. https://moodle.example.org/")
      ->envname("MOODLE_SITE");
  app.add_option("--email", run.account.email, "e-mail address of the new account")->envname("MOODLE_EMAIL");
  app.add_option("--first-name", run.account.firstName, "first name")
      ->envname("MOODLE_FIRST_NAME")
      ->capture_default_str();
  app.add_option("--last-name", run.account.lastName, "last name")->envname("MOODLE_LAST_NAME")->capture_default_str();
  app.add_option("--username", run.account.username, "user name")->envname("MOODLE_USERNAME")->capture_default_str();
  app.add_option("--token-file", tokenFile, "read the web-service token from this file");
  app.add_option("--password-file", passwordFile, "read the account's password from this file");
  FieldOptions fields;
  addFieldOptions(app, fields);
  BulkOptions bulk;
  FormatOptions format;
  addBulkOptions(app, bulk, format);
  IntakeFlags intake;
  addIntakeOptions(app, intake);
  try {
    // Help and version requests also arrive as exceptions. Their types derive from ParseError, so
    // they must be caught before it, or `--help` would be reported as a failure. app.exit prints
    // the text and gives the status that `Printed` carries.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return Printed{app.exit(e)};
  } catch (const CLI::CallForVersion& e) {
    return Printed{app.exit(e)};
  } catch (const CLI::ParseError& e) {
    return fail(std::string(e.what()) + "; see --help");
  }
  // Asks whether the option was given, not whether its value is empty: `--accounts ""` is still a
  // run of many and is refused by `readBulk`, where a test for empty would go on to create a
  // single account.
  const bool many = app.count("--accounts") > 0;
  if (std::optional<std::string> refused = refusedArgument(app.remaining(), many)) return fail(std::move(*refused));
  if (many) {
    // An unknown delimiter or character set is told before the roles file is opened.
    Result<CsvFormat> read = readFormat(format);
    if (!read) return std::unexpected(read.error());
    bulk.format = std::move(*read);
    Result<IntakeRules> rules = readIntake(intake, bounds);
    if (!rules) return std::unexpected(rules.error());
    bulk.intake = std::move(*rules);
    return readBulk(app, fields, std::move(run), std::move(bulk), tokenFile, bounds);
  }
  // Without `--accounts` these would have no effect, so they are refused rather than ignored, even
  // when they repeat a default, as `--batch 25` does. A new option for runs of many belongs in
  // this list too.
  for (const char* flag :
       {"--delimiter", "--encoding", "--batch", "--jobs", "--journal", "--check", "--existing", "--update-passwords",
        "--role", "--roles", "--default-role", "--create-groups", "--create-cohorts"}) {
    if (app.count(flag) > 0) return fail(std::string(flag) + " goes with --accounts FILE; see --help");
  }
  if (run.site.baseUrl.empty()) return fail("no site given: set " + std::string(kCommandLineNames.site));
  // The count includes a value from MOODLE_EMAIL. The address alone needs this test, because the
  // names and the user name have defaults in `kDefaultAccount`.
  if (app.count("--email") == 0) return fail("no e-mail address given: set --email or MOODLE_EMAIL");

  Result<std::string> token = readSecret(tokenFile, "--token-file", "MOODLE_TOKEN", bounds);
  if (!token) return std::unexpected(token.error());
  if (token->empty()) return fail("no web-service token given: set " + std::string(kCommandLineNames.token));
  run.site.token = std::move(*token);
  // Unlike the token, an empty password is no fault here: whether the account can do without one
  // is decided with the password choice in `readFields`.
  Result<std::string> password = readSecret(passwordFile, "--password-file", "MOODLE_PASSWORD", bounds);
  if (!password) return std::unexpected(password.error());
  // Must be done before `readFields`, which checks the password choice against whether a password
  // is present.
  run.account.password = std::move(*password);
  if (const Result<void> read = readFields(fields, app.count("--auth") > 0, run.account); !read) {
    return std::unexpected(read.error());
  }
  // The store is examined here, so a bad path is reported under its variable's name before the run
  // starts and not as a failed connection.
  run.trustStore = TrustStore{envValue("SSL_CERT_FILE"), envValue("SSL_CERT_DIR")};
  if (std::optional<std::string> unusable = unusableTrustStore(run.trustStore)) return fail(std::move(*unusable));
  return run;
}
