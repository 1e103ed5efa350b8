#include "RsaKey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>

namespace trkrvx::rsa {

namespace {

struct ParamBldFree { void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); } };

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Pass phrases are never asked for: an encrypted key is simply not readable here.
int noPassphrase(char *, int, int, void *) { return -1; }

}  // namespace

SecretBytes::~SecretBytes() {
    if (!bytes_.empty())
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool decodeHexBlock(const char *text, size_t digits, uint8_t *out) {
    if (digits % 2 != 0)
        return false;
    for (size_t n = 0; n < digits; n += 2) {
        const int hi = hexValue(text[n]);
        const int lo = hexValue(text[n + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[n / 2] = uint8_t((hi << 4) | lo);
    }
    return true;
}

BnPtr parseHexNumber(const char *text) {
    if (!text)
        return nullptr;
    const size_t digits = strnlen(text, kMaxKeyHexDigits + 1);
    if (digits == 0 || digits > kMaxKeyHexDigits)
        return nullptr;
    for (size_t n = 0; n < digits; ++n)
        if (hexValue(text[n]) < 0)
            return nullptr;
    // Every character is a digit now, so BN_hex2bn reads them all (no sign, no stop).
    BIGNUM *raw = nullptr;
    const int read = BN_hex2bn(&raw, text);
    BnPtr bn(raw);
    if (read != int(digits))
        return nullptr;
    return bn;
}

PkeyPtr publicKeyFromTexts(const char *modulusHex, const char *exponentHex) {
    BnPtr n = parseHexNumber(modulusHex);
    BnPtr e = parseHexNumber(exponentHex && *exponentHex ? exponentHex : kDefaultExponentHex);
    if (!n || !e)
        return nullptr;
    const int bits = BN_num_bits(n.get());
    if (bits < kMinModulusBits || bits > kMaxModulusBits || !BN_is_odd(n.get()))
        return nullptr;
    // An exponent of 1 would make the "cipher" the plain text itself; even ones are not RSA.
    if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_cmp(e.get(), n.get()) >= 0)
        return nullptr;

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
    if (!build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0)
        return nullptr;
    EVP_PKEY *raw = nullptr;
    const int made = EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get());
    PkeyPtr pkey(raw);
    if (made <= 0)
        return nullptr;
    return pkey;
}

PkeyPtr readPrivateKey(const char *pem) {
    if (!pem)
        return nullptr;
    const size_t length = strnlen(pem, kMaxPemSize + 1);
    if (length == 0 || length > kMaxPemSize)
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem, int(length)));
    if (!bio)
        return nullptr;
    PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!pkey || !EVP_PKEY_is_a(pkey.get(), "RSA"))
        return nullptr;
    const int bits = EVP_PKEY_get_bits(pkey.get());
    if (bits < kMinModulusBits || bits > kMaxModulusBits)
        return nullptr;
    return pkey;
}

char *hexText(const uint8_t *bytes, size_t n, bool minimal, size_t *digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    size_t skip = 0;
    if (minimal) {
        while (skip + 1 < 2 * n && ((bytes[skip / 2] >> (skip % 2 ? 0 : 4)) & 0x0f) == 0)
            ++skip;
    }
    const size_t count = n == 0 ? 1 : 2 * n - skip;
    char *text = static_cast<char *>(std::malloc(count + 1));
    if (!text)
        return nullptr;
    if (n == 0) {
        text[0] = '0';
    } else {
        for (size_t d = skip; d < 2 * n; ++d)
            text[d - skip] = kDigits[(bytes[d / 2] >> (d % 2 ? 0 : 4)) & 0x0f];
    }
    text[count] = '\0';
    if (digits)
        *digits = count;
    return text;
}

char *plainText(const uint8_t *bytes, size_t n) {
    char *text = static_cast<char *>(std::malloc(n + 1));
    if (!text)
        return nullptr;
    if (n > 0)
        std::memcpy(text, bytes, n);
    text[n] = '\0';
    return text;
}

PkeyCtxPtr pkcs1Context(EVP_PKEY *pkey, Operation op) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx)
        return nullptr;
    int ok = 0;
    switch (op) {
    case Operation::Encrypt: ok = EVP_PKEY_encrypt_init(ctx.get()); break;
    case Operation::Decrypt: ok = EVP_PKEY_decrypt_init(ctx.get()); break;
    case Operation::Sign: ok = EVP_PKEY_sign_init(ctx.get()); break;
    case Operation::VerifyRecover: ok = EVP_PKEY_verify_recover_init(ctx.get()); break;
    }
    if (ok <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return nullptr;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // Newer OpenSSL answers bad type 2 padding with random bytes; we must see the failure.
    if (op == Operation::Decrypt) {
        unsigned int implicit = 0;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicit),
            OSSL_PARAM_construct_end()};
        if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0)
            return nullptr;
    }
#endif
    return ctx;
}

char *recoverHexBlock(EVP_PKEY *pkey, Operation op, const char *data, int length, int *plainLength) {
    const size_t blockSize = size_t(EVP_PKEY_get_size(pkey));
    // One block, all of it: checked before anything is decoded or allocated.
    if (length < 0 || size_t(length) != 2 * blockSize)
        return nullptr;
    SecretBytes cipher(blockSize);
    if (!decodeHexBlock(data, size_t(length), cipher.data()))
        return nullptr;
    PkeyCtxPtr ctx = pkcs1Context(pkey, op);
    if (!ctx)
        return nullptr;
    SecretBytes plain(blockSize);
    size_t plainSize = plain.size();
    // A value not below the modulus and every padding fault are refused here.
    const int done = op == Operation::VerifyRecover
                         ? EVP_PKEY_verify_recover(ctx.get(), plain.data(), &plainSize, cipher.data(), cipher.size())
                         : EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainSize, cipher.data(), cipher.size());
    if (done <= 0 || plainSize > blockSize - kPkcs1Overhead)
        return nullptr;
    char *text = plainText(plain.data(), plainSize);
    if (text)
        *plainLength = int(plainSize);
    return text;
}

}  // namespace trkrvx::rsa
