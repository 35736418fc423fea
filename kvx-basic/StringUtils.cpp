/*
 * Turns text, numbers, booleans and byte runs into one another, and compares, trims, splits, joins
 * and encodes text without regard to the process locale. Most functions take KXSTR, a view that
 * either borrows the caller's memory or points into its own scratch buffer, so a borrowed view
 * must not outlive its source. Functions that write a std::string mostly build the result in a
 * local and swap it in last, which lets an argument view the output. StringVector owns its strings
 * through heap pointers. The number parsers share read_digits and leave 0 in the output on
 * failure.
 */
#include "StringUtils.h"

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Room for 99 characters and a NUL. copy_from copies this many bytes and uses the size to tell
// whether a view points into its own scratch, so it must not exceed the real size of m_buffer.
const size_t kScratchSize = 100;

// The white space every trim and word split uses: bytes of other scripts
// (0x80 and above) are never white space, whatever the locale.
inline bool is_ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Maps only A to Z, so 'A' (65) becomes 97 while bytes from 0x80 up pass unchanged. The C
// library's tolower would depend on the locale.
inline unsigned char fold_ascii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

inline size_t view_size(const KXSTR& v) { return static_cast<size_t>(v.length()); }

// strncasecmp with ASCII folding only, independent of the process locale.
int ascii_casecmp(const char* a, const char* b, size_t n) {
  // Callers pass SIZE_MAX for "no limit"; the loop then ends at the first difference or at a NUL
  // shared by both texts, so both must be NUL-terminated.
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = fold_ascii(static_cast<unsigned char>(a[i]));
    unsigned char cb = fold_ascii(static_cast<unsigned char>(b[i]));
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    // The bytes are equal here, so a NUL means both texts ended together. Going on would read past
    // their ends.
    if (ca == 0) return 0;
  }
  return 0;
}

bool view_equals_nocase(const KXSTR& text, const char* word) {
  // Comparing lengths first keeps a longer text from matching on its beginning: "yesterday" is not
  // "yes".
  size_t n = strlen(word);
  return view_size(text) == n && ascii_casecmp(text.data(), word, n) == 0;
}

}  // namespace

// ---------------------------------------------------------------- KXSTR

KXSTR::KXSTR(const char* p) { finish(p); }

KXSTR::KXSTR(std::nullptr_t) { finish(nullptr); }

// Borrows the string's bytes: the view is good only while s lives and is not changed. The length
// comes from size(), so embedded NULs count, whereas a view made from a char pointer ends at the
// first one.
KXSTR::KXSTR(const std::string& s) : m_length(static_cast<int32_t>(s.size())), m_data(s.c_str()) {
  m_buffer[0] = '\0';
}

// The digits live inside the object itself, at most 11 characters ("-2147483648"), which is why a
// copy must be pointed at its own buffer.
KXSTR::KXSTR(int v) {
  snprintf(m_buffer, kScratchSize, "%d", v);
  m_length = static_cast<int32_t>(strlen(m_buffer));
  m_data = m_buffer;
}

KXSTR::KXSTR(double x) {
  // snprintf cuts the text to 99 bytes and a NUL.
  format_double_c(m_buffer, kScratchSize, "%lf", x);
  // Measured with strlen because snprintf returns the uncut length: 1e300 reports 308 characters
  // though only 99 are stored.
  m_length = static_cast<int32_t>(strlen(m_buffer));
  m_data = m_buffer;
}

// The length is 1 even for a NUL character.
KXSTR::KXSTR(char c) {
  m_buffer[0] = c;
  m_buffer[1] = '\0';
  m_length = 1;
  m_data = m_buffer;
}

// Views string literals, which live as long as the program; the lengths 4 and 5 must match them.
KXSTR::KXSTR(bool b) : m_length(b ? 4 : 5), m_data(b ? "true" : "false") { m_buffer[0] = '\0'; }

KXSTR::KXSTR(const KXSTR& other) { copy_from(other); }

KXSTR& KXSTR::operator=(const KXSTR& other) {
  // Skipping self-assignment keeps memcpy in copy_from from getting the same block as source and
  // destination, which it does not allow.
  if (this != &other) copy_from(other);
  return *this;
}

void KXSTR::copy_from(const KXSTR& other) {
  memcpy(m_buffer, other.m_buffer, kScratchSize);
  m_length = other.m_length;
  uintptr_t d = reinterpret_cast<uintptr_t>(other.m_data);
  uintptr_t b = reinterpret_cast<uintptr_t>(other.m_buffer);
  // A view into the other object's scratch is moved to the same offset in this one; otherwise a
  // copy of KXSTR(5) would point into an object that may be gone. Outside pointers are shared as
  // they are. The test uses integers because ordering pointers to unrelated objects has no defined
  // result.
  if (d >= b && d < b + kScratchSize) {
    m_data = m_buffer + (d - b);
  } else {
    m_data = other.m_data;
  }
}

void KXSTR::finish(const char* p) {
  // Null becomes an empty text in the object's own buffer, so data() can be handed to strcmp or
  // strlen without a null check.
  if (p == nullptr) {
    m_buffer[0] = '\0';
    m_data = m_buffer;
    m_length = 0;
  } else {
    m_data = p;
    m_length = static_cast<int32_t>(strlen(p));
  }
}

// The function-local static is built on first use, so the reference can also be used while other
// static objects are being initialized.
const KXSTR& KXSTR::empty() {
  static const KXSTR s_empty("");
  return s_empty;
}

// --------------------------------------------------------- StringVector

StringVector::StringVector(const StringVector& other) {
  // The vector holds owning pointers, so every string is duplicated; copying the pointers alone
  // would free each string twice.
  m_items.reserve(other.m_items.size());
  for (const std::string* s : other.m_items) m_items.push_back(new std::string(*s));
}

StringVector::StringVector(StringVector&& other) noexcept { m_items.swap(other.m_items); }

StringVector& StringVector::operator=(const StringVector& other) {
  if (this != &other) {
    // The copy is complete before anything here changes, so a failed allocation leaves this list
    // as it was. The old strings go with the local copy when it is destroyed.
    StringVector copy(other);
    swap(copy);
  }
  return *this;
}

StringVector& StringVector::operator=(StringVector&& other) noexcept {
  if (this != &other) {
    // Own strings are freed before the swap, so other ends up empty instead of holding this list's
    // old items.
    clear();
    m_items.swap(other.m_items);
  }
  return *this;
}

StringVector::~StringVector() { clear(); }

const std::string& StringVector::get(int index) const {
  // A bad index gives the member m_fallback instead of failing. A reference to a real item dies
  // once store, remove or clear frees that string.
  if (index < 0 || index >= size()) return m_fallback;
  return *m_items[static_cast<size_t>(index)];
}

void StringVector::append(const KXSTR& text) { m_items.push_back(new std::string(text.data())); }

void StringVector::append_moved(std::string&& text) {
  m_items.push_back(new std::string(std::move(text)));
  // A moved-from string has unspecified contents, so it is cleared to give the caller a definite
  // empty text.
  text.clear();
}

void StringVector::clear() { clear_vector(m_items); }

void StringVector::swap(StringVector& other) noexcept { m_items.swap(other.m_items); }

int StringVector::cased_find(const KXSTR& text) const {
  // An empty text is never found, even when the list holds an empty item.
  if (text.length() == 0) return -1;
  for (size_t i = 0; i < m_items.size(); ++i) {
    const std::string& item = *m_items[i];
    // Equal sizes are required before memcmp, which would otherwise read beyond the shorter text.
    if (item.size() == view_size(text) && memcmp(item.data(), text.data(), item.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int StringVector::find_nocase(const KXSTR& text) const {
  if (text.length() == 0) return -1;
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (ascii_casecmp(m_items[i]->c_str(), text.data(), SIZE_MAX) == 0) return static_cast<int>(i);
  }
  return -1;
}

void StringVector::store(int index, const KXSTR& text) {
  // A bad index is ignored without a sign to the caller; the list never grows here.
  if (index < 0 || index >= size()) return;
  // Copy before freeing: text may view the item being replaced.
  std::string* fresh = new std::string(text.data());
  std::string* old = m_items[static_cast<size_t>(index)];
  m_items[static_cast<size_t>(index)] = fresh;
  delete old;
}

void StringVector::remove(int index) {
  if (index < 0 || index >= size()) return;
  delete m_items[static_cast<size_t>(index)];
  // Later items move down by one, so a loop that removes while counting up must not advance after
  // a removal.
  m_items.erase(m_items.begin() + index);
}

void StringVector::sort_strings() {
  // Insertion sort on the pointers; no string is copied. Order is by byte value, capitals before
  // small letters: b, a, C becomes a, b, C and then C, a, b. Equal strings keep their order
  // because only a strictly greater neighbour is exchanged. The time grows with the square of the
  // size.
  for (size_t i = 1; i < m_items.size(); ++i) {
    for (size_t j = i; j > 0 && strcmp(m_items[j - 1]->c_str(), m_items[j]->c_str()) > 0; --j) {
      std::swap(m_items[j - 1], m_items[j]);
    }
  }
}

void StringVector::sort_strings(StringVector& keys, StringVector& other) {
  // With one list in both roles, each exchange would be undone at once by its mirror, so it is
  // sorted alone.
  if (&keys == &other) {
    keys.sort_strings();
    return;
  }
  // Every exchange in keys is mirrored in other, so other must be long enough.
  if (other.m_items.size() < keys.m_items.size()) return;
  std::vector<std::string*>& k = keys.m_items;
  std::vector<std::string*>& o = other.m_items;
  // Moves pairs together: keys b, a with other 1, 2 become a, b and 2, 1. Items of other beyond
  // the length of keys stay where they are.
  for (size_t i = 1; i < k.size(); ++i) {
    for (size_t j = i; j > 0 && strcmp(k[j - 1]->c_str(), k[j]->c_str()) > 0; --j) {
      std::swap(k[j - 1], k[j]);
      std::swap(o[j - 1], o[j]);
    }
  }
}

// ---------------------------------------------------------- comparisons

bool cased_equals(const KXSTR& a, const KXSTR& b) {
  // Compares the whole length, embedded NULs included, while cased_compare stops at the first NUL.
  return a.length() == b.length() && memcmp(a.data(), b.data(), view_size(a)) == 0;
}

int cased_compare(const KXSTR& a, const KXSTR& b) { return strcmp(a.data(), b.data()); }

bool limited_cased_equals(const KXSTR& a, const KXSTR& b, int n) {
  return limited_cased_compare(a, b, n) == 0;
}

int limited_cased_compare(const KXSTR& a, const KXSTR& b, int n) {
  // A limit of zero or less compares nothing and counts as equal. It also keeps a negative n from
  // turning into a huge size_t.
  if (n <= 0) return 0;
  return strncmp(a.data(), b.data(), static_cast<size_t>(n));
}

bool equals_nocase(const KXSTR& a, const KXSTR& b) { return compare_nocase(a, b) == 0; }

int compare_nocase(const KXSTR& a, const KXSTR& b) {
  return ascii_casecmp(a.data(), b.data(), SIZE_MAX);
}

bool limited_equals_nocase(const KXSTR& a, const KXSTR& b, int n) {
  return limited_compare_nocase(a, b, n) == 0;
}

int limited_compare_nocase(const KXSTR& a, const KXSTR& b, int n) {
  if (n <= 0) return 0;
  return ascii_casecmp(a.data(), b.data(), static_cast<size_t>(n));
}

int limited_string_length(const KXSTR& a, int n) {
  if (n <= 0) return 0;
  return a.length() < n ? a.length() : n;
}

int string_findchar(const KXSTR& a, int ch) {
  if (a.length() <= 0) return -1;
  // Bounded by the length, so the terminating NUL is not searched: looking for 0 gives -1 unless
  // the text holds an embedded one.
  const void* hit = memchr(a.data(), ch, view_size(a));
  return hit == nullptr ? -1 : static_cast<int>(static_cast<const char*>(hit) - a.data());
}

int string_reversefind(const KXSTR& a, int ch) {
  // Narrowed to char so that both sides have the same sign: where char is signed, the byte 0xE9
  // reads as -23 and would never equal the int 233.
  const char c = static_cast<char>(ch);
  for (int i = a.length() - 1; i >= 0; --i) {
    if (a.data()[i] == c) return i;
  }
  return -1;
}

bool string_starts_with(const KXSTR& a, const KXSTR& prefix) {
  // Guards memcmp against reading past a shorter text. An empty prefix matches any text, as does
  // an empty suffix in string_ends_with.
  if (a.length() < prefix.length()) return false;
  return memcmp(a.data(), prefix.data(), view_size(prefix)) == 0;
}

bool string_ends_with(const KXSTR& a, const KXSTR& suffix) {
  if (a.length() < suffix.length()) return false;
  return memcmp(a.data() + (a.length() - suffix.length()), suffix.data(), view_size(suffix)) == 0;
}

// ---------------------------------------------------- trimming and case

void string_trim(std::string& out, const KXSTR& text) {
  const char* p = text.data();
  // The kept part is the half-open range from begin to end. For "  a b " begin stops at 2 and end
  // at 5, giving "a b"; for a text of white space only, the two meet and the result is empty.
  size_t begin = 0;
  size_t end = view_size(text);
  while (begin < end && is_ascii_space(static_cast<unsigned char>(p[begin]))) ++begin;
  while (end > begin && is_ascii_space(static_cast<unsigned char>(p[end - 1]))) --end;
  // Built aside first: text may view out.
  std::string result(p + begin, end - begin);
  out.swap(result);
}

std::string& string_ltrim(std::string& s) {
  size_t begin = 0;
  while (begin < s.size() && is_ascii_space(static_cast<unsigned char>(s[begin]))) ++begin;
  s.erase(0, begin);
  return s;
}

std::string& string_rtrim(std::string& s) {
  size_t end = s.size();
  while (end > 0 && is_ascii_space(static_cast<unsigned char>(s[end - 1]))) --end;
  s.erase(end);
  return s;
}

std::string& string_trim(std::string& s) {
  // The right end goes first, so the erase at the front has fewer bytes to shift.
  string_rtrim(s);
  return string_ltrim(s);
}

std::string& string_toupper(std::string& s) {
  for (char& c : s) c = char_toupper(c);
  return s;
}

std::string& string_tolower(std::string& s) {
  for (char& c : s) c = char_tolower(c);
  return s;
}

void string_toupper(std::string& out, const KXSTR& text) {
  // A separate copy is changed and then swapped in, because text may view out.
  std::string result(text.data(), view_size(text));
  string_toupper(result);
  out.swap(result);
}

void string_tolower(std::string& out, const KXSTR& text) {
  std::string result(text.data(), view_size(text));
  string_tolower(result);
  out.swap(result);
}

int string_copy(char* dst, int size, const KXSTR& text) {
  if (dst == nullptr || size <= 0) return 0;
  // size counts the NUL, so at most size - 1 bytes are copied: "hello" into 4 bytes gives "hel"
  // and returns 3. The result is the number copied, not the full length. memmove allows text to
  // overlap dst.
  int count = text.length() < size - 1 ? text.length() : size - 1;
  memmove(dst, text.data(), static_cast<size_t>(count));
  dst[count] = '\0';
  return count;
}

int limited_string_copy(char* dst, int size, const KXSTR& text, int n) {
  if (dst == nullptr || size <= 0) return 0;
  // Unlike a bad buffer, which is left alone, a limit of zero or less still writes an empty text.
  if (n <= 0) {
    dst[0] = '\0';
    return 0;
  }
  int count = text.length() < size - 1 ? text.length() : size - 1;
  // The smallest of text length, size - 1 and n wins: "hello" with size 4 and n 2 gives "he".
  if (n < count) count = n;
  memmove(dst, text.data(), static_cast<size_t>(count));
  dst[count] = '\0';
  return count;
}

void ascii_to_widechar(std::wstring& out, const char* text) {
  std::wstring result;
  if (text != nullptr) {
    for (const char* p = text; *p != '\0'; ++p) {
      // Widens byte by byte without decoding UTF-8, so a two-byte character becomes two wide ones.
      // The step through unsigned char keeps 0xE9 from being sign-extended.
      result.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    }
  }
  out.swap(result);
}

void widechar_to_ascii(std::string& out, const wchar_t* text) {
  std::string result;
  if (text != nullptr) {
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
      // Everything outside printable ASCII becomes '?', tabs and line breaks included, so the
      // output has one byte per wide character.
      result.push_back((*p < 32 || *p > 126) ? '?' : static_cast<char>(*p));
    }
  }
  out.swap(result);
}

// ------------------------------------------------- splitting and joining

bool split_string_pair(std::string& first, std::string& second, const KXSTR& text, int separator) {
  const char* p = text.data();
  // Splits at the first separator only: "a=b=c" at '=' gives "a" and "b=c". Without a separator
  // the whole text goes to first, second is emptied and the result is false.
  const void* hit = memchr(p, separator, view_size(text));
  // Built aside first: text may view first or second.
  if (hit == nullptr) {
    std::string whole(p, view_size(text));
    first.swap(whole);
    second.clear();
    return false;
  }
  size_t at = static_cast<size_t>(static_cast<const char*>(hit) - p);
  std::string before(p, at);
  std::string after(p + at + 1, view_size(text) - at - 1);
  first.swap(before);
  second.swap(after);
  return true;
}

void split_string(StringVector& pieces, const KXSTR& text, int separator) {
  const char sep = static_cast<char>(separator);
  const char* p = text.data();
  const size_t n = view_size(text);
  // Built aside first: text may view one of the pieces.
  StringVector result;
  size_t start = 0;
  // Runs one step past the last byte so that the final piece is stored too. Empty pieces are kept:
  // "a,,b," gives "a", "", "b", "", and an empty text gives one empty piece. The test for i == n
  // comes first, so the position past the end is not compared.
  for (size_t i = 0; i <= n; ++i) {
    if (i == n || p[i] == sep) {
      result.append(std::string(p + start, i - start));
      start = i + 1;
    }
  }
  pieces.swap(result);
}

bool split_string(const std::string& text, std::string& first, std::string& second,
                  const std::string& separator) {
  size_t at = text.find(separator);
  // Without a match both outputs are emptied, whereas split_string_pair puts the whole text in
  // first.
  if (at == std::string::npos) {
    first.clear();
    second.clear();
    return false;
  }
  // Both parts are cut before either output changes, since text may be the same string as first or
  // second.
  std::string before = text.substr(0, at);
  std::string after = text.substr(at + separator.size());
  first.swap(before);
  second.swap(after);
  return true;
}

void split_string(const std::string& text, char separator, std::vector<std::string>& pieces) {
  // Collected aside first: text may be one of the items of pieces.
  std::vector<std::string> found;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == separator) {
      found.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // A last piece is added only when it has bytes: "a,,b," gives "a", "", "b", and an empty text
  // gives nothing, unlike the StringVector overload.
  if (start < text.size()) found.push_back(text.substr(start));
  // Adds to what pieces already holds; the caller clears it when only the new pieces are wanted.
  for (std::string& s : found) pieces.push_back(std::move(s));
}

std::vector<std::string> split_string(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  split_string(text, separator, pieces);
  return pieces;
}

void split_string_by_ws(const std::string& text, std::vector<std::string>& words) {
  std::vector<std::string> found;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !is_ascii_space(static_cast<unsigned char>(text[i]))) ++i;
    // The word is empty only when trailing white space ran to the end of the text, so runs of
    // white space never produce empty words.
    if (i > start) found.push_back(text.substr(start, i - start));
  }
  for (std::string& s : found) words.push_back(std::move(s));
}

void join_string(std::string& out, const KXSTR& a1, const KXSTR& a2, const KXSTR& a3,
                 const KXSTR& a4, const KXSTR& a5, const KXSTR& a6, const KXSTR& a7,
                 const KXSTR& a8, const KXSTR& a9, const KXSTR& a10) {
  const KXSTR* parts[] = {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9, &a10};
  std::string result;
  for (const KXSTR* part : parts) {
    // Empty parts add nothing, and there is no separator between parts.
    if (part->length() > 0) result.append(part->data(), view_size(*part));
  }
  out.swap(result);
}

void join_string(std::string& out, char separator, const std::vector<std::string>& items) {
  std::string result;
  for (size_t i = 0; i < items.size(); ++i) {
    // Separators go between items only, and empty items keep theirs: "a", "", "b" joined with ','
    // gives "a,,b".
    if (i > 0) result.push_back(separator);
    result.append(items[i]);
  }
  out.swap(result);
}

std::string join_string(char separator, const std::vector<std::string>& items) {
  std::string result;
  join_string(result, separator, items);
  return result;
}

// -------------------------------------------------------------- numbers

namespace {

// Reads the digits of [p, end) in base 10 or 16 into value. False when there
// is no digit, a byte is left over, or the value exceeds limit.
bool read_digits(const char* p, const char* end, unsigned base, unsigned long long limit,
                 unsigned long long& value) {
  value = 0;
  // Makes a lone sign or a bare "0x" fail in the callers.
  if (p == end) return false;
  for (; p < end; ++p) {
    int digit = hex_to_decimal(*p);
    // hex_to_decimal also accepts the letters a to f; the comparison with base turns them down for
    // decimal numbers.
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return false;
    // Checks before multiplying, so value cannot wrap. With limit 9223372036854775807 and value
    // 922337203685477580, a next digit 7 is allowed (the quotient equals value) and 8 is refused
    // (the quotient is one less).
    if (value > (limit - static_cast<unsigned>(digit)) / base) return false;
    value = value * base + static_cast<unsigned>(digit);
  }
  return true;
}

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_ascii_space(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace

bool parse_decimal64(long long& out, const KXSTR& text) {
  out = 0;
  const char* end = text.data() + text.length();
  // White space is skipped in front only; any after the digits makes read_digits fail.
  const char* p = skip_space(text.data(), end);
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = (*p == '-');
    ++p;
  }
  // Negative numbers may be one larger in magnitude, 9223372036854775808, because LLONG_MIN has no
  // positive counterpart.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(LLONG_MAX) + 1u : static_cast<unsigned long long>(LLONG_MAX);
  unsigned long long magnitude = 0;
  if (!read_digits(p, end, 10, limit, magnitude)) return false;
  if (negative) {
    // -(LLONG_MIN) does not fit a long long; negate in unsigned arithmetic.
    out = magnitude == limit ? LLONG_MIN : -static_cast<long long>(magnitude);
  } else {
    out = static_cast<long long>(magnitude);
  }
  return true;
}

bool parse_decimal32(int& out, const KXSTR& text) {
  out = 0;
  long long value = 0;
  if (!parse_decimal64(value, text)) return false;
  // Parsed in 64 bits and then narrowed, so "2147483648" is refused with out still 0 instead of
  // wrapping.
  if (value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

bool parse_hex64(unsigned long long& out, const KXSTR& text) {
  out = 0;
  const char* end = text.data() + text.length();
  const char* p = skip_space(text.data(), end);
  // An unsigned number takes no minus sign ("-1" is not all ones).
  if (p < end && *p == '+') ++p;
  // The prefix is optional: "1F" and "0x1F" both give 31.
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  unsigned long long value = 0;
  if (!read_digits(p, end, 16, ULLONG_MAX, value)) return false;
  out = value;
  return true;
}

bool parse_hex32(unsigned int& out, const KXSTR& text) {
  out = 0;
  unsigned long long value = 0;
  if (!parse_hex64(value, text)) return false;
  // "FFFFFFFF" still fits, "100000000" does not.
  if (value > UINT_MAX) return false;
  out = static_cast<unsigned int>(value);
  return true;
}

void render_decimal32(std::string& out, int v) { out = std::to_string(v); }

void render_decimal64(std::string& out, long long v) { out = std::to_string(v); }

int hex_to_decimal(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

char decimal_to_hex(int v, bool lower) {
  if (v < 0 || v > 15) return '?';
  if (v < 10) return static_cast<char>('0' + v);
  return static_cast<char>((lower ? 'a' : 'A') + (v - 10));
}

namespace {

// Fills from the last digit backwards, four bits at a time, which gives a fixed width with leading
// zeros: 0x1F in 4 digits becomes "001F". Bits above the given width are dropped.
void render_hex_digits(std::string& out, uint64_t value, int digits, bool lower) {
  std::string result(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    result[static_cast<size_t>(i)] = decimal_to_hex(static_cast<int>(value & 0xF), lower);
    value >>= 4;
  }
  out.swap(result);
}

}  // namespace

void render_hex8(std::string& out, uint8_t value, bool lower) { render_hex_digits(out, value, 2, lower); }

void render_hex16(std::string& out, uint16_t value, bool lower) { render_hex_digits(out, value, 4, lower); }

void render_hex32(std::string& out, uint32_t value, bool lower) { render_hex_digits(out, value, 8, lower); }

void render_hex64(std::string& out, uint64_t value, bool lower) { render_hex_digits(out, value, 16, lower); }

void render_bytes(std::string& out, const char* bytes, int count, bool lower, char separator) {
  // Null or no bytes leaves out unchanged. Unlike the other renderers this one adds to out, so
  // 0x0A 0xFF with ':' in lower case puts "0a:ff" after the existing text.
  if (bytes == nullptr || count <= 0) return;
  // Built aside first: bytes may point into out, which append may move.
  std::string result;
  result.reserve(static_cast<size_t>(count) * 3);
  for (int i = 0; i < count; ++i) {
    if (i > 0 && separator != '\0') result.push_back(separator);
    // Without the unsigned cast a byte from 0x80 up could be negative, and its shifted value would
    // render as '?'.
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    result.push_back(decimal_to_hex(b >> 4, lower));
    result.push_back(decimal_to_hex(b & 0xF, lower));
  }
  out.append(result);
}

namespace {
// The "C" locale, made once and kept for the process's life.
locale_t c_locale() {
  // Initialization of a function-local static runs once even when threads race here. The result is
  // null if newlocale fails, which both users check for.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}
}  // namespace

int format_double_c(char* buffer, size_t size, const char* format, double value) {
  const locale_t c = c_locale();
  // uselocale switches the calling thread only, so other threads are not disturbed. Under a locale
  // with a decimal comma, 1.5 would otherwise print with a comma. The earlier locale is put back
  // right after the print.
  const locale_t previous = c != static_cast<locale_t>(0) ? uselocale(c) : static_cast<locale_t>(0);
  int n = snprintf(buffer, size, format, value);
  if (previous != static_cast<locale_t>(0)) uselocale(previous);
  return n;
}

double strtod_c(const char* text, char** end) {
  const locale_t c = c_locale();
  // strtod_l takes the locale as an argument, so nothing has to be switched and restored.
  if (c != static_cast<locale_t>(0)) return strtod_l(text, end, c);
  return strtod(text, end);
}

bool parse_bool(bool& out, const KXSTR& text) {
  static const char* const kTrue[] = {"true", "yes", "1", "on"};
  static const char* const kFalse[] = {"false", "no", "0", "off"};
  // The return value says whether the word was known, out says which way: "off" gives true with
  // out false, "maybe" gives false with out false. Surrounding white space is not trimmed, so "
  // yes" is unknown.
  out = false;
  for (const char* word : kTrue) {
    if (view_equals_nocase(text, word)) {
      out = true;
      return true;
    }
  }
  for (const char* word : kFalse) {
    if (view_equals_nocase(text, word)) return true;
  }
  return false;
}

void render_bool(std::string& out, bool v) { out = v ? "true" : "false"; }

// ------------------------------------------------------ percent-encoding

void percent_encode(std::string& out, const KXSTR& text) {
  std::string result;
  const size_t n = view_size(text);
  result.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char c = text.data()[i];
    // Only ASCII letters and digits stay; all else, even '-', '.' and '/', becomes % and two
    // capital hex digits, a space "%20". So encode single components, not a whole URL.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      result.push_back(c);
    } else {
      unsigned char b = static_cast<unsigned char>(c);
      result.push_back('%');
      result.push_back(decimal_to_hex(b >> 4, false));
      result.push_back(decimal_to_hex(b & 0xF, false));
    }
  }
  out.swap(result);
}

void percent_decode(std::string& out, const KXSTR& text) {
  std::string result;
  const char* p = text.data();
  const size_t n = view_size(text);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != '%') {
      result.push_back(p[i]);
      continue;
    }
    // A '%' with fewer than two characters after it ends the decoding: "ab%4" gives "ab".
    if (n - i - 1 < 2) break;
    int hi = hex_to_decimal(p[i + 1]);
    int lo = hex_to_decimal(p[i + 2]);
    if (hi < 0) hi = 0;
    if (lo < 0) lo = 0;
    result.push_back(static_cast<char>(hi * 16 + lo));
    // Together with the loop's own step this passes the '%' and both digits. A '+' is copied as it
    // stands, not turned into a space.
    i += 2;
  }
  out.swap(result);
}

bool parse_url(std::string& scheme, std::string& host, std::string& port, std::string& path,
               const std::string& url) {
  // Copied first: url may be one of the outputs.
  const std::string u = url;
  // Cleared up front and filled only at the end, so every failure returns four empty outputs.
  scheme.clear();
  host.clear();
  port.clear();
  path.clear();
  if (u.size() <= 2) return false;
  size_t sep = u.find("://");
  if (sep == std::string::npos) return false;
  size_t i = sep + 3;
  if (i >= u.size()) return false;

  std::string h;
  if (u[i] == '[') {
    size_t close = u.find(']', i + 1);
    if (close == std::string::npos) return false;
    h = u.substr(i + 1, close - i - 1);
    i = close + 1;
  } else {
    size_t stop = u.find_first_of(":/", i);
    if (stop == std::string::npos) stop = u.size();
    h = u.substr(i, stop - i);
    i = stop;
  }
  if (h.empty()) return false;

  std::string pt;
  if (i < u.size() && u[i] == ':') {
    ++i;
    size_t start = i;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i;
    pt = u.substr(start, i - start);
  }
  scheme = u.substr(0, sep + 3);
  host.swap(h);
  port.swap(pt);
  path = u.substr(i);
  return true;
}

bool make_url(const KXSTR& scheme, const KXSTR& host, const KXSTR& port, const KXSTR& path,
              std::string& out) {
  // A refusal leaves out unchanged. The scheme must bring its own "://", as parse_url returns it,
  // because none is added here.
  if (scheme.length() <= 0 || host.length() <= 0) return false;
  std::string result(scheme.data(), view_size(scheme));
  // A colon in the host marks an IPv6 address, which needs its brackets back so that the port
  // stays distinguishable.
  const bool bracket = string_findchar(host, ':') >= 0;
  if (bracket) result.push_back('[');
  result.append(host.data(), view_size(host));
  if (bracket) result.push_back(']');
  if (port.length() > 0) {
    result.push_back(':');
    result.append(port.data(), view_size(port));
  }
  // Appended as it stands: a path without a leading '/' would run straight into the host or port.
  result.append(path.data(), view_size(path));
  out.swap(result);
  return true;
}
