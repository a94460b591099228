// gzip of a _bulk_get-shaped JSON body: our encoder against zlib at the same
// level on the same input. Run: build/bench/gzip_bench
#include <cstdio>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "pipeline/compression.h"

namespace {

// About 700 kB of documents in the shape CouchDB returns them: hexadecimal
// revisions, a small vocabulary of words, numbers. Ids are either random
// hexadecimal (CouchDB's generated ids, the hardest case for the matcher) or
// sequential application keys.
std::string make_body(bool random_ids) {
  // The fixed seed gives every run the same text, so timings and ratios from different runs can be
  // compared.
  std::mt19937_64 rng(42);
  auto hex = [&](int n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += digits[rng() % 16];
    return s;
  };
  static const char* words[] = {"alpha",   "bravo",    "shipping", "invoice", "customer", "pending", "delivered",
                                "storage", "Berlin",   "Lisbon",   "priority", "standard", "express", "returned",
                                "note",    "gift",     "paid",     "refund",  "account",  "premium"};
  // The modulus 20 must equal the number of entries in words. For n of 0 the result is an empty
  // string, which the comment field below can get from rng() % 12.
  auto phrase = [&](std::uint64_t n) {
    std::string s;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[rng() % 20];
    }
    return s;
  };
  std::string s = R"({"results":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i) s += ',';
    char seq_id[32];
    std::snprintf(seq_id, sizeof seq_id, "order:%08d", i);
    // hex draws from the generator only when ids are random, so the two bodies differ in their
    // revisions, names and numbers too, not just in the ids.
    const std::string id = random_ids ? hex(32) : std::string(seq_id);
    // The id is written twice, in _id and in the outer id, so even a random one gives the matcher
    // a 32-byte repeat. Prices carry six decimals from std::to_string: a draw of 1250 becomes
    // 12.500000.
    s += R"({"docs":[{"ok":{"_id":")" + id + R"(","_rev":")" + std::to_string(1 + rng() % 5) + "-" + hex(32) +
         R"(","type":"order","customer":{"name":")" + phrase(2) + R"(","email":"u)" +
         std::to_string(rng() % 100000) + R"(@example.org"},"items":[{"sku":"SKU-)" +
         std::to_string(rng() % 10000) + R"(","qty":)" + std::to_string(rng() % 9 + 1) + R"(,"price":)" +
         std::to_string(static_cast<double>(rng() % 50000) / 100.0) + R"(}],"comment":")" + phrase(rng() % 12) +
         R"(","created":)" + std::to_string(1700000000 + rng() % 10000000) + R"(}}],"id":")" + id + "\"}";
  }
  return s + "]}";
}

// The first call builds both bodies, whichever kind is asked for. Callers fetch theirs before the
// timed loop, so generation is not measured, and the reference stays valid until the program
// exits.
const std::string& body(std::int64_t kind) {
  static const std::string random_ids = make_body(true);
  static const std::string sequential_ids = make_body(false);
  return kind == 0 ? random_ids : sequential_ids;
}

void BM_GzipOurs(benchmark::State& state) {
  const auto level = static_cast<std::uint32_t>(state.range(0));
  // The body is copied into shared ownership once, outside the loop; iterations reuse that one
  // buffer.
  const dravik::Bytes in = std::make_shared<const std::string>(body(state.range(1)));
  std::size_t out_size = 0;
  for (auto _ : state) {
    auto out = dravik::gzip::compress(in, level);
    out_size = (*out)->size();
    benchmark::DoNotOptimize(out_size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in->size()));
  // Input size over output size: 700 kB packed into 100 kB reports 7, so higher is better.
  state.counters["ratio"] = static_cast<double>(in->size()) / static_cast<double>(out_size);
}

void BM_GzipZlib(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const std::string& in = body(state.range(1));
  std::string out;
  std::size_t out_size = 0;
  for (auto _ : state) {
    // Stream setup and teardown are inside the loop, so their cost counts in each iteration.
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream. Room for the worst case lets the single Z_FINISH
    // call below write everything, and out keeps its memory between iterations.
    out.resize(deflateBound(&zs, in.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // out stays at the bound's size, so the compressed length has to come from the stream's
    // counter.
    out_size = zs.total_out;
    deflateEnd(&zs);
    benchmark::DoNotOptimize(out_size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(out_size);
}

}  // namespace

// Arguments: level, input (0 random ids, 1 sequential ids).
BENCHMARK(BM_GzipOurs)->ArgsProduct({{1, 6, 9}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipZlib)->ArgsProduct({{1, 6, 9}, {0, 1}})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
