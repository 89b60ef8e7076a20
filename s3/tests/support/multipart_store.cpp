/*
 * Plays the server side of S3 multipart uploads in memory, as a handler for FakeS3. A start makes
 * an id, parts gather under it in uploads_, and completion joins them into objects_, while an
 * abort drops them. The public fields log what clients did and let a test make a part, the listing
 * or the completion fail. The handler and the methods here share this state under one mutex, as
 * requests arrive on the server's thread.
 */
#include "s3/tests/support/multipart_store.hpp"

namespace nilvo::s3::testing {
namespace {

// A query value as sent (no decoding: the store's ids and numbers need none).
std::string query_value(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  // The added "&" lets the first parameter match like the others. For uploadId in
  // "?partNumber=2&uploadId=up-1" the match is at 13 and the value starts at 13 + 8 + 2 = 23; with
  // no further "&" it runs to the end.
  const std::string query = "&" + target.substr(q + 1);
  const auto at = query.find("&" + name + "=");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 2;
  return query.substr(from, query.find('&', from) - from);
}

bool has_query(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  // The added "=" makes a bare "uploads" match as well as "uploads=", while "uploadId=..." does
  // not.
  return q != std::string::npos && ("&" + target.substr(q + 1) + "=").find("&" + name + "=") != std::string::npos;
}

// "/bucket/<key>" of a path-style target: the key; empty for the bucket itself.
std::string key_of(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  const auto slash = path.find('/', 1);
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

}  // namespace

void MultipartStore::reset() {
  std::lock_guard lock(mutex);
  // Ids are numbered from this count, so the next upload after a reset is "up-1" again.
  started = 0;
  aborted.clear();
  listed.clear();
  completed.clear();
  parts_put.clear();
  failing_part.reset();
  complete_status = 200;
  complete_body = "<CompleteMultipartUploadResult/>";
  list_status = 200;
  uploads_.clear();
  objects_.clear();
}

std::vector<std::uint32_t> MultipartStore::parts_of(const std::string& id) {
  std::lock_guard lock(mutex);
  std::vector<std::uint32_t> out;
  for (const auto& [u, n] : parts_put)
    if (u == id) out.push_back(n);
  return out;
}

std::size_t MultipartStore::stored_parts(const std::string& id) {
  std::lock_guard lock(mutex);
  const auto it = uploads_.find(id);
  // 0 stands for an unknown, completed or aborted upload as well as for one without parts.
  return it == uploads_.end() ? 0 : it->second.size();
}

std::optional<std::string> MultipartStore::object(const std::string& key) {
  std::lock_guard lock(mutex);
  const auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

FakeS3::Handler MultipartStore::handler() {
  // The handler keeps a pointer to this store, so the store must outlive the server that uses it.
  return [this](const FakeRequest& r) {
    std::lock_guard lock(mutex);
    const std::string id = query_value(r.target, "uploadId");
    const std::string key = key_of(r.target);
    if (key.empty()) return FakeS3::reply(200, "");  // the bucket: made, or there
    if (r.method == "POST" && has_query(r.target, "uploads")) {
      const std::string fresh = "up-" + std::to_string(++started);
      // Makes an empty entry, by which later requests know the id as an open upload.
      uploads_[fresh];
      return FakeS3::reply(200, "<InitiateMultipartUploadResult><UploadId>" + fresh +
                                    "</UploadId></InitiateMultipartUploadResult>");
    }
    if (r.method == "PUT" && has_query(r.target, "partNumber")) {
      const auto n = static_cast<std::uint32_t>(std::stoul(query_value(r.target, "partNumber")));
      // Logged before the checks, so parts_of() also counts parts that were refused, and a part
      // sent again appears twice.
      parts_put.emplace_back(id, n);
      // An unset failing_part equals no number, so by default no part fails here.
      if (failing_part == n) return FakeS3::reply(500, "<Error><Code>InternalError</Code></Error>");
      if (!uploads_.contains(id)) return FakeS3::reply(404, "<Error><Code>NoSuchUpload</Code></Error>");
      uploads_[id][n] = r.body;
      return FakeS3::reply(200, "", {{"ETag", "\"" + id + "-" + std::to_string(n) + "\""}});
    }
    // Part uploads returned above, so this is a whole object in one PUT.
    if (r.method == "PUT") {
      objects_[key] = r.body;
      return FakeS3::reply(200, "", {{"ETag", "\"whole\""}});
    }
    if (r.method == "GET" && !id.empty()) {
      listed.push_back(id);
      // An empty reply makes FakeS3 close the connection without sending a byte, so the client
      // sees a broken connection rather than a status.
      if (list_status == 0) return std::string();
      if (list_status != 200 || !uploads_.contains(id))
        return FakeS3::reply(list_status == 200 ? 404 : list_status, "<Error><Code>NoSuchUpload</Code></Error>");
      std::string body = "<ListPartsResult><UploadId>" + id + "</UploadId>";
      for (const auto& [n, bytes] : uploads_[id])
        body += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>&quot;" + id + "-" +
                std::to_string(n) + "&quot;</ETag><Size>" + std::to_string(bytes.size()) + "</Size></Part>";
      return FakeS3::reply(200, body + "<IsTruncated>false</IsTruncated></ListPartsResult>");
    }
    if (r.method == "POST" && !id.empty()) {
      completed.push_back(id);
      if (complete_status != 200) return FakeS3::reply(complete_status, complete_body);
      // S3 can report a failed completion inside a 200 reply. With "<Error>" in the body, the
      // parts stay and no object appears, so the upload can still be listed or completed again.
      if (complete_body.find("<Error>") == std::string::npos) {
        std::string whole;
        for (const auto& [n, bytes] : uploads_[id]) whole += bytes;
        objects_[key] = std::move(whole);
        uploads_.erase(id);
      }
      return FakeS3::reply(200, complete_body);
    }
    if (r.method == "DELETE" && !id.empty()) {
      aborted.push_back(id);
      uploads_.erase(id);
      return FakeS3::reply(204, "");
    }
    if ((r.method == "GET" || r.method == "HEAD") && objects_.contains(key)) {
      const auto& bytes = objects_[key];
      // A HEAD has no body but must tell the object's size, so the length is given here; reply()
      // would otherwise send 0.
      return FakeS3::reply(200, r.method == "HEAD" ? std::string() : bytes,
                           {{"Content-Length", std::to_string(bytes.size())}, {"ETag", "\"whole\""}});
    }
    return FakeS3::reply(404, "<Error><Code>NoSuchKey</Code></Error>");
  };
}

}  // namespace nilvo::s3::testing
