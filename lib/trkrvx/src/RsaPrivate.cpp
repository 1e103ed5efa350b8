// The private-key side, for the tools that make passwords and proofs and for
// tests: key generation, the public texts of a key, enciphering with the
// private key (type 1, what RSADecrypt undoes) and deciphering (type 2, what
// RSAEncrypt made). Keys travel as PEM text as `openssl genrsa` writes it.
#include "RsaKey.h"

#include "TrkRvx.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>

using namespace trkrvx::rsa;

namespace {

char *generate(int bits) {
    if (bits < kMinModulusBits || bits > kMaxGenerateBits)
        return nullptr;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0)
        return nullptr;
    EVP_PKEY *raw = nullptr;
    const int made = EVP_PKEY_generate(ctx.get(), &raw);
    PkeyPtr pkey(raw);
    if (made <= 0)
        return nullptr;
    // Secure memory BIO: the key text is wiped when the BIO goes.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) <= 0)
        return nullptr;
    char *pem = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &pem);
    if (length <= 0 || !pem)
        return nullptr;
    char *text = static_cast<char *>(std::malloc(size_t(length) + 1));
    if (!text)
        return nullptr;
    std::memcpy(text, pem, size_t(length));
    text[length] = '\0';
    return text;
}

char *numberText(EVP_PKEY *pkey, const char *name) {
    BIGNUM *raw = nullptr;
    const int got = EVP_PKEY_get_bn_param(pkey, name, &raw);
    BnPtr bn(raw);
    if (got <= 0)
        return nullptr;
    SecretBytes bytes(size_t(BN_num_bytes(bn.get())));
    if (BN_bn2binpad(bn.get(), bytes.data(), int(bytes.size())) < 0)
        return nullptr;
    return hexText(bytes.data(), bytes.size(), true, nullptr);
}

int publicText(const char *pem, char **modulusHex, char **exponentHex) {
    PkeyPtr pkey = readPrivateKey(pem);
    if (!pkey)
        return RVX_ERR_PARAM;
    char *modulus = numberText(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    char *exponent = numberText(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
    if (!modulus || !exponent) {
        std::free(modulus);
        std::free(exponent);
        return RVX_ERR_NOMEM;
    }
    *modulusHex = modulus;
    *exponentHex = exponent;
    return RVX_OK;
}

char *privEncrypt(const char *pem, const void *data, int length, int *outLength) {
    if (!data || length < 0)
        return nullptr;
    PkeyPtr pkey = readPrivateKey(pem);
    if (!pkey)
        return nullptr;
    const size_t blockSize = size_t(EVP_PKEY_get_size(pkey.get()));
    if (size_t(length) > blockSize - kPkcs1Overhead)
        return nullptr;
    // No digest is set, so the data itself is padded (type 1) and raised to d.
    PkeyCtxPtr ctx = pkcs1Context(pkey.get(), Operation::Sign);
    if (!ctx)
        return nullptr;
    SecretBytes cipher(blockSize);
    size_t cipherSize = cipher.size();
    if (EVP_PKEY_sign(ctx.get(), cipher.data(), &cipherSize, static_cast<const uint8_t *>(data), size_t(length)) <=
            0 ||
        cipherSize != blockSize)
        return nullptr;
    size_t digits = 0;
    char *text = hexText(cipher.data(), cipherSize, false, &digits);
    if (text)
        *outLength = int(digits);
    return text;
}

char *privDecrypt(const char *pem, const char *data, int length, int *plainLength) {
    if (!data || length < 0)
        return nullptr;
    PkeyPtr pkey = readPrivateKey(pem);
    if (!pkey)
        return nullptr;
    return recoverHexBlock(pkey.get(), Operation::Decrypt, data, length, plainLength);
}

}  // namespace

extern "C" char *RSAKeyGenerate(int bits) {
    ErrorScope errors;
    try {
        return generate(bits);
    } catch (...) {
        return nullptr;
    }
}

extern "C" int RSAKeyPublicText(const char *pem, char **modulusHex, char **exponentHex) {
    if (!modulusHex || !exponentHex)
        return RVX_ERR_PARAM;
    *modulusHex = nullptr;
    *exponentHex = nullptr;
    ErrorScope errors;
    try {
        return publicText(pem, modulusHex, exponentHex);
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

extern "C" char *RSAPrivEncrypt(const char *pem, const void *data, int length, int *outLength) {
    int ignored = 0;
    int *out = outLength ? outLength : &ignored;
    *out = 0;
    ErrorScope errors;
    try {
        return privEncrypt(pem, data, length, out);
    } catch (...) {
        *out = 0;
        return nullptr;
    }
}

extern "C" char *RSAPrivDecrypt(const char *pem, const char *data, int length, int *plainLength) {
    int ignored = 0;
    int *out = plainLength ? plainLength : &ignored;
    *out = 0;
    ErrorScope errors;
    try {
        return privDecrypt(pem, data, length, out);
    } catch (...) {
        *out = 0;
        return nullptr;
    }
}
