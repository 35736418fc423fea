// Fuzzes the URI parser and the invitation-URL reader with any text, as an
// invitation URL reaches the daemon in "internal execURI".
//
// Properties: rendering a parsed URI and parsing it again gives the same
// parts (scheme, with "unknown" for an empty one; host, port, absolute flag,
// segments, query pairs, fragment), a reused parser gives what a fresh one
// does, and the rendering is a fixed point. The canonical scheme keeps the
// length and uses only its own alphabet. An invitation URL that is accepted
// carries an action, a port from 1 to 65535 and texts without control
// bytes, and its rendering is read as the same invitation.
#include <string>

#include "ConfigControl.h"
#include "FuzzSupport.h"
#include "ParseURI.h"

namespace {

bool same_list(const StringVector& a, const StringVector& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A relative path whose first segment decodes to nothing (a broken escape
// such as "%" or "%00") and that has more segments has no spelling: written
// out it starts with "/" and reads back absolute. Such a URI is only held to
// rendering into one that keeps its parts.
bool has_spelling(const ParseURI& uri) {
  const StringVector& segments = uri.path.segments;
  return uri.path.absolute || segments.size() < 2 || !segments[0].empty();
}

void check_same_parts(const ParseURI& a, const ParseURI& b) {
  FUZZ_CHECK((a.scheme.empty() ? std::string("unknown") : a.scheme) == b.scheme);
  FUZZ_CHECK(a.authority.host == b.authority.host);
  FUZZ_CHECK(a.authority.port == b.authority.port);
  FUZZ_CHECK(a.path.absolute == b.path.absolute);
  FUZZ_CHECK(same_list(a.path.segments, b.path.segments));
  FUZZ_CHECK(same_list(a.query.names, b.query.names));
  FUZZ_CHECK(same_list(a.query.values, b.query.values));
  FUZZ_CHECK(a.fragment == b.fragment);
}

bool has_control_byte(const std::string& text) {
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

void check_scheme(const std::string& scheme) {
  std::string canonical;
  ParseURI::normalize_scheme(canonical, scheme);
  FUZZ_CHECK(canonical.size() == scheme.size());
  for (char c : canonical) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == ',' || c == '-' ||
               c == '.' || c == '?');
  }
}

void check_invitation(const std::string& text, const std::string& rendering) {
  InvitationRequest request;
  int status = parse_invitation_url(request, text.c_str());
  if (status != 1) {
    FUZZ_CHECK(request.action == InvitationRequest::NONE);
    return;
  }
  FUZZ_CHECK(request.action == InvitationRequest::ACTIVATE || request.action == InvitationRequest::BOUNCE);
  if (request.action == InvitationRequest::ACTIVATE) {
    FUZZ_CHECK(request.port >= 1 && request.port <= 65535);
    FUZZ_CHECK(!has_control_byte(request.host));
    FUZZ_CHECK(!has_control_byte(request.code));
    FUZZ_CHECK(!has_control_byte(request.name));
  }
  InvitationRequest again;
  FUZZ_CHECK(parse_invitation_url(again, rendering.c_str()) == 1);
  FUZZ_CHECK(again.action == request.action);
  FUZZ_CHECK(again.host == request.host && again.port == request.port);
  FUZZ_CHECK(again.code == request.code && again.caption == request.caption && again.name == request.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string whole(reinterpret_cast<const char*>(data), size);
  // The command word is a C text: it ends at its first NUL.
  const std::string text = whole.substr(0, whole.find('\0'));

  ParseURI first;
  if (!first.doParse(whole.data(), static_cast<int>(whole.size()))) {
    FUZZ_CHECK(text.find(':') == std::string::npos);
    InvitationRequest request;
    FUZZ_CHECK(parse_invitation_url(request, text.c_str()) != 1);
    return 0;
  }
  check_scheme(first.scheme);

  std::string rendering;
  first.renderURI(rendering);
  ParseURI second;
  FUZZ_CHECK(second.doParse(rendering.c_str(), -1));
  FUZZ_CHECK(has_spelling(second));
  std::string again;
  second.renderURI(again);
  if (has_spelling(first)) {
    check_same_parts(first, second);
    FUZZ_CHECK(again == rendering);
  } else {
    ParseURI third;
    FUZZ_CHECK(third.doParse(again.c_str(), -1));
    check_same_parts(second, third);
    rendering = again;
  }

  // A parser used before reads a new text exactly as a fresh one.
  ParseURI reused;
  FUZZ_CHECK(reused.doParse(rendering.c_str(), -1));
  FUZZ_CHECK(first.doParse(rendering.c_str(), -1));
  check_same_parts(reused, first);
  FUZZ_CHECK(first.scheme == reused.scheme);

  check_invitation(text, rendering);
  return 0;
}
