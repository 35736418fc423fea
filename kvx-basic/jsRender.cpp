#include "jsRender.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

const char kHexUpper[] = "0123456789ABCDEF";
// render_vector hands over a rendered element of this many bytes or more
// instead of copying it (a shorter one is copied to its own size).
constexpr size_t kRenderedWordMoveBytes = 4096;

// Length of the well-formed UTF-8 sequence at p (at most end - p bytes), or 0
// when the bytes there are not one: overlong forms, surrogates, code points
// above U+10FFFF and truncated sequences are all refused.
size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < need; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return need;
}

// Appends the quoted, escaped form of length bytes at text.
void render_quoted(std::string& out, const char* text, size_t length) {
  out.push_back('"');
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  while (p < end) {
    // Copy the longest run that needs no escaping in one go.
    const unsigned char* run = p;
    while (p < end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p >= end) break;
    unsigned char c = *p;
    switch (c) {
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0D: out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u00");
          out.push_back(kHexUpper[c >> 4]);
          out.push_back(kHexUpper[c & 0x0F]);
        } else {
          size_t n = utf8_sequence_length(p, end);
          if (n > 0) {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
            continue;
          }
          out.push_back('?');
        }
        break;
    }
    ++p;
  }
  out.push_back('"');
}

void render_number_value(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out.append("null");  // JSON has no NaN or infinity
    return;
  }
  char buffer[500];
  double a = std::round(x);
  if (a >= -2147483648.0 && a <= 2147483647.0 && x + 0.00001 > a && a > x - 0.00001) {
    std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(a));
  } else {
    format_double_c(buffer, sizeof buffer, "%f", x);
  }
  out.append(buffer);
}

// A scalar node's text; "null" for anything that is not a valid scalar, so
// a container never leaves an empty place.
void render_scalar(std::string& out, const jsNode* node) {
  if (node == nullptr) {
    out.append("null");
    return;
  }
  switch (node->type()) {
    case JSTYPE_BOOL:
      out.append(node->as_bool()->value() ? "true" : "false");
      break;
    case JSTYPE_NUMBER:
      render_number_value(out, node->as_number()->value());
      break;
    case JSTYPE_STRING: {
      const std::string& s = node->as_string()->value();
      render_quoted(out, s.data(), s.size());
      break;
    }
    default:
      out.append("null");
      break;
  }
}

// Writes a container with a heap stack of open containers, so a tree of any
// depth renders without deep recursion.
void render_container(std::string& out, const jsNode& root) {
  struct Frame {
    const jsNode* node;
    int next;
  };
  std::vector<Frame> stack;

  // Opens a container: its empty form at once, else its opening and a frame.
  auto open = [&](const jsNode* node) {
    if (node->is_array()) {
      if (node->as_array()->empty()) {
        out.append("[ ]");
        return;
      }
      out.append("[ ");
    } else {
      if (node->as_object()->empty()) {
        out.append("{ }");
        return;
      }
      out.append("{ ");
    }
    stack.push_back(Frame{node, 0});
  };

  open(&root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const jsNode* child;
    if (top.node->is_array()) {
      const jsArray* arr = top.node->as_array();
      if (top.next >= arr->size()) {
        out.append(" ]");
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out.append(", ");
      child = arr->at(top.next);
    } else {
      const jsObject* obj = top.node->as_object();
      if (top.next >= obj->size()) {
        out.append(" }");
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out.append(", ");
      const std::string& name = obj->name_string_at(top.next);
      render_quoted(out, name.data(), name.size());
      out.push_back(':');
      child = obj->value_at(top.next);
    }
    ++top.next;
    // top may dangle after open() pushes; it is not used again this round.
    if (child != nullptr && (child->is_array() || child->is_object())) {
      open(child);
    } else {
      render_scalar(out, child);
    }
  }
}

}  // namespace

void jsTools::render(std::string& out, const jsNode* node) {
  if (node == nullptr) return;
  switch (node->type()) {
    case JSTYPE_NULL:
    case JSTYPE_BOOL:
    case JSTYPE_NUMBER:
    case JSTYPE_STRING:
      render_scalar(out, node);
      break;
    case JSTYPE_ARRAY:
    case JSTYPE_OBJECT:
      render_container(out, *node);
      break;
    default:
      break;  // unknown type number: nothing
  }
}

void jsTools::render_object(std::string& out, const jsObject& node) { render_container(out, node); }

void jsTools::render_array(std::string& out, const jsArray& node) { render_container(out, node); }

void jsTools::render_string(std::string& out, const jsString& node) {
  render_quoted(out, node.value().data(), node.value().size());
}

void jsTools::render_number(std::string& out, const jsNumber& node) {
  render_number_value(out, node.value());
}

void jsTools::render_bool(std::string& out, const jsBool& node) {
  out.append(node.value() ? "true" : "false");
}

void jsTools::render_null(std::string& out, const jsNull&) { out.append("null"); }

void jsTools::render_vector(StringVector& out, const jsArray& node) {
  out.clear();
  std::string text;
  for (int i = 0; i < node.size(); ++i) {
    const jsNode* element = node.at(i);
    if (element != nullptr && element->is_string()) {
      out.append(KXSTR(element->as_string()->c_str()));
    } else {
      text.clear();
      render(text, element);
      // An element may render far longer than it was written (a number as
      // all its digits): a long text is handed over, not copied, so that it
      // is held once.
      if (text.size() >= kRenderedWordMoveBytes) {
        out.append_moved(std::move(text));
      } else {
        out.append(KXSTR(text.c_str()));
      }
    }
  }
}
