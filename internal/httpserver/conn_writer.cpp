#include "internal/httpserver/conn_writer.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/url.h"
#include "internal/httpserver/socket_io.h"

namespace tulm::http {

namespace {

// Replies shorter than this go out whole with a Content-Length.
constexpr size_t kBufferSize = 4096;

// The Date header changes once a second; formatting it for every reply
// showed in profiles.
const std::string& HttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm t{};
    ::gmtime_r(&now, &t);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

// Appends "name: value\r\n". A line break inside a header would let a value
// forge further headers, so it becomes a blank; the value loses its
// surrounding blanks and tabs.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  // Longer fields do not fit the 16-bit lengths of the header format we
  // have always produced; the reply fails as it did then.
  constexpr size_t kMaxField = 65535 - 2;
  if (name.size() > kMaxField) throw std::length_error("field name too large");
  if (value.size() > kMaxField) throw std::length_error("field value too large");
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  auto append_safe = [&out](std::string_view s) {
    size_t start = out.size();
    out += s;
    for (size_t i = out.find_first_of("\r\n", start); i != std::string::npos; i = out.find_first_of("\r\n", i + 1)) {
      out[i] = ' ';
    }
  };
  append_safe(name);
  out += ": ";
  append_safe(value);
  out += "\r\n";
}

// The fields in order of first appearance of their names, repeated names
// kept together (a later field joins the last one of its name).
std::vector<const std::pair<std::string, std::string>*> GroupedByName(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  using Field = std::pair<std::string, std::string>;
  std::vector<const Field*> out;
  out.reserve(fields.size());
  if (fields.size() <= 32) {
    for (const auto& field : fields) {
      auto last_same =
          std::find_if(out.rbegin(), out.rend(), [&](const auto* f) { return AsciiEqualFold(f->first, field.first); });
      out.insert(last_same == out.rend() ? out.end() : last_same.base(), &field);
    }
    return out;
  }
  // Many fields (an upstream's reply passed on by a proxy): group through
  // an index rather than a walk per field.
  std::unordered_map<std::string, size_t> group_of;
  std::vector<std::vector<const Field*>> groups;
  for (const auto& field : fields) {
    auto [it, inserted] = group_of.try_emplace(AsciiLower(field.first), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(&field);
  }
  for (const auto& group : groups) out.insert(out.end(), group.begin(), group.end());
  return out;
}

int64_t ParseLength(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty() || s.size() > 18) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

void ConnWriter::WriteHeader(int status) {
  if (status < 100 || status > 999) {
    // A programming error; the crash recovery turns it into a 500.
    throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
  }
  // Interim replies are not offered; a second status is superfluous.
  if (status < 200 || status_ != 0) return;
  status_ = status;
  sent_header_ = header_;
  if (sent_header_.Has("Content-Length")) declared_length_ = ParseLength(sent_header_.Get("Content-Length"));
  if (declared_length_ < 0) sent_header_.Del("Content-Length");
}

Result<size_t> ConnWriter::Write(std::string_view data) {
  if (broken_) return std::unexpected(*broken_);
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed()) {
    return std::unexpected(Error("http: request method or response status code does not allow body"));
  }
  if (declared_length_ >= 0 && body_bytes_ + static_cast<int64_t>(data.size()) > declared_length_) {
    return std::unexpected(Error("http: wrote more than the declared Content-Length"));
  }
  body_bytes_ += static_cast<int64_t>(data.size());
  if (p_.head) return data.size();
  if (buf_.size() + data.size() < kBufferSize) {
    buf_.append(data);
    return data.size();
  }
  // A large piece leaves from where it is: copying a 1 MiB body into the
  // buffer would fault in a fresh megabyte on every call.
  if (auto st = Send(false, data); !st) return std::unexpected(st.error());
  return data.size();
}

void ConnWriter::Flush() {
  if (broken_) return;
  if (status_ == 0) WriteHeader(200);
  (void)Send(false);  // a failure is kept in broken_ for the next Write
}

bool ConnWriter::Finish() {
  if (!broken_) {
    if (status_ == 0) WriteHeader(200);
    (void)Send(true);
  }
  if (broken_) return false;
  // A reply shorter than it declared can only be ended by closing.
  if (declared_length_ >= 0 && !p_.head && BodyAllowed() && body_bytes_ < declared_length_) return false;
  return !close_after_;
}

bool ConnWriter::BodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

std::string ConnWriter::HeaderBlock(bool final) {
  Header h = std::move(sent_header_);  // the block is made once
  h.Del("Transfer-Encoding");
  if (!BodyAllowed()) {
    h.Del("Content-Length");
  } else if (declared_length_ >= 0) {
    // The handler framed the body itself.
  } else if (final) {
    int64_t length = p_.head ? body_bytes_ : static_cast<int64_t>(buf_.size());
    if (!p_.head || length > 0) h.Set("Content-Length", std::to_string(length));
  } else if (!p_.http10) {
    chunked_ = true;
    h.Set("Transfer-Encoding", "chunked");
  } else {
    close_after_ = true;  // the end of the body is the end of the connection
  }
  if (!p_.keep_alive || (p_.shutting_down && p_.shutting_down()) || AsciiEqualFold(h.Get("Connection"), "close")) {
    close_after_ = true;
  }
  if (close_after_) {
    h.Set("Connection", "close");
  } else if (p_.http10) {
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Set("Date", HttpDate());

  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += static_cast<char>('0' + status_ / 100);
  out += static_cast<char>('0' + status_ / 10 % 10);
  out += static_cast<char>('0' + status_ % 10);
  out += ' ';
  std::string_view reason = url::StatusText(status_);
  if (reason.empty()) {
    out += fmt::format("status code {}", status_);
  } else {
    out += reason;
  }
  out += "\r\n";
  for (const auto* field : GroupedByName(h.Fields())) AppendField(out, field->first, field->second);
  out += "\r\n";
  return out;
}

Status ConnWriter::Send(bool final, std::string_view more) {
  if (broken_) return std::unexpected(*broken_);
  std::string head;
  if (!committed_) {
    head = HeaderBlock(final);
    committed_ = true;
  }
  std::string chunk_size;
  std::vector<std::string_view> pieces{head, leftover_};
  const size_t size = buf_.size() + more.size();
  if (chunked_) {
    if (size > 0) {
      chunk_size = fmt::format("{:x}\r\n", size);
      pieces.insert(pieces.end(), {chunk_size, buf_, more, "\r\n"});
    }
    if (final) pieces.emplace_back("0\r\n\r\n");
  } else {
    pieces.insert(pieces.end(), {buf_, more});
  }
  Status st = SendAll(p_.fd, pieces);
  buf_.clear();
  leftover_.clear();
  if (!st) {
    broken_ = st.error();
    if (p_.on_broken) p_.on_broken();
  }
  return st;
}

ResponseWriter::SendNow ConnWriter::TrySendNow(std::string_view data) {
  if (broken_ || !committed_ || !buf_.empty() || !leftover_.empty() || p_.head || declared_length_ >= 0 ||
      !BodyAllowed()) {
    return SendNow::kNotNow;
  }
  if (data.empty()) return SendNow::kSent;
  std::string chunk_size;
  std::string_view pieces[3] = {{}, data, {}};
  if (chunked_) {
    chunk_size = fmt::format("{:x}\r\n", data.size());
    pieces[0] = chunk_size;
    pieces[2] = "\r\n";
  }
  auto sent = SendSome(p_.fd, pieces);
  // A failed socket fails the caller's own write again, on its own thread:
  // on_broken is not for a thread that may hold the stream's locks.
  if (!sent) return SendNow::kFailed;
  if (*sent == 0) return SendNow::kNotNow;
  body_bytes_ += static_cast<int64_t>(data.size());
  size_t skip = *sent;
  for (std::string_view p : pieces) {
    if (skip >= p.size()) {
      skip -= p.size();
      continue;
    }
    leftover_.append(p.substr(skip));
    skip = 0;
  }
  return leftover_.empty() ? SendNow::kSent : SendNow::kLeftover;
}

}  // namespace tulm::http
