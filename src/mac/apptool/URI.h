// The invitation-URL parser of vornix: the library's ParseURI under the
// names the tool uses. Scheme, authority, path segments, query pairs and
// fragment follow ParseURI exactly; there is no second parser.
#pragma once

#include "ParseURI.h"

class URI : public ParseURI {
 public:
  typedef ParseURI::Authority Authority;
  typedef ParseURI::URI_Path URI_Path;
  typedef ParseURI::QueryString QueryString;

  // ParseURI::doParse: false for a null text or one without ":".
  bool parseURI(const char* text, int length);
};
