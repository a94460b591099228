#include "format/backup_object.h"

#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/gzip.h"
#include "util/base64.h"
#include "util/text.h"
#include "util/word_bytes.h"

namespace dravik {
namespace {

// ---------------------------------------------------------------------------
// A strict JSON reader over the object's text that records where each stored
// document lies. Written for this one shape rather than built on a DOM: the
// documents must be passed on byte for byte, numbers included, and a DOM
// keeps neither positions nor number texts.

class Reader {
 public:
  explicit Reader(const std::string& text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  const std::optional<Error>& error() const { return error_; }

  bool fail(std::string_view what) {
    if (!error_) error_ = Error::invalid_data(fmt::format("invalid JSON at byte {}: {}", offset(), what));
    return false;
  }
  bool shape(std::string_view what) {
    // At the end of the text the fault is the cut, not the shape.
    if (p_ >= end_) return fail("unexpected end of the text");
    if (!error_) error_ = Error::invalid_data(fmt::format("unexpected shape at byte {}: {}", offset(), what));
    return false;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  bool consume(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool expect(char c) { return consume(c) || fail(fmt::format("expected '{}'", c)); }

  // A string at the current position (after whitespace). `raw` receives the
  // text between the quotes; `escaped` tells whether it holds escapes.
  bool string(std::string_view& raw, bool& escaped) {
    ws();
    if (p_ >= end_ || *p_ != '"') return fail("expected a string");
    ++p_;
    const char* start = p_;
    escaped = false;
    for (;;) {
      // Clean runs sixteen bytes at a time where the processor can (strings
      // are most of a stored document's text), then a word at a time: no
      // quote, no backslash, no control byte.
#if defined(__SSE2__)
      while (end_ - p_ >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                         _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        if (mask != 0) {
          p_ += __builtin_ctz(mask);
          break;
        }
        p_ += 16;
      }
#endif
      while (end_ - p_ >= 8) {
        const std::uint64_t w = word_bytes::load(p_);
        if (word_bytes::equal(w, '"') | word_bytes::equal(w, '\\') | word_bytes::below(w, 0x20)) break;
        p_ += 8;
      }
      if (p_ >= end_) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return fail("control character in a string");
      if (c != '\\') {
        ++p_;
        continue;
      }
      escaped = true;
      if (!escape()) return false;
    }
    raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool string() {
    std::string_view raw;
    bool escaped = false;
    return string(raw, escaped);
  }

  // Any value, checked and passed over.
  bool value(std::size_t depth) {
    ws();
    if (p_ >= end_) return fail("expected a value");
    switch (*p_) {
      case '{': {
        if (depth >= kMaxStoredDepth) return fail("nested too deeply");
        ++p_;
        if (consume('}')) return true;
        do {
          if (!string() || !expect(':') || !value(depth + 1)) return false;
        } while (consume(','));
        return expect('}');
      }
      case '[': {
        if (depth >= kMaxStoredDepth) return fail("nested too deeply");
        ++p_;
        if (consume(']')) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (consume(','));
        return expect(']');
      }
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // Object members one by one: `on_member(key, escaped)` is called with the
  // reader before the value and must read the value.
  template <class OnMember>
  bool object(std::size_t depth, OnMember&& on_member) {
    if (!expect('{')) return false;
    if (depth >= kMaxStoredDepth) return fail("nested too deeply");
    if (consume('}')) return true;
    do {
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped) || !expect(':')) return false;
      ws();
      if (!on_member(key, escaped)) return false;
    } while (consume(','));
    return expect('}');
  }

  template <class OnElement>
  bool array(std::size_t depth, OnElement&& on_element) {
    if (!expect('[')) return false;
    if (depth >= kMaxStoredDepth) return fail("nested too deeply");
    if (consume(']')) return true;
    do {
      ws();
      if (!on_element()) return false;
    } while (consume(','));
    return expect(']');
  }

  const char* position() const { return p_; }
  const char* begin() const { return begin_; }

 private:
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_ || !digit(*p_)) return fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || !digit(*p_)) return fail("invalid number");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !digit(*p_)) return fail("invalid number");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    return true;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p_[i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  // After a backslash; surrogate escapes must come in pairs (a lone one is
  // no Unicode text, and CouchDB would refuse it).
  bool escape() {
    ++p_;
    if (p_ >= end_) return fail("unterminated string");
    const char c = *p_++;
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
      case 'u': {
        const int unit = hex4();
        if (unit < 0) return fail("invalid \\u escape");
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone low surrogate escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone high surrogate escape");
          p_ += 2;
          const int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate escape");
        }
        return true;
      }
      default: return fail("invalid escape");
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::optional<Error> error_;
};

// The value of a string the Reader has already checked.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    const char c = raw[++i];
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t unit = 0;
        std::from_chars(raw.data() + i + 1, raw.data() + i + 5, unit, 16);
        i += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          std::uint32_t low = 0;
          std::from_chars(raw.data() + i + 3, raw.data() + i + 7, low, 16);
          i += 6;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        break;
      }
      default: out.push_back(c); break;  // '"', '\\', '/'
    }
  }
  return out;
}

bool key_is(std::string_view raw, bool escaped, std::string_view name) {
  return escaped ? unescape(raw) == name : raw == name;
}

// `_attachments`: every entry is an object; one without "data" is a stub.
bool read_attachments(Reader& r, std::size_t depth, StoredDocument& doc) {
  if (r.peek() != '{') return r.shape("_attachments is not an object");
  return r.object(depth, [&](std::string_view name, bool name_escaped) {
    if (r.peek() != '{') return r.shape("an attachment is not an object");
    StoredAttachment att;
    att.name = name_escaped ? unescape(name) : std::string(name);
    const bool ok = r.object(depth + 1, [&](std::string_view key, bool escaped) {
      if (key_is(key, escaped, "data") && r.peek() == '"') {
        std::string_view raw;
        if (!r.string(raw, att.data_escaped)) return false;
        att.has_data = true;
        att.data_offset = static_cast<std::size_t>(raw.data() - r.begin());
        att.data_length = raw.size();
        return true;
      }
      if (key_is(key, escaped, "digest") && r.peek() == '"') {
        std::string_view raw;
        bool digest_escaped = false;
        if (!r.string(raw, digest_escaped)) return false;
        att.digest = digest_escaped ? unescape(raw) : std::string(raw);
        return true;
      }
      if (key_is(key, escaped, "encoding") && r.peek() == '"') {
        std::string_view raw;
        bool encoding_escaped = false;
        if (!r.string(raw, encoding_escaped)) return false;
        att.encoded = (encoding_escaped ? unescape(raw) : std::string(raw)) != "identity";
        return true;
      }
      if (key_is(key, escaped, "length")) {
        const char* start = r.position();
        if (!r.value(depth + 2)) return false;
        std::uint64_t n = 0;
        const char* end = r.position();
        auto [at, ec] = std::from_chars(start, end, n);
        if (ec == std::errc() && at == end) att.length = n;
        return true;
      }
      if (key_is(key, escaped, "data")) att.has_data = true;  // not a string: judged by the checker
      return r.value(depth + 2);
    });
    if (!att.has_data) doc.attachment_stubs = true;
    doc.attachments.push_back(std::move(att));
    return ok;
  });
}

bool read_document(Reader& r, std::size_t depth, ParsedObject& out, std::size_t result) {
  if (r.peek() != '{') return r.shape("a stored revision is not an object");
  StoredDocument doc;
  doc.result = result;
  doc.offset = static_cast<std::size_t>(r.position() - r.begin());
  bool has_id = false;
  bool has_rev = false;
  const char* previous_end = r.position() + 1;  // just after '{' or after the last value
  const bool ok = r.object(depth, [&](std::string_view key, bool escaped) {
    // The member's text starts at its key's opening quote; the comma before
    // it belongs to it when it is not the first member.
    const char* key_start = key.data() - 1;
    const char* member_start = previous_end;
    // Most members are the document's own, whose keys never need a look.
    if (!escaped && (key.empty() || key[0] != '_')) {
      if (!r.value(depth + 1)) return false;
      previous_end = r.position();
      return true;
    }
    if (key_is(key, escaped, "_id") || key_is(key, escaped, "_rev")) {
      if (r.peek() != '"') return r.shape("_id or _rev is not a string");
      const bool is_id = key_is(key, escaped, "_id");
      bool& seen = is_id ? has_id : has_rev;
      if (seen) return r.shape("a stored revision repeats _id or _rev");
      seen = true;
      if (is_id) {
        std::string_view raw;
        if (!r.string(raw, doc.id_escaped)) return false;
        doc.id_offset = static_cast<std::size_t>(raw.data() - r.begin());
        doc.id_length = raw.size();
      } else if (!r.value(depth + 1)) {
        return false;
      }
    } else if (key_is(key, escaped, "_attachments")) {
      // Which of two would the cluster keep? Dropping one must drop all.
      if (doc.attachments_length != 0) return r.shape("a stored revision repeats _attachments");
      if (!read_attachments(r, depth + 1, doc)) return false;
      // Cut "," + member when it follows another member, else member + the
      // "," after it (found once the next member starts).
      const bool first = *(member_start - 1) == '{';
      doc.attachments_offset = static_cast<std::size_t>((first ? key_start : member_start) - r.begin());
      doc.attachments_length = static_cast<std::size_t>(r.position() - r.begin()) - doc.attachments_offset;
    } else if (key_is(key, escaped, "_deleted")) {
      doc.deleted = r.peek() == 't';
      if (!r.value(depth + 1)) return false;
    } else if (!r.value(depth + 1)) {
      return false;
    }
    previous_end = r.position();
    return true;
  });
  if (!ok) return false;
  // Kept readable (the worker stores what the cluster answered); a reader
  // must not write such a revision: without them it would land elsewhere.
  doc.identified = has_id && has_rev;
  doc.length = static_cast<std::size_t>(r.position() - r.begin()) - doc.offset;
  out.documents.push_back(doc);
  return true;
}

bool read_result(Reader& r, std::size_t depth, ParsedObject& out) {
  if (r.peek() != '{') return r.shape("a results entry is not an object");
  const std::size_t index = out.results.size();
  out.results.emplace_back();
  bool has_id = false;
  bool has_docs = false;
  const bool ok = r.object(depth, [&](std::string_view key, bool escaped) {
    if (key_is(key, escaped, "id")) {
      std::string_view raw;
      bool id_escaped = false;
      if (r.peek() != '"') return r.shape("a results entry id is not a string");
      if (!r.string(raw, id_escaped)) return false;
      out.results[index].id = id_escaped ? unescape(raw) : std::string(raw);
      has_id = true;
      return true;
    }
    if (!key_is(key, escaped, "docs")) return r.value(depth + 1);
    if (has_docs) return r.shape("docs appears twice in a results entry");
    has_docs = true;
    if (r.peek() != '[') return r.shape("docs is not an array");
    return r.array(depth + 1, [&] {
      if (r.peek() != '{') return r.shape("a docs entry is not an object");
      bool kind_seen = false;
      return r.object(depth + 2, [&](std::string_view k, bool e) {
        if (key_is(k, e, "ok")) {
          if (kind_seen) return r.shape("a docs entry with both ok and error");
          kind_seen = true;
          ++out.results[index].revisions;
          return read_document(r, depth + 3, out, index);
        }
        if (key_is(k, e, "error")) {
          if (kind_seen) return r.shape("a docs entry with both ok and error");
          kind_seen = true;
          ++out.results[index].errors;
        }
        return r.value(depth + 3);
      });
    });
  });
  if (!ok) return false;
  if (!has_id || !has_docs) return r.shape("a results entry without id or docs");
  // A revision stored under another entry's id would be written where the
  // entry does not say.
  const std::string& id = out.results[index].id;
  for (auto d = out.documents.rbegin(); d != out.documents.rend() && d->result == index; ++d) {
    if (d->id_length == 0 && !d->identified) continue;
    const std::string_view raw(r.begin() + d->id_offset, d->id_length);
    if (d->id_escaped ? unescape(raw) != id : raw != id) return r.shape("a stored revision's _id is not its entry's id");
  }
  return true;
}

}  // namespace

Result<std::string> read_object_text(std::string_view bytes, ObjectCompression compression) {
  if (compression == ObjectCompression::None) return std::string(bytes);
  return gzip::gunzip_member(bytes, kMaxObjectReadBytes);
}

std::optional<std::string> ParsedObject::attachment_content(const StoredAttachment& a) const {
  if (!a.has_data || a.data_offset + a.data_length > text.size()) return std::nullopt;
  const std::string_view raw = std::string_view(text).substr(a.data_offset, a.data_length);
  if (!a.data_escaped) return base64_decode(raw);
  return base64_decode(unescape(raw));
}

void ParsedObject::append_without_attachments(const StoredDocument& d, std::string& out) const {
  const std::string_view doc = json(d);
  if (d.attachments_length == 0) {
    out.append(doc);
    return;
  }
  const std::size_t cut = d.attachments_offset - d.offset;
  out.append(doc.substr(0, cut));
  std::string_view rest = doc.substr(cut + d.attachments_length);
  // The member was the first one: the comma that followed it goes too.
  if (doc.substr(0, cut).find_last_not_of(" \n\r\t") == 0) {
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n' || rest[i] == '\r' || rest[i] == '\t')) ++i;
    if (i < rest.size() && rest[i] == ',') rest.remove_prefix(i + 1);
  }
  out.append(rest);
}

Result<ParsedObject> parse_backup_object(std::string text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return Error::invalid_data("invalid JSON: not UTF-8 text");
  ParsedObject out;
  out.text = std::move(text);
  Reader r(out.text);
  bool has_results = false;
  r.ws();
  // The worker stores every answer that is JSON, also one without a
  // "results" array (its ids then count as missing): such an object holds
  // no document, and is no damage.
  bool ok = r.peek() != '{' ? r.value(0) : r.object(0, [&](std::string_view key, bool escaped) {
    if (!key_is(key, escaped, "results")) return r.value(1);
    if (has_results) return r.shape("results appears twice");
    has_results = true;
    if (r.peek() != '[') return r.value(1);
    return r.array(1, [&] { return read_result(r, 2, out); });
  });
  if (ok) {
    r.ws();
    if (!r.at_end()) ok = r.fail("text after the JSON value");
  }
  if (!ok) return *r.error();
  return out;
}

}  // namespace dravik
