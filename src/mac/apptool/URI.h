// The invitation-URL parser of vornix: the library's ParseURI under the
// names the tool uses. Scheme, authority, path segments, query pairs and
// fragment follow ParseURI exactly; there is no second parser. The text
// functions of URI_Encoding are the library's own (StringUtils.h,
// ParseURI.h) under the tool's names.
#pragma once

#include <array>
#include <string>

#include "ParseURI.h"
#include "StringUtils.h"

class URI : public ParseURI {
 public:
  typedef ParseURI::Authority Authority;
  typedef ParseURI::URI_Path URI_Path;

  // The pairs of a query, with the tool's way of adding one.
  class QueryString : public ParseURI::QueryString {
   public:
    // Appends the pair key = value after the others.
    void addQueryPair(const std::string& key, const std::string& value);
  };

  // ParseURI::doParse: false for a null text or one without ":".
  bool parseURI(const char* text, int length);
};

namespace URI_Encoding {

// Every piece of text between the separator bytes, in order
// (::split_string).
void split_string(StringVector& pieces, const KXSTR& text, int separator);
// The text before and after the first separator; false, with both empty,
// when there is none (split_string_pair).
bool divide_string(std::string& first, std::string& second, const KXSTR& text, int separator);
// "%XY" decoded (::percent_decode).
void percent_decode(std::string& out, const KXSTR& text);
// Every byte but a letter or digit as "%XY" (::percent_encode).
void percent_encode(std::string& out, const KXSTR& text);
// The upper-case hexadecimal digit of value & 0xF.
char encode_hex(int value);
// The value of a hexadecimal digit ("0" to "9", "a" to "f", "A" to "F");
// any other character counts as 0.
int decode_hex(char digit);
// The scheme in canonical form (ParseURI::normalize_scheme).
void normalize_scheme(std::string& out, const KXSTR& scheme);

// The percent-encoded form of each of the 256 byte values, as
// percent_encode writes it: letters and digits stand for themselves.
extern const std::array<std::string, 256> pct_escaped;
// The 16 upper-case hexadecimal digits.
extern const char hex_encoded[17];

}  // namespace URI_Encoding
