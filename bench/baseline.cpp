// The least work a CouchDB backup of this shape can do, with the libraries
// dravik uses (libcurl, simdjson, libdeflate): list the databases, page
// through each `_changes` feed with the same page sizes (the same moving
// average of live rows), `_bulk_get` the live ids and revisions in the same batches, gzip
// each answer as it came and write it to a file. No logs, no summaries, no
// re-serialisation: the yardstick for dravik's CPU per stored gigabyte.
//
//   baseline <server url> <output dir> [--workers N] [--concurrency N]
//            [--target N] [--initial-delta N] [--min N] [--max N] [--alpha X]
//
// `concurrency` threads read feeds (one database each at a time), `workers`
// threads fetch and store batches, through a queue of 64 batches.
#include <curl/curl.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Settings is filled from the command line in main and then read by the threads without a lock.
// Reader threads claim databases through a shared counter, turn feed pages into Jobs in read_feed
// and push them into a bounded Queue; worker threads take them out in store, then fetch, compress
// and write one file per Job. Each thread has its own Http handle, so what they share is the
// Queue, the claim counter and the atomic totals. Shutdown depends on order: join the readers,
// close the Queue, join the workers. A failed request, parse or write ends the whole process.
struct Settings {
  std::string url;
  std::string out;
  unsigned workers = 4;
  unsigned concurrency = 3;
  std::uint64_t target = 1000;
  std::int64_t initial_delta = 50;
  std::uint64_t min_limit = 1000;
  std::uint64_t max_limit = 1000;
  double alpha = 0.2;
};

// One batch becomes one file, named from kind and loop_id in the directory of its database. That
// pair must stay unique per database, because store opens the file with O_TRUNC and a repeat would
// replace the earlier batch.
struct Job {
  std::string db;
  std::string kind;  // "data" or "design"
  std::uint64_t loop_id = 0;
  std::vector<std::pair<std::string, std::string>> docs;  // id and revision
};

class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  // Waits while the queue is full, which holds fast feeds back to the pace of the workers. It
  // doesn't look at closed_, so the last push has to be over before close is called.
  void push(Job job) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(job));
    not_empty_.notify_one();
  }
  // Returns nullopt just when the queue is both closed and empty, so batches still queued at close
  // are handed out before the workers stop.
  std::optional<Job> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    Job job = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return job;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Job> items_;
  bool closed_ = false;
};

// Keeps the unreserved URL characters and writes other bytes as %XX: the slash in a/b is 0x2F,
// high half 2 and low half 15, giving a%2Fb. A database name thus stays one path segment in the
// URL and one directory name in store.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out.append(buf);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One keep-alive connection per thread, like a pooled client.
class Http {
 public:
  Http() : easy_(curl_easy_init()) {
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty Expect header switches off libcurl's Expect: 100-continue, which could otherwise
    // make larger POSTs wait for an interim answer.
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~Http() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Returns the body of a 2xx answer; anything else is fatal for a baseline.
  std::string& get(const std::string& url) { return perform(url, nullptr); }
  std::string& post(const std::string& url, const std::string& body) { return perform(url, &body); }

 private:
  // The returned reference is to body_, which the next request on this object clears, so callers
  // must copy out what they keep.
  std::string& perform(const std::string& url, const std::string* post) {
    body_.clear();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    if (post != nullptr) {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
      // libcurl stores the pointer without copying the data; the caller's string outlives the
      // blocking curl_easy_perform below.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post->data());
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode code = curl_easy_perform(easy_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // Both checks are needed: libcurl returns CURLE_OK for a 404 or 500 too, as the transfer
    // itself succeeded.
    if (code != CURLE_OK || status < 200 || status > 299) {
      std::cerr << "baseline: " << url << ": " << curl_easy_strerror(code) << " status " << status << "\n";
      std::exit(1);
    }
    // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input. Reserving them
    // here lets callers parse in place, with the reallocation flag set to false; the length of the
    // string doesn't change.
    body_.reserve(body_.size() + simdjson::SIMDJSON_PADDING);
    return body_;
  }

  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// The same page sizes as dravik: an exponential moving average of the live
// share of each page steers the next limit towards `target` live rows.
class Limits {
 public:
  explicit Limits(const Settings& s) : s_(s) {}
  // Target plus delta, 1050 by default, or 0 if a negative delta outweighs the target. The clamp
  // in next doesn't apply here, so the first page may exceed max_limit.
  std::uint64_t initial() const {
    const std::int64_t v = static_cast<std::int64_t>(s_.target) + s_.initial_delta;
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  // With alpha 0.2 and target 1000, a first page of 1050 rows with 945 live gives share 0.9 and a
  // candidate of 1111. A second page with share 0.8 gives 0.2 * 0.8 + 0.8 * 0.9 = 0.88 and a
  // candidate of 1136. The default bounds clamp both to 1000.
  std::uint64_t next(std::uint64_t previous, std::uint64_t live) {
    double share = previous == 0 ? 1.0 : static_cast<double>(live) / static_cast<double>(previous);
    if (has_ema_) share = share * s_.alpha + ema_ * (1.0 - s_.alpha);
    ema_ = share;
    has_ema_ = true;
    std::uint64_t candidate = s_.max_limit;
    if (share > 0) {
      const double v = std::round(static_cast<double>(s_.target) / share);
      // As a double the constant is 2^64. Converting that or more to a 64-bit integer is
      // undefined, so such values become the maximum first.
      candidate = v >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
    }
    return std::clamp(candidate, s_.min_limit, s_.max_limit);
  }

 private:
  const Settings& s_;
  double ema_ = 0;
  bool has_ema_ = false;
};

std::atomic<std::uint64_t> g_docs{0};
std::atomic<std::uint64_t> g_batches{0};
std::atomic<std::uint64_t> g_stored{0};

// Pages through one database until a page comes back without rows. Live data documents are
// collected across pages, while design documents are held until the feed ends and go out as
// batches of their own; both draw from one loop_id counter.
void read_feed(const Settings& s, const std::string& db, Queue& queue, Http& http, simdjson::dom::parser& parser) {
  const std::string encoded = percent_encode(db);
  const std::string base = s.url + "/" + encoded + "/_changes?since=";
  Limits limits(s);
  std::uint64_t limit = limits.initial();
  std::string since = "0";
  std::vector<std::pair<std::string, std::string>> data, design;
  std::uint64_t loop_id = 0;
  for (;;) {
    std::string& body = http.get(base + since + "&limit=" + std::to_string(limit));
    simdjson::dom::element root;
    if (parser.parse(body.data(), body.size(), false).get(root) != simdjson::SUCCESS) std::exit(1);
    simdjson::dom::array rows;
    if (root["results"].get_array().get(rows) != simdjson::SUCCESS) std::exit(1);
    std::uint64_t live = 0, count = 0;
    for (simdjson::dom::element row : rows) {
      ++count;
      bool deleted = false;
      if (row["deleted"].get_bool().get(deleted) == simdjson::SUCCESS && deleted) continue;
      ++live;
      std::string_view id, rev;
      if (row["id"].get_string().get(id) != simdjson::SUCCESS) std::exit(1);
      if (row.at_pointer("/changes/0/rev").get_string().get(rev) != simdjson::SUCCESS) rev = {};
      (id.starts_with("_design/") ? design : data).emplace_back(id, rev);
    }
    std::string_view last_seq;
    simdjson::dom::element seq = root["last_seq"];
    // A string sequence is opaque and may hold characters with a meaning in URLs, so it is
    // encoded. Another type, such as a plain number, goes back as its JSON text.
    since = seq.get_string().get(last_seq) == simdjson::SUCCESS ? percent_encode(last_seq) : simdjson::to_string(seq);
    // Updated before the size test below, so a batch is measured against the next page's limit. By
    // default, 945 live rows from the first page stay below 1000 and wait; 900 more make 1845,
    // pushed as one batch.
    limit = limits.next(limit, live);
    if (count == 0) break;
    if (data.size() >= limit) queue.push(Job{db, "data", loop_id++, std::exchange(data, {})});
  }
  if (!data.empty()) queue.push(Job{db, "data", loop_id++, std::exchange(data, {})});
  // Slices of at most limit documents: 2500 with a limit of 1000 give 1000, 1000 and 500. The max
  // with 1 keeps a limit of 0 from looping without progress.
  for (std::size_t i = 0; i < design.size(); i += std::max<std::uint64_t>(limit, 1)) {
    const std::size_t end = std::min<std::size_t>(design.size(), i + std::max<std::uint64_t>(limit, 1));
    queue.push(Job{db, "design", loop_id++, {design.begin() + static_cast<std::ptrdiff_t>(i),
                                             design.begin() + static_cast<std::ptrdiff_t>(end)}});
  }
}

void store(const Settings& s, Queue& queue) {
  Http http;
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  std::vector<char> packed;
  std::string request;
  for (;;) {
    std::optional<Job> job = queue.pop();
    if (!job) break;
    request.assign("{\"docs\":[");
    for (std::size_t i = 0; i < job->docs.size(); ++i) {
      if (i > 0) request.push_back(',');
      request.append("{\"id\":");
      append_json_string(request, job->docs[i].first);
      request.append(",\"rev\":");
      append_json_string(request, job->docs[i].second);
      request.push_back('}');
    }
    request.append("]}");
    const std::string encoded = percent_encode(job->db);
    std::string& body = http.post(s.url + "/" + encoded + "/_bulk_get", request);
    // The bound covers the worst case, so compression can't run out of room; just the first n
    // bytes are written later.
    packed.resize(libdeflate_gzip_compress_bound(compressor, body.size()));
    const std::size_t n = libdeflate_gzip_compress(compressor, body.data(), body.size(), packed.data(), packed.size());
    char name[64];
    std::snprintf(name, sizeof name, "/%s-%06llu.json.gz", job->kind.c_str(),
                  static_cast<unsigned long long>(job->loop_id));
    // mkdir runs for each batch and its result is ignored, because the directory usually exists
    // already; if it really can't be made, open below fails.
    const std::string dir = s.out + "/" + encoded;
    ::mkdir(dir.c_str(), 0777);
    const std::string path = dir + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, packed.data(), n) != static_cast<ssize_t>(n)) {
      std::perror(path.c_str());
      std::exit(1);
    }
    ::close(fd);
    g_docs += job->docs.size();
    g_batches += 1;
    g_stored += n;
  }
  libdeflate_free_compressor(compressor);
}

[[noreturn]] void usage() {
  std::cerr << "usage: baseline <server url> <output dir> [--workers N] [--concurrency N] [--target N]\n"
               "                [--initial-delta N] [--min N] [--max N] [--alpha X]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  Settings s;
  s.url = argv[1];
  while (!s.url.empty() && s.url.back() == '/') s.url.pop_back();
  s.out = argv[2];
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) usage();
    const std::string arg = argv[i];
    const char* v = argv[i + 1];
    if (arg == "--workers") s.workers = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (arg == "--concurrency") s.concurrency = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (arg == "--target") s.target = std::strtoull(v, nullptr, 10);
    else if (arg == "--initial-delta") s.initial_delta = std::strtoll(v, nullptr, 10);
    else if (arg == "--min") s.min_limit = std::strtoull(v, nullptr, 10);
    else if (arg == "--max") s.max_limit = std::strtoull(v, nullptr, 10);
    else if (arg == "--alpha") s.alpha = std::strtod(v, nullptr);
    else usage();
  }
  // Called before the threads exist, as libcurl's global setup isn't guaranteed to be thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::mkdir(s.out.c_str(), 0777);

  std::vector<std::string> dbs;
  {
    Http http;
    simdjson::dom::parser parser;
    std::string& body = http.get(s.url + "/_all_dbs");
    simdjson::dom::array names;
    if (parser.parse(body.data(), body.size(), false).get_array().get(names) != simdjson::SUCCESS) return 1;
    for (simdjson::dom::element n : names) dbs.emplace_back(std::string_view(n.get_string()));
  }

  Queue queue(64);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> readers, workers;
  for (unsigned i = 0; i < std::max(1u, s.concurrency); ++i) {
    readers.emplace_back([&] {
      Http http;
      simdjson::dom::parser parser;
      for (std::size_t k; (k = next++) < dbs.size();) read_feed(s, dbs[k], queue, http, parser);
    });
  }
  // A setting of 0 still starts one worker; with none, push would block for good once the queue
  // was full.
  for (unsigned i = 0; i < std::max(1u, s.workers); ++i) workers.emplace_back([&] { store(s, queue); });
  for (auto& t : readers) t.join();
  queue.close();
  for (auto& t : workers) t.join();
  std::cout << "databases " << dbs.size() << " batches " << g_batches << " documents " << g_docs << " stored_bytes "
            << g_stored << "\n";
  curl_global_cleanup();
}
