#include "platform/Md5.h"

#include <openssl/evp.h>

namespace mivel {

struct Md5Hasher::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {
void start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) throw Md5Error("MD5: cannot start digest");
}
}  // namespace

Md5Hasher::Md5Hasher() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr) throw Md5Error("MD5: out of memory");
  start(context_->ctx);
}

Md5Hasher::~Md5Hasher() = default;

void Md5Hasher::update(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) {
    throw Md5Error("MD5: digest update failed");
  }
}

void Md5Hasher::update(std::string_view bytes) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> Md5Hasher::finish() {
  std::vector<uint8_t> digest(kMd5Length);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != kMd5Length) {
    throw Md5Error("MD5: digest failed");
  }
  start(context_->ctx);
  return digest;
}

std::vector<uint8_t> md5(std::span<const uint8_t> bytes) {
  Md5Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::vector<uint8_t> md5(std::string_view bytes) {
  return md5(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace mivel
