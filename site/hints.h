/*
 * Holds the sentences shown to an operator when creating an account fails, and declares the
 * functions that choose among them. Fixed texts are constants over string literals, so a view of
 * one stays valid for the whole run; texts that must name an input are functions returning a new
 * string. replyHints picks by error code, status and form of the reply, and fieldHints adds detail
 * about refused values. Both return their lines in reading order, which some texts rely on:
 * numbered causes follow their introduction, and the prefixes expect something appended.
 */
#pragma once

#include "site/input_names.h"
#include "site/reply.h"
#include "site/request.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sentences the hints are made of, shared with the tests; those that say how to give a value
// again name it as `names` does.
namespace hint {

// What a failed exchange means for the account.
inline constexpr std::string_view kNeverSent = "The request never reached the site, so no account was created.";
// Stands apart from kNeverSent because running again is not harmless here: the first call may have
// made the account.
inline constexpr std::string_view kReplyLost =
    "The request reached the site but its reply was lost: the site may have created the account. Check on the "
    "site before running again.";
inline constexpr std::string_view kOnlyRedirects = "The site answered only with redirects, so no account was created.";

// Why the transport failed.
inline constexpr std::string_view kNonText =
    "The site answered with something other than text: the base URL may lead to a file or to another service.";
// Silence, as opposed to kRefused, where the machine or something before it actively turns the
// connection away. Hence the advice about a firewall.
inline constexpr std::string_view kNothingAnswered =
    "Nothing answered at the site's address: check the host name, the port and any firewall on the way.";
// The connection opened, so host and port were reachable; what failed to come was TLS.
// kHandshakeFailed is for a handshake that ended in an error instead.
inline constexpr std::string_view kHandshakeNeverDone =
    "The site accepted the connection but never finished the TLS handshake: the port may not serve HTTPS.";
// Names the clock as well, because validity is judged against this machine's time: a clock set
// ahead makes a good certificate look expired, and one set back makes it look not yet valid.
inline constexpr std::string_view kCertificateExpired =
    "The site's certificate has expired, or this machine's clock is wrong.";
inline constexpr std::string_view kCertificateNotYetValid =
    "The site's certificate is not valid yet, or this machine's clock is wrong.";
inline constexpr std::string_view kCertificateOtherHost =
    "The site's certificate is for another host name: use the name it was made for in the base URL.";
// A function, not a constant, as the setting to change is called differently depending on how the
// program takes its input.
std::string certificateUntrusted(const InputNames& names);
std::string badTrustStore(const InputNames& names);
inline constexpr std::string_view kHandshakeFailed =
    "The TLS handshake failed: the port may not serve HTTPS, or the site offers only TLS versions or ciphers that "
    "this machine refuses.";
inline constexpr std::string_view kRefused =
    "Nothing accepts connections at that host and port: check the base URL, and that the site is up.";
// Opens by clearing the site, as the remedy lies wholly on this machine. It offers the limit for
// one process and the one for the system, since either can run out.
inline constexpr std::string_view kDescriptorsOut =
    "Nothing is known to be wrong with the site: each connection takes a file descriptor of this machine. Raise the "
    "limit of open files (ulimit -n for a process, fs.file-max for the system) or make fewer calls at once.";
inline constexpr std::string_view kUnresolved =
    "The host name does not resolve: check the base URL and this machine's DNS.";
// The loop runs like this: the proxy receives https and passes on http, the site redirects to its
// http address, the proxy rewrites that to https, and the same request comes round again.
inline constexpr std::string_view kRedirectLoop =
    "The site keeps redirecting: check the base URL's scheme and host against the site's own address. A site "
    "behind a proxy that ends TLS, whose wwwroot still says http, sends every request back to itself this way "
    "when the proxy rewrites the http redirect to https: its administrator sets wwwroot to the https address "
    "and $CFG->sslproxy = true in config.php.";
inline constexpr std::string_view kOnlyHttp = "Only http and https URLs are fetched.";
inline constexpr std::string_view kMalformedUrl = "The base URL is not a usable URL.";
// Kept apart from kMalformedUrl so that the operator does not go correcting a base URL that was
// usable.
inline constexpr std::string_view kMalformedRedirect =
    "The site redirected to an address that is not a usable URL: the site's redirect is at fault, not the base URL.";
// Concerns the size of the body; kHeadersTooLarge is its counterpart for the headers.
inline constexpr std::string_view kTooLarge =
    "No answer of this web service comes near that size: the base URL probably leads to a download or to another "
    "service.";
// Promises that nothing is sent, so it fits just the case where no request has yet gone out
// unencrypted. After a plain http request, kDowngradeAfterPlain is the one that tells the truth.
inline constexpr std::string_view kDowngrade =
    "The site's own address (its wwwroot) is probably configured as http, as when the site runs behind a proxy "
    "that ends TLS and wwwroot names the http address behind it: an administrator sets wwwroot to the https "
    "address in config.php, with $CFG->sslproxy = true behind such a proxy. Until then, nothing is sent.";
// The token has to be replaced, not merely the URL corrected: it has already crossed the network
// in readable form.
inline constexpr std::string_view kDowngradeAfterPlain =
    "The base URL is plain http, so the first request already went out in the clear, the token and the password "
    "with it: replace the token (Site administration > Server > Web services > Manage tokens) and give the site's "
    "https address as the base URL. Its wwwroot is probably configured as http: an administrator sets it to https in "
    "config.php.";
// The redirect leads to https here, so unlike in kDowngradeAfterPlain the site's address needs no
// change; the exposed token still does.
inline constexpr std::string_view kSentInClearBeforeHttps =
    "The base URL is plain http, and the site redirected the call to https: the first request crossed the network "
    "unencrypted, the token and the password with it. Replace the token (Site administration > Server > Web "
    "services > Manage tokens) and give the site's https:// address as the base URL.";
inline constexpr std::string_view kConnectionBroke = "The connection broke before the reply was complete.";
// This and the next two texts tell apart a compressed body that ends early, one with bytes left
// over and one that does not decode. All three warn that the status proves nothing, so a 200 must
// not be taken as success.
inline constexpr std::string_view kCodingCut =
    "The reply's compressed body stops short of the end its compression marks: it was cut on its way, so its "
    "status says nothing sure of what the site did.";
inline constexpr std::string_view kCodingPastEnd =
    "More bytes follow the end that the reply's compression marks: what arrived is not the reply as the site sent "
    "it, so its status says nothing sure of what the site did.";
inline constexpr std::string_view kCodingCorrupt =
    "The reply's compressed body was damaged on its way, or the server in front of the site compresses it wrongly: "
    "its status says nothing sure of what the site did.";
// A matter of server configuration, not of damage on the way: the coding is one that the request
// did not offer.
inline constexpr std::string_view kCodingNotOffered =
    "The server in front of the site (or a proxy on the way) compresses replies regardless of what the request "
    "offers: an administrator has it send one of the codings offered, or no compression, to a client that offers "
    "no other.";
// Says that the site answered, while kUnreadAnswer is for an answer that arrived but does not tell
// the outcome.
inline constexpr std::string_view kAnsweredNotRead =
    "The site received the call and answered it, so it may have created the account: check on the site (Site "
    "administration > Users > Browse list of users) before running again.";
// replyHints puts this last, after the lines on status and form, when the call may have run and no
// error could be decoded.
inline constexpr std::string_view kUnreadAnswer =
    "The site received the call, but its answer does not say what it did: it may have created the account. Check "
    "on the site (Site administration > Users > Browse list of users) before running again.";
// replyHints adds this when the text ends inside its JSON, and then treats the call as one that
// may have acted, whatever the status.
inline constexpr std::string_view kReplyCut =
    "The reply ends inside its JSON, before its last bracket: it was cut on its way, so its status says nothing "
    "sure of what the site did.";
inline constexpr std::string_view kHeadersTooLarge =
    "No answer of this web service has headers near that size: the base URL probably leads to another service.";
inline constexpr std::string_view kNotHttp =
    "The reply is not HTTP that this program can read: the port may serve another protocol.";

// What the site's reply means, by its error code.
std::string invalidToken(const InputNames& names);
// The number five is written into the text. Adding or removing a cause means changing this
// sentence, the numbers in the texts below and the list in addErrorHints together.
inline constexpr std::string_view kNotInService =
    "The site refused this token for this call (Access control exception). It has five causes, all on Site "
    "administration > Server > Web services.";
inline constexpr std::string_view kNotInServiceFunction =
    "1. The token's service does not hold core_user_create_users: External services, the service's \"Functions\" "
    "link, \"Add functions\".";
inline constexpr std::string_view kNotInServiceUser =
    "2. The token's user is not among the service's authorised users: External services, the service's "
    "\"Authorised users\" link.";
// Concerns the restriction on the token itself; cause 5 is the restriction on the user within the
// service. They are set on different pages, hence two entries.
inline constexpr std::string_view kNotInServiceAddress =
    "3. The token's IP restriction leaves out this machine's address: Manage tokens, the token's \"IP restriction\"; "
    "it cannot be changed, so make a new token.";
// Since that use deletes the token, a later call with it gets the invalidtoken code and the text
// of invalidToken instead.
inline constexpr std::string_view kNotInServiceExpired =
    "4. The token is past its \"Valid until\" date: Manage tokens; make a new token, as an expired one is deleted "
    "when next used.";
inline constexpr std::string_view kNotInServiceUserAddress =
    "5. The token's user has an IP restriction of its own on the service that leaves out this machine's address: "
    "External services, the service's \"Authorised users\" link, the user's link under \"Change settings for the "
    "authorised users\", \"IP restriction\".";
// Belongs to the code nopermissions: here the token and the service are accepted, but the user
// behind the token may not create accounts.
inline constexpr std::string_view kNoCapability =
    "The token's user lacks the capability moodle/user:create: allow it in a role of context type System (Site "
    "administration > Users > Permissions > Define roles) and give the user that role (Users > Permissions > Assign "
    "system roles). Manage tokens names what a token's user still lacks in its \"Missing capabilities\" column.";
// Covers the basic values alone. Causes among the further fields, such as auth or lang, come from
// fieldHints.
inline constexpr std::string_view kValueRefused =
    "The site refused one of the account's values. Usual causes: the user name is taken or not all lower case; the "
    "e-mail address is taken or malformed (it needs a dot after the @, and no blanks); a name is blank.";
// Added after kValueRefused just when the reply carries no debugging information.
inline constexpr std::string_view kDebuggingOff =
    "A production site names the value only with its debugging on (Site administration > Development > "
    "Debugging).";
// Serves two codes, invalidrecord and invalidrecordunknown, as the site's code for a missing
// function depends on its version and debugging.
inline constexpr std::string_view kUnknownFunction =
    "The site does not know the function core_user_create_users: it is not a Moodle site, or not one that offers "
    "this function.";
inline constexpr std::string_view kWebServicesOff =
    "Web services are off on the site: an administrator ticks \"Enable web services\" under Site administration > "
    "General > Advanced features, and enables the REST protocol (Server > Web services > Manage protocols).";
// The words "the line above" hold only if the site's own message is shown before the hints.
inline constexpr std::string_view kPasswordPolicy =
    "The password breaks the site's password policy (the rules are in the line above). Leave the password empty "
    "and the site generates one and mails it.";
// The sizes repeat kColumnLimits in words, so a change there has to be made here too. Columns of
// 255 characters and some others are not listed.
inline constexpr std::string_view kWriteFailed =
    "The site could not write the account to its database. Two causes are known: a value longer than its column "
    "holds (phone1 and phone2 hold 20 characters, auth 20, city 120, a name, the user name or the e-mail address "
    "100), or another call that created the same user name at the same moment: check on the site whether the "
    "account exists before running again.";
// A prefix: addErrorHints appends the code directly, so the space at the end has to stay.
inline constexpr std::string_view kErrorCode = "The site's error code: ";
inline constexpr std::string_view kNoMessage =
    "The site's exception reply names no message and no exception that can be read: the reply above is all it "
    "said.";
// Also a prefix; the site's text follows it unchanged, after any other hint for the same error.
inline constexpr std::string_view kDebugInfo = "The site's debugging information: ";

// What a refused value among the account's further fields means.
inline constexpr std::string_view kAuthRefused =
    "The sign-in method (auth) must be one the site has, in lower case: manual, email, nologin, ldap, db, oauth2, "
    "shibboleth, lti or none (cas and mnet on 4.5 too), or an add-on installed there. No account of webservice or "
    "mnet is made through this function.";
inline constexpr std::string_view kLangRefused =
    "The language (lang) must be a language pack installed on the site, given by its code (en, fr, de, ...).";
// Lower case is stressed because the folder name is wanted, not the title a theme is shown under.
inline constexpr std::string_view kThemeRefused =
    "The theme must be one installed on the site, given by its folder name in lower case (boost, classic).";
// Names both fields because the mark "int" type fits either. fieldHints drops repeated texts, so
// one line covers both.
inline constexpr std::string_view kNumberRefused =
    "maildisplay and mailformat take a number: maildisplay 0, 1 or 2; mailformat 0 for plain text, 1 for HTML.";
// For a site whose debugging information asks for createpassword; passwordMayBeWanted is for a
// reply that gives none, where the need is a guess.
std::string passwordWanted(const InputNames& names);
std::string passwordMayBeWanted(const InputNames& names);
// Completed by fieldHints with a comma-separated list and a full stop, as in "auth, lang."; it is
// not used when the list is empty.
inline constexpr std::string_view kFieldsChecked =
    "The site also checks these values that were sent, and names the one at fault only with its debugging on: ";

// What the site's reply means, by its form.
inline constexpr std::string_view kXml =
    "The reply is XML, not JSON: something between this program and the site dropped the request's "
    "moodlewsrestformat=json.";
// Chosen by content type or by how the text begins, so it can follow a status line such as that
// for 404.
inline constexpr std::string_view kWebPage =
    "The reply is a web page, not the web service's answer: check the base URL, and that web services and the REST "
    "protocol are on (Site administration > Server > Web services).";
// Left out for status 403, where kEmptyForbidden already says that the reply was empty and what
// that means.
inline constexpr std::string_view kEmpty = "The reply was empty.";
// The last resort for a 200 whose text is neither empty, XML nor HTML.
inline constexpr std::string_view kOtherService =
    "The reply is not the list of one new account that the site sends: the base URL may lead to another service.";
inline constexpr std::string_view kNotFound =
    "The site answered 404 Not Found: the base URL is probably wrong. Give the address of the site's front page "
    "(its wwwroot).";
// Has a line of its own because replyHints takes 503 as proof that the call did not run, unless
// the reply was cut, while other 5xx replies leave that open.
inline constexpr std::string_view kUnavailable = "The site answered 503: it is down or in maintenance mode.";
// Applies to a 403 without a body. One with a body gets the general status line, as something else
// may have refused the request.
inline constexpr std::string_view kEmptyForbidden =
    "An empty 403 from the web service's endpoint means that web services or the REST protocol are off on the site: "
    "Site administration > Server > Web services > Overview lists the steps that turn both on.";

}  // namespace hint

// Short lines telling an operator what a site's reply that did not confirm the account most likely
// means, chosen by the reply's error code and form (never by its translated message): `text` is the
// trimmed reply, `status` and `contentType` those of the final HTTP reply, and `jsonError` the error
// the reply carries as a JSON exception object, when it does, `xmlError` the one of an XML reply.
std::vector<std::string> replyHints(const InputNames& names, std::string_view text, long status,
                                    std::string_view contentType, const std::optional<SiteError>& jsonError,
                                    const std::optional<SiteError>& xmlError = std::nullopt);

// More hints for a refused value (`error` of code invalidparameter) when the account carried fields
// the site checks: by the site's debugging information when it gives some, else a list of those
// fields. Nothing when the account carried none.
std::vector<std::string> fieldHints(const InputNames& names, const AccountDetails& account, const SiteError& error);
