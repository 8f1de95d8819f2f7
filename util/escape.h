#pragma once

#include <string>

// The one list of characters that a terminal does not simply show: the controls (C0, DEL, C1), the
// characters that reorder the text after them (bidirectional marks, embeddings, overrides and
// isolates) and those that end a line where a reader would not see one (the line and paragraph
// separators). Every text from the site that may reach a terminal has these escaped.
bool unsafeOnTerminal(char32_t point);

// Appends `byte` as \xNN, in lower-case hex.
void appendByteEscape(std::string& out, unsigned char byte);

// Appends `unit` (a UTF-16 code unit) as \uNNNN, in lower-case hex unless `upperHex`.
void appendUnicodeEscape(std::string& out, char32_t unit, bool upperHex = false);
