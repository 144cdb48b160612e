// The credential file's encoding: compact JSON, PKCS#7, AES-128-ECB, Base64.
// ECB and the fixed key are what the other tools sharing the file expect; the
// key can at least be changed per deployment (HIVEKIT_CREDENTIAL_KEY).

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "authstore/authstore.hpp"
#include "authstore/internal.hpp"
#include "base/jsondepth.hpp"
#include "base/strings.hpp"
#include "build_settings.hpp"

namespace hivekit::authstore {

namespace {

constexpr std::size_t kBlock = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-128-ECB over whole blocks in one direction, no padding by OpenSSL.
Result<std::string> RunCipher(std::string_view in, std::string_view key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("cipher context unavailable");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1)
    return Fail("cipher init failed");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size() + kBlock, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1)
    return Fail("cipher failed");
  out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard Base64 with padding, strictly: only the alphabet, "=" only as the
// last one or two characters, whole groups of four. Line breaks are skipped,
// as the other tools' decoders do.
Result<std::string> Base64Decode(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (!IsBase64Char(c) && c != '=')
      return Fail(Sprintf("illegal base64 data at input byte %zu", i));
    in.push_back(c);
  }
  if (in.size() % 4 != 0)
    return Fail(Sprintf("illegal base64 data at input byte %zu", in.size() - in.size() % 4));
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') continue;
    // "=" may only close the last group: "xyz=" or "xy==".
    bool ok = i == in.size() - 1 || (i == in.size() - 2 && in.back() == '=');
    if (!ok) return Fail(Sprintf("illegal base64 data at input byte %zu", i));
    ++pad;
    in[i] = 'A';  // zero bits; the padded bytes are cut below
  }
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return Fail("illegal base64 data at input byte 0");
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The JSON library's own messages quote the text around a syntax error, which
// here is the decrypted record with its token: report only where it broke.
std::string JSONFailure(const nlohmann::json::exception& e) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e))
    return Sprintf("invalid JSON at byte %zu", parse->byte);
  std::string text = e.what();
  if (auto close = text.find("] ");
      StartsWith(text, "[json.exception.") && close != std::string::npos)
    text.erase(0, close + 2);
  return text;
}

}  // namespace

Error StoreError(std::string_view detail) { return Error("authstore: " + std::string(detail)); }

Result<std::string> CredentialKey() {
  std::string key = Getenv("HIVEKIT_CREDENTIAL_KEY");
  if (key.empty()) key = build::kCredentialKey;
  if (key.size() != kBlock)
    return Fail(StoreError("凭证密钥必须为 16 字节(HIVEKIT_CREDENTIAL_KEY)"));
  return key;
}

namespace internal {

std::string Base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> EncryptBlocks(std::string_view blocks, std::string_view key) {
  if (blocks.size() % kBlock != 0 || key.size() != kBlock) return Fail("cipher: not whole blocks");
  return RunCipher(blocks, key, true);
}

}  // namespace internal

Result<std::string> EncryptJSON(const LarkLoginUser& user) {
  HK_TRY_ASSIGN(auto key, CredentialKey());
  nlohmann::ordered_json j = user;
  // Compact, every member, "<>&" as they are; invalid UTF-8 becomes U+FFFD.
  std::string plain = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::size_t pad = kBlock - plain.size() % kBlock;  // 1 to 16
  plain.append(pad, static_cast<char>(pad));
  auto sealed = RunCipher(plain, key, true);
  if (!sealed) return Fail(StoreError(sealed.error().message()));
  return internal::Base64Encode(*sealed);
}

Result<LarkLoginUser> DecryptJSON(std::string_view text) {
  HK_TRY_ASSIGN(auto key, CredentialKey());
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(StoreError("空字符串"));
  auto sealed = Base64Decode(trimmed);
  if (!sealed) return Fail(StoreError("Base64 解码失败: " + sealed.error().message()));
  if (sealed->empty() || sealed->size() % kBlock != 0) return Fail(StoreError("密文长度无效"));
  auto plain = RunCipher(*sealed, key, false);
  if (!plain) return Fail(StoreError(plain.error().message()));
  auto n = static_cast<unsigned char>(plain->back());
  bool padded = n >= 1 && n <= kBlock && n <= plain->size();
  for (std::size_t i = plain->size() - (padded ? n : 0); padded && i < plain->size(); ++i)
    padded = static_cast<unsigned char>((*plain)[i]) == n;
  if (!padded) return Fail(StoreError("PKCS7 padding 无效"));
  plain->resize(plain->size() - n);
  if (auto depth = jsonraw::CheckDepth(*plain); !depth)
    return Fail(StoreError("JSON 解析失败: " + depth.error().message()));
  try {
    return nlohmann::json::parse(*plain).get<LarkLoginUser>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(StoreError("JSON 解析失败: " + JSONFailure(e)));
  } catch (const std::exception& e) {
    return Fail(StoreError(std::string("JSON 解析失败: ") + e.what()));
  }
}

}  // namespace hivekit::authstore
