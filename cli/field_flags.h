#pragma once
// The account's further fields as the command line gives them (--field, --profile-field,
// --preference and their shortcuts), and the password flags: what is wrong with them, in the
// command line's words.

#include "site/failure.h"
#include "site/fields.h"

#include <string>
#include <string_view>

// `text` of `flag` (--field, --profile-field, --preference) as NAME=VALUE: the first "=" splits it,
// VALUE may be empty, NAME may not. Nothing of `text` is repeated in a refusal: it may be a secret
// typed in the wrong place.
Result<NamedValue> parseNamedValue(std::string_view text, std::string_view flag);

// Refuses what the account's fields cannot hold, in this order: a name that cannot be sent as a
// field (a value with a flag of its own among them), a value the site would take in silence or
// refuse tersely, and a name given twice in any of the three lists.
Result<void> checkFieldFlags(const AccountFields& fields);

// --create-password and --no-password as one choice: both together are refused.
Result<PasswordChoice> passwordChoice(bool createPassword, bool noPassword);

// Refuses a choice that contradicts the password given.
Result<void> checkPasswordChoice(bool hasPassword, PasswordChoice choice);

// A default of the field options beside --accounts that no cell of the file could hold, by the list
// and the name it is under (empty when the name is not text) and the reason.
std::string defaultFaultText(FieldList list, std::string_view name, std::string_view reason);
