// The least work a restore of dravik's backups can do, with the libraries
// dravik-restore uses (libcurl, simdjson, libdeflate): read every stored
// object, gunzip it, cut the stored documents out of the `_bulk_get` answer
// it holds and POST them as they are to `/{db}/_bulk_docs` with
// `"new_edits":false`, cut at the same 8 MiB. No summary, no checksums, no
// database check, no report: the yardstick for dravik-restore's documents
// per second and CPU.
//
//   restore_baseline <backup dir> <server url> [--connections N]
//
// Each of N threads (default 4) keeps one keep-alive connection and its own
// buffers, and takes whole objects in turn: read, gunzip, cut, POST, wait.
// Objects are found below the backup directory as data-*.json[.gz] and
// design-*.json[.gz]; their folder's name is the database's, as it goes in
// a URL.
#include <curl/curl.h>
#include <libdeflate.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMaxBulkDocsBytes = std::size_t{8} << 20;
// Objects, and what they unpack to, larger than this are refused: a file's
// stated sizes are not trusted with memory.
constexpr std::size_t kMaxObjectBytes = std::size_t{1} << 30;
constexpr std::string_view kBodyStart = R"({"new_edits":false,"docs":[)";
constexpr std::string_view kBodyEnd = "]}";

struct Object {
  std::string path;
  std::string db;
  bool gzip = false;
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "restore_baseline: " << what << "\n";
  std::exit(1);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One thread's connection and buffers, kept from one object to the next.
class Restorer {
 public:
  explicit Restorer(std::string url) : url_(std::move(url)), easy_(curl_easy_init()), inflate_(libdeflate_alloc_decompressor()) {
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  }
  ~Restorer() {
    libdeflate_free_decompressor(inflate_);
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;

  std::uint64_t restore(const Object& object) {
    read(object.path);
    const std::string_view text = object.gzip ? gunzip(object.path) : std::string_view(stored_);
    if (object.gzip) {
      text_.resize(text.size());
    } else {
      text_.assign(stored_);
    }
    text_.reserve(text_.size() + simdjson::SIMDJSON_PADDING);
    const std::string url = url_ + "/" + object.db + "/_bulk_docs";
    simdjson::ondemand::document doc;
    if (parser_.iterate(text_.data(), text_.size(), text_.capacity()).get(doc) != simdjson::SUCCESS) {
      fail(object.path + ": not JSON");
    }
    std::uint64_t sent = 0, in_body = 0;
    body_.clear();
    simdjson::ondemand::array results;
    if (doc["results"].get_array().get(results) != simdjson::SUCCESS) return 0;
    for (auto result : results) {
      simdjson::ondemand::array docs;
      if (result["docs"].get_array().get(docs) != simdjson::SUCCESS) fail(object.path + ": no docs");
      for (auto entry : docs) {
        simdjson::ondemand::object ok;
        if (entry["ok"].get_object().get(ok) != simdjson::SUCCESS) continue;
        std::string_view raw;
        if (ok.raw_json().get(raw) != simdjson::SUCCESS) fail(object.path + ": bad document");
        if (in_body > 0 && body_.size() + raw.size() > kMaxBulkDocsBytes) {
          post(url);
          sent += in_body;
          in_body = 0;
        }
        body_.append(in_body == 0 ? kBodyStart : std::string_view(","));
        body_.append(raw);
        ++in_body;
      }
    }
    if (in_body > 0) {
      post(url);
      sent += in_body;
    }
    return sent;
  }

 private:
  void read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path + ": cannot open");
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (end < 0 || static_cast<std::size_t>(end) > kMaxObjectBytes) fail(path + ": unreadable or too large");
    const auto size = static_cast<std::size_t>(end);
    in.seekg(0);
    stored_.resize(size);
    if (!in.read(stored_.data(), static_cast<std::streamsize>(size))) fail(path + ": cannot read");
  }

  // Into text_, sized from the gzip trailer (the objects are far below 4 GB).
  std::string_view gunzip(const std::string& path) {
    if (stored_.size() < 18) fail(path + ": not gzip");
    const auto* tail = reinterpret_cast<const unsigned char*>(stored_.data() + stored_.size() - 4);
    const std::size_t size = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<std::size_t>(tail[3]) << 24);
    if (size > kMaxObjectBytes) fail(path + ": unpacks to too much");
    text_.resize(size);
    std::size_t out = 0;
    if (libdeflate_gzip_decompress(inflate_, stored_.data(), stored_.size(), text_.data(), size, &out) !=
        LIBDEFLATE_SUCCESS) {
      fail(path + ": gzip");
    }
    return std::string_view(text_.data(), out);
  }

  void post(const std::string& url) {
    body_.append(kBodyEnd);
    answer_.clear();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    const CURLcode code = curl_easy_perform(easy_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status < 200 || status > 299) {
      fail(url + ": " + curl_easy_strerror(code) + " status " + std::to_string(status));
    }
    body_.clear();
  }

  std::string url_;
  CURL* easy_;
  libdeflate_decompressor* inflate_;
  curl_slist* headers_ = nullptr;
  simdjson::ondemand::parser parser_;
  std::string stored_, text_, body_, answer_;
};

std::vector<Object> find_objects(const std::filesystem::path& root) {
  std::vector<Object> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("data-") && !name.starts_with("design-")) continue;
    const bool gzip = name.ends_with(".json.gz");
    if (!gzip && !name.ends_with(".json")) continue;
    out.push_back({entry.path().string(), entry.path().parent_path().filename().string(), gzip});
  }
  std::sort(out.begin(), out.end(), [](const Object& a, const Object& b) { return a.path < b.path; });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: restore_baseline <backup dir> <server url> [--connections N]\n";
    return 2;
  }
  unsigned connections = 4;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--connections") {
      connections = std::max(1u, static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10)));
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::vector<Object> objects = find_objects(argv[1]);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> documents{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < connections; ++t) {
    threads.emplace_back([&, url = std::string(argv[2])] {
      Restorer restorer(url);
      for (std::size_t i = next++; i < objects.size(); i = next++) documents += restorer.restore(objects[i]);
    });
  }
  for (auto& t : threads) t.join();
  std::cout << "objects " << objects.size() << " documents " << documents.load() << "\n";
  curl_global_cleanup();
  return 0;
}
