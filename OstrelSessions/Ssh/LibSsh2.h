#pragma once
// The once-per-process start of the SSH library.

namespace ostrel::sessions {

// The first call runs libssh2_init(0) exactly once for the process; true when it succeeded.
// It also keeps OpenSSL from cleaning up at exit under connections still closing, and installs
// the AES-CTR provider the SSH library's ciphers then run on (AesCtrProvider.h).
bool libssh2Ready();

} // namespace ostrel::sessions
