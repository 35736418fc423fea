// The tool's URI parser and text functions: the library's, under the
// tool's names.
#include "URI.h"

// Name and value share an index across the two lists, so both must grow together.
void URI::QueryString::addQueryPair(const std::string& key, const std::string& value) {
  names.append(key);
  values.append(value);
}

bool URI::parseURI(const char* text, int length) { return doParse(text, length); }

namespace URI_Encoding {

namespace {

std::array<std::string, 256> escaped_bytes() {
  std::array<std::string, 256> table;
  for (int b = 0; b < 256; ++b) {
    ::percent_encode(table[static_cast<size_t>(b)], std::string(1, static_cast<char>(b)));
  }
  return table;
}

}  // namespace

// Filled during static initialisation, so initialisers in other source files cannot count on it
// being ready.
const std::array<std::string, 256> pct_escaped = escaped_bytes();
const char hex_encoded[17] = "0123456789ABCDEF";

// The leading :: picks the library's function; without it this wrapper would call itself without
// end. The same holds for percent_decode and percent_encode.
void split_string(StringVector& pieces, const KXSTR& text, int separator) { ::split_string(pieces, text, separator); }

bool divide_string(std::string& first, std::string& second, const KXSTR& text, int separator) {
  return split_string_pair(first, second, text, separator);
}

void percent_decode(std::string& out, const KXSTR& text) { ::percent_decode(out, text); }

void percent_encode(std::string& out, const KXSTR& text) { ::percent_encode(out, text); }

// Just the low four bits count: 10 gives 'A', and so does 0x2A.
char encode_hex(int value) { return hex_encoded[value & 0xF]; }

int decode_hex(char digit) {
  const int value = hex_to_decimal(digit);
  // A character that is no hex digit yields 0, just as '0' does, so callers must check digits
  // beforehand if they need to tell them apart.
  return value < 0 ? 0 : value;
}

void normalize_scheme(std::string& out, const KXSTR& scheme) { ParseURI::normalize_scheme(out, scheme); }

}  // namespace URI_Encoding
