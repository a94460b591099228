/*
 * Reads a backup's summary and objects from a store and sorts failures into problems of the backup
 * and access errors that say nothing about it. read_checked_object fetches the bytes and hands
 * them to check_object, which runs parse_checked on the object as a whole and then check_documents
 * on the documents in it. A failure in the first step leaves no parsed content, while one in the
 * second only marks the document as damaged. No state is kept between calls.
 */
#include "restore/backup_reader.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/base64.h"

namespace dravik {

boost::asio::awaitable<Result<Bytes>> async_read_object(const ObjectStore& store, const std::string& key) {
  auto parsed = ObjectKey::parse(key);
  if (!parsed) co_return std::move(parsed).error();
  co_return co_await store.async_get(std::move(*parsed));
}

// Written as an exclusion, so an ErrorKind added later counts as an access error until it is named
// here.
bool is_access_error(const Error& error) {
  return error.kind() != ErrorKind::NotFound && error.kind() != ErrorKind::InvalidData;
}

boost::asio::awaitable<SummaryRead> read_summary(const ObjectStore& store, const DatabaseBackup& backup,
                                                SummaryIdLists id_lists) {
  SummaryRead out;
  const std::string file(kSummaryFileName);
  if (!backup.summary_key) {
    out.problem = "no " + file;
    co_return out;
  }
  auto bytes = co_await async_read_object(store, *backup.summary_key);
  // A summary that was listed but is gone by now (NotFound) lands in `problem`, not in
  // `access_error`.
  if (!bytes) {
    (is_access_error(bytes.error()) ? out.access_error : out.problem) = file + ": " + bytes.error().message();
    co_return out;
  }
  auto parsed = parse_backup_summary(**bytes, id_lists);
  if (!parsed) {
    out.problem = parsed.error().message();
    co_return out;
  }
  // A wrong name sets `problem` but still hands out the summary, so callers must test both fields.
  // The comparison has to come before the move below, which empties `parsed`.
  if (parsed->database_name != backup.database) {
    out.problem = fmt::format("{} names database \"{}\"", file, parsed->database_name);
  }
  out.summary = std::move(*parsed);
  co_return out;
}

std::string attachment_digest(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(content.data(), content.size(), md, &size, EVP_md5(), nullptr) != 1) return "";
  // The Base64 is of the raw digest bytes, not of their hex form.
  return "md5-" + base64_encode(std::string_view(reinterpret_cast<const char*>(md), size));
}

std::optional<std::string> attachment_problem(const ParsedObject& object, const StoredAttachment& a,
                                              std::uint64_t& bytes) {
  auto content = object.attachment_content(a);
  if (!content) return "data is not Base64";
  bytes += content->size();
  if (!a.length) return std::string("no length");
  if (*a.length != content->size()) return fmt::format("length {}, content {} bytes", *a.length, content->size());
  if (!a.digest) return std::string("no digest");
  if (a.encoded) return std::nullopt;
  const std::string actual = attachment_digest(*content);
  if (*a.digest != actual) return fmt::format("digest {}, content {}", *a.digest, actual);
  return std::nullopt;
}

namespace {

// The listed size and digest, then the text and its shape.
Result<ParsedObject> parse_checked(const PlannedObject& object, const std::string& bytes) {
  // Size is compared first because it costs nothing, the hash second. Both are of the bytes as
  // stored, so they must run before decompression. An unlisted object skips these checks and the
  // document count.
  if (object.listed) {
    if (bytes.size() != object.listed->bytes) {
      return Error::invalid_data(fmt::format("{} bytes, summary.yaml lists {}", bytes.size(), object.listed->bytes));
    }
    if (stored_sha256(bytes) != object.listed->sha256) {
      return Error::invalid_data("its SHA-256 is not the one summary.yaml lists");
    }
  }
  auto text = read_object_text(bytes, object.name.compression);
  if (!text) return std::move(text).error();
  auto parsed = parse_backup_object(std::move(*text));
  if (!parsed) return parsed;
  if (object.listed) {
    std::uint64_t stored = 0;
    // Counts results, not revisions: results with 2, 0 and 1 revisions give 2 stored documents.
    for (const StoredResult& r : parsed->results) stored += r.revisions > 0 ? 1 : 0;
    if (stored != object.listed->docs) {
      return Error::invalid_data(fmt::format("stores {} documents, summary.yaml lists {}", stored, object.listed->docs));
    }
  }
  return parsed;
}

void check_documents(CheckedObject& out, const std::string& file_name, ObjectKind kind) {
  const ParsedObject& parsed = *out.parsed;
  // `damaged` runs parallel to `parsed.documents`, so neither may be reordered or shortened alone.
  // One document can add several problems, and the undamaged ones stay usable.
  out.damaged.assign(parsed.documents.size(), false);
  for (std::size_t i = 0; i < parsed.documents.size(); ++i) {
    const StoredDocument& doc = parsed.documents[i];
    if (!doc.identified) {
      out.damaged[i] = true;
      out.problems.push_back(fmt::format("{}: a stored revision of \"{}\" without _id or _rev", file_name,
                                         parsed.results[doc.result].id));
    }
    // A live revision there would be taken for the id's deletion.
    if (kind == ObjectKind::Deleted && !doc.deleted) {
      out.damaged[i] = true;
      out.problems.push_back(
          fmt::format("{}: \"{}\" is stored as a deletion but is none", file_name, parsed.results[doc.result].id));
    }
    for (const StoredAttachment& a : doc.attachments) {
      // An attachment without data is neither counted nor treated as damage.
      if (!a.has_data) continue;
      ++out.attachments;
      if (auto problem = attachment_problem(parsed, a, out.attachment_bytes)) {
        out.damaged[i] = true;
        out.problems.push_back(fmt::format("{}: \"{}\" attachment \"{}\": {}", file_name,
                                           parsed.results[doc.result].id, a.name, *problem));
      }
    }
  }
}

}  // namespace

boost::asio::awaitable<CheckedObject> read_checked_object(const ObjectStore& store, const PlannedObject& object) {
  // `found` is null for an object that is not in the store, so it must be tested before its key is
  // read.
  if (object.found == nullptr) co_return CheckedObject();
  auto bytes = co_await async_read_object(store, object.found->key);
  co_return check_object(object, std::move(bytes));
}

CheckedObject check_object(const PlannedObject& object, Result<Bytes> bytes) {
  CheckedObject out;
  if (!bytes) {
    const std::string text = fmt::format("{}: {}", object.file_name, bytes.error().message());
    if (is_access_error(bytes.error())) {
      out.access_error = text;
    } else {
      out.problems.push_back(text);
    }
    return out;
  }
  auto parsed = parse_checked(object, **bytes);
  bytes = Result<Bytes>(Bytes());  // the stored form is no longer needed
  if (!parsed) {
    out.problems.push_back(fmt::format("{}: {}", object.file_name, parsed.error().message()));
    return out;
  }
  // check_documents dereferences `out.parsed`, so it has to be filled first.
  out.parsed = std::move(*parsed);
  check_documents(out, object.file_name, object.name.kind);
  return out;
}

}  // namespace dravik
