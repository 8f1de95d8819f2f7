/*
 * Follows an accounts file from its bytes to the forms sent for its rows: CSV reading, the check,
 * the second reading of the checked rows, the defaults, and the set that finds repeated user
 * names. The reader is tested on text in memory and over a socket. The check and the second
 * reading use real files, in a fixed order: write the file, open it as an AccountsInput, run
 * checkAccounts, then give its report to readAccounts. Files are written in binary mode, since
 * line ends and single bytes are part of what is tested.
 */
#include "bulk/accounts.h"

#include "tests/harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using Records = std::vector<std::vector<std::string>>;

// Reads the text whole and gives its rows, the header among them, or the reader's failure. The
// cells are copied out, since the callback gets only a reference to them, and its true asks for
// the next row.
Result<Records> records(std::string_view text, const CsvFormat& format = {}) {
  Records out;
  Result<void> read = readCsvText(
      text,
      [&](std::size_t row, std::vector<std::string>& cells) {
        // Rows count from 1. This row is not yet in `out`, so the size plus one is its number: the
        // header comes while `out` is empty and must be row 1.
        EXPECT_EQ(row, out.size() + 1);
        out.push_back(cells);
        return true;
      },
      format);
  if (!read) return std::unexpected(read.error());
  return out;
}

// Gives the faults checkAccounts reports for a file of this text, in the order they come. The
// report's own count must agree with the calls made, so every test that uses this helper checks
// the count too.
std::vector<RowFault> faultsOf(const std::string& text, const CsvFormat& format = {}) {
  const std::string path = makeTempDir() + "/accounts.csv";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path, std::ios::binary) << text;
  const Result<AccountsInput> input = AccountsInput::open(path, 1, -1, format);
  EXPECT_TRUE(input.has_value());
  std::vector<RowFault> faults;
  const CheckReport report = checkAccounts(*input, [&](const RowFault& fault) { faults.push_back(fault); });
  EXPECT_EQ(report.faults, faults.size());
  return faults;
}

TEST(AccountsCsv, ReadsRfc4180) {
  struct Case {
    std::string name, text;
    Records want;
  };
  // In the quoted case the doubled quotes stand for one each, and the comma, CR and LF between the
  // outer quotes are text, so the cell is x, "y" CR LF z and the record does not end there. The
  // byte order mark is a literal of its own because a hex escape takes every hex digit that
  // follows: joined to the next literal, \xBF would swallow the a.
  const Case cases[] = {
      {"plain, LF", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"CRLF, no line end at the end", "a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "a,b\n",
       {{"a", "b"}}},
      {"quoted comma, quote and line end", "a,\"x, \"\"y\"\"\r\nz\"\n", {{"a", "x, \"y\"\r\nz"}}},
      {"blanks are kept", " a , b \n", {{" a ", " b "}}},
      {"empty cells", ",,\n", {{"", "", ""}}},
      {"UTF-8 as it is", "Zo\xC3\xAB,M\xC3\xBCller\n", {{"Zo\xC3\xAB", "M\xC3\xBCller"}}},
  };
  for (const Case& c : cases) {
    const Result<Records> read = records(c.text);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().text;
    EXPECT_EQ(*read, c.want) << c.name;
  }
  // The longest cell allowed is read whether it is quoted or not.
  const std::string longest(kLongestCell, 'x');
  // The bound is on the cell's text, not on its bytes in the file: the quoted form is two bytes
  // longer and must still be read.
  for (const std::string& cell : {longest, "\"" + longest + "\""}) {
    const Result<Records> read = records("a\n" + cell + "\n");
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(read->back(), std::vector<std::string>{longest});
  }
  // In order: a quote never closed, a quote inside an unquoted cell, text after a closing quote,
  // and a cell one byte over the bound, quoted and then unquoted. Together with the cells above,
  // this pins the bound from both sides.
  for (const std::string& broken :
       {std::string("a,\"b\n"), std::string("a,b\"c\n"), std::string("\"a\"b\n"),
        "a\n\"" + std::string(kLongestCell + 1, 'x') + "\"\n", "a\n" + std::string(kLongestCell + 1, 'x') + "\n"}) {
    const Result<Records> read = records(broken);
    ASSERT_FALSE(read.has_value()) << broken.substr(0, 20);
    EXPECT_TRUE(read.error().text.starts_with("row ")) << read.error().text;
  }
}

// UTF-16LE bytes of ASCII `text`, for the cases of a Unicode character set other than UTF-8.
std::string utf16le(std::string_view text) {
  std::string out;
  // The list makes a string of exactly two bytes, low byte first: a becomes 61 00. Appending a
  // literal "\0" would add nothing, as a C string ends at its first zero.
  for (const char c : text) out += std::string{c, '\0'};
  return out;
}

// Spreadsheets export CSV with another delimiter and in another character set: each is read as the
// format says, the text handed on as UTF-8, and each sequence that is no text of the set marked for
// the check of its cell.
TEST(AccountsCsv, ReadsEachDelimiterAndCharacterSet) {
  struct Case {
    std::string name;
    CsvFormat format;
    std::string text;
    Records want;
  };
  const std::string zoe = "Zo\xC3\xAB", muller = "M\xC3\xBCller";  // as UTF-8
  const std::string notText(1, kNotText);
  // In WINDOWS-1252 the byte 80 is the euro sign, E2 82 AC in UTF-8, and 9C is the oe ligature, C5
  // 93. Byte 81 has no character there, so the cell becomes Zo and the mark, and reading goes on
  // with the cells after it. In the last case the single e is half of a two-byte unit: the cell d
  // gets the mark at its end, and the read still succeeds.
  const std::vector<Case> cases = {
      {"comma, UTF-8", {}, "a,b\n" + zoe + "," + muller + "\n", {{"a", "b"}, {zoe, muller}}},
      {"semicolon: a comma is text", {';', "UTF-8"}, "a;b\n\"x;y\";1,5\n", {{"a", "b"}, {"x;y", "1,5"}}},
      {"colon", {':', "UTF-8"}, "a:b\n\"x:y\":2\n", {{"a", "b"}, {"x:y", "2"}}},
      {"tab: blanks are still kept", {'\t', "UTF-8"}, "a\tb\n \t\"x\ty\"\n", {{"a", "b"}, {" ", "x\ty"}}},
      {"UTF-8 by another spelling, with its byte order mark", {',', "utf8"}, "\xEF\xBB\xBF" + zoe + "\n", {{zoe}}},
      {"ISO-8859-1", {';', "ISO-8859-1"}, "a;b\nZo\xEB;M\xFCller\n", {{"a", "b"}, {zoe, muller}}},
      {"ISO-8859-1 as latin1", {',', "latin1"}, "Zo\xEB,M\xFCller\n", {{zoe, muller}}},
      {"WINDOWS-1252: the euro and the oe of its own",
       {';', "WINDOWS-1252"},
       "Zo\xEB;M\xFCller \x80 \x9C\n",
       {{zoe, muller + " \xE2\x82\xAC \xC5\x93"}}},
      {"WINDOWS-1252: a byte it leaves undefined, and the cells after it",
       {';', "WINDOWS-1252"},
       "Zo\x81;M\xFCller\nb;c\n",
       {{"Zo" + notText, muller}, {"b", "c"}}},
      {"UTF-16LE: its byte order mark passed over, a cut last character marked",
       {',', "UTF-16LE"},
       "\xFF\xFE" + utf16le("a,b\nc,d") + "e",
       {{"a", "b"}, {"c", "d" + notText}}},
  };
  for (const Case& c : cases) {
    const Result<Records> read = records(c.text, c.format);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().text;
    EXPECT_EQ(*read, c.want) << c.name;
  }
  // These fail the whole read, where a byte that is no text only marks its cell. In the second,
  // each E9 becomes the two bytes C3 A9, so kLongestCell / 2 + 1 of them are over the bound as
  // UTF-8, although the file itself holds about half as many bytes.
  const std::pair<std::string, CsvFormat> broken[] = {
      // A spreadsheet's "CSV UTF-8" read as another set would make a header named by no column.
      {"\xEF\xBB\xBFusername;email\n", {';', "WINDOWS-1252"}},
      // The bound of a cell holds for its UTF-8: ISO-8859-1 doubles its letters with accents.
      {"a\n" + std::string(kLongestCell / 2 + 1, '\xE9') + "\n", {',', "ISO-8859-1"}},
      {"a\n", {',', "KLINGON"}},
  };
  // Each text belongs to the entry of `broken` at the same index, so the two arrays must be kept
  // in step. The texts are compared whole.
  const std::string faults[] = {
      "row 1: the file starts with UTF-8's byte order mark: its text is UTF-8, not WINDOWS-1252",
      "row 2: a cell is longer than 64 KiB: no account field comes near that; is this the accounts file?",
      "no character set named KLINGON is known to iconv",
  };
  for (std::size_t i = 0; i < std::size(broken); ++i) {
    const Result<Records> read = records(broken[i].first, broken[i].second);
    ASSERT_FALSE(read.has_value()) << faults[i];
    EXPECT_EQ(read.error().text, faults[i]);
  }
}

// A pipe may give the file in pieces of any size: a byte order mark over several reads is skipped all
// the same, and the records are those of the file read whole.
TEST(AccountsCsv, ReadsTheSameRecordsWhateverPiecesTheDescriptorGives) {
  const std::string text = "\xEF\xBB\xBFusername,email\r\n\"o'b, \"\"x\"\"\",o@x.org\r\n";
  const Records want{{"username", "email"}, {"o'b, \"x\"", "o@x.org"}};
  // The same file in another character set: a piece may cut a character of more than one byte.
  const std::string zoe = "Zo\xC3\xAB\xE2\x82\xAC";
  const std::pair<std::string, CsvFormat> files[] = {
      {text, {}},
      {"\xFF\xFE" + utf16le("username,email\r\n\"o'b, \"\"x\"\"\",o@x.org\r\n"), {',', "UTF-16LE"}},
      {"username;email\r\nZo\xEB\x80;o@x.org\r\n", {';', "WINDOWS-1252"}},
  };
  const Records wants[] = {want, want, {{"username", "email"}, {zoe, "o@x.org"}}};
  for (std::size_t file = 0; file < std::size(files); ++file) {
    // One byte at a time spreads the UTF-8 mark over three reads, and two at a time cut it after
    // EF BB. In the UTF-16LE file, pieces of 1 and 5 cut a character in half, while pieces of 2
    // never do, since each character there takes two bytes.
    for (const std::size_t piece : {1, 2, 5}) {
      SCOPED_TRACE(files[file].second.charset + " in pieces of " + std::to_string(piece));
      const std::string& bytes = files[file].first;
      int ends[2];
      // A sequenced-packet socket keeps the bounds of each send. A pipe or a stream socket could
      // join several pieces into one read, and the cuts would go untested.
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);  // each read gives one piece
      // Every piece is queued before the first read, and by the same thread, so the files of this
      // table must stay small: one that filled the socket's buffer would block in send for good.
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::string part = bytes.substr(at, piece);
        ASSERT_EQ(send(ends[1], part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
      }
      // With the sending end closed, a read after the last piece gives 0, the end of the file;
      // left open, it would make readCsv wait for more.
      close(ends[1]);
      Records read;
      ASSERT_TRUE(readCsv(
          ends[0],
          [&](std::size_t, std::vector<std::string>& cells) {
            read.push_back(cells);
            return true;
          },
          files[file].second));
      close(ends[0]);
      EXPECT_EQ(read, wants[file]);
    }
  }
}

// Every fault is found before anything is sent, each with its row (the header is row 1).
TEST(AccountsCheck, ListsEveryFaultWithItsRow) {
  const std::string header = "username,email,firstname,lastname,password\n";
  struct Case {
    std::string name, text;
    // Row 0 is used for a fault of the file as a whole: an empty file, or text that is not CSV,
    // where the fault's text names the row itself.
    std::vector<std::pair<std::size_t, std::string>> faults;  // row and the start of its text
    CsvFormat format = {};
  };
  // Used by two cases: read as UTF-8, the bytes EB and FC are faults of row 2, and read as
  // ISO-8859-1, the same file has none. Bob's row is plain ASCII and good in both.
  const std::string accents = header + "ana,a@x.org,Zo\xEB,M\xFCller,\nbob,b@x.org,Bob,Q,\n";
  // Each case lists all its faults in the order reported, so a good row next to faulty ones is
  // tested by its absence: o'brien on row 7 is accepted. Lengths are counted in characters, not
  // bytes: the city of cy is one two-byte letter and 119 more, 120 characters in 121 bytes, and
  // passes. A header read with the wrong delimiter gives the question about it first and then a
  // fault for each required column, since none of them is found.
  const Case cases[] = {
      {"good file", header + "ana,a@x.org,Ana,Lima,\nbob,b@x.org,Bob,Q,S3cret!x\n", {}},
      {"faulty rows",
       header + "ana,a@x.org,Ana,Lima,\nAna2,a2@x.org,A,L,\nbob,bob.x.org,B,Q,\ncy,c@x.org,,Q,\nana,d@x.org,D,Q,\n"
                "ee,e@x.org,E\n",
       {{3, "the user name Ana2 has capital letters"},
        {4, "the e-mail address has no @"},
        {5, "firstname is empty"},
        {6, "the user name ana is also on row 2"},
        {7, "3 cells where the header has 5"}}},
      {"what the site refuses in a user name or an address, whatever it allows",
       header + "ann lee,a@x.org,A,L,\nbea,b @x.org,B,L,\ncy,@x.org,C,L,\ndi,d@localhost,D,L,\nee,e@x.org.,E,L,\n"
                "o'brien,o@x.org,O,B,\n",
       {{2, "the user name ann lee holds a blank: the site refuses it"},
        {3, "the e-mail address holds a blank: the site refuses it"},
        {4, "the e-mail address has nothing before the @: the site refuses it"},
        {5, "the e-mail address has no dot within the part after the @"},
        {6, "the e-mail address has no dot within the part after the @"}}},
      {"membership columns are columns",
       "username,email,firstname,lastname,course1,Role1,type1,enrolperiod1,enrolstatus1,enroltimestart1,group1,"
       "cohort1,sysrole1,category1,categoryrole1,course12,group12\n",
       {}},
      {"membership columns without the one they go with",
       "username,email,firstname,lastname,group1,role2,course3,category4,categoryrole5\n",
       {{1, "column group1 needs a column course1: a group is one of that course's"},
        {1, "column role2 needs a column course2"},
        {1, "column category4 needs a column categoryrole4"},
        {1, "column categoryrole5 needs a column category5"}}},
      {"membership columns numbered from 1, without leading zeros",
       "username,email,firstname,lastname,course0,course01,cohort\n",
       {{1, "column course0 is no account field"},
        {1, "column course01 is no account field"},
        {1, "column cohort is no account field"}}},
      {"membership column twice",
       "username,email,firstname,lastname,course1,Course1\n",
       {{1, "column Course1 is given twice"}}},
      {"unknown column", "username,email,firstname,lastname,nickname\n", {{1, "column nickname is no account field"}}},
      {"missing column", "username,email,firstname\n", {{1, "the header has no column lastname"}}},
      {"a file of semicolons read with commas",
       "username;email;firstname;lastname\n",
       {{1,
         "the header is one column, username;email;firstname;lastname: are its cells separated by semicolons? "
         "The file is read with another delimiter"},
        {1, "the header has no column username"},
        {1, "the header has no column email"},
        {1, "the header has no column firstname"},
        {1, "the header has no column lastname"}}},
      {"a file of tabs read with semicolons",
       "username\temail\tfirstname\tlastname\n",
       {{1, "the header is one column, username\temail\tfirstname\tlastname: are its cells separated by tabs?"},
        {1, "the header has no column username"},
        {1, "the header has no column email"},
        {1, "the header has no column firstname"},
        {1, "the header has no column lastname"}},
       {';', "UTF-8"}},
      {"column twice", "username,email,firstname,lastname,city,City\n", {{1, "column City is given twice"}}},
      {"empty file", "", {{0, "the accounts file is empty"}}},
      {"not CSV", header + "\"ana,a@x.org\n", {{0, "row 2: not CSV"}}},
      {"suspended takes 0, 1 or nothing",
       "username,email,firstname,lastname,Suspended\nana,a@x.org,A,L,1\nbob,b@x.org,B,L,0\ncy,c@x.org,C,L,\n"
       "dee,d@x.org,D,L,yes\nee,e@x.org,E,L, 1\n",
       {{5, "column suspended takes 0 or 1 (or nothing)"}, {6, "column suspended takes 0 or 1 (or nothing)"}}},
      {"a country the site would drop",
       "username,email,firstname,lastname,country\nana,a@x.org,A,L,France\n",
       {{2, "the country France is not a code"}}},
      // The database refuses what its column cannot hold, naming neither the column nor the account.
      {"values longer than the site's columns",
       "username,email,firstname,lastname,phone1,city\nana,a@x.org,A,L," + std::string(30, '5') +
           ",Oslo\nbob,b@x.org," + std::string(101, 'B') + ",L,,\ncy,c@x.org,C,L,,\xC3\x85" + std::string(119, 'a') +
           "\n",
       {{2, "the value of phone1 has 30 characters, and the site's column for it holds 20"},
        {3, "the value of firstname has 101 characters, and the site's column for it holds 100"}}},
      {"bytes that are no UTF-8, by row and column",
       accents,
       {{2, "column firstname is not UTF-8 text"}, {2, "column lastname is not UTF-8 text"}}},
      {"the same bytes in ISO-8859-1", accents, {}, {',', "ISO-8859-1"}},
      {"a byte WINDOWS-1252 leaves undefined in the header",
       "username;email;first\x81name;lastname\n",
       {{1, "column 3: its name is not text"}, {1, "the header has no column firstname"}},
       {';', "WINDOWS-1252"}},
      {"a byte WINDOWS-1252 leaves undefined in a row",
       "username;email;firstname;lastname\nana;a@x.org;Ana;Lima\nbob;b@x.org;Bob;Q\x81\n",
       {{3, "column lastname is not WINDOWS-1252 text"}},
       {';', "WINDOWS-1252"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RowFault> faults = faultsOf(c.text, c.format);
    // The sizes must agree before the loop, which indexes both lists; this is also the whole test
    // of the cases that expect no fault.
    ASSERT_EQ(faults.size(), c.faults.size());
    for (std::size_t i = 0; i < faults.size(); ++i) {
      EXPECT_EQ(faults[i].row, c.faults[i].first);
      // Only the start is compared, so the advice at the end of a text may be reworded without
      // touching the table, but the row must match exactly.
      EXPECT_TRUE(faults[i].text.starts_with(c.faults[i].second)) << faults[i].text;
    }
  }
  // A character set iconv does not know is refused before anything is read.
  const std::string path = makeTempDir() + "/accounts.csv";
  std::ofstream(path, std::ios::binary) << accents;
  const Result<AccountsInput> unknown = AccountsInput::open(path, 1, -1, {',', "KLINGON"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "no character set named KLINGON is known to iconv");
}

// The rows sent are the rows checked: a file changed in place after the check stops the reading at
// the first row that differs (or that is new, or missing) before it is given; one put in the file's
// place is not read at all, for the file checked stays open.
TEST(AccountsRead, GivesOnlyTheRowsThatWereChecked) {
  const std::string header = "username,email,firstname,lastname\n";
  const std::string rows = "ana,a@x.org,A,L\nbob,b@x.org,B,L\ncy,c@x.org,C,L\n";
  struct Case {
    std::string name;
    std::string changed;  // the file's text after the check
    bool inPlace;
    std::vector<std::string> given;
    std::string fault;  // empty: read to the end
  };
  // The changed bob row differs in its address alone, so a comparison of user names would miss it.
  // Rows before the first difference are still given: ana is, and bob and cy are not. An added row
  // is noticed only when it is reached, after all three checked rows were given, and a removed one
  // only at the end of the file. A changed header is row 1, so no account is given.
  const std::vector<Case> cases = {
      {"a row changed",
       header + "ana,a@x.org,A,L\nbob,taken@x.org,B,L\ncy,c@x.org,C,L\n",
       true,
       {"ana"},
       "the accounts file changed since it was checked: row 3 is not the row checked: it and the rows after it "
       "were not sent"},
      {"a row added",
       header + rows + "dee,d@x.org,D,L\n",
       true,
       {"ana", "bob", "cy"},
       "the accounts file changed since it was checked: row 5 was not there: it and the rows after it were not "
       "sent"},
      {"a row removed",
       header + "ana,a@x.org,A,L\nbob,b@x.org,B,L\n",
       true,
       {"ana", "bob"},
       "the accounts file changed since it was checked: it ends at row 3, not at row 4"},
      {"the header changed",
       "username,email,firstname,lastname,city\n" + rows,
       true,
       {},
       "the accounts file changed since it was checked: row 1 is not the row checked: it and the rows after it "
       "were not sent"},
      {"another file put in its place", header + "bob,b@x.org,B,L\nbob,b@x.org,B,L\n", false, {"ana", "bob", "cy"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeTempDir() + "/accounts.csv";
    std::ofstream(path, std::ios::binary) << header + rows;
    const Result<AccountsInput> input = AccountsInput::open(path, 2);
    ASSERT_TRUE(input.has_value());
    // The text written first has no fault, so any fault reported here fails the test.
    const CheckReport report = checkAccounts(*input, [](const RowFault& fault) { ADD_FAILURE() << fault.text; });
    if (c.inPlace) {
      // Truncating rewrites the same file, so the descriptor `input` holds sees the new text.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.changed;
    } else {
      std::ofstream(path + ".new", std::ios::binary) << c.changed;
      // The rename gives the name to a new file, while the open descriptor keeps the old one. All
      // three checked rows are therefore still given, without a fault.
      ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    }
    std::vector<std::string> given;
    const Result<void> read = readAccounts(*input, report, [&](std::size_t, AccountDetails& account) {
      given.push_back(account.username);
      return true;
    });
    EXPECT_EQ(given, c.given);
    EXPECT_EQ(read ? std::string() : read.error().text, c.fault);
  }
}

// A row becomes the account the site is sent: the columns of the site's own upload of users, custom
// profile fields by short name, empty optional values left out.
TEST(AccountsRead, MapsColumnsToTheAccountsFields) {
  const std::string path = makeTempDir() + "/accounts.csv";
  // The header's Username is matched whatever its capitals, but the short name after
  // profile_field_ keeps its own: costCentre must reach the form as written.
  std::ofstream(path, std::ios::binary)
      << "Username,email,firstname,lastname,password,auth,idnumber,profile_field_costCentre,city\n"
         "ana,a@x.org,Ana,Lima,S3cret!x,manual,,42,\n";
  const Result<AccountsInput> input = AccountsInput::open(path, 2);
  ASSERT_TRUE(input.has_value());
  const CheckReport report = checkAccounts(*input, [](const RowFault& fault) { ADD_FAILURE() << fault.text; });
  std::vector<AccountDetails> read;
  ASSERT_TRUE(readAccounts(*input, report, [&](std::size_t row, AccountDetails& account) {
    EXPECT_EQ(row, 2u);
    read.push_back(account);
    return true;
  }));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].username, "ana");
  EXPECT_EQ(read[0].password, "S3cret!x");
  // The form is compared whole, so it also shows what is left out: idnumber and city were empty
  // cells and do not appear. The @ and the ! come out as %40 and %21.
  EXPECT_EQ(requestForm("T", read[0]),
            "wstoken=T&wsfunction=core_user_create_users&moodlewsrestformat=json&users[0][firstname]=Ana"
            "&users[0][lastname]=Lima&users[0][email]=a%40x.org&users[0][username]=ana&users[0][password]=S3cret%21x"
            "&users[0][auth]=manual&users[0][customfields][0][type]=costCentre&users[0][customfields][0][value]=42");
}

// The defaults of the command line fill what a row leaves out, as the site's own upload of users
// does: a cell wins, an empty cell or a missing column takes the default, and the password choice
// holds for the rows without a password only.
TEST(AccountsRead, FillsWhatARowLeavesOutWithTheDefaults) {
  const std::string header = "username,email,firstname,lastname,password,auth,city,profile_field_cc\n";
  const std::string prefix = "wstoken=T&wsfunction=core_user_create_users&moodlewsrestformat=json";
  struct Case {
    std::string name;
    AccountFields extra;
    PasswordChoice choice;
    // The 8 columns give 9 parameters, as profile_field_cc needs a type and a value, and a
    // generated password makes 10. It is not the count of one form: without defaults ana's has 9,
    // having a password and so no createpassword, and bob's has 5. The second case adds
    // department, 1, the profile field team, 2, and the preference, 2; auth, city and cc have
    // columns and add nothing.
    std::size_t formFields;  // per account: 8 columns (a profile field's two), a generated password, the defaults
    std::vector<std::string> forms;
  };
  // The names auth, city and cc are also columns of the file, while department, team and the
  // preference are not. Ana fills those three cells and keeps manual, Bergen and CC-1; bob leaves
  // them empty and takes ldap, Oslo and CC-9. Both get the rest.
  const AccountFields ldap{.fields = {{"auth", "ldap"}, {"city", "Oslo"}, {"department", "Physics"}},
                           .customFields = {{"cc", "CC-9"}, {"team", "Blue"}},
                           .preferences = {{std::string(kForcePasswordChange), "1"}}};
  const std::string account1 =
      "&users[0][firstname]=Ana&users[0][lastname]=Lima&users[0][email]=a%40x.org"
      "&users[0][username]=ana";
  const std::string account2 =
      "&users[0][firstname]=Bob&users[0][lastname]=Q&users[0][email]=b%40x.org"
      "&users[0][username]=bob";
  // Ana has a password, so her form carries it whatever the choice. For bob, automatic with no
  // auth gives createpassword=1, none gives neither parameter, and create gives createpassword=1
  // although his auth is ldap. Both forms use users[0], since each account is put into a request
  // of its own.
  const std::vector<Case> cases = {
      {"no defaults",
       {},
       PasswordChoice::automatic,
       10,
       {prefix + account1 +
            "&users[0][password]=S3cret%21x&users[0][auth]=manual&users[0][city]=Bergen"
            "&users[0][customfields][0][type]=cc&users[0][customfields][0][value]=CC-1",
        prefix + account2 + "&users[0][createpassword]=1"}},
      {"fields, profile fields, a preference, no password",
       ldap,
       PasswordChoice::none,
       10 + 1 + 2 + 2,
       {prefix + account1 +
            "&users[0][password]=S3cret%21x&users[0][auth]=manual&users[0][city]=Bergen"
            "&users[0][department]=Physics"
            "&users[0][customfields][0][type]=cc&users[0][customfields][0][value]=CC-1"
            "&users[0][customfields][1][type]=team&users[0][customfields][1][value]=Blue"
            "&users[0][preferences][0][type]=auth_forcepasswordchange"
            "&users[0][preferences][0][value]=1",
        prefix + account2 +
            "&users[0][auth]=ldap&users[0][city]=Oslo&users[0][department]=Physics"
            "&users[0][customfields][0][type]=cc&users[0][customfields][0][value]=CC-9"
            "&users[0][customfields][1][type]=team&users[0][customfields][1][value]=Blue"
            "&users[0][preferences][0][type]=auth_forcepasswordchange"
            "&users[0][preferences][0][value]=1"}},
      {"a generated password whatever the auth",
       {.fields = {{"auth", "ldap"}}, .customFields = {}, .preferences = {}},
       PasswordChoice::create,
       10,
       {prefix + account1 +
            "&users[0][password]=S3cret%21x&users[0][auth]=manual&users[0][city]=Bergen"
            "&users[0][customfields][0][type]=cc&users[0][customfields][0][value]=CC-1",
        prefix + account2 + "&users[0][createpassword]=1&users[0][auth]=ldap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeTempDir() + "/accounts.csv";
    std::ofstream(path, std::ios::binary) << header << "ana,a@x.org,Ana,Lima,S3cret!x,manual,Bergen,CC-1\n"
                                          << "bob,b@x.org,Bob,Q,,,,\n";
    const Result<AccountsInput> input = AccountsInput::open(path, 2);
    ASSERT_TRUE(input.has_value());
    const auto defaults = AccountDefaults::make(c.extra, c.choice);
    ASSERT_TRUE(defaults.has_value()) << defaults.error().reason;
    // The defaults are given to the check alone. The reading below gets only the input and the
    // report, and its rows must come out filled all the same.
    const CheckReport report =
        checkAccounts(*input, *defaults, [](const RowFault& fault) { ADD_FAILURE() << fault.text; });
    EXPECT_EQ(report.formFields, c.formFields);
    std::vector<std::string> forms;
    ASSERT_TRUE(readAccounts(*input, report, [&](std::size_t, AccountDetails& account) {
      forms.push_back(requestForm("T", account));
      return true;
    }));
    EXPECT_EQ(forms, c.forms);
  }
}

// A default is checked once, as a cell of its column would be, before any row is read.
TEST(AccountsDefaults, RefusesWhatNoCellCouldHold) {
  struct Case {
    std::string name;
    AccountFields extra;
    FieldList list;
    // The field is empty when the name itself is at fault: a name that is not text is not
    // repeated.
    std::string field, reason;
  };
  // The byte FC never occurs in UTF-8, and C3 alone is a lead byte with nothing after it. The
  // profile field's name is valid UTF-8 but holds an escape character, which is enough to refuse
  // it. In the country case a good city comes first, so the refusal must name the entry at fault
  // and not the first one.
  const std::vector<Case> cases = {
      {"a value that is not UTF-8",
       {.fields = {{"city", "Z\xFCrich"}}, .customFields = {}, .preferences = {}},
       FieldList::fields,
       "city",
       "its value is not UTF-8 text"},
      {"a profile field's name that is not text",
       {.fields = {}, .customFields = {{"c\x1b[2Jc", "1"}}, .preferences = {}},
       FieldList::customFields,
       "",
       "its name is not text"},
      {"a preference's value that is not UTF-8",
       {.fields = {}, .customFields = {}, .preferences = {{"p", "\xC3"}}},
       FieldList::preferences,
       "p",
       "its value is not UTF-8 text"},
      {"a country the site would drop",
       {.fields = {{"city", "Lyon"}, {"country", "France"}}, .customFields = {}, .preferences = {}},
       FieldList::fields,
       "country",
       "the country France is not a code of two capital letters (FR, DE, GB, ...): the site would store no country"},
      {"an empty auth",
       {.fields = {{"auth", ""}}, .customFields = {}, .preferences = {}},
       FieldList::fields,
       "auth",
       "the field auth is empty: give a sign-in method such as manual or ldap, or leave auth out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = AccountDefaults::make(c.extra, PasswordChoice::automatic);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().list, c.list);
    EXPECT_EQ(made.error().name, c.field);
    EXPECT_EQ(made.error().reason, c.reason);
  }
  EXPECT_TRUE(AccountDefaults().empty());
  // A password choice alone counts as a default, though it fills no field.
  EXPECT_FALSE(AccountDefaults::make({}, PasswordChoice::none)->empty());
}

TEST(AccountsNames, FindsEachNameSeenBeforeWithItsRow) {
  NameSet names;
  // The names get the rows they would have in a file, where the header is row 1: user0 is on row 2
  // and user4999 on row 5001. A new name gives no row back.
  for (std::size_t i = 0; i < 5000; ++i) EXPECT_FALSE(names.insert("user" + std::to_string(i), i + 2));
  // A name seen before gives the row of its first insertion, not the 9000 passed now.
  EXPECT_EQ(names.insert("user0", 9000), std::optional<std::size_t>(2));
  EXPECT_EQ(names.insert("user4999", 9001), std::optional<std::size_t>(5001));
  EXPECT_FALSE(names.insert("user5000", 9002));
  // The 5000 names and user5000; the two repeated ones added nothing.
  EXPECT_EQ(names.size(), 5001u);
}

}  // namespace
