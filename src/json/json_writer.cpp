/*
 * Appends a JsonValue tree to the caller's string without recursing. write_json keeps one Frame
 * for each open container: it writes the current value, then asks the innermost frame for the next
 * child and closes frames that have run out. Scalars go through write_scalar, while object keys
 * and string values share append_json_string. The output string is only appended to, so text
 * already in it stays in front.
 */
#include "json/json_writer.h"

#include "json/json_number.h"
#include "json/json_scan.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zok {

namespace {

// Escape of each byte: 0 = as it is, 'u' = \u00xx, else the letter after '\'.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

void write_scalar(const JsonValue& v, std::string& out) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out.append("null"); break;
    case JsonValue::Kind::Bool: out.append(*v.as_bool() ? "true" : "false"); break;
    case JsonValue::Kind::Unsigned: append_decimal(*v.as_unsigned(), out); break;
    case JsonValue::Kind::Signed: append_decimal(*v.as_signed(), out); break;
    case JsonValue::Kind::Float:
      if (std::isfinite(*v.as_float())) {
        append_json_float(*v.as_float(), out);
      } else {
        out.append("null");
      }
      break;
    case JsonValue::Kind::String: append_json_string(*v.as_string(), out); break;
    // Writes nothing, because write_json opens and closes containers itself and passes only the
    // other kinds here.
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: break;
  }
}

}  // namespace

void append_json_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // bytes not yet written
  for (;;) {
    // Skips eight bytes at a time while none needs an escape; memcpy copes with an unaligned p. A
    // hit only ends this fast loop, and the table loop after it finds the exact byte.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word_has_quote_backslash_or_control(word)) break;
      p += 8;
    }
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    if (p == end) break;
    out.append(run, p);
    const auto c = static_cast<unsigned char>(*p);
    const char e = kEscape[c];
    if (e == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    } else {
      const char two[2] = {'\\', e};
      out.append(two, sizeof two);
    }
    // The next run starts behind the escaped byte, so that byte is not copied raw as well.
    run = ++p;
  }
  out.append(run, end);
  out.push_back('"');
}

void write_json(const JsonValue& root, std::string& out) {
  // An explicit stack, so that no value, however it was built, can recurse.
  struct Frame {
    const JsonValue* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  const JsonValue* cur = &root;
  for (;;) {
    if (const JsonArray* a = cur->as_array()) {
      if (a->empty()) {
        out.append("[]");
      } else {
        out.push_back('[');
        stack.push_back(Frame{cur, 0});
      }
    } else if (const JsonObject* o = cur->as_object()) {
      if (o->empty()) {
        out.append("{}");
      } else {
        out.push_back('{');
        stack.push_back(Frame{cur, 0});
      }
    } else {
      write_scalar(*cur, out);
    }

    // Next value to write: the following element or member of the innermost
    // open container, closing those that are done.
    cur = nullptr;
    while (!stack.empty() && cur == nullptr) {
      Frame& f = stack.back();
      if (const JsonArray* a = f.container->as_array()) {
        if (f.next == a->size()) {
          out.push_back(']');
          stack.pop_back();
          continue;
        }
        if (f.next > 0) out.push_back(',');
        // The index moves on before the child is written, so the frame already points at the
        // following element when control returns to it.
        cur = &(*a)[f.next++];
      } else {
        const JsonObject& o = *f.container->as_object();
        if (f.next == o.size()) {
          out.push_back('}');
          stack.pop_back();
          continue;
        }
        if (f.next > 0) out.push_back(',');
        const JsonMember& m = o[f.next++];
        append_json_string(m.key, out);
        out.push_back(':');
        cur = &m.value;
      }
    }
    // No child was found and the stack is empty, so the root is complete. A scalar root ends here
    // on the first pass.
    if (cur == nullptr) return;
  }
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace zok
