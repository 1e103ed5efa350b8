// RC4. The state keeps its two indices, so consecutive RC4Code calls on one
// state continue a single keystream (the login record's two fields rely on it).
#include "TrkRvx.h"

#include <utility>

extern "C" void RC4CodePrepare_Key(const void *key, int length, RC4_KEY *state) {
    if (!state)
        return;
    for (int n = 0; n < 256; ++n)
        state->S[n] = uint8_t(n);
    state->i = 0;
    state->j = 0;
    // Without key bytes there is nothing to schedule; the state stays the identity.
    if (!key || length <= 0)
        return;
    const auto *k = static_cast<const uint8_t *>(key);
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        j = uint8_t(j + state->S[n] + k[n % length]);
        std::swap(state->S[n], state->S[j]);
    }
}

extern "C" void RC4Code(void *data, uint32_t length, RC4_KEY *state) {
    if (!data || !state)
        return;
    auto *p = static_cast<uint8_t *>(data);
    uint8_t i = state->i;
    uint8_t j = state->j;
    uint8_t *S = state->S;
    for (uint32_t n = 0; n < length; ++n) {
        i = uint8_t(i + 1);
        j = uint8_t(j + S[i]);
        std::swap(S[i], S[j]);
        p[n] ^= S[uint8_t(S[i] + S[j])];
    }
    state->i = i;
    state->j = j;
}
