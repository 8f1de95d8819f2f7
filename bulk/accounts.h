#pragma once
// The accounts file: a CSV (RFC 4180: UTF-8 and commas unless its format says otherwise, an optional
// byte order mark) whose header row names the accounts' fields, read one record at a time, and the
// checks made before anything is sent.

#include "site/failure.h"
#include "site/request.h"
#include "util/charset.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The longest cell and the most columns a file may have: no account field comes near either, and a
// file that does (a binary file, a stray quote that swallows the rest) costs no more memory for it.
inline constexpr std::size_t kLongestCell = std::size_t{64} << 10;
inline constexpr std::size_t kMostColumns = 256;

// The prefix of a column that sets a custom profile field, as the site's own upload of users names it.
inline constexpr std::string_view kProfileFieldPrefix = "profile_field_";

// How the file is written, as spreadsheets export it: the character between cells, and the character
// set of its text (a name iconv knows), made UTF-8 as it is read, before it is parsed. A cell's length
// is that of its UTF-8.
struct CsvFormat {
  char delimiter = ',';
  std::string charset = "UTF-8";
};

// The character set's name in the check's words: "UTF-8" for any of its spellings.
std::string charsetShown(const CsvFormat& format);

// The columns of the site's own upload of users that give an account more than itself: enrolments in
// courses (courseN, with its roleN or the legacy typeN, enrolperiodN, enrolstatusN, enroltimestartN),
// groups of those courses (groupN), cohorts (cohortN), roles in the system (sysroleN) and in categories
// (categoryN with categoryroleN). N is a whole number from 1; the cells of one N go together.
enum class MembershipField {
  course,
  role,
  type,
  enrolperiod,
  enrolstatus,
  enroltimestart,
  group,
  cohort,
  sysrole,
  category,
  categoryrole,
};

// The column's name without its number ("course" of course1).
std::string_view membershipFieldName(MembershipField field);

// What one column of the file sets.
struct AccountColumn {
  enum class Kind { firstname, lastname, email, username, password, suspended, field, profileField, membership };
  Kind kind = Kind::field;
  std::string name;  // field: its wire name; profileField: the short name; membership: as course1
  MembershipField membership = MembershipField::course;  // membership: which one
  std::size_t number = 0;                                // membership: its N
};

// A row's cell of a membership column that is not empty, as the file gives it (blanks around it
// trimmed). Never part of the account's creation: it is carried beside the account.
struct MembershipCell {
  MembershipField field = MembershipField::course;
  std::size_t number = 0;
  std::string value;
};
using MembershipCells = std::vector<MembershipCell>;

// The cell of `field` and `number` among `cells`, if the row gives one.
const MembershipCell* findCell(const MembershipCells& cells, MembershipField field, std::size_t number);
// The column's name as the file's faults show it: course1.
std::string cellColumn(MembershipField field, std::size_t number);

// A fault of the file, by its row: row 1 is the header, the first account is on row 2 (as a
// spreadsheet numbers them). Row 0: the file as a whole.
struct RowFault {
  std::size_t row = 0;
  std::string text;  // never holds a password
};

// Gives each record's row number and its cells, in order; false from it stops the reading. No cell is
// longer than kLongestCell, and a record holds at most kMostColumns + 1 cells: the last of those stands
// for all the cells of a record with more than any header may have.
using RecordSink = std::function<bool(std::size_t row, std::vector<std::string>& cells)>;

// Where the accounts come from: a file, read again for each pass, or standard input ("-") or a file
// that cannot be read twice (a pipe, a FIFO), held in memory when it is to be read more than once.
class AccountsInput {
 public:
  // `passes`: how many times the records will be read. `interruptFd`: the run's signal descriptor, or
  // -1: a wait for input that is slow to come ends when a signal is there (left for the run to take).
  // Input held in memory is read here: an input given back interrupted() holds nothing. Input is held
  // as it comes, in its own character set, and made UTF-8 at each reading: what it grows by then
  // (twice for ISO-8859-1, three times for some characters of WINDOWS-1252) is never held whole.
  static Result<AccountsInput> open(const std::string& path, int passes, int interruptFd = -1, CsvFormat format = {});

  // Reads every record into `sink`. Fails when the file cannot be read or is no CSV (an unclosed
  // quote, a quote inside an unquoted cell, a cell over kLongestCell, UTF-8's byte order mark in front
  // of text of another character set), naming the row, or when a signal arrived while it waited for
  // input (interrupted()). A sequence of bytes that is no text of the file's character set is given
  // as kNotText in its cell, for the check of the cell to find by row and column.
  [[nodiscard]] Result<void> read(const RecordSink& sink) const;

  const std::string& path() const { return path_; }
  const CsvFormat& format() const { return format_; }
  // Standard input, or a file that cannot be read twice: held whole.
  bool held() const { return held_.has_value(); }
  // Whether the last read ended because a signal arrived.
  bool interrupted() const { return *interrupted_; }

 private:
  std::string path_;
  // A regular file stays open and is read again from its start: a file put in its place after the
  // check is not the one read.
  std::shared_ptr<const int> fd_;
  std::optional<std::string> held_;
  CsvFormat format_;
  int interruptFd_ = -1;
  std::shared_ptr<bool> interrupted_ = std::make_shared<bool>(false);
};

// Reads CSV text from `fd` (or `text`) into `sink`: what AccountsInput::read does, for tests too.
[[nodiscard]] Result<void> readCsv(int fd, const RecordSink& sink, const CsvFormat& format = {});
[[nodiscard]] Result<void> readCsvText(std::string_view text, const RecordSink& sink, const CsvFormat& format = {});

// The header's columns, or its faults appended to `faults` (a name given twice, a name that is no
// field, a membership column without the column it goes with, a required field missing).
std::optional<std::vector<AccountColumn>> readHeader(const std::vector<std::string>& names,
                                                     std::vector<RowFault>& faults);

// The user names seen so far, with the row of each, held compactly: a million names take a few tens
// of megabytes.
class NameSet {
 public:
  // Adds `name` seen on `row`; gives the row it was seen on before, if it was.
  std::optional<std::size_t> insert(std::string_view name, std::size_t row);
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::uint32_t offset = 0;  // of the name in names_, plus one; 0: empty
    std::uint32_t row = 0;
  };
  std::string_view nameAt(const Slot& slot) const;
  void grow();

  std::string names_;  // each name followed by a NUL (names hold no control characters)
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// What every row of the file takes where it leaves a value out (no column, or an empty cell), as the
// site's own upload of users has default values: the fields, custom profile fields and preferences,
// and the password choice of a row without a password. A cell of the file wins over a default.
// Defaults are checked once, as cells are, when they are made: a default no cell could hold (text
// that is not UTF-8, a value the account's fields refuse) is refused then, not once per row.
class AccountDefaults {
 public:
  // Why a default cannot stand for a cell: the list and the name it is under, and the reason, in
  // words that name no way of giving it.
  struct Fault {
    FieldList list = FieldList::fields;
    std::string name;  // empty when the name itself is not text
    std::string reason;
  };
  // No defaults: every row as the file gives it.
  AccountDefaults() = default;
  // `extra` as defaults; the names in it are the caller's to have checked (misnamedField, repeatedField).
  static std::expected<AccountDefaults, Fault> make(AccountFields extra, PasswordChoice passwordChoice);

  // Fills in what `account` (a row) leaves out.
  void fill(AccountDetails& account) const;
  // The form fields these defaults add at most to each account beyond the file's `columns`.
  std::size_t formFieldsBeyond(const std::vector<AccountColumn>& columns) const;
  bool empty() const;

 private:
  AccountFields extra_;
  PasswordChoice passwordChoice_ = PasswordChoice::automatic;
};

// The whole check of a file before anything is sent; each fault goes to `fault` as it is found, so that
// a file of any size is checked in bounded memory.
struct CheckReport {
  std::size_t accounts = 0;  // rows after the header
  std::size_t columns = 0;   // of the header
  // The most form fields one account's parameters take: its columns (a profile field's two), a
  // generated password, and the defaults the columns leave to fill.
  std::size_t formFields = 0;
  std::size_t faults = 0;
  bool interrupted = false;  // a signal ended the check
  // A digest of each record checked, the header's first, so that the rows sent are the rows checked.
  std::vector<std::uint64_t> digests;
  std::vector<std::string> passwords;  // of the rows, each once: each is masked in whatever the run writes
  std::size_t withMemberships = 0;     // rows with a membership cell that is not empty
  // The defaults the rows were checked with, which the accounts read from them take.
  AccountDefaults defaults;
};
// The check of a row's membership cells beyond their columns (see bulk/intake.h): its faults are
// appended to the list given, each naming the row.
using MembershipCheck =
    std::function<void(std::size_t row, const MembershipCells& cells, std::vector<RowFault>& faults)>;

// `stop` is asked every few thousand rows; true ends the check there. `memberships`, when given, checks
// each row's membership cells; without it they are carried unchecked.
[[nodiscard]] CheckReport checkAccounts(
    const AccountsInput& input, const AccountDefaults& defaults, const MembershipCheck& memberships,
    const std::function<void(const RowFault&)>& fault, const std::function<bool()>& stop = [] { return false; });
[[nodiscard]] inline CheckReport checkAccounts(
    const AccountsInput& input, const AccountDefaults& defaults, const std::function<void(const RowFault&)>& fault,
    const std::function<bool()>& stop = [] { return false; }) {
  return checkAccounts(input, defaults, MembershipCheck{}, fault, stop);
}
// The check of a file without defaults.
[[nodiscard]] inline CheckReport checkAccounts(
    const AccountsInput& input, const std::function<void(const RowFault&)>& fault,
    const std::function<bool()>& stop = [] { return false; }) {
  return checkAccounts(input, AccountDefaults{}, fault, stop);
}

// Reads the accounts of a checked file, each with its row number and the defaults it was checked
// with filled in; false from `sink` stops. A record
// that is not the one `checked` saw there (the file was changed after the check) is not given: the
// reading fails at it, so that no row is sent that was not checked.
[[nodiscard]] Result<void> readAccounts(const AccountsInput& input, const CheckReport& checked,
                                        const std::function<bool(std::size_t row, AccountDetails&)>& sink);
// The same, each account with its row's membership cells.
using MemberSink = std::function<bool(std::size_t row, AccountDetails& account, MembershipCells& cells)>;
[[nodiscard]] Result<void> readAccounts(const AccountsInput& input, const CheckReport& checked, const MemberSink& sink);
