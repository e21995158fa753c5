/*
 * Fetches a release archive over HTTP and accepts it only when its SHA-256 equals the entry in the
 * release folder's checksum list. DownloadVerified makes the two downloads in turn and compares
 * two lower-case hex strings. Both go through OpenOnMirror, which walks redirects itself so that
 * it can check each target before asking for it. Bodies arrive in pieces under a size cap; the
 * archive's pieces go straight to the hash and the file and are not collected in memory here.
 */
#include "internal/noderuntime/download.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "base/fileio.h"
#include "base/httpclient.h"
#include "base/strings.h"
#include "base/url.h"

namespace tulm::noderuntime {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxRedirects = 10;
// Far above any release archive; a mirror that sends more is refused
// rather than allowed to fill the disk.
constexpr size_t kMaxArchiveBytes = size_t{1} << 30;
constexpr size_t kMaxChecksumListBytes = size_t{1} << 20;

// The scheme counts as well as the host, so a redirect from https to http on the same host is
// treated as leaving the mirror.
bool SameOrigin(const url::URL& a, const url::URL& b) {
  return a.scheme == b.scheme && AsciiEqualFold(a.host, b.host);
}

// The absolute URL that a Location header names, relative to base.
Result<url::URL> ResolveLocation(const url::URL& base, std::string_view location) {
  auto loc = url::Parse(location);
  if (!loc) return loc;
  // A location with a scheme is already complete. Of the rest, "//host/x" borrows only the scheme
  // of base, "/x" its scheme and host, and "x" its folder too.
  if (!loc->scheme.empty()) return loc;
  std::string origin = base.scheme + "://" + base.host;
  if (location.starts_with("//")) return url::Parse(base.scheme + ":" + std::string(location));
  if (location.starts_with("/")) return url::Parse(origin + std::string(location));
  std::string dir = base.EscapedPath();
  // Cuts after the last slash: "/a/b/c" gives "/a/b/", so "d" resolves to "/a/b/d". With no slash
  // at all, npos + 1 wraps to 0 and the folder is empty, which the next line turns into "/".
  dir = dir.substr(0, dir.rfind('/') + 1);
  return url::Parse(origin + (dir.empty() ? "/" : dir) + std::string(location));
}

std::string StatusLine(int status) {
  std::string_view text = url::StatusText(status);
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

httpclient::Request Get(std::string target) {
  httpclient::Request req;
  req.url = std::move(target);
  req.connect_timeout = 30s;
  req.header_timeout = 60s;
  req.stall_timeout = 60s;
  return req;
}

// Opens target, following redirects only while they stay on the mirror's own
// scheme and host; any other redirect is returned as the final answer.
Result<std::unique_ptr<httpclient::Stream>> OpenOnMirror(const ContextPtr& ctx,
                                                         std::string target) {
  auto origin = url::Parse(target);
  if (!origin) return std::unexpected(origin.error());
  // current moves with each hop, because a relative Location counts from the address that sent it.
  // origin stays fixed, so the whole chain is measured against the first address.
  url::URL current = *origin;
  for (int hop = 0;; ++hop) {
    auto stream = httpclient::Open(ctx, Get(target));
    if (!stream) return stream;
    int status = (*stream)->status();
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string location = (*stream)->Header("Location");
    // Hops 0 to 9 may be followed. The eleventh response is returned even if it redirects again,
    // and the callers then fail on its status because it is not 200.
    if (!redirect || location.empty() || hop == kMaxRedirects) return stream;
    auto next = ResolveLocation(current, location);
    if (!next || !SameOrigin(*origin, *next)) return stream;
    current = *next;
    target = current.String();
  }
}

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Finalizes the context, so call it once, after the last Update.
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return Hex(md, n);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Downloads address into file; returns the SHA-256 of what was written.
Result<std::string> DownloadArchive(const ContextPtr& ctx, const std::string& address,
                                    const std::string& file, std::string_view what) {
  auto stream = OpenOnMirror(ctx, address);
  if (!stream) return std::unexpected(stream.error());
  if ((*stream)->status() != 200) {
    return std::unexpected(
        Errorf("failed to download {}: {}", what, StatusLine((*stream)->status())));
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fileio::PathError("open", file, errno));
  Sha256 sum;
  size_t total = 0;
  for (;;) {
    // There are three outcomes: an error, an empty optional at the end of the body, or a piece of
    // data.
    auto piece = (*stream)->Next();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) break;
    total += (*piece)->size();
    // Checked before the write, so the file itself never grows past the cap.
    if (total > kMaxArchiveBytes) {
      return std::unexpected(Errorf("failed to download {}: more than {} bytes", what, kMaxArchiveBytes));
    }
    sum.Update(**piece);
    out.write((*piece)->data(), static_cast<std::streamsize>((*piece)->size()));
    if (!out) return std::unexpected(fileio::PathError("write", file, errno));
  }
  // Closing flushes what the stream still buffers, so a full disk may show up only here. The
  // digest is returned only after this succeeded.
  out.close();
  if (!out) return std::unexpected(fileio::PathError("close", file, errno));
  return sum.HexDigest();
}

// The digest the mirror's checksum list gives for name.
Result<std::string> PublishedDigest(const ContextPtr& ctx, const std::string& address,
                                    std::string_view name) {
  auto stream = OpenOnMirror(ctx, address);
  if (!stream) return std::unexpected(stream.error());
  if ((*stream)->status() != 200) {
    return std::unexpected(Errorf("failed to download {} for {}: {}", kChecksumFile, name,
                                  StatusLine((*stream)->status())));
  }
  std::string body;
  for (;;) {
    auto piece = (*stream)->Next();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) break;
    body += **piece;
    if (body.size() > kMaxChecksumListBytes) {
      return std::unexpected(
          Errorf("{} for {} is larger than {} bytes", kChecksumFile, name, kMaxChecksumListBytes));
    }
  }
  for (const std::string& line : Split(body, "\n")) {
    std::string_view l = TrimSpace(line);
    // The digest ends at the first blank, and trimming the remainder drops the rest of the gap
    // before the name. A line without a blank names no file and is passed over.
    size_t sp = l.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    std::string_view listed = TrimSpace(l.substr(sp));
    if (listed.starts_with("*")) listed.remove_prefix(1);  // binary-mode marker
    // The whole name must match and the first match wins. Lower-casing lets a list written in
    // capitals agree with the output of Hex.
    if (listed == name) return AsciiLower(l.substr(0, sp));
  }
  return std::unexpected(Errorf("no checksum for {} in {}", name, kChecksumFile));
}

}  // namespace

Status DownloadVerified(const ContextPtr& ctx, std::string_view folder_url, std::string_view name,
                        const std::string& file, std::string_view what) {
  std::string folder(folder_url);
  // The archive comes first, so a missing release is reported with the archive's own status and
  // the list is not requested.
  auto digest = DownloadArchive(ctx, folder + std::string(name), file, what);
  if (!digest) return std::unexpected(digest.error());
  auto want = PublishedDigest(ctx, folder + std::string(kChecksumFile), name);
  if (!want) return std::unexpected(want.error());
  if (*want != *digest) {
    return std::unexpected(Errorf("checksum mismatch for {}: want {}, got {}", name, *want, *digest));
  }
  return {};
}

}  // namespace tulm::noderuntime
