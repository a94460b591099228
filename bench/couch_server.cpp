// A fast CouchDB look-alike for whole-run benchmarks: answers `/`,
// `/_all_dbs`, database info, `/{db}/_changes?since=&limit=` and
// `POST /{db}/_bulk_get` over HTTP/1.1 keep-alive on 127.0.0.1, from a dataset
// generated on demand. For restores, `POST /{db}/_bulk_docs` accepts any
// well-formed request and counts its documents, and `GET /_bulk_docs_count`
// answers {"docs":<documents accepted so far>}. Every document is a pure function of (database,
// row), so a billion bytes of documents never sit in memory.
//
//   couch_server [--port N] [--dbs N] [--docs N] [--doc-size BYTES]
//                [--deleted SHARE] [--design N] [--conflicts SHARE] [--threads N] [--expect]
//                [--attachments SHARE] [--attachment-size BYTES] [--chunked]
//                [--bulk-docs-delay-ms N]
//
// With --attachments, that share of data documents carries one attachment
// ("scan.bin", incompressible bytes of --attachment-size, default 50 KB):
// `_bulk_get` answers with its stub, `_bulk_get?attachments=true` with its
// content, as CouchDB does.
//
// With --chunked, every answer is sent with chunked transfer encoding in
// 64 KB chunks, its length unannounced, as CouchDB streams its feeds.
//
// With --bulk-docs-delay-ms, each `_bulk_docs` answer leaves that long after
// its request came (a cluster that takes its time to write), without holding
// a thread: other connections are served meanwhile.
//
// Prints "port <n>" on standard output once it listens, then serves until killed.
// With --expect it prints instead the number of live documents over all
// databases (what a complete backup stores) and exits.
//
// Layout of one database's feed: rows 0..design-1 are design documents
// "_design/view-<k>", then the data documents "doc-<8 digits>". Row r has
// the sequence "<r+1>-g1AAAA..." (an opaque string as a cluster gives). A row
// is deleted or conflicted (two leaf revisions) by a hash of (database, row).
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The knobs that define the whole dataset. Answers are computed from these values plus a database
// number and a row number, so two runs with equal options serve identical bytes.
struct Dataset {
  std::uint32_t dbs = 1;
  // Data documents per database; the design documents come on top of this number.
  std::uint64_t docs = 1000;
  // Target length in bytes of one data document's JSON, which append_doc reaches by padding the
  // note. An attachment is added beyond it.
  std::uint32_t doc_size = 1024;
  // This share and the two below are fractions from 0 to 1, tested row by row through chance, so
  // the actual counts come close to the share without having to hit it exactly.
  double deleted = 0.1;
  std::uint32_t design = 1;
  double conflicts = 0.01;
  double attachments = 0.0;
  // Raw size before Base64; the text sent with attachments=true is about a third longer.
  std::uint32_t attachment_size = 50 * 1024;

  // Length of one database's feed, deleted rows included. With the defaults that is 1000 + 1 =
  // 1001, and valid rows are 0 to 1000.
  std::uint64_t rows() const { return docs + design; }
};

// Filled in by main while it is still the only thread and just read afterwards, which is why the
// serving threads use it without a lock. The two settings below follow the same rule.
Dataset g_data;
bool g_chunked = false;
std::chrono::milliseconds g_bulk_docs_delay{0};

// One SplitMix64 step. The addition, the xor-shifts and the multiplications by odd numbers can
// each be undone, so different inputs never give the same output, and feeding a result back in
// yields a stream of pseudo-random values.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Packs the three inputs into separate bit ranges before mixing: row below bit 40, database from
// bit 40, salt from bit 60. They stay apart while row is under 2^40, db under 2^20 and salt under
// 16. Each use has its own salt, so being deleted, for instance, says nothing about being
// conflicted; a new property needs a salt not yet taken.
std::uint64_t row_hash(std::uint32_t db, std::uint64_t row, std::uint64_t salt) {
  return mix((static_cast<std::uint64_t>(db) << 40) ^ row ^ (salt << 60));
}

// Compares the hash's remainder with the share in millionths. A share of 0.1 accepts remainders 0
// to 99999, a share of 0 accepts none and a share of 1 accepts all.
bool chance(std::uint64_t h, double share) { return static_cast<double>(h % 1000000) < share * 1000000.0; }

bool is_deleted(std::uint32_t db, std::uint64_t row) { return chance(row_hash(db, row, 1), g_data.deleted); }
bool is_conflicted(std::uint32_t db, std::uint64_t row) { return chance(row_hash(db, row, 2), g_data.conflicts); }
// Design documents are ruled out first, whatever the hash says, as append_doc returns for them
// before it reaches the attachment.
bool has_attachment(std::uint32_t db, std::uint64_t row) {
  return row >= g_data.design && chance(row_hash(db, row, 9), g_data.attachments);
}

// Database 7 becomes "db-00007". The zero padding makes alphabetical order agree with numeric
// order up to 99999.
std::string db_name(std::uint32_t db) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "db-%05u", db);
  return buf;
}

// Inverse of db_name. The rest of the name must be digits to its very end and the number below the
// configured count; anything else gives nullopt, which route turns into a 404. Padding is not
// checked, so "db-7" finds the same database as "db-00007".
std::optional<std::uint32_t> db_index(std::string_view name) {
  if (name.size() < 4 || name.substr(0, 3) != "db-") return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(name.data() + 3, name.data() + name.size(), n);
  if (ec != std::errc() || p != name.data() + name.size() || n >= g_data.dbs) return std::nullopt;
  return n;
}

// Design rows come first, and data documents are numbered from zero after them. With one design
// document, row 0 is "_design/view-0" and row 1 is "doc-00000000". row_of_id must be changed
// together with this.
void append_id(std::string& out, std::uint64_t row) {
  char buf[40];
  int n = row < g_data.design ? std::snprintf(buf, sizeof buf, "_design/view-%llu", static_cast<unsigned long long>(row))
                              : std::snprintf(buf, sizeof buf, "doc-%08llu",
                                              static_cast<unsigned long long>(row - g_data.design));
  out.append(buf, static_cast<std::size_t>(n));
}

// Inverse of append_id: with one design document, "doc-00000005" gives 5 + 1 = row 6. Both kinds
// are checked against their own count, so an id just past the end is unknown rather than another
// kind's row.
std::optional<std::uint64_t> row_of_id(std::string_view id) {
  std::uint64_t n = 0;
  // Succeeds only if the digits reach the end of the id, so "doc-12x" and a bare "doc-" are both
  // refused. The value is left in n.
  auto parse = [&](std::string_view digits) {
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && p == digits.data() + digits.size();
  };
  if (id.starts_with("_design/view-")) {
    if (parse(id.substr(13)) && n < g_data.design) return n;
    return std::nullopt;
  }
  if (id.starts_with("doc-") && parse(id.substr(4)) && n < g_data.docs) return n + g_data.design;
  return std::nullopt;
}

// Revision "<gen>-<32 hex>"; `branch` tells the two leaves of a conflict apart.
void append_rev(std::string& out, std::uint32_t db, std::uint64_t row, int branch) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Generation 2 stands for a document that was written once and then deleted; live rows are at
  // generation 1.
  const bool deleted = is_deleted(db, row);
  out.push_back(deleted ? '2' : '1');
  out.push_back('-');
  // Branch 0 hashes with salt 3 and branch 1 with salt 4, so the leaves get different revisions of
  // the same generation. The second half is mixed from the first, and each half gives 16 hex
  // digits, lowest four bits first.
  std::uint64_t a = row_hash(db, row, 3 + static_cast<std::uint64_t>(branch));
  std::uint64_t b = mix(a);
  for (int i = 0; i < 16; ++i) out.push_back(kHex[(a >> (i * 4)) & 15]);
  for (int i = 0; i < 16; ++i) out.push_back(kHex[(b >> (i * 4)) & 15]);
}

// Writes the number, a fixed piece and ten characters drawn from a hash of the number, six bits
// each, which uses 60 of the 64 bits. The same number always gives the same text, so a client can
// compare sequences as strings, while changes reads back just the leading digits.
void append_seq(std::string& out, std::uint64_t seq) {
  // The tail looks like a cluster's base64 vector clock; only the number matters here.
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, seq);
  out.append(buf, p);
  out.append("-g1AAAACbeJzLYWBgYMpgTmHgz8tPSTV0MDQy");
  std::uint64_t h = mix(seq);
  for (int i = 0; i < 10; ++i) out.push_back(kB64[(h >> (i * 6)) & 63]);
}

// Plain lower-case words, so they can go into JSON strings without escaping.
constexpr std::array<std::string_view, 32> kWords = {
    "alpha",   "bravo",  "charlie", "delta",  "echo",    "foxtrot", "golf",   "hotel",  "india",  "juliet", "kilo",
    "lima",    "mike",   "november", "oscar", "papa",    "quebec",  "romeo",  "sierra", "tango",  "uniform",
    "victor",  "whiskey", "xray",   "yankee", "zulu",    "order",   "invoice", "paid",  "shipped", "pending",
    "customer"};

template <class T>
void append_number(std::string& out, T value) {
  // Large enough for any 64-bit integer or double. For a double, to_chars writes the shortest text
  // that reads back as the same value, with a point as decimal sign in every locale.
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, p);
}

// The attachment of a row: bytes of a hash stream, as incompressible as a
// photo; its CouchDB digest ("md5-" + Base64 of the MD5) and Base64 text.
struct Attachment {
  std::string digest;
  std::string base64;
};

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one because EVP_EncodeBlock also writes a
  // closing NUL. A 16-byte MD5 needs 4 * 6 + 1 = 25; the call returns 24 and the resize drops the
  // NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The bytes are generated even when just the stub is wanted, because the digest has to match the
// content a later request may fetch. Skipping the Base64 text is the saving when with_content is
// false.
Attachment attachment_of(std::uint32_t db, std::uint64_t row, bool with_content) {
  std::string bytes(g_data.attachment_size, '\0');
  std::uint64_t h = row_hash(db, row, 11);
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    h = mix(h);
    // The hash fills eight bytes at a time; the minimum cuts the last copy short when the size is
    // no multiple of eight, which keeps it inside the string.
    std::memcpy(bytes.data() + i, &h, std::min<std::size_t>(8, bytes.size() - i));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &md_size, EVP_md5(), nullptr);
  Attachment a;
  a.digest = "md5-" + base64(std::string_view(reinterpret_cast<const char*>(md), md_size));
  if (with_content) a.base64 = base64(bytes);
  return a;
}

// Starts with a comma and leaves the document open, so it must be called after at least one member
// and before the closing brace. The length given is that of the raw bytes, also when the Base64
// data is included.
void append_attachment(std::string& out, std::uint32_t db, std::uint64_t row, bool with_content) {
  const Attachment a = attachment_of(db, row, with_content);
  out.append(",\"_attachments\":{\"scan.bin\":{\"content_type\":\"image/png\",");
  if (with_content) {
    out.append("\"data\":\"").append(a.base64).append("\",");
  }
  out.append("\"digest\":\"").append(a.digest).append("\",\"length\":");
  append_number(out, g_data.attachment_size);
  out.append(",\"revpos\":1");
  if (!with_content) out.append(",\"stub\":true");
  out.append("}}");
}

// Appends one complete JSON document. The branch changes nothing but the revision: both leaves of
// a conflict carry the same fields, as the content hash does not include it.
void append_doc(std::string& out, std::uint32_t db, std::uint64_t row, int branch, bool with_content = false) {
  // The buffer may already hold earlier documents of the same answer, so the size is measured from
  // here and not from the start of the string.
  const std::size_t start = out.size();
  out.append("{\"_id\":\"");
  append_id(out, row);
  out.append("\",\"_rev\":\"");
  append_rev(out, db, row, branch);
  out.push_back('"');
  if (row < g_data.design) {
    out.append(",\"language\":\"javascript\",\"views\":{\"by_n\":{\"map\":\"function (doc) { emit(doc.n, null); }\"}}}");
    return;
  }
  std::uint64_t h = row_hash(db, row, 7);
  out.append(",\"type\":\"order\",\"n\":");
  append_number(out, row - g_data.design);
  out.append(",\"customer\":\"customer-");
  append_number(out, h % 100000);
  out.append("\",\"amount\":");
  // Two decimals at most: a remainder of 123456 becomes 1234.56.
  append_number(out, static_cast<double>(h % 1000000) / 100.0);
  out.append(",\"paid\":");
  out.append((h & 1) != 0 ? "true" : "false");
  out.append(",\"tags\":[\"");
  out.append(kWords[(h >> 8) % kWords.size()]);
  out.append("\",\"");
  out.append(kWords[(h >> 16) % kWords.size()]);
  out.append("\"],\"note\":\"");
  // Two bytes are kept back for the closing quote and brace, and the test keeps the unsigned
  // subtraction from wrapping for tiny sizes. The loop stops at the first word and number that
  // reach the budget, each at most 13 bytes, so a size of 1024 gives 1024 to 1036 bytes without an
  // attachment. If the fixed fields alone exceed the budget, the note stays empty.
  const std::size_t budget = g_data.doc_size > 3 ? g_data.doc_size - 2 : 0;
  while (out.size() - start < budget) {
    h = mix(h);
    out.append(kWords[h % kWords.size()]);
    out.push_back(' ');
    append_number(out, (h >> 20) % 1000);
    out.push_back(' ');
  }
  out.push_back('"');
  if (has_attachment(db, row)) append_attachment(out, db, row, with_content);
  out.push_back('}');
}

// ---- requests -------------------------------------------------------------

struct Reply {
  int status = 200;
  std::string body;
};

Reply not_found() { return {404, R"({"error":"not_found","reason":"missing"})"}; }
// The text is put into the JSON unescaped, so pass it without quotes or backslashes.
Reply bad_request(std::string_view why) {
  return {400, std::string(R"({"error":"bad_request","reason":")") + std::string(why) + "\"}"};
}

// Turns "%2F" into "/". A percent sign without two hex digits after it is kept as it stands, and
// so is a plus sign.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, since from_chars is given a range that ends at i +
    // 3.
    if (s[i] == '%' && i + 2 < s.size()) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The first parameter with the name wins. One without an equals sign yields an empty string, which
// differs from nullopt for a parameter that is absent. Only the value is decoded, not the name.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return std::nullopt;
}

Reply all_dbs() {
  Reply r;
  r.body.push_back('[');
  for (std::uint32_t i = 0; i < g_data.dbs; ++i) {
    if (i > 0) r.body.push_back(',');
    r.body.push_back('"');
    r.body.append(db_name(i));
    r.body.push_back('"');
  }
  r.body.push_back(']');
  return r;
}

// The update sequence is the number of rows, the same string that changes gives as last_seq once a
// client has read to the end. Design documents count like the others, and each conflicted document
// counts once.
Reply db_info(std::uint32_t db) {
  std::uint64_t deleted = 0;
  // Counting is linear; databases of a million rows answer in milliseconds.
  for (std::uint64_t row = 0; row < g_data.rows(); ++row) deleted += is_deleted(db, row) ? 1 : 0;
  Reply r;
  r.body = "{\"db_name\":\"" + db_name(db) + "\",\"doc_count\":" + std::to_string(g_data.rows() - deleted) +
           ",\"doc_del_count\":" + std::to_string(deleted) + ",\"update_seq\":\"";
  append_seq(r.body, g_data.rows());
  r.body += "\"}";
  return r;
}

Reply changes(std::uint32_t db, std::string_view query) {
  std::uint64_t since = 0;
  if (auto s = query_param(query, "since")) {
    // "0", a bare number, or "<n>-opaque": only the leading number counts.
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), since);
    if (ec != std::errc()) return bad_request("invalid since");
  }
  std::uint64_t limit = g_data.rows();
  if (auto l = query_param(query, "limit")) {
    auto [p, ec] = std::from_chars(l->data(), l->data() + l->size(), limit);
    if (ec != std::errc()) return bad_request("invalid limit");
  }
  // Row r has sequence r + 1, so the number in since is also the index of the first row not yet
  // seen: since=5 starts at row 5, whose sequence is 6. A value past the end is clamped and gives
  // an empty page.
  const std::uint64_t from = std::min(since, g_data.rows());
  // Compares the limit with what is left instead of adding first, so a huge limit cannot overflow.
  // With 1001 rows, since 990 and limit 100, 11 rows are left and the page ends at 1001.
  const std::uint64_t to = limit > g_data.rows() - from ? g_data.rows() : from + limit;
  Reply r;
  r.body.reserve(32 + (to - from) * 150);
  r.body.append("{\"results\":[");
  for (std::uint64_t row = from; row < to; ++row) {
    if (row > from) r.body.push_back(',');
    r.body.append("{\"seq\":\"");
    append_seq(r.body, row + 1);
    r.body.append("\",\"id\":\"");
    append_id(r.body, row);
    r.body.append("\",\"changes\":[{\"rev\":\"");
    // Branch 0 is the leaf the feed shows; bulk_get builds its first leaf with the same call, so
    // the revisions agree.
    append_rev(r.body, db, row, 0);
    r.body.append("\"}]");
    if (is_deleted(db, row)) r.body.append(",\"deleted\":true");
    r.body.push_back('}');
  }
  r.body.append("],\"last_seq\":\"");
  // Equals the sequence of the last row sent, so passing it back as since continues without a gap
  // or a repeat. On an empty page it repeats the clamped start.
  append_seq(r.body, to);
  r.body.append("\",\"pending\":");
  append_number(r.body, g_data.rows() - to);
  r.body.push_back('}');
  return r;
}

Reply bulk_get(std::uint32_t db, std::string& request_body, bool with_content) {
  // One parser per thread saves allocating its buffers for every request. The strings and elements
  // taken below point into it and are valid until its next parse; this function never suspends, so
  // no other request on the thread can come in between.
  thread_local simdjson::dom::parser parser;
  // simdjson reads a little past the end of its input. The false passed to parse tells it not to
  // make a padded copy, so this spare capacity must be there.
  request_body.reserve(request_body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  if (parser.parse(request_body.data(), request_body.size(), false).get(root) != simdjson::SUCCESS) {
    return bad_request("invalid JSON");
  }
  simdjson::dom::array docs;
  if (root["docs"].get_array().get(docs) != simdjson::SUCCESS) return bad_request("missing docs");
  Reply r;
  r.body.reserve(16 + docs.size() * (g_data.doc_size + 64));
  r.body.append("{\"results\":[");
  bool first = true;
  for (simdjson::dom::element entry : docs) {
    std::string_view id;
    if (entry["id"].get_string().get(id) != simdjson::SUCCESS) return bad_request("missing id");
    if (!first) r.body.push_back(',');
    first = false;
    r.body.append("{\"id\":\"");
    r.body.append(id);
    r.body.append("\",\"docs\":[");
    auto row = row_of_id(id);
    // Unknown and deleted documents both answer with an error inside a result of their own, so the
    // rest of the batch is still served and the results keep the order of the request.
    if (!row || is_deleted(db, *row)) {
      r.body.append("{\"error\":{\"id\":\"");
      r.body.append(id);
      r.body.append(R"(","rev":"undefined","error":"not_found","reason":")");
      r.body.append(row ? "deleted" : "missing");
      r.body.append("\"}}]}");
      continue;
    }
    std::string_view rev;
    const bool with_rev = entry["rev"].get_string().get(rev) == simdjson::SUCCESS;
    // Without a rev a conflicted document returns both leaves in one docs array; an entry with a
    // rev gets a single leaf, branch 0.
    const int leaves = !with_rev && is_conflicted(db, *row) ? 2 : 1;
    for (int branch = 0; branch < leaves; ++branch) {
      if (branch > 0) r.body.push_back(',');
      r.body.append("{\"ok\":");
      append_doc(r.body, db, *row, branch, with_content);
      r.body.push_back('}');
    }
    r.body.append("]}");
  }
  r.body.append("]}");
  return r;
}

// Shared by all serving threads, hence atomic. It rises once per accepted request by the size of
// its docs array, and a refused request leaves it alone.
std::atomic<std::uint64_t> g_bulk_docs_accepted{0};

// Accepts and counts: a restore is measured, not the server's storage.
Reply bulk_docs(std::string& request_body) {
  thread_local simdjson::dom::parser parser;
  request_body.reserve(request_body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  if (parser.parse(request_body.data(), request_body.size(), false).get(root) != simdjson::SUCCESS) {
    return bad_request("invalid JSON");
  }
  simdjson::dom::array docs;
  if (root["docs"].get_array().get(docs) != simdjson::SUCCESS) return bad_request("missing docs");
  g_bulk_docs_accepted += docs.size();
  return {201, "[]"};
}

// Picks the answer from the path without its query. The fixed paths are tested before the first
// segment is taken as a database name. The body is passed as a changeable string because the JSON
// handlers enlarge its capacity for the parser.
Reply route(std::string_view method, std::string_view target, std::string& body) {
  const auto qmark = target.find('?');
  const std::string_view path = target.substr(0, qmark);
  const std::string_view query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
  if (path == "/") return {200, R"({"couchdb":"Welcome","version":"3.3.3","vendor":{"name":"bench"}})"};
  if (path == "/_all_dbs") return method == "GET" ? all_dbs() : bad_request("method");
  if (path == "/_bulk_docs_count") return {200, "{\"docs\":" + std::to_string(g_bulk_docs_accepted.load()) + "}"};
  if (path.size() < 2 || path[0] != '/') return not_found();
  const auto slash = path.find('/', 1);
  // Decoded before the lookup, so a client may escape characters of the name. Without a second
  // slash the whole remainder is the name.
  const std::string name = percent_decode(path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1));
  auto db = db_index(name);
  if (!db) return not_found();
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  if (rest.empty() || rest == "/") return db_info(*db);
  if (rest == "/_changes" && method == "GET") return changes(*db, query);
  if (rest == "/_bulk_get" && method == "POST") return bulk_get(*db, body, query.starts_with("attachments=true"));
  if (rest == "/_bulk_docs" && method == "POST") return bulk_docs(body);
  return not_found();
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 404: return "Object Not Found";
    default: return "Error";
  }
}

// Header names are case-insensitive in HTTP. The casts matter because tolower is undefined for
// negative values, which a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Serves one connection, one request after another, until the peer leaves or asks to close. The
// coroutine owns the socket, so returning on any path closes it.
asio::awaitable<void> serve(tcp::socket socket) {
  // Outlives the single request: a read may bring the start of the next one along, and those bytes
  // stay here for the next turn of the loop.
  std::string in;
  std::array<char, 65536> chunk{};
  try {
    for (;;) {
      std::size_t header_end;
      while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        in.append(chunk.data(), n);
      }
      const std::string_view head(in.data(), header_end);
      const auto line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      const auto sp1 = line.find(' ');
      const auto sp2 = line.find(' ', sp1 + 1);
      if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) co_return;
      // Method and target are copied because the views point into the input buffer, which the body
      // reads below may reallocate and the erase then shifts.
      const std::string method(line.substr(0, sp1));
      const std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t content_length = 0;
      bool close = false;
      std::string_view headers = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!headers.empty()) {
        const auto eol = headers.find("\r\n");
        const std::string_view h = headers.substr(0, eol);
        headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
        const auto colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = h.substr(0, colon);
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (iequals(key, "content-length")) {
          std::from_chars(value.data(), value.data() + value.size(), content_length);
        } else if (iequals(key, "connection") && iequals(value, "close")) {
          close = true;
        }
      }
      // The four bytes skipped are the blank line's two line ends. Part or all of the body may
      // have arrived with the headers, so the loop reads only until the total is reached.
      const std::size_t body_start = header_end + 4;
      while (in.size() < body_start + content_length) {
        const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        in.append(chunk.data(), n);
      }
      std::string body = in.substr(body_start, content_length);
      in.erase(0, body_start + content_length);

      Reply reply = route(method, target, body);
      if (g_bulk_docs_delay.count() > 0 && method == "POST" && target.ends_with("/_bulk_docs")) {
        // The coroutine is suspended while the timer runs and its thread goes on with other
        // connections. The request has been handled by then, so its documents are counted before
        // the answer leaves.
        asio::steady_timer wait(socket.get_executor(), g_bulk_docs_delay);
        co_await wait.async_wait(asio::use_awaitable);
      }
      const std::string length = g_chunked ? std::string("Transfer-Encoding: chunked")
                                           : "Content-Length: " + std::to_string(reply.body.size());
      std::string header = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) +
                           "\r\nServer: CouchDB/3.3.3 (Erlang OTP/24)\r\nContent-Type: application/json\r\n"
                           "Cache-Control: must-revalidate\r\n" +
                           length + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
      if (g_chunked) {
        constexpr std::size_t kChunk = 64 << 10;
        std::string framed = std::move(header);
        // Each chunk is its size in hex, a line end, the bytes and another line end. A body of
        // 70000 bytes becomes chunks of 10000 and 1170 hex, that is 65536 and 4464 bytes. The
        // zero-size chunk after the loop marks the end, and is all that an empty body sends.
        for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
          const std::size_t n = std::min(kChunk, reply.body.size() - at);
          char size_line[32];
          framed.append(size_line, static_cast<std::size_t>(std::snprintf(size_line, sizeof size_line, "%zx\r\n", n)));
          framed.append(reply.body, at, n);
          framed.append("\r\n");
        }
        framed.append("0\r\n\r\n");
        co_await asio::async_write(socket, asio::buffer(framed), asio::use_awaitable);
      } else {
        // Header and body go out in one gathered write without being joined first. Both strings
        // live in the coroutine until the write has finished, as the buffers merely point to them.
        std::array<asio::const_buffer, 2> out{asio::buffer(header), asio::buffer(reply.body)};
        co_await asio::async_write(socket, out, asio::use_awaitable);
      }
      if (close) co_return;
    }
  } catch (const std::exception&) {
    // The peer went away; nothing to clean up beyond the socket.
  }
}

// Accepts for as long as the program runs and starts a separate coroutine for each connection, so
// a slow client does not hold up the next accept. The acceptor is held by reference and must
// outlive this coroutine; main keeps it.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    // Switches off Nagle's algorithm, which could hold back the small last segment of an answer
    // and distort the timings.
    socket.set_option(tcp::no_delay(true));
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

[[noreturn]] void usage() {
  std::cerr << "usage: couch_server [--port N] [--dbs N] [--docs N] [--doc-size BYTES] [--deleted SHARE]\n"
               "                    [--design N] [--conflicts SHARE] [--threads N] [--expect]\n"
               "                    [--attachments SHARE] [--attachment-size BYTES] [--chunked]\n"
               "                    [--bulk-docs-delay-ms N]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  unsigned threads = 2;
  bool expect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--expect") {
      expect = true;
      continue;
    }
    if (arg == "--chunked") {
      g_chunked = true;
      continue;
    }
    // The two flags without a value are handled above, so from here on an option needs a following
    // argument; as the last word it ends in usage.
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (arg == "--port") port = static_cast<unsigned short>(std::strtoul(value, nullptr, 10));
    else if (arg == "--dbs") g_data.dbs = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    else if (arg == "--docs") g_data.docs = std::strtoull(value, nullptr, 10);
    else if (arg == "--doc-size") g_data.doc_size = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    else if (arg == "--deleted") g_data.deleted = std::strtod(value, nullptr);
    else if (arg == "--design") g_data.design = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    else if (arg == "--conflicts") g_data.conflicts = std::strtod(value, nullptr);
    else if (arg == "--attachments") g_data.attachments = std::strtod(value, nullptr);
    else if (arg == "--attachment-size") {
      g_data.attachment_size = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    }
    else if (arg == "--bulk-docs-delay-ms") g_bulk_docs_delay = std::chrono::milliseconds(std::strtoul(value, nullptr, 10));
    else if (arg == "--threads") threads = std::max(1u, static_cast<unsigned>(std::strtoul(value, nullptr, 10)));
    else usage();
  }
  // Uses the same is_deleted test as the server, so the number matches what is served under equal
  // options. Conflicted documents count once and design documents are included.
  if (expect) {
    std::uint64_t live = 0;
    for (std::uint32_t db = 0; db < g_data.dbs; ++db) {
      for (std::uint64_t row = 0; row < g_data.rows(); ++row) live += is_deleted(db, row) ? 0 : 1;
    }
    std::cout << live << std::endl;
    return 0;
  }
  asio::io_context io(static_cast<int>(threads));
  // The constructor binds and listens, so clients can connect as soon as the port is printed. Port
  // 0, the default, lets the system choose a free one, which is why the line below asks the
  // acceptor for the real number; endl flushes it to a waiting script.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread is the first worker: with the default of 2, one extra
  // thread is created.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
