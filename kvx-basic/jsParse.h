// The JSON parser: a tokenizer (js_tokenize) that sends events to a
// TokenReceiver, and the tree builders behind jsTools::parse (one value) and
// jsTools::parseSequence (top-level objects written one after another).
//
// The grammar is a lenient JSON: field names may be unquoted words, a comma may
// stand before a closing bracket or brace, numbers are whatever strtod reads
// (hexadecimal included), a repeated field name replaces the earlier value in
// the earlier position, and after a failed token inside a container reading
// resumes at that container's closing bracket or brace. "\u" escapes decode to
// UTF-8 (a lone surrogate or an escape with fewer than four digits gives "?"),
// so every text the renderer writes reads back as it was.
//
// Untrusted input is bounded: containers nested deeper than kJsonMaxDepth make
// the whole parse fail, a caller may bound the number of values a text may
// build, and numbers that are not finite (NaN, infinities, overflow) are
// refused by the tokenizer. Nothing here logs; malformed text never leaks or
// double-frees nodes.
#pragma once

#include <string>

#include "jsCore.h"

// The deepest nesting of arrays and objects the parser accepts.
constexpr int kJsonMaxDepth = 512;

// Receives the tokens of js_tokenize.
class TokenReceiver {
 public:
  virtual ~TokenReceiver() = default;
  // A byte that starts no token ("scanner error"), or a number that is not
  // finite ("number out of range").
  virtual void onError(const char* message) = 0;
  virtual void onLeftBracket() = 0;
  virtual void onLeftCurly() = 0;
  virtual void onRightBracket() = 0;
  virtual void onRightCurly() = 0;
  virtual void onComma() = 0;
  virtual void onColon() = 0;
  // Always a finite value.
  virtual void onNumber(double value) = 0;
  // A quoted string, decoded.
  virtual void onString(const std::string& text) = 0;
  virtual void onNull() = 0;
  virtual void onBoolean(bool value) = 0;
  // Any unquoted word other than null, true and false.
  virtual void onName(const std::string& word) = 0;
};

// Sends every token of text to receiver, in order. A negative length means the
// text runs to its NUL. False for a NULL text or a length of 0, true otherwise,
// whatever the receiver made of the tokens.
bool js_tokenize(TokenReceiver& receiver, const char* text, int length);

namespace jsTools {
// The one value that text holds, owned by the caller; NULL when the text is
// NULL, empty, blank, malformed, too deeply nested or holds more than one value.
jsNode* parse(const char* text, int length);
// As parse, for a text that may build at most maxValues values (each scalar
// and each array or object counts, the root included; 0 or less: no bound).
// Building stops as soon as the count passes the bound, so the memory held
// is bounded by it and not by the text: the result is then NULL and
// tooMany true. tooMany is false otherwise.
jsNode* parse(const char* text, int length, int maxValues, bool& tooMany);
// The string fields that the root object of text holds itself, among names
// (a list ended by NULL), in a new object owned by the caller; nothing else
// is built, so a text refused for its size can still be answered. A repeated
// name keeps its last string. NULL when the text does not begin with an
// object.
jsObject* parseRootStrings(const char* text, int length, const char* const* names);
// The top-level objects of text in order, in a new array owned by the caller.
// Objects completed before a failure are kept; an incomplete last object is
// dropped. NULL only for a NULL or empty text.
jsArray* parseSequence(const char* text, int length);
// js_tokenize with a receiver that prints each event to standard output.
bool print_tokens(const char* text, int length);
}  // namespace jsTools
