// The JSON renderer: writes a node tree as one line of JSON text, the payload
// of every control frame and the body of JSON log lines. Every operation
// appends to the string it is given and never empties it first. Rendering
// cannot fail and walks the tree with a heap stack, so depth is not limited by
// the machine stack.
//
// Forms: "{ }", "{ \"k\":v, \"k2\":v2 }", "[ ]", "[ a, b ]". Field names and
// string values are escaped alike: \b \t \n \r, \" and \\, other control bytes
// and 0x7F as \u00XX (upper-case digits); valid UTF-8 sequences pass unchanged
// and every byte that is not part of one becomes "?". A number within 0.00001
// of a 32-bit integer prints as that integer ("%d"), any other finite number
// with "%f"; NaN and infinities print as null. A missing child of an array or
// object (NULL or an unknown type number) prints as null.
#pragma once

#include <string>

#include "StringUtils.h"
#include "jsCore.h"

namespace jsTools {
// The text of any node; a NULL node or a type number outside 1 to 6 appends
// nothing.
void render(std::string& out, const jsNode* node);
void render_object(std::string& out, const jsObject& node);
void render_array(std::string& out, const jsArray& node);
// The quoted, escaped text.
void render_string(std::string& out, const jsString& node);
void render_number(std::string& out, const jsNumber& node);
void render_bool(std::string& out, const jsBool& node);
void render_null(std::string& out, const jsNull& node);
// Empties out, then appends one text per element in order: a string element
// gives its own text (unquoted, unescaped, up to its first NUL), any other
// element its render() text.
void render_vector(StringVector& out, const jsArray& node);
}  // namespace jsTools
