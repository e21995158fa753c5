// libcrypto, loaded on first use: linking it costs every start of the
// program loader time, while only hashing (error codes, the kernel wheel,
// runtime downloads) and base64 need it. These definitions stand in for the
// library's functions that our code calls and forward to the real ones;
// nothing links libcrypto. They are hidden so that the library itself, and
// libcurl's TLS when that is loaded, never bind to them.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/dynlib.h"

namespace {

#define TULM_CRYPTO_FUNCTIONS(X) \
  X(EVP_EncodeBlock)             \
  X(EVP_DecodeBlock)             \
  X(EVP_MD_CTX_new)              \
  X(EVP_MD_CTX_free)             \
  X(EVP_DigestInit_ex)           \
  X(EVP_DigestUpdate)            \
  X(EVP_DigestFinal_ex)          \
  X(EVP_sha256)                  \
  X(SHA1)                        \
  X(SHA256)

TULM_DYNLIB_API(TULM_CRYPTO_FUNCTIONS)

// The resolved functions, or null when the library cannot be loaded (logged
// once).
const Api* Crypto() { return tulm::dynlib::LoadOnce<Api>("libcrypto.so.3", LoadApi); }

}  // namespace

TULM_DYNLIB_HIDDEN int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n) {
  const Api* api = Crypto();
  return api ? api->EVP_EncodeBlock(t, f, n) : -1;
}

TULM_DYNLIB_HIDDEN int EVP_DecodeBlock(unsigned char* t, const unsigned char* f, int n) {
  const Api* api = Crypto();
  return api ? api->EVP_DecodeBlock(t, f, n) : -1;
}

TULM_DYNLIB_HIDDEN EVP_MD_CTX* EVP_MD_CTX_new() {
  const Api* api = Crypto();
  return api ? api->EVP_MD_CTX_new() : nullptr;
}

TULM_DYNLIB_HIDDEN void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  if (const Api* api = Crypto()) api->EVP_MD_CTX_free(ctx);
}

TULM_DYNLIB_HIDDEN int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  const Api* api = Crypto();
  return api ? api->EVP_DigestInit_ex(ctx, type, impl) : 0;
}

TULM_DYNLIB_HIDDEN int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  const Api* api = Crypto();
  return api ? api->EVP_DigestUpdate(ctx, d, cnt) : 0;
}

TULM_DYNLIB_HIDDEN int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  const Api* api = Crypto();
  return api ? api->EVP_DigestFinal_ex(ctx, md, s) : 0;
}

TULM_DYNLIB_HIDDEN const EVP_MD* EVP_sha256() {
  const Api* api = Crypto();
  return api ? api->EVP_sha256() : nullptr;
}

// The callers of the one-shot digests do not check the result, so without
// the library the digest is all zeros rather than whatever the stack held.
TULM_DYNLIB_HIDDEN unsigned char* SHA1(const unsigned char* d, size_t n, unsigned char* md) {
  if (const Api* api = Crypto()) return api->SHA1(d, n, md);
  std::memset(md, 0, SHA_DIGEST_LENGTH);
  return nullptr;
}

TULM_DYNLIB_HIDDEN unsigned char* SHA256(const unsigned char* d, size_t n, unsigned char* md) {
  if (const Api* api = Crypto()) return api->SHA256(d, n, md);
  std::memset(md, 0, SHA256_DIGEST_LENGTH);
  return nullptr;
}
