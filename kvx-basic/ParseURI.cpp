/*
 * Cuts a URI text into its parts and writes the parts back as text. doParse splits off the scheme,
 * finds the query and fragment marks and hands the middle to parseHierarchy, which passes the host
 * part to parseAuthority and the rest to parsePath. Splitting comes before percent-decoding, so an
 * encoded delimiter stays inside its segment or value. renderURI goes the other way, joining what
 * the nested classes' render methods produce with the fragment it encodes itself.
 */
#include "ParseURI.h"

#include <string.h>

#include <algorithm>

namespace {

constexpr int kPortLimit = 65536;

}  // namespace

bool ParseURI::doParse(const char* text, int length) {
  if (text == nullptr) return false;
  // Never read past the text's NUL, whatever length says.
  size_t n = length < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(length));
  std::string whole(text, n);
  // This search must stay ahead of the clearing below: a text without ":" has to leave the earlier
  // result intact.
  size_t colon = whole.find(':');
  if (colon == std::string::npos) return false;

  // A reused parser keeps nothing of the previous text.
  scheme.clear();
  authority = Authority();
  path.segments.clear();
  path.absolute = false;
  query.names.clear();
  query.values.clear();
  fragment.clear();

  scheme = whole.substr(0, colon);
  std::string rest = whole.substr(colon + 1);
  size_t question = rest.find('?');
  size_t hash = rest.find('#');
  size_t hierarchy_end = std::min(question, hash);
  parseHierarchy(rest.substr(0, hierarchy_end == std::string::npos ? rest.size() : hierarchy_end));
  // A "?" behind the "#" is fragment text: "x:a#b?c" has no query and the fragment "b?c".
  if (question != std::string::npos && (hash == std::string::npos || question < hash)) {
    parseQuery(hash == std::string::npos ? rest.substr(question)
                                         : rest.substr(question, hash - question));
  }
  if (hash != std::string::npos) percent_decode(fragment, rest.substr(hash + 1));
  return true;
}

void ParseURI::parseHierarchy(const std::string& part) {
  authority.host.clear();
  authority.port = 0;
  path.segments.clear();
  if (part.empty()) {
    path.absolute = false;
    return;
  }
  if (part.compare(0, 2, "//") == 0) {
    std::string after = part.substr(2);
    size_t slash = after.find('/');
    parseAuthority(after.substr(0, slash));
    // The separating "/" is dropped here, so after an authority it takes a second slash to make
    // the path absolute: "//h/a" gives a relative path, "//h//a" an absolute one.
    if (slash != std::string::npos) parsePath(after.substr(slash + 1));
    return;
  }
  parsePath(part);
}

void ParseURI::parseAuthority(const std::string& text) {
  std::string host, port;
  if (!split_string_pair(host, port, text, ':')) {
    authority.host = text;
    return;
  }
  authority.host = host;
  int value = 0;
  // A port that is no number or is out of range leaves the 0 set by parseHierarchy: "h:80" gives
  // 80, "h:70000" gives 0.
  if (parse_decimal32(value, port) && value >= 0 && value < kPortLimit) authority.port = value;
}

void ParseURI::parsePath(const std::string& text) {
  path.absolute = !text.empty() && text[0] == '/';
  StringVector pieces;
  // The leading "/" is skipped so that it makes no empty first segment: "/a%2Fb/c" becomes the
  // segments "a/b" and "c".
  split_string(pieces, path.absolute ? KXSTR(text.c_str() + 1) : KXSTR(text), '/');
  std::string decoded;
  for (int i = 0; i < pieces.size(); ++i) {
    percent_decode(decoded, pieces[i]);
    path.segments.append(decoded);
  }
}

void ParseURI::parseQuery(const std::string& text) {
  query.names.clear();
  query.values.clear();
  StringVector pieces;
  split_string(pieces, (!text.empty() && text[0] == '?') ? text.substr(1) : text, '&');
  std::string name, value, decoded;
  // Each pass appends to both lists, which keeps them the same length; findCasedValue and
  // renderQuery rely on that pairing.
  for (int i = 0; i < pieces.size(); ++i) {
    split_string_pair(name, value, pieces[i], '=');
    percent_decode(decoded, name);
    query.names.append(decoded);
    percent_decode(decoded, value);
    query.values.append(decoded);
  }
}

void ParseURI::renderURI(std::string& out) const {
  std::string result = scheme.empty() ? std::string("unknown") : scheme;
  result.push_back(':');
  std::string piece;
  // Without an authority the path must not read back as one: a relative
  // path whose first segment is empty, or an absolute one that starts with
  // "//", is written after an empty authority.
  const bool emptyFirst = path.segments.size() > 0 && path.segments[0].empty();
  // An absolute path with the segments "" and "a" renders as "//a", where "a" would read back as
  // the host; behind an empty authority it becomes "/////a". An absolute path with one empty
  // segment gives just "/", which is not mistaken for an authority.
  const bool pathNeedsAuthority = emptyFirst && (!path.absolute || path.segments.size() > 1);
  if (!authority.host.empty() || authority.port != 0 || pathNeedsAuthority) {
    authority.renderAuthority(piece);
    // renderAuthority gives nothing without a host, so a port standing alone is written here, as
    // ":80".
    if (authority.host.empty() && authority.port != 0) piece = ":" + std::to_string(authority.port);
    result.append("//").append(piece);
    // The path's own "/" separates it from the authority; an absolute path
    // keeps its leading "/" as well.
    if (path.segments.size() > 0) result.push_back('/');
  }
  path.renderPath(piece);
  result.append(piece);
  query.renderQuery(piece);
  result.append(piece);
  if (!fragment.empty()) {
    percent_encode(piece, fragment);
    result.append("#").append(piece);
  }
  out.swap(result);
}

// doParse keeps the scheme as written, so code that compares schemes needs this step first. Each
// byte in gives one byte out: "HTTP_x" becomes "http?x".
void ParseURI::normalize_scheme(std::string& out, const KXSTR& scheme) {
  std::string result;
  result.reserve(static_cast<size_t>(scheme.length()));
  for (int i = 0; i < scheme.length(); ++i) {
    char c = scheme.data()[i];
    if (c >= 'A' && c <= 'Z') {
      result.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == ',' ||
               c == '-' || c == '.') {
      result.push_back(c);
    } else {
      result.push_back('?');
    }
  }
  out.swap(result);
}

void ParseURI::Authority::renderAuthority(std::string& out) const {
  out.clear();
  if (host.empty()) return;
  out = host;
  if (port != 0) out.append(":").append(std::to_string(port));
}

void ParseURI::URI_Path::renderPath(std::string& out) const {
  std::string result = absolute ? "/" : "";
  std::string encoded;
  for (int i = 0; i < segments.size(); ++i) {
    if (i > 0) result.push_back('/');
    percent_encode(encoded, segments[i]);
    result.append(encoded);
  }
  out.swap(result);
}

bool ParseURI::QueryString::findCasedValue(std::string& out, const char* name) const {
  out.clear();
  if (name == nullptr || *name == '\0') return false;
  int index = names.cased_find(name);
  if (index < 0) return false;
  out = values[index];
  return true;
}

bool ParseURI::QueryString::findCasedValue(std::string& out, const std::string& name) const {
  return findCasedValue(out, name.c_str());
}

void ParseURI::QueryString::renderQuery(std::string& out) const {
  out.clear();
  if (names.size() == 0 || names.size() != values.size()) return;
  std::string encoded;
  for (int i = 0; i < names.size(); ++i) {
    out.push_back(i == 0 ? '?' : '&');
    percent_encode(encoded, names[i]);
    // The "=" is written even before an empty value, so the name "a" with the value "" comes out
    // as "a=".
    out.append(encoded).push_back('=');
    percent_encode(encoded, values[i]);
    out.append(encoded);
  }
}
