// The RSA calls from several threads at once (logins open in parallel, each
// with its own key): every thread deciphers its own texts.
#include "TrkRvx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "MemFree.h"

namespace {

using LibText = std::unique_ptr<char, MemFree>;

TEST(RsaConcurrent, ThreadsUseTheirOwnKeys) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 5;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            LibText pem(RSAKeyGenerate(512));
            char *modulus = nullptr, *exponent = nullptr;
            if (!pem || RSAKeyPublicText(pem.get(), &modulus, &exponent) != RVX_OK) {
                ++failures;
                return;
            }
            LibText m(modulus), e(exponent);
            for (int round = 0; round < kRounds; ++round) {
                const std::string text = "session-" + std::to_string(t) + "-" + std::to_string(round);
                int length = 0, plainLength = 0;
                LibText signedText(RSAPrivEncrypt(pem.get(), text.data(), int(text.size()), &length));
                LibText plain(signedText ? RSADecrypt(signedText.get(), length, modulus, exponent, &plainLength)
                                         : nullptr);
                LibText cipher(RSAEncrypt(text.data(), int(text.size()), modulus, nullptr, &length));
                LibText back(cipher ? RSAPrivDecrypt(pem.get(), cipher.get(), length, &plainLength) : nullptr);
                if (!plain || text != plain.get() || !back || text != back.get())
                    ++failures;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
