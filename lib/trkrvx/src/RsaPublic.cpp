// The public-key side: RSADecrypt recovers what the holder of the private
// key enciphered (PKCS #1 v1.5 type 1), RSAEncrypt enciphers to a public key
// (type 2). Both take the key as texts: modulus and exponent in hexadecimal.
#include "RsaKey.h"

#include "TrkRvx.h"

#include <cstring>
#include <new>

using namespace trkrvx::rsa;

namespace {

char *decrypt(const char *data, int length, const char *keyPart, const char *key, int *plainLength) {
    if (!data || length < 0)
        return nullptr;
    PkeyPtr pkey = publicKeyFromTexts(keyPart, key);
    if (!pkey)
        return nullptr;
    return recoverHexBlock(pkey.get(), Operation::VerifyRecover, data, length, plainLength);
}

char *encrypt(const void *data, int length, const char *keyPart, const char *key, int *outLength) {
    if (!data || length < 0)
        return nullptr;
    PkeyPtr pkey = publicKeyFromTexts(keyPart, key);
    if (!pkey)
        return nullptr;
    const size_t blockSize = size_t(EVP_PKEY_get_size(pkey.get()));
    if (size_t(length) > blockSize - kPkcs1Overhead)
        return nullptr;
    PkeyCtxPtr ctx = pkcs1Context(pkey.get(), Operation::Encrypt);
    if (!ctx)
        return nullptr;
    SecretBytes cipher(blockSize);
    size_t cipherSize = cipher.size();
    if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &cipherSize, static_cast<const uint8_t *>(data),
                         size_t(length)) <= 0 ||
        cipherSize != blockSize)
        return nullptr;
    size_t digits = 0;
    char *text = hexText(cipher.data(), cipherSize, false, &digits);
    if (text)
        *outLength = int(digits);
    return text;
}

}  // namespace

extern "C" char *RSADecrypt(const char *data, int length, const char *keyPart, const char *key, int *plainLength) {
    int ignored = 0;
    int *outLength = plainLength ? plainLength : &ignored;
    *outLength = 0;
    ErrorScope errors;
    try {
        return decrypt(data, length, keyPart, key, outLength);
    } catch (...) {
        *outLength = 0;
        return nullptr;
    }
}

extern "C" char *RSAEncrypt(const void *data, int length, const char *keyPart, const char *key, int *outLength) {
    int ignored = 0;
    int *out = outLength ? outLength : &ignored;
    *out = 0;
    ErrorScope errors;
    try {
        return encrypt(data, length, keyPart, key, out);
    } catch (...) {
        *out = 0;
        return nullptr;
    }
}
