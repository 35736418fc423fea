// URI parser: splits a URI text into scheme, authority (host and port), path
// segments, query pairs and fragment, and renders them back. Path segments,
// query names and values and the fragment are percent-decoded; the scheme and
// host are kept exactly as written.
#pragma once

#include <string>

#include "StringUtils.h"

class ParseURI {
 public:
  class Authority {
   public:
    // Empty when the host is empty; else the host, and ":" and the port
    // when the port is not 0.
    void renderAuthority(std::string& out) const;

    std::string host;  // the authority before its first ":"
    int port = 0;      // 0 when absent or not a number from 0 to 65535
  };

  class URI_Path {
   public:
    // "/" when absolute, then the segments percent-encoded, joined by "/".
    void renderPath(std::string& out) const;

    StringVector segments;  // decoded, in order
    bool absolute = false;  // the path began with "/"
  };

  class QueryString {
   public:
    // The value of the first pair whose name equals name exactly. False, with
    // out empty, when there is none or name is empty.
    bool findCasedValue(std::string& out, const char* name) const;
    bool findCasedValue(std::string& out, const std::string& name) const;
    // Empty when there are no pairs or the lists differ in length; else "?"
    // and the pairs "name=value" (each percent-encoded) joined by "&".
    void renderQuery(std::string& out) const;

    // Pair i is names[i] = values[i], in the order of the text; a repeated
    // name gives a further pair. Decoded texts end at their first NUL.
    StringVector names;
    StringVector values;
  };

  // Parses text (its first length bytes; a negative length runs to the NUL).
  // False for a NULL text or one without ":", leaving every field as it was;
  // otherwise every field is set anew from this text alone and the result is
  // true.
  bool doParse(const char* text, int length);

  // The scheme and ":" ("unknown:" without a scheme); "//" and the authority
  // when there is a host or a port, or when the path alone would read back
  // differently (a relative path starting with an empty segment, an
  // absolute one starting with "//"), followed by a "/" when the path has
  // segments; then the path, the query, and "#" with the percent-encoded
  // fragment when it is not empty. Parsing the text gives the same parts
  // (with the scheme "unknown" for an empty one).
  void renderURI(std::string& out) const;

  // The scheme in canonical form: A-Z become a-z; a-z, 0-9, "+", ",", "-"
  // and "." stay; every other byte becomes "?".
  static void normalize_scheme(std::string& out, const KXSTR& scheme);

  std::string scheme;  // everything before the first ":", as written
  Authority authority;
  URI_Path path;
  QueryString query;
  std::string fragment;  // decoded text after "#"

 private:
  void parseHierarchy(const std::string& part);
  void parseAuthority(const std::string& text);
  void parsePath(const std::string& text);
  void parseQuery(const std::string& text);
};
