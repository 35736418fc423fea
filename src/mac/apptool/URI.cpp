// The tool's URI parser: the library's, under the tool's name.
#include "URI.h"

bool URI::parseURI(const char* text, int length) { return doParse(text, length); }
