// RSA keys and their texts: OpenSSL objects owned by unique_ptr, the strict
// hexadecimal texts of moduli, exponents and enciphered blocks, and the
// limits every input is checked against before anything is allocated.
#ifndef TRKRVX_RSAKEY_H
#define TRKRVX_RSAKEY_H

// Only the OpenSSL 3 interfaces: a deprecated call in these files does not compile.
#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 30000
#endif
#ifndef OPENSSL_NO_DEPRECATED
#define OPENSSL_NO_DEPRECATED
#endif

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace trkrvx::rsa {

inline constexpr int kMinModulusBits = 512;      // OpenSSL's own floor for RSA keys
inline constexpr int kMaxModulusBits = 16384;    // OpenSSL's own ceiling
inline constexpr int kMaxGenerateBits = 8192;    // larger keys take minutes to generate
inline constexpr size_t kMaxKeyHexDigits = kMaxModulusBits / 4;
inline constexpr char kDefaultExponentHex[] = "10001";
inline constexpr size_t kMaxPemSize = 64u * 1024u;
inline constexpr int kPkcs1Overhead = 11;         // 00 0x ..8 padding bytes at least.. 00

struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };
struct BnFree { void operator()(BIGNUM *p) const { BN_free(p); } };
struct BioFree { void operator()(BIO *p) const { BIO_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Bytes that are wiped before they go back to the allocator (plain texts, key material).
class SecretBytes {
public:
    explicit SecretBytes(size_t n) : bytes_(n) {}
    ~SecretBytes();
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    uint8_t *data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// Errors OpenSSL queues during one of our calls are dropped when it returns,
// so they never surface in unrelated OpenSSL use on the same thread.
class ErrorScope {
public:
    ErrorScope() { ERR_set_mark(); }
    ~ErrorScope() { ERR_pop_to_mark(); }
    ErrorScope(const ErrorScope &) = delete;
    ErrorScope &operator=(const ErrorScope &) = delete;
};

// Decodes exactly `digits` hexadecimal digits (either case, nothing else)
// into `out`, which holds digits / 2 bytes. False on any other character.
bool decodeHexBlock(const char *text, size_t digits, uint8_t *out);

// A number written in hexadecimal (either case, at most kMaxKeyHexDigits
// digits, leading zeros allowed). Null when the text is not such a number.
BnPtr parseHexNumber(const char *text);

// A public key from a modulus text and an exponent text (null or empty:
// 10001). The modulus must be odd and within the size limits, the exponent
// odd, at least 3 and below the modulus. Null otherwise.
PkeyPtr publicKeyFromTexts(const char *modulusHex, const char *exponentHex);

// A private RSA key from PEM text ("RSA PRIVATE KEY" or "PRIVATE KEY"),
// never prompting for a pass phrase. Null when it is not one.
PkeyPtr readPrivateKey(const char *pem);

// Upper-case hexadecimal of `n` bytes, NUL-terminated, in a malloc buffer.
// With `minimal`, leading zero digits are dropped (at least one digit stays).
char *hexText(const uint8_t *bytes, size_t n, bool minimal, size_t *digits);

// The bytes and a NUL after them, in a malloc buffer.
char *plainText(const uint8_t *bytes, size_t n);

// A prepared context for one operation of `pkey` with PKCS #1 v1.5 padding.
enum class Operation { Encrypt, Decrypt, Sign, VerifyRecover };
PkeyCtxPtr pkcs1Context(EVP_PKEY *pkey, Operation op);

// Applies `op` (Decrypt or VerifyRecover) to one hexadecimal block of exactly
// the key's size and removes the padding: the plain bytes and a NUL in a
// malloc buffer, with their count in *plainLength; null on any fault.
char *recoverHexBlock(EVP_PKEY *pkey, Operation op, const char *data, int length, int *plainLength);

}  // namespace trkrvx::rsa

#endif
