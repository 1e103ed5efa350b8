#ifndef RVXSERVER_LOGINCIPHERKEY_H
#define RVXSERVER_LOGINCIPHERKEY_H

// RC4 key text of the login fields (the same text keys the configuration
// file cipher of the configuration exchange).
inline constexpr char kLoginCipherKey[] = "583C2KRT96";
inline constexpr int kLoginCipherKeyLength = 10;

#endif
