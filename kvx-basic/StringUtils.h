// Text layer of kvx-basic: the view type KXSTR, the owning list StringVector
// and free helpers for comparing, trimming, splitting, numbers and encoding.
//
// Texts are NUL-terminated byte strings; nothing here interprets multi-byte
// encodings. A function that produces text writes it into a std::string passed
// by reference and empties it first, unless its comment says it appends. Such
// a function still works when its input is a view of that same output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A view of a NUL-terminated text: a pointer and a length. It does not own
// the text it points at (except its own scratch buffer, used for views made
// from numbers and characters), so it is not safe to store; functions copy
// whatever they keep into a std::string. data() is never NULL.
class KXSTR {
 public:
  KXSTR(const char* p);          // strlen(p); NULL gives the empty view
  KXSTR(std::nullptr_t);         // the empty view
  KXSTR(const std::string& s);   // s.data(), s.size()
  KXSTR(int v);                  // "%d"
  KXSTR(double x);               // "%lf", cut to 99 bytes
  KXSTR(char c);                 // one byte
  KXSTR(bool b);                 // "true" / "false"

  // A copy that points into the source's scratch buffer points into its own.
  KXSTR(const KXSTR& other);
  KXSTR& operator=(const KXSTR& other);

  // Re-points this view at p; NULL gives the empty view.
  void finish(const char* p);

  // The process-wide constant empty view; pass it for text arguments left out.
  static const KXSTR& empty();

  const char* data() const { return m_data; }
  const char* c_str() const { return m_data; }
  int length() const { return m_length; }
  int size() const { return m_length; }
  bool is_empty() const { return m_length == 0; }
  // A copy of the viewed bytes (length counts, not the first NUL).
  std::string str() const { return std::string(m_data, static_cast<size_t>(m_length)); }

 private:
  void copy_from(const KXSTR& other);

  char m_buffer[100];
  int32_t m_length;
  const char* m_data;
};

// An ordered list of texts that it owns: every item is a heap std::string
// freed by clear(), remove() or the destructor. Copies are deep.
class StringVector {
 public:
  StringVector() = default;
  StringVector(const StringVector& other);
  StringVector(StringVector&& other) noexcept;
  StringVector& operator=(const StringVector& other);
  StringVector& operator=(StringVector&& other) noexcept;
  ~StringVector();

  // Number of items.
  int size() const { return static_cast<int>(m_items.size()); }
  int count() const { return size(); }
  bool is_empty() const { return m_items.empty(); }

  // The item at index, or an empty string for any index outside 0..size()-1.
  const std::string& operator[](int index) const { return get(index); }
  const std::string& get(int index) const;

  // Adds a heap copy of text (its bytes up to the first NUL) at the end.
  void append(const KXSTR& text);
  void push_back(const KXSTR& text) { append(text); }
  // Adds text itself at the end (all its bytes), without a copy; text is
  // left empty.
  void append_moved(std::string&& text);

  // Frees every item and empties the list.
  void clear();
  void swap(StringVector& other) noexcept;

  // Index of the first item with the same length and bytes as text; -1 when
  // there is none or text is empty.
  int cased_find(const KXSTR& text) const;
  // Index of the first item equal to text under ASCII case folding; -1 when
  // there is none or text is empty.
  int find_nocase(const KXSTR& text) const;

  // Replaces the item at index with a copy of text; an index outside the list
  // does nothing.
  void store(int index, const KXSTR& text);
  // Frees the item at index and moves later items down; an index outside the
  // list does nothing.
  void remove(int index);

  // Stable ascending sort by strcmp (bytes as unsigned values).
  void sort_strings();
  // Sorts keys the same way and applies each exchange to other as well, so
  // other's items stay paired with their keys. other needs at least as many
  // items as keys; when it has fewer, nothing is sorted.
  static void sort_strings(StringVector& keys, StringVector& other);

 private:
  std::vector<std::string*> m_items;
  std::string m_fallback;
};

// ---- comparisons (on the views' data) ----

// Same length and bytes.
bool cased_equals(const KXSTR& a, const KXSTR& b);
// strcmp: <0, 0 or >0.
int cased_compare(const KXSTR& a, const KXSTR& b);
// First n bytes equal (strncmp); n of 0 or less is true.
bool limited_cased_equals(const KXSTR& a, const KXSTR& b, int n);
// strncmp over at most n bytes; n of 0 or less gives 0.
int limited_cased_compare(const KXSTR& a, const KXSTR& b, int n);
// Equal under ASCII case folding.
bool equals_nocase(const KXSTR& a, const KXSTR& b);
// strcasecmp (ASCII folding): <0, 0 or >0.
int compare_nocase(const KXSTR& a, const KXSTR& b);
// First n bytes equal under ASCII case folding; n of 0 or less is true.
bool limited_equals_nocase(const KXSTR& a, const KXSTR& b, int n);
// strncasecmp over at most n bytes; n of 0 or less gives 0.
int limited_compare_nocase(const KXSTR& a, const KXSTR& b, int n);
// The smaller of n and a's length (0 for negative n).
int limited_string_length(const KXSTR& a, int n);
// Index of the first byte ch, or -1.
int string_findchar(const KXSTR& a, int ch);
// Index of the last byte ch, or -1.
int string_reversefind(const KXSTR& a, int ch);
bool string_starts_with(const KXSTR& a, const KXSTR& prefix);
bool string_ends_with(const KXSTR& a, const KXSTR& suffix);

// ---- trimming, case, copying ----

// out is text less leading and trailing ASCII white space (blank, \t, \n,
// \v, \f, \r); bytes 0x80 and above are kept.
void string_trim(std::string& out, const KXSTR& text);
// In place, the same white space; each returns s.
std::string& string_ltrim(std::string& s);
std::string& string_rtrim(std::string& s);
std::string& string_trim(std::string& s);

// ASCII letters only; every other byte is returned unchanged. Inline, as
// scans ask them of every byte.
inline char char_toupper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; }
inline char char_tolower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }
std::string& string_toupper(std::string& s);
std::string& string_tolower(std::string& s);
void string_toupper(std::string& out, const KXSTR& text);
void string_tolower(std::string& out, const KXSTR& text);

// Copies min(length, size-1) bytes and a NUL into dst; returns the count of
// bytes copied (without the NUL). size of 0 or less (or NULL dst) writes
// nothing and returns 0.
int string_copy(char* dst, int size, const KXSTR& text);
// The same with at most n bytes; n of 0 or less writes only the NUL.
int limited_string_copy(char* dst, int size, const KXSTR& text, int n);

// Each byte becomes one wide character; NULL gives an empty result.
void ascii_to_widechar(std::wstring& out, const char* text);
// Each wide character becomes one byte; those below 32 or above 126 become
// "?". NULL gives an empty result.
void widechar_to_ascii(std::string& out, const wchar_t* text);

// ---- splitting and joining ----

// Splits at the first separator byte; true when there was one. Without one,
// first is the whole text, second is empty and the result is false.
bool split_string_pair(std::string& first, std::string& second, const KXSTR& text, int separator);
// Empties pieces, then adds every piece between separator bytes, empty ones
// included: n separators give n+1 pieces, an empty text one empty piece.
void split_string(StringVector& pieces, const KXSTR& text, int separator);
// Splits at the first occurrence of separator; false when it does not occur.
// An empty separator gives an empty first and the whole text as second.
bool split_string(const std::string& text, std::string& first, std::string& second,
                  const std::string& separator);
// Appends (without emptying pieces) the pieces between separator bytes; empty
// inner pieces are kept, an empty last piece is not (an empty text gives none).
void split_string(const std::string& text, char separator, std::vector<std::string>& pieces);
std::vector<std::string> split_string(const std::string& text, char separator);
// Appends the words separated by ASCII white space.
void split_string_by_ws(const std::string& text, std::vector<std::string>& words);

// Empties out, then appends every view whose length is above 0, in order.
void join_string(std::string& out, const KXSTR& a1, const KXSTR& a2 = KXSTR::empty(),
                 const KXSTR& a3 = KXSTR::empty(), const KXSTR& a4 = KXSTR::empty(),
                 const KXSTR& a5 = KXSTR::empty(), const KXSTR& a6 = KXSTR::empty(),
                 const KXSTR& a7 = KXSTR::empty(), const KXSTR& a8 = KXSTR::empty(),
                 const KXSTR& a9 = KXSTR::empty(), const KXSTR& a10 = KXSTR::empty());
// The items with one separator byte between neighbours.
void join_string(std::string& out, char separator, const std::vector<std::string>& items);
std::string join_string(char separator, const std::vector<std::string>& items);

// ---- numbers ----

// Base-10 signed 64-bit parse of the whole text (leading white space and a
// sign allowed). False, with out 0, for an empty text, a byte left over or a
// value outside the signed 64-bit range.
bool parse_decimal64(long long& out, const KXSTR& text);
// As parse_decimal64; false (out 0) unless the value fits a signed 32-bit int.
bool parse_decimal32(int& out, const KXSTR& text);
// Base-16 unsigned 64-bit parse of the whole text, optional "0x"/"0X" prefix.
// False, with out 0, for an empty text, a byte left over, a minus sign or a
// value above 64 bits.
bool parse_hex64(unsigned long long& out, const KXSTR& text);
// As parse_hex64; false (out 0) unless the value is below 2^32.
bool parse_hex32(unsigned int& out, const KXSTR& text);
void render_decimal32(std::string& out, int v);
void render_decimal64(std::string& out, long long v);
// Digit value of a hexadecimal digit, or -1.
int hex_to_decimal(char ch);
// Digit for 0..15, or '?' for any other value.
char decimal_to_hex(int v, bool lower);
// Exactly 2, 4, 8 or 16 digits, leading zeros; lower selects a-f over A-F.
void render_hex8(std::string& out, uint8_t value, bool lower);
void render_hex16(std::string& out, uint16_t value, bool lower);
void render_hex32(std::string& out, uint32_t value, bool lower);
void render_hex64(std::string& out, uint64_t value, bool lower);
// Appends (without emptying out) two digits per byte, separator between
// neighbours unless it is NUL. count of 0 or less appends nothing.
void render_bytes(std::string& out, const char* bytes, int count, bool lower, char separator);
// Floating-point numbers in the "C" locale whatever locale the program set
// (a desktop toolkit sets the user's, whose decimal comma would break JSON
// and settings texts). format_double_c is snprintf with one double
// argument; strtod_c is strtod.
int format_double_c(char* buffer, size_t size, const char* format, double value);
double strtod_c(const char* text, char** end = nullptr);
// "true"/"yes"/"1"/"on" give true, "false"/"no"/"0"/"off" false (any case);
// the result is whether the text was one of them, out is false otherwise.
bool parse_bool(bool& out, const KXSTR& text);
void render_bool(std::string& out, bool v);

// ---- percent-encoding and URL texts ----

// Keeps 0-9, A-Z, a-z; every other byte of the view becomes "%XX".
void percent_encode(std::string& out, const KXSTR& text);
// "%XX" becomes one byte (a non-digit counts as 0); a "%" with fewer than two
// bytes after it ends the decoding; "+" stays "+".
void percent_decode(std::string& out, const KXSTR& text);
// Splits scheme "://" host [":" port] path; scheme keeps the "://", a host in
// brackets loses them. False for a malformed text (outputs are emptied first).
bool parse_url(std::string& scheme, std::string& host, std::string& port, std::string& path,
               const std::string& url);
// The reverse of parse_url; false, with out unchanged, when scheme or host is empty.
bool make_url(const KXSTR& scheme, const KXSTR& host, const KXSTR& port, const KXSTR& path,
              std::string& out);

// ---- pointer lists ----

// Deletes an object; NULL is ignored.
template <typename T>
void deleting_disposal(T* p) {
  delete p;
}

// Deletes every element (its slot set to NULL first), then empties the vector.
template <typename T>
void clear_vector(std::vector<T*>& items) {
  for (auto& slot : items) {
    T* p = slot;
    slot = nullptr;
    delete p;
  }
  items.clear();
}

// Calls dispose on every element (its slot set to NULL first), then empties
// the vector.
template <typename T>
void clear_vector(std::vector<T*>& items, void (*dispose)(T*)) {
  for (auto& slot : items) {
    T* p = slot;
    slot = nullptr;
    if (dispose != nullptr) dispose(p);
  }
  items.clear();
}
